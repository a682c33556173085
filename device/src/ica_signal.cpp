/*
 * Lets a thread sleep until a callback on another thread reports, by means of one flag, one mutex
 * and one condition variable. makeSignal raises a flag that stays up until clear(), so a signal
 * given before a flag-testing wait still ends it; makeSignalBroadcast wakes current waiters and
 * leaves the flag alone. Clear the flag before starting the work to be waited for.
 */
#include "lorrow/ica_signal.h"

#include <cassert>
#include <chrono>

#include "dispatch/clock.h"
#include "imagecapture/device_thread.h"

namespace {

// A wait on the device thread would block the very callback that ends it.
void assertOffDeviceThread() { assert(!imagecapture::isDeviceThread() && "Kelvo_ICASignal wait on the device thread"); }

}  // namespace

void Kelvo_ICASignal::makeSignal() {
    std::lock_guard<std::mutex> lock(cond_mutex);
    cond_flag = true;
    cond_cond.notify_one();
}

void Kelvo_ICASignal::makeSignalBroadcast() {
    std::lock_guard<std::mutex> lock(cond_mutex);
    cond_cond.notify_all();
}

void Kelvo_ICASignal::clear() {
    std::lock_guard<std::mutex> lock(cond_mutex);
    cond_flag = false;
}

bool Kelvo_ICASignal::flag() const {
    std::lock_guard<std::mutex> lock(cond_mutex);
    return cond_flag;
}

void Kelvo_ICASignal::waitSignal() {
    assertOffDeviceThread();
    std::unique_lock<std::mutex> lock(cond_mutex);
    // The flag is not tested, so an earlier signal does not shorten this wait of at most one
    // second.
    dispatch::waitUntil(cond_cond, lock, dispatch::now() + std::chrono::seconds(1));
}

bool Kelvo_ICASignal::waitSignal(int seconds) {
    assertOffDeviceThread();
    std::unique_lock<std::mutex> lock(cond_mutex);
    if (cond_flag) return true;
    // 0 waits without limit: until a signal, a broadcast or a spurious wake-up.
    const auto span = seconds > 0 ? dispatch::Duration(std::chrono::seconds(seconds))
                                  : dispatch::Duration(std::chrono::hours(24 * 365));
    dispatch::waitUntil(cond_cond, lock, dispatch::now() + span);
    // False can mean a timeout, a broadcast or a spurious wake-up, so callers must check their own
    // condition again.
    return cond_flag;
}

void Kelvo_ICASignal::waitSignal_0_1() {
    assertOffDeviceThread();
    std::unique_lock<std::mutex> lock(cond_mutex);
    if (cond_flag) return;
    dispatch::waitUntil(cond_cond, lock, dispatch::now() + std::chrono::milliseconds(100));
}
