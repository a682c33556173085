// The device thread: one run loop on which every image-capture call and every
// callback of the image-capture layer runs. It starts on first use and ends only
// through shutdownDeviceThread(), which a program calls before it exits (never
// from a static destructor).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "dispatch/runloop.h"

namespace imagecapture {

// The device thread's loop, started when it is not running.
std::shared_ptr<dispatch::RunLoop> deviceLoop();
// True on the device thread.
bool isDeviceThread();
// Queues fn on the device thread; false when the thread has been shut down.
bool postToDeviceThread(dispatch::Task fn);
// Stops the device thread after the tasks already queued and joins it. A later
// deviceLoop() starts a new one. Must not be called on the device thread.
void shutdownDeviceThread();

// Runs f on the device thread and returns its result: directly when the caller
// is already there, else by waiting for the device thread (which never waits for
// another thread's loop, so this cannot deadlock).
template <class F>
auto onDeviceThread(F&& f) -> std::invoke_result_t<F&> {
    if (isDeviceThread()) return f();
    return deviceLoop()->sync(std::forward<F>(f));
}

}  // namespace imagecapture
