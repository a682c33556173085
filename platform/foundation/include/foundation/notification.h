// In-process notifications: observers register for a name and, optionally, a
// sender object; a post calls every matching observer in registration order,
// on the posting thread or, when the observer named one at registration, as a
// task of that run loop or queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/target.h"
#include "foundation/export.h"
#include "foundation/plist.h"

namespace foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by address only
    Value userInfo;                // a dictionary or null
};

class FOUNDATION_EXPORT NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    // Names one registration; 0 is never handed out.
    using Token = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre.
    static NotificationCenter& defaultCenter();

    // Registers fn for posts named `name` (empty: every name) from `object`
    // (null: any sender). With a target, each call is posted there as a task
    // (the notification copied); a target that no longer runs tasks drops it.
    Token addObserver(std::string name, const void* object, Observer fn,
                      std::shared_ptr<dispatch::TaskTarget> target = nullptr);

    // Ends a registration, from any thread, inside a callback too. Returns only
    // when no call of that observer runs on another thread and none can start;
    // a call on the calling thread (removal from inside the callback) finishes
    // after it. Two callbacks that each remove the other's observer from
    // different threads wait for each other: do not.
    void removeObserver(Token token);

    // Calls the matching observers in registration order; an observer removed
    // meanwhile, by an earlier callback too, is not called. An exception leaving
    // a callback run on the posting thread reaches the poster; later observers
    // are then not called.
    void post(const std::string& name, const void* object = nullptr, Value userInfo = {});

  private:
    struct Entry;
    static void deliver(const std::shared_ptr<Entry>& entry, const Notification& note);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;  // registration order
    Token next_ = 1;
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
