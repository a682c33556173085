#include "core/locks.h"

#include "cmlock_class.h"
#include "core/messages.h"
#include "foundation/paths.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace core {

namespace {

constexpr unsigned kTryMs = 100;

// Bit (id - 3300) for 3300-3332: 3300, 3306, 3324, 3331 and 3332 (bit 32,
// which needs all 64 bits).
constexpr uint64_t kWindowFunctionMask = 0x181000041ull;

// A lock in the preferences folder (created when missing).
ICMLOCK_CLASS* makeLock(const std::string& name) {
    const auto folder = foundation::Paths::preferencesFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const foundation::WString f = foundation::WString::fromUtf8Lossless(folder.string());
    const foundation::WString n = foundation::WString::fromUtf8Lossless(name);
    ICMLOCK_CLASS* lock = nullptr;
    if (NEW_CMLOCK_CLASS(&lock, &f, &n) != CM_OK) return nullptr;
    return lock;
}

bool tryLock(ICMLOCK_CLASS* lock) { return lock != nullptr && lock->ComLock(kTryMs) == CM_OK; }

// Unlocks (when held) and deletes.
void drop(ICMLOCK_CLASS*& lock) {
    if (lock == nullptr) return;
    lock->ComUnLock();
    DELETE_CMLOCK_CLASS(&lock);
}

// Shows the busy message unless another refused start shows it now.
void busyMessage(int uicid) {
    ICMLOCK_CLASS* exclusive = makeLock(ExclusiveLockName());
    if (tryLock(exclusive)) ErrorMessageBox(nullptr, kErrBusy, uicid);
    drop(exclusive);
}

}  // namespace

int FunctionCategory(int functionId) {
    if (functionId >= ids::page::kMain && functionId <= ids::page::kAutoPower)
        return (kWindowFunctionMask >> (functionId - ids::page::kMain)) & 1 ? 0 : 1;
    if (functionId == ids::control::kPreferences || functionId == 8112 || functionId == 8115) return 0;
    return 1;
}

int LockNameId(int functionId, const std::string& callerTag) {
    if (functionId == ids::page::kPreferences && callerTag == "Fhw_Scan") return 93324;
    if (functionId == ids::page::kPreferences && callerTag == "Fhw_WorkShop") return 83324;
    return functionId;
}

std::string CategoryLockName(int category) {
    return std::string(kLockDomain) + "mutexByCat" + std::to_string(category);
}
std::string FunctionLockName(int id) { return std::string(kLockDomain) + "mutexByCtrlID" + std::to_string(id); }
std::string ExclusiveLockName() { return std::string(kLockDomain) + "Exclusive"; }

StartLocks::~StartLocks() { release(); }

LockAnswer StartLocks::take(int uicid, int functionId, const std::string& callerTag) {
    release();
    const int category = FunctionCategory(functionId);
    const int nameId = LockNameId(functionId, callerTag);

    category_ = makeLock(CategoryLockName(category));
    if (!tryLock(category_)) {
        drop(category_);
        // Busy only when the same function is not what runs elsewhere.
        ICMLOCK_CLASS* probe = makeLock(FunctionLockName(nameId));
        const bool sameFunctionRuns = !tryLock(probe);
        drop(probe);
        if (sameFunctionRuns) return LockAnswer::Silent;
        busyMessage(uicid);
        return LockAnswer::Busy;
    }

    if (category == 0) {
        // A window function waits for no scan function of another process.
        ICMLOCK_CLASS* scans = makeLock(CategoryLockName(1));
        const bool scanRuns = !tryLock(scans);
        drop(scans);
        if (scanRuns) {
            busyMessage(uicid);
            release();
            return LockAnswer::Busy;
        }
    }

    function_ = makeLock(FunctionLockName(nameId));
    if (!tryLock(function_)) {
        // The same function runs in another process (or another start).
        release();
        return LockAnswer::Silent;
    }
    return LockAnswer::Taken;
}

void StartLocks::release() {
    drop(function_);
    drop(category_);
}

}  // namespace core
