/*
 * Runs a poller's loop on its own thread and turns the event bytes it collects into a button
 * record for the launcher. detatchPollingThread starts threadBody, which calls the startPolling of
 * the concrete poller; requestStop and deletePollingThread end it through a flag and a condition
 * variable that also cut pauses short. For an event, storeEventBytes, setButtonInfo and
 * launchPushScanApplication must run in that order. The bytes and records are shared under
 * dataMutex_, the stop and end signals under stopMutex_. The event-file poller at the end feeds
 * this path from files in a folder.
 */
#include "agent/poller.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "agent/log.h"
#include "foundation/wstring.h"
#include "lorrow/tarn_notify.h"

namespace agent {

namespace fs = std::filesystem;

const char* kindName(PollerKind kind) {
    switch (kind) {
        case PollerKind::USB:
            return "USB";
        case PollerKind::Tarn:
            return "Tarn";
        case PollerKind::File:
            return "event-file";
        case PollerKind::KwNP:
            return "KwNP";
    }
    return "?";
}

KELVAGENT_Network_Polling::KELVAGENT_Network_Polling(PollerEnvironment env) : env_(std::move(env)) {}

// Destroying a joinable std::thread ends the process, so it is detached first. Joining is no
// choice here, because the thread's own reference may be the last one and the destructor then runs
// on that very thread.
KELVAGENT_Network_Polling::~KELVAGENT_Network_Polling() {
    // Only a thread that was left to end on its own is still attached here.
    if (thread_.joinable()) thread_.detach();
}

// An absent value keeps what was set before. Both addresses are cleared in any case, so they have
// to be looked up again for the new settings.
void KELVAGENT_Network_Polling::setPollingInfo(const std::optional<std::string>& bonjourName,
                                               const std::optional<std::string>& latest,
                                               const std::optional<std::string>& model,
                                               const std::optional<std::string>& uuid) {
    if (bonjourName) {
        mBonjourName = *bonjourName;
        mBonjourSearch = true;
    }
    if (latest) mLatestAccess = *latest;
    if (model) mMDL = *model;
    if (uuid) mUUID = *uuid;
    mIP.clear();
    mIPv6.clear();
}

void KELVAGENT_Network_Polling::setEventSize(std::optional<int> size) {
    if (size) mEventSize = *size;
}

void KELVAGENT_Network_Polling::setBundleVersion(std::optional<std::string> version) {
    if (version) mBundleVersion = std::move(*version);
}

// The object must be owned by a shared_ptr, or shared_from_this throws and the start is reported
// as failed. A former thread must be joined or detached beforehand, because assigning over a
// joinable std::thread ends the process.
bool KELVAGENT_Network_Polling::detatchPollingThread() {
    mStopFlg = false;
    // Set before the thread exists, so that a kEnded left from an earlier run cannot satisfy
    // deletePollingThread.
    mThreadStatus = kAsked;
    try {
        // The thread keeps the poller alive.
        auto self = shared_from_this();
        thread_ = std::thread([self] { self->threadBody(); });
    } catch (const std::exception& e) {
        log("{} poller {}: the thread cannot start: {}", kindName(kind()), mBonjourName, e.what());
        mThreadStatus = kEnded;
        return false;
    }
    log("{} poller {} started", kindName(kind()), mBonjourName);
    return true;
}

// Catches everything startPolling throws, since an exception that leaves a thread's function ends
// the whole process. Whatever the outcome, it gets to kEnded, which deletePollingThread waits for.
void KELVAGENT_Network_Polling::threadBody() {
    mThreadStatus = kRunning;
    try {
        startPolling();
    } catch (const std::exception& e) {
        log("{} poller {} ended by an exception: {}", kindName(kind()), mBonjourName, e.what());
    } catch (...) {
        log("{} poller {} ended by an exception", kindName(kind()), mBonjourName);
    }
    {
        // The status changes under the mutex, so a waiter that has just tested it cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(stopMutex_);
        mThreadStatus = kEnded;
    }
    stopCv_.notify_all();
}

void KELVAGENT_Network_Polling::requestStop() {
    {
        // Without the lock, the flag could change between a sleeper's test and its wait, and the
        // sleeper would then stay for its full time.
        std::lock_guard<std::mutex> lock(stopMutex_);
        mStopFlg = true;
    }
    stopCv_.notify_all();
}

// Asks for the stop, then waits at most limit for kEnded. After that the join is short, as only
// the tail of threadBody remains. On a timeout the thread is detached and keeps the poller alive
// through its own reference until it returns.
bool KELVAGENT_Network_Polling::deletePollingThread(dispatch::Duration limit) {
    requestStop();
    bool ended;
    {
        std::unique_lock<std::mutex> lock(stopMutex_);
        ended = dispatch::waitFor(stopCv_, lock, limit, [this] { return mThreadStatus.load() == kEnded; });
    }
    if (ended) {
        // A thread cannot join itself, so a call from the polling thread leaves it attached.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        log("{} poller {} stopped", kindName(kind()), mBonjourName);
    } else {
        log("{} poller {} did not stop in time; left to end on its own", kindName(kind()), mBonjourName);
        if (thread_.joinable()) thread_.detach();
    }
    return ended;
}

// Returns true when the time passed with no stop asked, and false as soon as one is. With the flag
// already set it returns false without waiting.
bool KELVAGENT_Network_Polling::sleep(double seconds) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    const auto d = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    dispatch::waitFor(stopCv_, lock, d, [this] { return mStopFlg.load(); });
    return !mStopFlg.load();
}

