// Run loops: a thread's own queue of posted tasks (first in, first out) and
// timers, run when the thread turns its loop. The main queue, the device thread
// and any thread that waits while callbacks must keep arriving use one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dispatch/clock.h"
#include "dispatch/target.h"

namespace dispatch {

namespace detail {
struct LoopState;
struct LoopAccess;
}  // namespace detail

class DISPATCH_EXPORT RunLoop final : public TaskTarget, public std::enable_shared_from_this<RunLoop> {
  public:
    // The calling thread's loop, or null when it has none.
    static std::shared_ptr<RunLoop> current();
    // The calling thread's loop, made for it when it has none. The loop stops
    // when the thread ends: tasks still queued are dropped and their sync
    // callers get StoppedError.
    static std::shared_ptr<RunLoop> forCurrentThread();

    ~RunLoop() override;

    bool post(Task fn) override;
    bool isCurrent() const override;

    // Turning; only on the loop's own thread (else std::logic_error). Turning
    // is re-entrant: a task may turn the loop again.
    // Runs tasks and timers until quit() or stop().
    void run();
    // Runs tasks and timers until the clock reaches the deadline.
    void runUntil(SteadyTime deadline);
    void runFor(Duration d);
    // Runs what is due now without blocking: due timers, then the tasks queued
    // when it began. Returns the deadline of the next timer, if any. A toolkit
    // driving the main loop calls it from its own event loop.
    std::optional<SteadyTime> performPending();

    // Makes run() return (the innermost one running, or the next one to start).
    void quit();
    // Ends the loop for good: later posts are dropped, sync throws StoppedError,
    // timers are cancelled. Tasks already queued still run when the loop turns.
    void stop();
    bool isStopped() const;
    // Tasks queued and not yet started.
    std::size_t pendingCount() const;

  protected:
    void runSync(const Task& fn) override;

  private:
    RunLoop();
    friend struct detail::LoopAccess;
    std::unique_ptr<detail::LoopState> s_;
};

// A thread that runs a run loop from its start until stop(). The device thread
// is one.
class DISPATCH_EXPORT RunLoopThread {
  public:
    explicit RunLoopThread(std::string name);
    // Stops the loop and joins the thread.
    ~RunLoopThread();
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }
    bool post(Task fn) { return loop_->post(std::move(fn)); }
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        return loop_->sync(std::forward<F>(f));
    }

    // Stops the loop (see RunLoop::stop), lets it run the tasks already queued
    // and joins the thread. From the loop's own thread it only stops the loop;
    // the thread ends once the current task returns.
    void stop();

  private:
    std::string name_;
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
};

// The main queue: the loop of the thread that calls runMain(). It exists
// before runMain() binds it; tasks posted earlier wait for it.
DISPATCH_EXPORT std::shared_ptr<RunLoop> mainLoop();
// Binds the main loop to the calling thread and runs it until stopMain().
// Throws std::logic_error when another thread is the main thread, or when the
// calling thread already has a loop of its own.
DISPATCH_EXPORT void runMain();
// Makes runMain() return (from any thread).
DISPATCH_EXPORT void stopMain();

// Lets a toolkit's event loop drive the main loop (the Qt binding).
class DISPATCH_EXPORT MainDriver {
  public:
    virtual ~MainDriver();
    // Called from any thread when the main loop got a task or a timer; must not
    // block. The toolkit then calls mainLoop()->performPending() on the main
    // thread, and again at the deadline it returns.
    virtual void wake() = 0;
    // runMain() calls this on the main thread instead of turning the loop.
    virtual void run() = 0;
    // stopMain() calls this.
    virtual void quit() = 0;
};
// Installs the driver (null removes it). Install it before runMain().
DISPATCH_EXPORT void setMainDriver(std::shared_ptr<MainDriver> driver);

// Polls pred every `step` of the clock until it holds or `timeout` has passed;
// returns pred()'s last answer. Between polls the calling thread turns its own
// run loop if it has one, else it sleeps. Loops of other threads are never
// turned.
DISPATCH_EXPORT bool waitFor(const std::function<bool()>& pred, Duration timeout,
                             Duration step = std::chrono::milliseconds(50));

}  // namespace dispatch
