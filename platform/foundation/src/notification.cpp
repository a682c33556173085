/*
 * Delivers named notifications to registered observers, on the posting thread or through a task
 * target. A post copies the matching entries under the centre's mutex and calls them after
 * releasing it, so a callback may itself post, add or remove observers. Each entry has its own
 * mutex, which guards its removed flag and its list of threads inside the callback. Removal takes
 * the entry off the centre's list, marks it, and then waits for calls on other threads to end.
 */
#include "foundation/notification.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace foundation {

// One registration. Calls in progress are counted per thread so that removal
// waits for the others but not for a call on its own thread.
struct NotificationCenter::Entry {
    Token token = 0;
    std::string name;
    const void* object = nullptr;
    Observer fn;
    std::shared_ptr<dispatch::TaskTarget> target;

    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> running;  // one element per call in progress

    // An empty name or a null object acts as a wildcard. An observer registered for an object does
    // not match a post whose sender is null.
    bool matches(const std::string& postName, const void* sender) const {
        return (name.empty() || name == postName) && (object == nullptr || object == sender);
    }

    bool othersRunning() const {
        const auto self = std::this_thread::get_id();
        return std::any_of(running.begin(), running.end(), [self](std::thread::id id) { return id != self; });
    }
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: posts from threads still running at exit find it.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Observer fn,
                                                          std::shared_ptr<dispatch::TaskTarget> target) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->fn = std::move(fn);
    entry->target = std::move(target);
    std::lock_guard<std::mutex> lock(mutex_);
    entry->token = next_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [token](const std::shared_ptr<Entry>& e) { return e->token == token; });
        if (it == entries_.end()) return;
        entry = *it;
        entries_.erase(it);
    }
    std::unique_lock<std::mutex> lock(entry->mutex);
    // deliver() tests this flag under the same mutex, so a post that copied the entry earlier, or
    // a task still queued on a target, starts no call after this point.
    entry->removed = true;
    // Calls on this thread are left out, since an observer that removes itself inside its own
    // callback would otherwise wait for itself.
    entry->idle.wait(lock, [&] { return !entry->othersRunning(); });
}

void NotificationCenter::deliver(const std::shared_ptr<Entry>& entry, const Notification& note) {
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(entry->mutex);
        if (entry->removed) return;
        entry->running.push_back(self);
    }
    // Ends the count of this call also when the callback throws.
    struct Finish {
        Entry& e;
        std::thread::id self;
        ~Finish() {
            std::lock_guard<std::mutex> lock(e.mutex);
            // Erases one element, not all equal ones: a callback that posts again on its thread
            // can have the same id listed twice.
            e.running.erase(std::find(e.running.begin(), e.running.end(), self));
            e.idle.notify_all();
        }
    } finish{*entry, self};
    entry->fn(note);
}

void NotificationCenter::post(const std::string& name, const void* object, Value userInfo) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->matches(name, object)) matching.push_back(entry);
        }
    }
    if (matching.empty()) return;
    const auto note = std::make_shared<const Notification>(Notification{name, object, std::move(userInfo)});
    for (const auto& entry : matching) {
        if (entry->target) {
            // The task shares ownership of both, so they outlive this post and a removal made
            // before it runs.
            entry->target->post([entry, note] { deliver(entry, *note); });
        } else {
            deliver(entry, *note);
        }
    }
}

ObserverGuard& ObserverGuard::operator=(ObserverGuard&& o) noexcept {
    if (this != &o) {
        reset();
        centre_ = o.centre_;
        token_ = o.token_;
        // Empties the source, so that its own reset() does not remove the observer now held here.
        o.centre_ = nullptr;
    }
    return *this;
}

void ObserverGuard::reset() {
    if (centre_ != nullptr) centre_->removeObserver(token_);
    centre_ = nullptr;
}

}  // namespace foundation