// Asks once a second until the callback sets the flag; false means that a stop was asked first.
// The addresses known so far go in with the request, and one that comes back absent is stored as
// empty.
bool KELVAGENT_Network_Polling::getIP_FromBonjourName() {
    while (!mStopFlg) {
        AddressRequest request;
        request.bonjourName = mBonjourName;
        request.ip = mIP;
        request.ipv6 = mIPv6;
        if (env_.addresses) env_.addresses(request);
        if (request.flag) {
            mIP = request.ip.value_or("");
            mIPv6 = request.ipv6.value_or("");
            return true;
        }
        sleep(1.0);
    }
    return false;
}

// Sets kind to 0 when the computer name is unchanged, 1 when it replaced an earlier one and 2 when
// it is the first. On false, kind is not written and the stored name stays as it was.
bool KELVAGENT_Network_Polling::renewComptureName(int* kind) {
    const std::optional<std::string> user = env_.userName ? env_.userName() : std::nullopt;
    if (!user || user->empty()) return false;
    const std::string computer = env_.computerName ? env_.computerName() : std::string();
    if (mHostName && *mHostName == computer) {
        *kind = 0;
        return true;
    }
    // The device layer's form; an empty computer name is allowed here and
    // gives "<user>  " alone.
    std::optional<std::array<std::uint8_t, 64>> name = tarnRegistrationName(*user, computer);
    if (!name && computer.empty()) {
        name = tarnRegistrationName(*user, "\x01");
        if (name) {
            const std::size_t units =
                std::min<std::size_t>(32, foundation::WString::fromUtf8Lossless(*user).length() + 2);
            std::fill(name->begin() + static_cast<std::ptrdiff_t>(units * 2), name->end(), std::uint8_t{0});
        }
    }
    if (!name) return false;
    *kind = mHostName ? 1 : 2;
    mHostName = computer;
    mCName = *name;
    return true;
}

// Fills bytes 4 to 35 and leaves the first four to the caller. Input beyond 32 bytes is cut.
void KELVAGENT_Network_Polling::storeEventBytes(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // Clearing first keeps the tail of an earlier, longer event out: 5 new bytes fill 4 to 8, and
    // 9 to 35 are zero.
    std::memset(mIntData.data() + 4, 0, 32);
    std::memcpy(mIntData.data() + 4, bytes, std::min<std::size_t>(count, 32));
    mIntDataSize = 36;
}

// Hands out a copy made under the lock, so later events do not change what the caller holds.
std::array<std::uint8_t, KELVAGENT_Network_Polling::kIntDataBytes> KELVAGENT_Network_Polling::intData() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return mIntData;
}

int KELVAGENT_Network_Polling::intDataSize() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return mIntDataSize;
}

std::optional<KELVAGENT_ButtonInfo> KELVAGENT_Network_Polling::lastButtonInfo() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return lastInfo_;
}

std::string KELVAGENT_Network_Polling::deviceName() const { return deviceNameFromModel(mMDL); }

