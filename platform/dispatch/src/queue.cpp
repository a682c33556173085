/*
 * Runs queued tasks on a shared pool of detached worker threads. A global queue turns each task
 * into a job for the pool, while a serial queue collects tasks in its own list and submits one
 * drain job that works through them in order. Synchronous calls take the same path through
 * syncThrough, which waits for the task. The executor and the global queues are never destroyed,
 * so jobs may refer to them by plain pointer.
 */
#include "dispatch/queue.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>

#include "internal.h"

namespace dispatch {

namespace detail {

namespace {

constexpr std::size_t kPriorities = 4;

// Starts a thread per task while none is idle, up to kMaxWorkers; idle workers
// end after kWorkerIdleTime of the clock.
class Executor {
  public:
    Executor() {
        // Wakes idle workers after a clock swap so that they wait on the new clock. Taking m_
        // means a worker about to wait is already waiting when the notification comes.
        clockListener_ = addClockListener([this] {
            std::lock_guard<std::mutex> g(m_);
            cv_.notify_all();
        });
    }

    void submit(Priority p, std::function<void()> job) {
        bool spawn = false;
        bool warn = false;
        {
            std::lock_guard<std::mutex> g(m_);
            pending_[static_cast<std::size_t>(p)].push_back(std::move(job));
            ++pendingTotal_;
            if (idle_ > 0) cv_.notify_one();
            // idle_ still includes workers that were notified but have not woken yet, so it is
            // compared with the whole backlog: with one idle worker, a first task only wakes it,
            // and a second one arriving before it wakes starts another thread.
            if (pendingTotal_ > static_cast<std::size_t>(idle_)) {
                if (workers_ < kMaxWorkers) {
                    // Counted before the thread exists, so that concurrent callers cannot exceed
                    // kMaxWorkers; startWorker takes it back on failure.
                    ++workers_;
                    spawn = true;
                } else if (!warned_) {
                    warned_ = true;
                    warn = true;
                }
            }
        }
        if (warn) {
            std::fprintf(stderr,
                         "dispatch: all %d workers are busy; further tasks wait for one to finish, in priority "
                         "order\n",
                         kMaxWorkers);
        }
        if (spawn) startWorker();
    }

    ExecutorStats stats() {
        std::lock_guard<std::mutex> g(m_);
        return ExecutorStats{workers_, idle_, pendingTotal_};
    }

  private:
    void startWorker() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            // The task waits for a running worker instead.
            std::lock_guard<std::mutex> g(m_);
            --workers_;
            std::fprintf(stderr, "dispatch: cannot start a worker thread: %s\n", e.what());
        }
    }

    // Call with m_ held. A job is taken from a later deque only when the earlier ones are empty;
    // within a deque the oldest goes first.
    std::function<void()> takeJob() {
        for (auto& queue : pending_) {
            if (!queue.empty()) {
                std::function<void()> job = std::move(queue.front());
                queue.pop_front();
                --pendingTotal_;
                return job;
            }
        }
        return nullptr;
    }

