// In-process notifications: observers register for a name (and optionally one
// object) and are called for each matching post, in registration order, either
// on the posting thread or on a run loop or queue named at registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/target.h"
#include "foundation/export.h"
#include "foundation/plist.h"

namespace foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;  // identity only; never dereferenced here
    Value userInfo;
};

class FOUNDATION_EXPORT NotificationCenter {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    // The process's centre.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls handler for every post of `name` (every name when empty) whose
    // object is `object` (any object when null). With a target the call is
    // posted there; without one it runs on the posting thread.
    Token addObserver(std::string name, const void* object, Handler handler,
                      std::shared_ptr<dispatch::TaskTarget> target = nullptr);
    // Works from any thread, also inside the observer's own call. Returns once
    // no call of the observer runs on another thread and none can start.
    void removeObserver(Token token);
    void post(const std::string& name, const void* object = nullptr, Value userInfo = {});

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Removes its observer when it goes away.
class FOUNDATION_EXPORT ObserverGuard {
public:
    ObserverGuard() = default;
    ObserverGuard(NotificationCenter& centre, NotificationCenter::Token token) : centre_(&centre), token_(token) {}
    ~ObserverGuard() { reset(); }
    ObserverGuard(ObserverGuard&& o) noexcept : centre_(o.centre_), token_(o.token_) { o.centre_ = nullptr; }
    ObserverGuard& operator=(ObserverGuard&& o) noexcept;
    ObserverGuard(const ObserverGuard&) = delete;
    ObserverGuard& operator=(const ObserverGuard&) = delete;
    void reset();

private:
    NotificationCenter* centre_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

}  // namespace foundation