// Builds the record from the stored bytes after the four-byte header, so a size of 36 gives 32
// bytes of data. The pending record is dropped first, and a failure therefore leaves nothing to
// launch, while lastInfo_ keeps the previous one.
bool KELVAGENT_Network_Polling::setButtonInfo() {
    std::lock_guard<std::mutex> lock(dataMutex_);
    mButtonInfo.reset();
    // A size below 4 would put the end of the range before its start.
    if (mIntDataSize < 4 || static_cast<std::size_t>(mIntDataSize) > mIntData.size()) return false;
    std::vector<std::uint8_t> data(mIntData.begin() + 4, mIntData.begin() + mIntDataSize);
    mButtonInfo = KELVAGENT_ButtonInfo::initWithAppName(
        KELVOAGENT_MPPS_VAL_APP_NAME, KELVOAGENT_MPPS_VAL_CONNECTION_LAN, deviceNameFromModel(mMDL), std::move(data),
        KELVOAGENT_MPPS_VAL_FILEID, mBundleVersion, mBonjourName, eventTimeString(dispatch::wallNow()));
    lastInfo_ = mButtonInfo;
    return true;
}

bool KELVAGENT_Network_Polling::launchPushScanApplication() {
    std::optional<KELVAGENT_ButtonInfo> record;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // Swapping takes the record out, so one event is launched at most once. The lock is
        // released before the launcher runs, and readers of the event data need not wait for it.
        record.swap(mButtonInfo);
    }
    if (!record || !record->isComplete()) {
        log("{} poller {}: button event dropped: no complete record", kindName(kind()), mBonjourName);
        return false;
    }
    if (!env_.launcher) return false;
    return env_.launcher->launch(*record) != appleevents::LaunchOutcome::Failed;
}

// ---- Event-file poller ---------------------------------------------------------------------

bool File_Polling::acceptableName(const std::string& name) {
    // "<name>.bin" must fit one path component.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() + 4 <= NAME_MAX;
}

// lstat does not follow a symbolic link, so a link to a folder is refused like any other entry
// that is not a directory of the effective user.
bool File_Polling::usableFolder(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Returns the content of the event file and removes it, so that one file makes one event. An empty
// file gives an empty vector, which still counts as an event; nullopt means there was none.
std::optional<std::vector<std::uint8_t>> File_Polling::takeEventFile() {
    // The folder stays open throughout, and the file is opened and removed relative to it. Both
    // steps thus act on the same folder even if its path changes meanwhile.
    const int dir = ::open(env_.eventFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    struct stat dst {};
    if (::fstat(dir, &dst) != 0 || dst.st_uid != ::geteuid()) {
        ::close(dir);
        return std::nullopt;
    }
    const std::string name = mBonjourName + ".bin";
    // O_NONBLOCK keeps the open from hanging on a named pipe of that name, and O_NOFOLLOW makes it
    // fail on a symbolic link.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ::close(dir);
        skipped_.reset();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ::close(dir);
        // Said once for as long as the same entry stays, not at every look.
        const std::pair<dev_t, ino_t> entry{st.st_dev, st.st_ino};
        if (skipped_ != entry) {
            skipped_ = entry;
            log("event-file poller {}: {} is not a plain file; ignored while it stays", mBonjourName, name);
        }
        return std::nullopt;
    }
    skipped_.reset();
    std::vector<std::uint8_t> bytes(256);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read broken off by a signal is repeated; end of file, or any other error, ends the
        // loop with the bytes read so far.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    bytes.resize(got);
    return bytes;
}

void File_Polling::startPolling() {
    // The name becomes part of a file name, so it is checked once before the first look. The four
    // bytes counted there are those of ".bin".
    if (!acceptableName(mBonjourName)) {
        log("event-file poller: the name \"{}\" cannot name an event file; dropped", mBonjourName);
        return;
    }
    while (!mStopFlg) {
        const auto bytes = takeEventFile();
        if (!bytes) {
            // The result is not needed, because the loop's condition sees the stop flag that cuts
            // the pause short.
            sleep(1.2);
            continue;
        }
        storeEventBytes(bytes->data(), bytes->size());
        setButtonInfo();
        launchPushScanApplication();
        sleep(2.0);
    }
}

}  // namespace agent