    void work() {
        ::pthread_setname_np(::pthread_self(), "orb-worker");
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (std::function<void()> job = takeJob()) {
                lk.unlock();
                job();
                job = nullptr;  // its captures go before the lock is taken again
                lk.lock();
                continue;
            }
            ++idle_;
            // Fixed once per idle spell, so wake-ups that bring no work do not prolong it.
            const SteadyTime deadline = addSaturating(now(), kWorkerIdleTime);
            bool expired = false;
            while (pendingTotal_ == 0) {
                // The second check of pendingTotal_ keeps a worker from ending when a job arrived
                // together with the time-out.
                if (dispatch::waitUntil(cv_, lk, deadline) == std::cv_status::timeout && pendingTotal_ == 0) {
                    expired = true;
                    break;
                }
            }
            --idle_;
            if (expired) {
                --workers_;
                return;
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::array<std::deque<std::function<void()>>, kPriorities> pending_;
    std::size_t pendingTotal_ = 0;
    int workers_ = 0;
    int idle_ = 0;
    bool warned_ = false;
    int clockListener_ = 0;
};

// Never destroyed: detached workers use it until the process ends.
Executor& executor() {
    static Executor* e = new Executor;
    return *e;
}

bool holds(const TaskTarget* target) {
    for (const TaskTarget* t : threadContext().held) {
        if (t == target) return true;
    }
    return false;
}

class GlobalQueue final : public Queue {
  public:
    GlobalQueue(Priority p, std::string label) : priority_(p), label_(std::move(label)) {}

    bool post(Task fn) override {
        Item item;
        item.fn = std::move(fn);
        enqueue(std::move(item));
        return true;
    }
    bool isCurrent() const override { return threadContext().current == this; }
    const std::string& label() const override { return label_; }
    Priority priority() const override { return priority_; }

  protected:
    void runSync(const Task& fn) override {
        syncThrough(fn, [this](Item&& item) {
            enqueue(std::move(item));
            return true;
        });
    }

  private:
    void enqueue(Item&& item) {
        // false leaves this queue out of the held chain: its tasks may run side by side, so a task
        // that syncs onto its own global queue can be served by another worker.
        submit(priority_, [this, item = std::move(item)]() mutable { runItem(item, this, false); });
    }

    Priority priority_;
    std::string label_;
};

}  // namespace

void submit(Priority p, std::function<void()> job) { executor().submit(p, std::move(job)); }

}  // namespace detail

Queue::~Queue() = default;

std::shared_ptr<Queue> globalQueue(Priority priority) {
    // Never destroyed: tasks may be posted while the process exits.
    static const auto* queues = new std::array<std::shared_ptr<Queue>, detail::kPriorities>{
        std::make_shared<detail::GlobalQueue>(Priority::High, "orb.global.high"),
        std::make_shared<detail::GlobalQueue>(Priority::Default, "orb.global.default"),
        std::make_shared<detail::GlobalQueue>(Priority::Low, "orb.global.low"),
        std::make_shared<detail::GlobalQueue>(Priority::Background, "orb.global.background"),
    };
    return (*queues)[static_cast<std::size_t>(priority)];
}

ExecutorStats executorStats() { return detail::executor().stats(); }

// ---------------------------------------------------------------- SerialQueue

struct SerialQueue::State {
    std::string label;
    Priority priority;
    // Weak, because the queue owns this state and a strong pointer would keep it alive forever.
    // Set in create, before anyone can post.
    std::weak_ptr<SerialQueue> self;
    std::mutex m;
    std::deque<detail::Item> items;
    bool scheduled = false;  // a drain job is queued or running
};

SerialQueue::SerialQueue(std::unique_ptr<State> s) : s_(std::move(s)) {}

SerialQueue::~SerialQueue() = default;

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, Priority priority) {
    auto s = std::make_unique<State>();
    s->label = std::move(label);
    s->priority = priority;
    std::shared_ptr<SerialQueue> q(new SerialQueue(std::move(s)));
    q->s_->self = q;
    return q;
}

// Runs the queue's items one after another on one worker until it is empty.
void SerialQueue::drain() {
    for (;;) {
        detail::Item item;
        {
            std::lock_guard<std::mutex> g(s_->m);
            if (s_->items.empty()) {
                // Cleared under the same lock that found the list empty. Otherwise a task added in
                // between would see scheduled still true, submit no job and be left lying.
                s_->scheduled = false;
                return;
            }
            item = std::move(s_->items.front());
            s_->items.pop_front();
        }
        // Runs without the mutex, so a task can post to its own queue; the new item is picked up
        // by this same loop.
        detail::runItem(item, this, true);
    }
}

bool SerialQueue::post(Task fn) {
    detail::Item item;
    item.fn = std::move(fn);
    enqueue(std::move(item));
    return true;
}

void SerialQueue::enqueue(detail::Item&& item) {
    {
        std::lock_guard<std::mutex> g(s_->m);
        s_->items.push_back(std::move(item));
        // A drain job is already on its way and will reach this item; a second one would let two
        // tasks of the queue run at once.
        if (s_->scheduled) return;
        s_->scheduled = true;
    }
    // The job holds a strong pointer, so the queue outlives its pending tasks even if its users
    // drop it.
    detail::submit(s_->priority, [q = s_->self.lock()] { q->drain(); });
}

void SerialQueue::runSync(const Task& fn) {
    // Catches longer chains too: if a task of A syncs onto B and that task syncs onto A, A is in
    // the held chain although B is the current target.
    if (detail::holds(this)) {
        throw DeadlockError("sync onto serial queue \"" + s_->label + "\", which waits for the caller");
    }
    detail::syncThrough(fn, [this](detail::Item&& item) {
        enqueue(std::move(item));
        return true;
    });
}

bool SerialQueue::isCurrent() const { return detail::threadContext().current == this; }

const std::string& SerialQueue::label() const { return s_->label; }

Priority SerialQueue::priority() const { return s_->priority; }

}  // namespace dispatch
