#include "imagecapture/device_thread.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace imagecapture {

namespace {

std::mutex g_mutex;
// Never destroyed by a static destructor: the thread ends only through
// shutdownDeviceThread().
dispatch::RunLoopThread* g_thread = nullptr;

}  // namespace

std::shared_ptr<dispatch::RunLoop> deviceLoop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_thread == nullptr) g_thread = new dispatch::RunLoopThread("ysqica.device");
    return g_thread->loop();
}

bool isDeviceThread() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_thread != nullptr && g_thread->loop()->isCurrent();
}

bool postToDeviceThread(dispatch::Task fn) { return deviceLoop()->post(std::move(fn)); }

void shutdownDeviceThread() {
    dispatch::RunLoopThread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_thread != nullptr && g_thread->loop()->isCurrent()) {
            throw std::logic_error("shutdownDeviceThread on the device thread");
        }
        thread = g_thread;
        g_thread = nullptr;
    }
    delete thread;  // stops the loop after its queued tasks and joins
}

}  // namespace imagecapture
