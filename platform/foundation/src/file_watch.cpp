#include "foundation/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace foundation {
namespace fs = std::filesystem;

namespace {

// Entries landing in the folder, and the folder itself going away.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool present(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

struct FileAppearanceWait::Impl {
    fs::path file;
    fs::path folder;
    int inotifyFd = -1;
    int stopFd = -1;

    std::mutex m;  // guards generation
    std::condition_variable changed;
    std::uint64_t generation = 0;

    mutable std::mutex watchMutex;  // guards wd
    int wd = -1;

    std::thread reader;

    void bump() {
        {
            std::lock_guard<std::mutex> lock(m);
            ++generation;
        }
        changed.notify_all();
    }

    // Watches the folder when it is not watched yet; true when it is.
    bool arm() {
        std::lock_guard<std::mutex> lock(watchMutex);
        if (wd >= 0) return true;
        if (inotifyFd < 0) return false;
        wd = ::inotify_add_watch(inotifyFd, folder.c_str(), kWatchMask);
        return wd >= 0;
    }

    void forget(int gone) {
        std::lock_guard<std::mutex> lock(watchMutex);
        if (gone != wd) return;
        // A moved folder keeps its watch under its new name: drop it, so that
        // the path is watched again once something is there.
        ::inotify_rm_watch(inotifyFd, wd);
        wd = -1;
    }

    void readEvents() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: drained
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) forget(event->wd);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // The reader blocks in poll() without a time-out: the destructor ends it
    // through stopFd, and the clock has no part in it.
    void run() {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) {
                readEvents();
                bump();
            }
        }
    }
};

FileAppearanceWait::FileAppearanceWait(fs::path file) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.file = std::move(file);
    d.folder = d.file.has_parent_path() ? d.file.parent_path() : fs::path(".");
    d.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d.inotifyFd < 0) return;  // the wait falls back to its steps
    d.stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (d.stopFd < 0) {
        ::close(d.inotifyFd);
        d.inotifyFd = -1;
        return;
    }
    d.arm();
    d.reader = std::thread([&d] { d.run(); });
}

FileAppearanceWait::~FileAppearanceWait() {
    Impl& d = *impl_;
    if (d.reader.joinable()) {
        const std::uint64_t one = 1;
        while (::write(d.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        d.reader.join();
    }
    if (d.stopFd >= 0) ::close(d.stopFd);
    if (d.inotifyFd >= 0) ::close(d.inotifyFd);
}

const fs::path& FileAppearanceWait::file() const { return impl_->file; }

bool FileAppearanceWait::watching() const {
    std::lock_guard<std::mutex> lock(impl_->watchMutex);
    return impl_->wd >= 0;
}

void FileAppearanceWait::wake() { impl_->bump(); }

FileAppearanceWait::Result FileAppearanceWait::wait(dispatch::SteadyTime deadline, dispatch::Duration step,
                                                    const std::function<bool()>& stop) {
    Impl& d = *impl_;
    if (step <= dispatch::Duration::zero()) step = std::chrono::milliseconds(1);
    for (;;) {
        std::uint64_t token;
        {
            std::lock_guard<std::mutex> lock(d.m);
            token = d.generation;
        }
        // The folder may have appeared or been replaced since the last step.
        d.arm();
        if (present(d.file)) return Result::Appeared;
        if (stop && stop()) return Result::Stopped;
        const dispatch::SteadyTime now = dispatch::now();
        if (now >= deadline) return Result::TimedOut;
        const dispatch::SteadyTime next = deadline - now > step ? now + step : deadline;
        std::unique_lock<std::mutex> lock(d.m);
        dispatch::waitUntil(d.changed, lock, next, [&] { return d.generation != token; });
    }
}

}  // namespace foundation
