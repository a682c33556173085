// The cross-process lock: a named lock shared by the processes of one user
// through two files in a folder, ".LOCK_<name>" (created atomically; its mtime
// is the lock's date) and ".PID_<name>" (the holder's process id, 4 bytes,
// little-endian, at offset 0). It crosses libraries only as its abstract
// interface ICMLOCK_CLASS.
//
// A held lock is broken and taken over when it is stale: older than the break
// interval, or its PID file names a process that no longer runs, or it has no
// valid PID file and is older than ten seconds. The lock is not re-entrant.
// Pauses and ages read the process clock (dispatch::clock()).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

class YSQCML_EXPORT ICMLOCK_CLASS {
  public:
    virtual ~ICMLOCK_CLASS() = default;

    // The break interval in milliseconds (24 hours when made).
    virtual void SetBreakInterval(int milliseconds) = 0;
    virtual int GetBreakInterval() = 0;
    // Tries once per 100 ms of timeout (a timeout under 100 makes no attempt;
    // 0xFFFFFFFF waits without limit), pausing 100 ms after each failed try.
    // 0 when taken; CMERR_LOCK_TIMEOUT when not taken in time; CMERR_PLATFORM_OBJECT
    // when the lock could not be set up (missing folder, unusable name).
    virtual unsigned int ComLock(unsigned int timeoutMs) = 0;
    // Releases a lock this object holds: removes the PID file when it names this
    // process and the lock file when it is still the one this object created.
    // Does nothing when the object does not hold the lock.
    virtual void ComUnLock() = 0;
};

// Factory convention: *p must be null (else it is set to null and the result is
// CMERR_BAD_ARGUMENT); both strings must be given. The object is made even when
// the lock cannot be set up; ComLock then fails with CMERR_PLATFORM_OBJECT.
YSQCML_API unsigned int NEW_CMLOCK_CLASS(ICMLOCK_CLASS** p, const foundation::WString* folder,
                                         const foundation::WString* name);
// CMERR_BAD_ARGUMENT when p or *p is null; else destroys the object and clears
// *p. It does not unlock: callers call ComUnLock first.
YSQCML_API unsigned int DELETE_CMLOCK_CLASS(ICMLOCK_CLASS** p);

namespace tamsin {

// Points where a test may act between ComLock's steps, as another process could.
enum class LockStep {
    BeforeBreak,  // a stale lock was judged; its files are about to be removed
    BeforeRetry,  // a stale lock was broken; the lock is about to be tried again
};
// Called with the step and the lock file's path. An empty hook clears it.
// Process-wide; install it before the locks it observes are used.
YSQCML_EXPORT void setLockStepHook(std::function<void(LockStep, const std::string& lockPath)> hook);

// The running process that holds the lock <name> in <folder>, as its PID file
// names it, so that a message can say who keeps a lock: its pid and program
// name (the kernel's short name, empty when unreadable). None when no lock
// file is there, its PID file names no process, or that process has ended.
struct LockHolder {
    pid_t pid = 0;
    std::string program;
};
YSQCML_EXPORT std::optional<LockHolder> lockHolder(const std::string& folder, const std::string& name);

}  // namespace tamsin
