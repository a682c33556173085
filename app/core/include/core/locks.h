// The cross-process locks of a start: one per function category and one per
// function, in the preferences folder, each tried once for 100 ms and held
// until the start ends. A third, "Exclusive", is held only while a refused
// start shows its busy message, so that one message shows at a time.
#pragma once

#include <cstdint>
#include <string>

class ICMLOCK_CLASS;

namespace core {

inline constexpr const char* kLockDomain = "com.vessa.driftel.orbellina.";
inline constexpr uint32_t kErrBusy = 0x98A00;

// 0 for the functions that only show windows or device dialogs (3300, 3306,
// 3324, 3331, 3332, 3632, 8112, 8115), 1 for every other one.
int FunctionCategory(int functionId);
// The id in the function lock's name: 3324 opened by "Fhw_Scan" is 93324, by
// "Fhw_WorkShop" 83324; every other id stands.
int LockNameId(int functionId, const std::string& callerTag);
// "com.vessa.driftel.orbellina.mutexByCat1" and its kin.
std::string CategoryLockName(int category);
std::string FunctionLockName(int lockNameId);
std::string ExclusiveLockName();

enum class LockAnswer {
    Taken,   // both locks held
    Busy,    // refused; the busy message was shown (or another start shows it)
    Silent,  // refused without a message: the same function runs elsewhere
};

// The two locks of one start slot.
class StartLocks {
  public:
    StartLocks() = default;
    ~StartLocks();
    StartLocks(const StartLocks&) = delete;
    StartLocks& operator=(const StartLocks&) = delete;

    // Takes the slot's locks for the function. A refused start holds nothing
    // afterwards, and every temporary lock it took is released.
    LockAnswer take(int uicid, int functionId, const std::string& callerTag);
    // Unlocks and deletes the function lock, then the category lock.
    void release();
    bool held() const { return category_ != nullptr || function_ != nullptr; }

  private:
    ICMLOCK_CLASS* category_ = nullptr;
    ICMLOCK_CLASS* function_ = nullptr;
};

}  // namespace core
