/*
 * Changes the stored list of connected devices as one read-change-write step under a named lock,
 * and converts between wall time and property-list dates. modify takes the lock, loads the list,
 * hands it to the caller's function and writes back what that leaves. store is built on modify and
 * puts in the entry of one device. The lock covers the read as well as the write, so changes by
 * others who take the same lock are not overwritten.
 */
#include "lorrow/connect_device_list.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cmlock_class.h"
#include "debug_log.h"
#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "foundation/wstring.h"
#include "lorrow/ica_utility.h"

namespace connectlist {

namespace {
// Seconds from the Unix epoch to the property-list epoch (2001-01-01).
constexpr double kPlistEpoch = 978307200.0;

// The list as stored, empty when there is none. A list that cannot be read
// is set aside as "<name>.damaged-<yyyyMMdd-HHmmss>" and logged, so that the update
// starts a new list without losing what the old one held; nullopt when it
// cannot be set aside (the update is then refused).
std::optional<foundation::Value::Array> readForUpdate(const std::filesystem::path& file) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone does not count as a
    // missing list; it goes on to the read below.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
        return foundation::Value::Array{};
    }
    foundation::Error error;
    std::optional<foundation::Value> stored = foundation::plist::readFile(file, &error);
    if (stored && stored->asArray() != nullptr) return std::move(*stored->asArray());
    // The read itself succeeded here, so the log line needs a reason of its own.
    if (stored) error.message = "not a list";
    const std::optional<std::filesystem::path> aside = foundation::keepAside(file, dispatch::wallNow());
    const bool moved = aside.has_value();
    const std::string line = "the device list " + file.string() + " cannot be read (" + error.message +
                             "): " + (moved ? "kept as " + aside->string() : "left as it is, and not updated");
    const auto format = foundation::WString::fromUtf8Lossless("%@");
    const auto text = foundation::WString::fromUtf8Lossless(line);
    DebugLogMessageOut(&format, &text);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (!moved) return std::nullopt;
    return foundation::Value::Array{};
}

}  // namespace

// Shifts the Unix time by the epoch difference: 978307260 seconds becomes 60.0.
foundation::PlistDate now() {
    return foundation::PlistDate{std::chrono::duration<double>(dispatch::wallNow().time_since_epoch()).count() -
                                 kPlistEpoch};
}

// The inverse of now(): a date of 60.0 becomes Unix second 978307260. The cast drops what is finer
// than the clock's tick.
dispatch::WallTime wallTime(foundation::PlistDate date) {
    return dispatch::WallTime(std::chrono::duration_cast<dispatch::WallTime::duration>(
        std::chrono::duration<double>(date.seconds + kPlistEpoch)));
}

bool modify(const std::function<void(foundation::Value::Array&)>& change) {
    const auto file = Kelvo_ICAUtility::connectDevicePlistURL();
    if (file.empty()) return false;
    const auto folder = foundation::WString::fromUtf8Lossless(file.parent_path().string());
    const auto lockName = foundation::WString::fromUtf8Lossless(YSQICA_DEVICE_LIST_LOCK);
    ICMLOCK_CLASS* lock = nullptr;
    if (NEW_CMLOCK_CLASS(&lock, &folder, &lockName) != 0 || lock == nullptr) return false;
    if (lock->ComLock(kLockWaitMs) != 0) {
        // The lock object exists even though the lock was not obtained, so it is deleted but not
        // unlocked.
        DELETE_CMLOCK_CLASS(&lock);
        return false;
    }
    std::optional<foundation::Value::Array> list = readForUpdate(file);
    bool written = false;
    // When the list could not be set aside, change is not called and the result stays false, but
    // the lock is still released below.
    if (list) {
        change(*list);
        written = foundation::plist::writeFile(file, foundation::Value(std::move(*list)));
    }
    lock->ComUnLock();
    DELETE_CMLOCK_CLASS(&lock);
    return written;
}

// Replaces the entry with the same model and interface, or adds one; the new entry goes to the end
// either way. An incomplete entry is refused before the lock is taken.
bool store(const Kelvo_ConnectDevice& entry) {
    if (!entry.isComplete()) return false;
    return modify([&entry](foundation::Value::Array& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            const auto old = Kelvo_ConnectDevice::initWithDictionary(&*it);
            // An entry that does not convert to a record matches nothing and stays in the list.
            if (old && old->modelName == entry.modelName && old->interface == entry.interface) {
                // Erasing invalidates the iterator, so the loop must end here; only the first
                // match is removed.
                list.erase(it);
                break;
            }
        }
        list.push_back(entry.dictionaryRepresentation());
    });
}

}  // namespace connectlist
