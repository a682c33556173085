/*
 * Opens a modal window and blocks the caller until an int answer arrives. On the main thread the
 * installed runner turns a local loop meanwhile; any other thread posts the opening there and
 * waits on a future. Callers work with a shared copy of the runner, so replacing it does not
 * destroy one in use.
 */
#include "ui/modal.h"

#include <atomic>
#include <future>
#include <mutex>

#include "ui/toolkit.h"

namespace ui {

ModalRunner::~ModalRunner() = default;

namespace {

std::mutex& runnerMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ModalRunner>& runnerSlot() {
    static std::shared_ptr<ModalRunner> slot;
    return slot;
}

// The answer of one run. Whoever holds the last reference without having
// answered (a task dropped by a stopping queue, a window destroyed without
// closing) answers kModalClosed.
class Reply {
  public:
    ~Reply() { answer(kModalClosed); }
    // The first answer wins. The exchange also keeps the destructor from setting the promise a
    // second time, which would throw.
    void answer(int value) {
        if (!answered_.exchange(true)) promise_.set_value(value);
    }
    std::future<int> future() { return promise_.get_future(); }

  private:
    std::atomic<bool> answered_{false};
    std::promise<int> promise_;
};

}  // namespace

void setModalRunner(std::shared_ptr<ModalRunner> runner) {
    std::lock_guard<std::mutex> lock(runnerMutex());
    runnerSlot() = std::move(runner);
}

std::shared_ptr<ModalRunner> modalRunner() {
    std::lock_guard<std::mutex> lock(runnerMutex());
    return runnerSlot();
}

int runModal(const ModalOpen& open) {
    std::shared_ptr<ModalRunner> runner = modalRunner();
    if (!runner || !toolkit()) return kModalNotShown;
    if (isMainThread()) {
        struct Local {
            std::atomic<int> result{kModalClosed};
            std::atomic<bool> finished{false};
        };
        // Ends the loop also when the window drops done without answering.
        struct Guard {
            explicit Guard(std::shared_ptr<Local> l) : local(std::move(l)) {}
            Guard(const Guard&) = delete;
            ~Guard() { local->finished = true; }
            std::shared_ptr<Local> local;
        };
        auto local = std::make_shared<Local>();
        {
            // The block drops this function's own reference before the loop starts. If it lived
            // on, a window that discards done unanswered would never trigger the guard, and the
            // loop would not end.
            auto guard = std::make_shared<Guard>(local);
            open([local, guard](int value) {
                if (local->finished.load()) return;
                local->result = value;
                local->finished = true;
            });
        }
        runner->runLocalLoop([local] { return local->finished.load(); });
        return local->result.load();
    }
    std::future<int> answer;
    {
        auto reply = std::make_shared<Reply>();
        answer = reply->future();
        const bool posted = postToMainThread([open, reply]() mutable {
            // Moved out of the task, so that from here on the reply lives only as long as the
            // callback given to open; the waiting thread is then freed even if the task object
            // lingers.
            std::shared_ptr<Reply> r = std::move(reply);
            open([r](int value) { r->answer(value); });
        });
        if (!posted) return kModalClosed;
    }
    return answer.get();
}

int runAlert(const AlertSpec& spec, Window* parent) {
    std::shared_ptr<ModalRunner> runner = modalRunner();
    if (!runner || !toolkit()) return kModalNotShown;
    return runModal(
        [runner, spec, parent](std::function<void(int)> done) { runner->openAlert(spec, parent, std::move(done)); });
}

}  // namespace ui
