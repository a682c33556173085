#include "foundation/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/atomic_file.h"
#include "orbtest/sandbox.h"

namespace foundation {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = FileAppearanceWait::Result;

fs::path freshWatchFolder(const std::string& name) {
    const fs::path p = orbtest::sandboxRoot() / "watch" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

void writeFile(const fs::path& p, const std::string& bytes = "page") {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Spins, in real time and at most `limit`, until cond() holds: for what other
// threads bring about, never for time to pass.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    dispatch::RealClock real;
    const auto end = real.now() + limit;
    while (!cond()) {
        if (real.now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A wait on its own thread, on a manual clock that moves only when the test
// moves it. Each check of the stop condition is counted, so the test can see
// that the wait woke and went back to waiting.
class WaitRun {
  public:
    WaitRun(const fs::path& file, dispatch::Duration limit = 120s, dispatch::Duration step = 50ms)
        : clock_(std::make_shared<dispatch::ManualClock>()), scoped_(clock_), wait_(file) {
        const dispatch::SteadyTime deadline = clock_->now() + limit;
        thread_ = std::thread([this, deadline, step] {
            result_ = wait_.wait(deadline, step, [this] {
                checks_.fetch_add(1);
                return stop_.load();
            });
            done_ = true;
        });
    }
    ~WaitRun() {
        stop_ = true;
        wait_.wake();
        thread_.join();
    }

    dispatch::ManualClock& clock() { return *clock_; }
    FileAppearanceWait& wait() { return wait_; }
    bool blocked() { return clock_->waitUntilBlocked(1); }
    int checks() const { return checks_.load(); }
    void stop() { stop_ = true; }
    std::optional<Result> result() {
        if (!eventually([this] { return done_.load(); })) return std::nullopt;
        return result_;
    }
    // The wait woke, checked and waits again, without ending.
    bool wokeAndWaits(int checksBefore) {
        return eventually([&] { return checks_.load() > checksBefore; }) && blocked() && !done_.load();
    }

  private:
    std::shared_ptr<dispatch::ManualClock> clock_;
    dispatch::ScopedClock scoped_;
    FileAppearanceWait wait_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> checks_{0};
    Result result_ = Result::TimedOut;
    std::thread thread_;
};

struct Landing {
    const char* name;
    void (*land)(const fs::path& target);
};

void PrintTo(const Landing& l, std::ostream* os) { *os << l.name; }

class FileLandsTest : public ::testing::TestWithParam<Landing> {};

// The clock never moves: only the folder's events can end these waits.
TEST_P(FileLandsTest, EndsTheWaitWithoutTheClock) {
    const fs::path folder = freshWatchFolder("lands");
    const fs::path target = folder / "IMG_0001.jpg";
    WaitRun run(target);
    ASSERT_TRUE(run.blocked());
    ASSERT_TRUE(run.wait().watching());
    const dispatch::SteadyTime before = run.clock().now();
    GetParam().land(target);
    EXPECT_EQ(run.result(), Result::Appeared);
    EXPECT_EQ(run.clock().now(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FileLandsTest,
    ::testing::Values(Landing{"written", [](const fs::path& t) { writeFile(t); }},
                      Landing{"atomic_rename", [](const fs::path& t) { ASSERT_TRUE(writeFileAtomically(t, "pdf")); }},
                      Landing{"moved_in_from_another_folder",
                              [](const fs::path& t) {
                                  const fs::path elsewhere = freshWatchFolder("elsewhere") / "x";
                                  writeFile(elsewhere);
                                  fs::rename(elsewhere, t);
                              }},
                      Landing{"folder_made", [](const fs::path& t) { fs::create_directory(t); }}),
    [](const ::testing::TestParamInfo<Landing>& info) { return std::string(info.param.name); });

TEST(FileAppearanceWaitTest, AnExistingFileEndsTheWaitAtOnce) {
    const fs::path target = freshWatchFolder("there") / "page.tif";
    writeFile(target);
    FileAppearanceWait wait(target);
    EXPECT_EQ(wait.wait(dispatch::now() + 1h, 1h), Result::Appeared);
}

TEST(FileAppearanceWaitTest, OtherEntriesOfTheFolderOnlyWakeIt) {
    const fs::path folder = freshWatchFolder("others");
    WaitRun run(folder / "IMG_0002.jpg");
    ASSERT_TRUE(run.blocked());
    const int before = run.checks();
    writeFile(folder / "IMG_0001.jpg");
    writeFile(folder / "IMG_0002.jpg.tmp");
    EXPECT_TRUE(run.wokeAndWaits(before));
    writeFile(folder / "IMG_0002.jpg");
    EXPECT_EQ(run.result(), Result::Appeared);
}

TEST(FileAppearanceWaitTest, WakeLetsTheWaitSeeItsStopCondition) {
    WaitRun run(freshWatchFolder("stop") / "never.jpg");
    ASSERT_TRUE(run.blocked());
    const dispatch::SteadyTime before = run.clock().now();
    run.stop();
    run.wait().wake();
    EXPECT_EQ(run.result(), Result::Stopped);
    EXPECT_EQ(run.clock().now(), before);
}

TEST(FileAppearanceWaitTest, EndsWhenTheClockReachesTheDeadline) {
    WaitRun run(freshWatchFolder("late") / "never.jpg", 120s);
    ASSERT_TRUE(run.blocked());
    const int before = run.checks();
    run.clock().advance(119s);
    EXPECT_TRUE(run.wokeAndWaits(before)) << "a step passed, the deadline not yet";
    run.clock().advance(1s);
    EXPECT_EQ(run.result(), Result::TimedOut);
}

TEST(FileAppearanceWaitTest, TheDeadlineStepLooksAtThePathFirst) {
    // No watch (the folder is missing), so only the step at the deadline sees
    // the file: it still counts.
    const fs::path folder = orbtest::sandboxRoot() / "watch" / "photo_finish";
    fs::remove_all(folder);
    WaitRun run(folder / "page.png", 1s, 1s);
    ASSERT_TRUE(run.blocked());
    ASSERT_FALSE(run.wait().watching());
    fs::create_directories(folder);
    writeFile(folder / "page.png");
    run.clock().advance(1s);
    EXPECT_EQ(run.result(), Result::Appeared);
}

// A folder that is missing when the wait starts, or replaced while it runs, is
// watched again at the next step: from then on a landing file ends the wait
// without the clock.
struct FolderChange {
    const char* name;
    bool missingAtStart;
};

void PrintTo(const FolderChange& c, std::ostream* os) { *os << c.name; }

class FolderChangeTest : public ::testing::TestWithParam<FolderChange> {};

TEST_P(FolderChangeTest, TheFolderIsWatchedAgainAtTheNextStep) {
    const fs::path folder = orbtest::sandboxRoot() / "watch" / GetParam().name / "scan";
    fs::remove_all(folder.parent_path());
    if (!GetParam().missingAtStart) fs::create_directories(folder);
    const fs::path target = folder / "IMG_0001.jpg";
    WaitRun run(target);
    ASSERT_TRUE(run.blocked());
    if (GetParam().missingAtStart) {
        EXPECT_FALSE(run.wait().watching());
    } else {
        ASSERT_TRUE(run.wait().watching());
        fs::remove_all(folder);
        EXPECT_TRUE(eventually([&] { return !run.wait().watching(); }));
    }
    fs::create_directories(folder);
    // The folder's own events woke the wait; it may still be in the step that
    // found no folder. Only once it waits again is the next step the clock's.
    ASSERT_TRUE(run.blocked());
    const int before = run.checks();
    run.clock().advance(50ms);
    ASSERT_TRUE(run.wokeAndWaits(before));
    EXPECT_TRUE(run.wait().watching());
    const dispatch::SteadyTime before2 = run.clock().now();
    writeFile(target);
    EXPECT_EQ(run.result(), Result::Appeared);
    EXPECT_EQ(run.clock().now(), before2);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderChangeTest,
                         ::testing::Values(FolderChange{"missing_at_start", true}, FolderChange{"replaced", false}),
                         [](const ::testing::TestParamInfo<FolderChange>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace foundation
