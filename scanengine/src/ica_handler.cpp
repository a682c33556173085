/*
 * Keeps the process-wide session: the current job, the work folder path, the folders made so far
 * and the facade that reaches the devices. Initialize installs a job with settings and ResetICA
 * puts an idle one back, while other calls work on a shared copy from Job(). A job is handed the
 * facade, save module and work folder in force when it is made, so SetTempFolderPath has to come
 * before Initialize. m_ guards the session's fields, and g_facadeMutex the facade binding.
 */
#include "ica_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/process.h"
#include "lorrow_facade.h"
#include "pardew_check.h"

namespace pardew {

using foundation::WString;

namespace {

std::mutex g_facadeMutex;
bool g_facadeBound = false;  // until a program or test binds one, the device layer serves
std::shared_ptr<ScanDeviceFacade> g_facade;

// The caller holds g_facadeMutex. A flag, not a null test, marks the binding, so a facade bound as
// null stays null and is not replaced by the default.
void BindDefaultLocked() {
    if (g_facadeBound) return;
    g_facade = MakeLorrowFacade();
    g_facadeBound = true;
}

}  // namespace

std::shared_ptr<ScanDeviceFacade> BoundDeviceFacade() {
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    BindDefaultLocked();
    return g_facade;
}

std::shared_ptr<ScanDeviceFacade> BindDeviceFacade(std::shared_ptr<ScanDeviceFacade> facade) {
    std::lock_guard<std::mutex> lock(g_facadeMutex);
    // Makes the default first if nothing was bound, so the caller gets back a facade it can bind
    // again later.
    BindDefaultLocked();
    std::swap(g_facade, facade);
    return facade;
}

ICAHandler& ICAHandler::Instance() {
    // Never deleted, so no destructor takes the session away at process exit while a thread still
    // uses it.
    static ICAHandler* session = new ICAHandler;
    return *session;
}

ICAHandler::ICAHandler() : job_(std::make_shared<ScanJob>(BoundDeviceFacade(), BoundSaveModule())) {}

// The returned copy shares ownership: the job stays alive for the caller even if Initialize or
// ResetICA replaces it meanwhile.
std::shared_ptr<ScanJob> ICAHandler::Job() const {
    std::lock_guard<std::mutex> lock(m_);
    return job_;
}

void ICAHandler::ResetICA() {
    auto idle = std::make_shared<ScanJob>(BoundDeviceFacade(), BoundSaveModule());
    std::lock_guard<std::mutex> lock(m_);
    job_ = std::move(idle);
}

std::uint32_t ICAHandler::EndLiveScan() {
    const std::shared_ptr<ScanJob> job = Job();
    CollectAbandonedWorkers();
    // Runs on the local copy without m_, so other session calls are not blocked while the scan
    // ends. Without a live scan thread the result is 0.
    return job->ScanThreadLive() ? job->EndScan() : 0;
}

std::uint32_t ICAHandler::Initialize(const ISM_SCAN_PARAM* settings, std::uint32_t firstIndex) {
    return CatchCode([&] {
        // Built before m_ is taken, because GetTempFolderPath locks the same non-recursive mutex.
        // If construction throws, the previous job stays in place.
        auto job = std::make_shared<ScanJob>(BoundDeviceFacade(), BoundSaveModule(), settings, firstIndex,
                                             GetTempFolderPath());
        std::lock_guard<std::mutex> lock(m_);
        job_ = std::move(job);
    });
}

WString ICAHandler::GetTempFolderPath() const {
    std::lock_guard<std::mutex> lock(m_);
    return workFolder_;
}

void ICAHandler::SetTempFolderPath(const WString& folder) {
    WString copy = folder;
    if (!copy.endsWith(u"/")) copy.append(u"/");
    std::lock_guard<std::mutex> lock(m_);
    workFolder_ = std::move(copy);
}

// Tries ORBELLE00 to ORBELLE99 under parent and takes the first free name: with 00 and 01 in use,
// it makes ORBELLE02. The folder is recorded for RemoveWorkFolders, but does not become the work
// folder until SetTempFolderPath is called.
std::uint32_t ICAHandler::MakeWorkFolder(const WString& parent, WString* made) {
    WString base = parent;
    if (!base.endsWith(u"/")) base.append(u"/");
    const std::filesystem::path parentPath(base.toUtf8());
    // Folders of processes that were killed go first; the lock keeps another
    // process from taking a folder in the moment between its mkdir and its mark.
    foundation::OwnedFoldersLock lock(parentPath);
    foundation::collectDeadFolders(parentPath, "ORBELLE");
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "ORBELLE%02d", i);
        WString candidate = base;
        candidate.append(WString::fromUtf8Lossless(name));
        // mkdir claims a free name atomically: a folder another process makes
        // at the same moment is passed over, not shared.
        if (::mkdir(candidate.toUtf8().c_str(), 0700) == 0) {
            // A folder that cannot be marked as owned is removed again and the call fails, without
            // trying the next number.
            if (!foundation::markOwner(std::filesystem::path(candidate.toUtf8()))) {
                ::rmdir(candidate.toUtf8().c_str());
                return 0xDCA02;
            }
            std::lock_guard<std::mutex> guard(m_);
            madeFolders_.push_back(candidate);
            *made = candidate;
            return 0;
        }
        // Just a taken name is worth another try; other errors, such as a missing parent, end the
        // search.
        if (errno != EEXIST) return 0xDCA02;
    }
    // All 100 are in use by live processes: a folder of another is never shared.
    return 0xDCA02;
}

