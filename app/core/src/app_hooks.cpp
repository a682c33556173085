// The push page id and the hooks into the application's life.
#include <mutex>

#include "core/interface.h"

namespace core {

// Holds three replaceable callbacks and runs them on request: one takes a token, two ask the
// application to quit. Setters and callers share one mutex. A caller copies its hook under the
// lock and runs the copy after release, so a hook may install another hook without a deadlock. A
// request with no hook installed does nothing.
std::atomic<uint32_t> m_pageID{0};

namespace {
std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}
std::function<void(int)>& endHook() {
    static std::function<void(int)> h;
    return h;
}
std::function<void()>& quitHook() {
    static std::function<void()> h;
    return h;
}
std::function<void()>& windowlessQuitHook() {
    static std::function<void()> h;
    return h;
}
}  // namespace

void SetEndOrbelleHook(std::function<void(int token)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    endHook() = std::move(hook);
}

void SetRequestQuitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    quitHook() = std::move(hook);
}

void SetWindowlessQuitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    windowlessQuitHook() = std::move(hook);
}

void EndOrbelle(int token) {
    std::function<void(int)> h;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        h = endHook();
    }
    if (h) h(token);
}

void RequestQuit() {
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        h = quitHook();
    }
    if (h) h();
}

void RequestQuitWithoutWindows() {
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        // Without a windowless hook the ordinary quit hook answers. Both are read under one lock,
        // so no setter can slip in between.
        h = windowlessQuitHook() ? windowlessQuitHook() : quitHook();
    }
    if (h) h();
}

}  // namespace core
