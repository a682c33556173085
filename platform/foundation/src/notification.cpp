#include "foundation/notification.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace foundation {

namespace {

// One observer. `active` counts calls running now; once `removed` is set no
// new call starts.
struct Observer {
    NotificationCenter::Token token = 0;
    std::string name;
    const void* object = nullptr;
    NotificationCenter::Handler handler;
    std::shared_ptr<dispatch::TaskTarget> target;

    std::mutex m;
    std::condition_variable cv;
    bool removed = false;
    int active = 0;
    std::vector<std::thread::id> callers;

    bool enter() {
        std::lock_guard<std::mutex> lock(m);
        if (removed) return false;
        ++active;
        callers.push_back(std::this_thread::get_id());
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(m);
        --active;
        for (auto it = callers.begin(); it != callers.end(); ++it) {
            if (*it == std::this_thread::get_id()) {
                callers.erase(it);
                break;
            }
        }
        cv.notify_all();
    }
    void call(const Notification& n) {
        if (!enter()) return;
        try {
            handler(n);
        } catch (...) {
            leave();
            throw;
        }
        leave();
    }
};

}  // namespace

struct NotificationCenter::State {
    std::mutex m;
    Token next = 1;
    std::vector<std::shared_ptr<Observer>> observers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may still be removed from static destructors.
    static NotificationCenter* centre = new NotificationCenter();
    return *centre;
}

NotificationCenter::NotificationCenter() : s_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Handler handler,
                                                          std::shared_ptr<dispatch::TaskTarget> target) {
    auto o = std::make_shared<Observer>();
    o->name = std::move(name);
    o->object = object;
    o->handler = std::move(handler);
    o->target = std::move(target);
    std::lock_guard<std::mutex> lock(s_->m);
    o->token = s_->next++;
    s_->observers.push_back(o);
    return o->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Observer> o;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        for (auto it = s_->observers.begin(); it != s_->observers.end(); ++it) {
            if ((*it)->token == token) {
                o = *it;
                s_->observers.erase(it);
                break;
            }
        }
    }
    if (!o) return;
    std::unique_lock<std::mutex> lock(o->m);
    o->removed = true;
    // A call of this observer on the calling thread (removal from inside the
    // callback) cannot end while we wait: count only the others. The wait ends
    // when those calls return, which nothing here can hold up.
    const auto self = std::this_thread::get_id();
    o->cv.wait(lock, [&] {
        int own = 0;
        for (auto id : o->callers) own += id == self ? 1 : 0;
        return o->active == own;
    });
}

void NotificationCenter::post(const std::string& name, const void* object, Value userInfo) {
    std::vector<std::shared_ptr<Observer>> matched;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        for (const auto& o : s_->observers) {
            if (!o->name.empty() && o->name != name) continue;
            if (o->object != nullptr && o->object != object) continue;
            matched.push_back(o);
        }
    }
    if (matched.empty()) return;
    auto note = std::make_shared<Notification>(Notification{name, object, std::move(userInfo)});
    for (const auto& o : matched) {
        if (o->target) {
            o->target->post([o, note] { o->call(*note); });
        } else {
            o->call(*note);
        }
    }
}

ObserverGuard& ObserverGuard::operator=(ObserverGuard&& o) noexcept {
    if (this != &o) {
        reset();
        centre_ = o.centre_;
        token_ = o.token_;
        o.centre_ = nullptr;
    }
    return *this;
}

void ObserverGuard::reset() {
    if (centre_ != nullptr) centre_->removeObserver(token_);
    centre_ = nullptr;
}

}  // namespace foundation
