// Places that run tasks: run loops and queues share this interface, so that a
// caller can name either one ("deliver there") without caring which it is.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "dispatch/export.h"

namespace dispatch {

using Task = std::function<void()>;

// sync() onto a run loop or queue that no longer runs tasks.
class DISPATCH_EXPORT StoppedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    ~StoppedError() override;
};

// sync() that could never finish: onto the serial queue the caller runs on, or
// onto one that is waiting for the caller.
class DISPATCH_EXPORT DeadlockError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
    ~DeadlockError() override;
};

class DISPATCH_EXPORT TaskTarget {
  public:
    virtual ~TaskTarget();

    // Queues fn to run there, after the tasks queued before it. Returns false,
    // dropping fn, when the target no longer runs tasks. An exception leaving fn
    // is reported on stderr and otherwise ignored.
    virtual bool post(Task fn) = 0;

    // Runs f there and waits for it: returns its result or rethrows its
    // exception. While waiting, a thread that has a run loop keeps turning it.
    // Throws StoppedError when the target no longer runs tasks (also when it
    // stops while f is still queued) and DeadlockError when f could never run.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_reference_v<R>, "sync returns values, not references");
        if constexpr (std::is_void_v<R>) {
            runSync([&f] { f(); });
        } else {
            std::optional<R> result;
            runSync([&f, &result] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // True while the calling thread runs a task of this target (for a run loop:
    // when the calling thread is the loop's own thread).
    virtual bool isCurrent() const = 0;

  protected:
    // Runs fn there and returns once it has run; rethrows what fn threw.
    virtual void runSync(const Task& fn) = 0;
};

}  // namespace dispatch