std::uint32_t ICAHandler::RemoveWorkFolders() {
    std::vector<WString> folders;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Takes the list over under the lock and deletes outside it, so a second call does not
        // delete the same folders again.
        folders.swap(madeFolders_);
        workFolder_.clear();
    }
    std::uint32_t first = 0;
    for (const WString& f : folders) {
        const std::uint32_t code = ComDeleteFolder(&f);
        // A failure does not stop the loop: codes 0, 5, 7 remove what they can and return 5.
        if (first == 0) first = code;
    }
    return first;
}

// On success the caller owns the array and each string, all from calloc. Both outputs are cleared
// first and set again after the last copy, so a failure or an empty list leaves null and 0.
std::uint32_t ICAHandler::GetDeviceList(char*** list, unsigned int* count) {
    if (list == nullptr || count == nullptr) return PARDEW_ERR_FAILED;
    *list = nullptr;
    *count = 0;
    const std::shared_ptr<ScanJob> job = Job();
    const std::shared_ptr<ScanDeviceFacade> facade = BoundDeviceFacade();
    if (!facade) return 0;
    foundation::Error error;
    const std::optional<std::vector<std::string>> names = facade->YsqICA_GetDSNames(&error);
    if (const std::uint32_t code = EngineCode(job->CheckYsqICAError(error)); code != 0) {
        // The job keeps this code if it holds none yet; the caller gets this call's code either
        // way.
        job->SetErrorMessage(code);
        return code;
    }
    if (!names || names->empty()) return 0;
    char** out = static_cast<char**>(std::calloc(names->size(), sizeof(char*)));
    if (out == nullptr) return 0xB9800;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        // Never cut: a cut name would not find its device again.
        out[i] = static_cast<char*>(std::calloc(std::max<std::size_t>(64, name.size() + 1), 1));
        if (out[i] == nullptr) {
            // Frees the i names already copied, then the array, as the caller has not been given
            // either.
            for (std::size_t j = 0; j < i; ++j) std::free(out[j]);
            std::free(out);
            return 0xB9800;
        }
        // The terminator comes from calloc's zeros: a 10-byte name sits in 64 bytes, an 80-byte
        // name in 81.
        std::memcpy(out[i], name.data(), name.size());
    }
    *list = out;
    *count = static_cast<unsigned int>(names->size());
    return 0;
}

}  // namespace pardew
