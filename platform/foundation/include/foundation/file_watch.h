// Waiting for a file to appear at a path: woken by inotify when an entry lands
// in the file's folder, by wake() from other threads, and at least once per
// step of the process clock. The path itself is checked at every wake and every
// step, so events are only hints: a missed or unrelated event costs at most one
// step, and a folder that is missing or replaced is watched again once it exists.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "dispatch/clock.h"
#include "foundation/export.h"

namespace foundation {

class FOUNDATION_EXPORT FileAppearanceWait {
  public:
    enum class Result { Appeared, Stopped, TimedOut };

    // Starts watching the folder of `file` (when it exists) on a thread of its own.
    explicit FileAppearanceWait(std::filesystem::path file);
    ~FileAppearanceWait();
    FileAppearanceWait(const FileAppearanceWait&) = delete;
    FileAppearanceWait& operator=(const FileAppearanceWait&) = delete;

    const std::filesystem::path& file() const;
    // Whether inotify watches the folder now (without it the wait still ends,
    // one step late at most).
    bool watching() const;

    // Ends the current step of a wait at once, so that it checks again. Any
    // thread; a condition set before wake() is seen by the wait.
    void wake();

    // Waits until something exists at the path (Appeared), stop() holds
    // (Stopped), or the process clock reaches the deadline (TimedOut). The path
    // is checked first, then stop(), then the deadline, at the start, after each
    // wake and at least every `step`.
    Result wait(dispatch::SteadyTime deadline, dispatch::Duration step, const std::function<bool()>& stop = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace foundation
