// The main queue driven by Qt's event loop: a wake posts one queued call to
// the GUI thread, which runs what the main queue has due; the next timer of
// the main queue is waited for on the process clock by a small timer thread,
// so that manual and scaled clocks drive it as they drive every other wait.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

namespace {

class QtMainDriver final : public dispatch::MainDriver, public std::enable_shared_from_this<QtMainDriver> {
  public:
    // On the GUI thread: the receiver of the queued calls lives there. It is
    // never destroyed, as the driver lives as long as the process.
    QtMainDriver() : receiver_(new QObject), timerThread_("ui-main-timer") {}

    void wake() override {
        if (scheduled_.exchange(true)) return;
        std::weak_ptr<QtMainDriver> weak = weak_from_this();
        QMetaObject::invokeMethod(
            receiver_,
            [weak] {
                if (auto self = weak.lock()) self->perform();
            },
            Qt::QueuedConnection);
    }

    void run() override {
        if (binding_) return;  // bindMainQueue: Qt's loop is started by its owner
        QCoreApplication::exec();
    }

    void quit() override { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); }

    void endBinding() { binding_ = false; }

  private:
    void perform() {
        scheduled_ = false;
        const std::optional<dispatch::SteadyTime> next = dispatch::mainLoop()->performPending();
        std::lock_guard<std::mutex> lock(m_);
        timer_.cancel();
        if (!next) return;
        const dispatch::Duration delay = std::max(dispatch::Duration::zero(), *next - dispatch::now());
        std::weak_ptr<QtMainDriver> weak = weak_from_this();
        timer_ = dispatch::after(delay, timerThread_.loop(), [weak] {
            if (auto self = weak.lock()) self->wake();
        });
    }

    QObject* receiver_;
    std::atomic<bool> scheduled_{false};
    std::atomic<bool> binding_{true};
    dispatch::RunLoopThread timerThread_;
    std::mutex m_;
    dispatch::Timer timer_;
};

}  // namespace

bool bindMainQueue() {
    // The thread that Qt's main queue was bound to, once bound: a second
    // thread must not replace the driver the first one runs on.
    static std::mutex m;
    static std::optional<std::thread::id> boundTo;
    std::lock_guard<std::mutex> lock(m);
    if (boundTo) return *boundTo == std::this_thread::get_id();
    if (dispatch::mainLoop()->isCurrent()) return true;
    auto driver = std::make_shared<QtMainDriver>();
    dispatch::setMainDriver(driver);
    try {
        dispatch::runMain();  // binds this thread; the driver's run() returns at once
    } catch (const std::logic_error&) {
        // Another thread runs the main loop without Qt.
        dispatch::setMainDriver(nullptr);
        return false;
    }
    boundTo = std::this_thread::get_id();
    driver->endBinding();
    driver->wake();  // tasks queued before the binding
    return true;
}

}  // namespace ui::qt
