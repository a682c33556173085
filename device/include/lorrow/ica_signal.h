// A flag with a mutex and a condition variable on which worker threads wait for
// the device thread. Every wait reads the process clock and is a single wait:
// a spurious or broadcast wake-up ends it, and callers re-test in loops. No
// wait may run on the device thread (the thread that would set the flag).
#pragma once

#include <condition_variable>
#include <mutex>

#include "lorrow/export.h"

class LORROW_EXPORT Kelvo_ICASignal {
  public:
    Kelvo_ICASignal() = default;
    Kelvo_ICASignal(const Kelvo_ICASignal&) = delete;
    Kelvo_ICASignal& operator=(const Kelvo_ICASignal&) = delete;

    // Sets the flag and wakes one waiter.
    void makeSignal();
    // Wakes every waiter; the flag is not touched.
    void makeSignalBroadcast();
    void clear();
    bool flag() const;
    // Waits once, for at most one second, whatever the flag.
    void waitSignal();
    // With the flag clear, waits once for at most `seconds` (0: without limit);
    // returns the flag afterwards.
    bool waitSignal(int seconds);
    // With the flag clear, waits once for at most 100 ms.
    void waitSignal_0_1();

  private:
    mutable std::mutex cond_mutex;
    std::condition_variable cond_cond;
    bool cond_flag = false;
};
