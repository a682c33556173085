// Queues on the process's executor: four global queues by priority, and serial
// queues that run one task at a time in order.
//
// The executor runs a task on an idle worker or, when none is idle, on a new
// thread, up to kMaxWorkers: workers block in long waits, so a small fixed pool
// would starve. Workers idle for kWorkerIdleTime of the clock end. With every
// worker busy, tasks wait in priority order (and one warning goes to stderr).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "dispatch/target.h"

namespace dispatch {

namespace detail {
struct Item;
}

enum class Priority { High, Default, Low, Background };

inline constexpr int kMaxWorkers = 64;
inline constexpr std::chrono::seconds kWorkerIdleTime{30};

class DISPATCH_EXPORT Queue : public TaskTarget {
  public:
    ~Queue() override;
    virtual const std::string& label() const = 0;
    virtual Priority priority() const = 0;
};

// The global queue of a priority: tasks run concurrently. Lives for the process.
DISPATCH_EXPORT std::shared_ptr<Queue> globalQueue(Priority priority = Priority::Default);

// Runs its tasks one at a time, in the order posted, on the executor at its
// priority. sync onto the queue the caller runs on (or onto one waiting for the
// caller through sync) throws DeadlockError. Queued tasks keep it alive.
class DISPATCH_EXPORT SerialQueue final : public Queue {
  public:
    static std::shared_ptr<SerialQueue> create(std::string label, Priority priority = Priority::Default);
    ~SerialQueue() override;

    bool post(Task fn) override;
    bool isCurrent() const override;
    const std::string& label() const override;
    Priority priority() const override;

  protected:
    void runSync(const Task& fn) override;

  private:
    struct State;
    explicit SerialQueue(std::unique_ptr<State> s);
    void enqueue(detail::Item&& item);
    void drain();
    std::unique_ptr<State> s_;
};

// The queue or run loop whose task the calling thread runs, or null.
DISPATCH_EXPORT TaskTarget* currentTarget();

// What the executor is doing, for tests and diagnostics.
struct ExecutorStats {
    int workers = 0;          // threads alive
    int idle = 0;             // of those, waiting for work
    std::size_t pending = 0;  // tasks waiting for a worker
};
DISPATCH_EXPORT ExecutorStats executorStats();

}  // namespace dispatch
