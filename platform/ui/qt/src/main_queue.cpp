// The main queue driven by Qt's event loop: a wake writes to an eventfd
// that a socket notifier on the GUI thread watches, which then runs what the
// main queue has due; the next timer of the main queue is waited for on the
// process clock by a small timer thread, so that manual and scaled clocks
// drive it as they drive every other wait.
//
// A wake hands nothing from the waking thread to the GUI thread but the
// eventfd's counter: no event or call object is made on a worker and then
// read and freed on the GUI thread, where the ordering Qt gives it is not one
// that ThreadSanitizer (or a reader of this code) can see.
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "dispatch/runloop.h"
#include "dispatch/timer.h"
#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

namespace {

std::atomic<bool> g_ending{false};

class QtMainDriver final : public dispatch::MainDriver, public std::enable_shared_from_this<QtMainDriver> {
  public:
    // On the GUI thread, with the application made: the notifier lives there.
    // Neither is ever destroyed, as the driver lives as long as the process.
    QtMainDriver() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timerThread_("ui-main-timer") {
        if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read);
    }

    // On the GUI thread, once the driver is owned by a shared pointer.
    void connectNotifier() {
        std::weak_ptr<QtMainDriver> weak = weak_from_this();
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak] {
            if (auto self = weak.lock()) self->perform();
        });
    }

    void wake() override {
        if (scheduled_.exchange(true)) return;
        const std::uint64_t one = 1;
        // The counter cannot overflow: it is drained before each perform.
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void run() override {
        if (binding_) return;  // bindMainQueue: Qt's loop is started by its owner
        QCoreApplication::exec();
    }

    // Queued, so that the quit reaches the loop that runs (a local modal loop
    // included, which then sees mainLoopEnding and ends).
    void quit() override {
        g_ending = true;
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }

    void endBinding() { binding_ = false; }

  private:
    void perform() {
        std::uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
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

    const int wakeFd_;
    QSocketNotifier* notifier_ = nullptr;
    std::atomic<bool> scheduled_{false};
    std::atomic<bool> binding_{true};
    dispatch::RunLoopThread timerThread_;
    std::mutex m_;
    dispatch::Timer timer_;
};

}  // namespace

bool mainLoopEnding() { return g_ending.load(); }

bool bindMainQueue() {
    // The thread that Qt's main queue was bound to, once bound: a second
    // thread must not replace the driver the first one runs on.
    static std::mutex m;
    static std::optional<std::thread::id> boundTo;
    std::lock_guard<std::mutex> lock(m);
    if (boundTo) return *boundTo == std::this_thread::get_id();
    if (dispatch::mainLoop()->isCurrent()) return true;
    auto driver = std::make_shared<QtMainDriver>();
    driver->connectNotifier();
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
