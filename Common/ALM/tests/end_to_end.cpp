// Whole events through the exported functions only, with the survey double
// installed as the plug-in, in a sandbox HOME with every XDG_* folder inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ALMModule.h"
#include "alm_fixture.h"
#include "orbtest/sandbox.h"
#include "orbtest/survey_double.h"
#include "ostrel/usage_xml.h"

namespace ostreltest {
namespace {

class EndToEnd : public UsageLogTest {};

// Evaluates the expression with xmllint, a reader independent of the log's own parser. A failed
// run is recorded but does not stop the test, and whatever was printed is returned.
std::string xpath(const fs::path& file, const std::string& expression) {
    ToolRun run = xmllint({"--xpath", expression, file.string()});
    EXPECT_EQ(run.status, 0) << expression;
    // xmllint ends its output with a line break, which would spoil an exact comparison. Only that
    // one goes.
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
}

TEST_F(EndToEnd, OneStartAndThreeScans) {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                          "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_RUNTIME_DIR"}) {
        ASSERT_NE(std::getenv(v), nullptr) << v;
        // rfind with position 0 tests for a prefix. Every folder must lie in the sandbox before
        // the first event writes, or the test would touch the user's real files.
        ASSERT_EQ(fs::path(std::getenv(v)).string().rfind(orbtest::sandboxRoot().string(), 0), 0u) << v;
    }
    installPlugIn();
    std::vector<std::string> written;

    void* handle = nullptr;
    ASSERT_EQ(YsqALM_Initialize(&handle, "", "", "5.0.1", "Scanner One"), 1);
    YsqALM_BootData boot{};
    boot.launchSource = "User";
    ASSERT_EQ(YsqALM_CountUpBootData(handle, &boot), 1);
    ASSERT_EQ(YsqALM_Terminate(&handle), 1);
    // Terminate writes the file, so the snapshot is taken after each close. It is compared with
    // what the plug-in received at the end.
    written.push_back(readText(counterFile()));

    for (int i = 0; i < 3; ++i) {
        clock_->advance(std::chrono::hours(1));
        // Each scan opens and closes a handle of its own, so the total of 3 comes about only if
        // every open reads back what the last close wrote.
        ASSERT_EQ(YsqALM_Initialize(&handle, "", "", "5.0.1", "Scanner One"), 1);
        ScanJob job;
        ASSERT_EQ(YsqALM_CountUpScanData(handle, job.paramPtr(), &job.extra, job.xformPtr()), 1);
        ASSERT_EQ(YsqALM_Terminate(&handle), 1);
        written.push_back(readText(counterFile()));
    }

    const fs::path file = counterFile();
    EXPECT_EQ(xpath(file, "string(/Application/FirstTime)"), "2024-01-01");  // the manual clock's first day
    EXPECT_EQ(xpath(file, "string(/Application/BootByUser)"), "1");
    EXPECT_EQ(xpath(file, "string(/Application/Scan)"), "3");
    EXPECT_EQ(xpath(file, "string(/Application/ScanUSB)"), "3");
    EXPECT_EQ(xpath(file, "string(/Application/OneClickPhoto)"), "3");

    const auto calls = orbtest::readSurveyLog(surveyLog_);
    std::vector<std::string> handedOver;
    for (const auto& call : calls) {
        // The log also holds the isSupported questions, which carry no contents.
        if (call.function != "writeAppInfoWithContents") continue;
        EXPECT_EQ(call.name, "OrbelleDuvu");
        EXPECT_EQ(call.option, 0);
        handedOver.push_back(call.contents);
    }
    EXPECT_EQ(calls.size(), 8u);  // each hand-over asks isSupported first
    // Compares bytes and order: four events make four hand-overs, each with the file as it was
    // just written.
    EXPECT_EQ(handedOver, written);
}

// Events of several threads at once: no locks, the last writer wins, and the
// file is whole at every moment.
TEST_F(EndToEnd, ConcurrentEventsNeverLeaveAPartialFile) {
    constexpr int kThreads = 4;
    constexpr int kEvents = 25;
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string bytes;
            try {
                bytes = readText(counterFile());
            } catch (const std::exception&) {
                // readText throws while there is no file. That is allowed before the first write
                // and is not counted as partial.
                continue;  // not written yet
            }
            ostrel::UsageFileContents contents;
            // Once the file can be read it must parse in full, because a writer replaces it in one
            // step.
            if (!ostrel::parseUsageXml(bytes, &contents)) ++partial;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            ScanJob job;
            for (int i = 0; i < kEvents; ++i) {
                void* handle = nullptr;
                // Opening reads the existing file, so a failure here would mean that a writer met
                // a broken one.
                if (!YsqALM_Initialize(&handle, "", "", "5.0.1", "Scanner One")) {
                    ++failed;
                    continue;
                }
                YsqALM_CountUpScanData(handle, job.paramPtr(), &job.extra, job.xformPtr());
                YsqALM_Terminate(&handle);
            }
        });
    }
    // The reader runs until all writers are finished and is then joined, before the file is
    // checked and before the variables it refers to go away.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(xmllint({"--noout", counterFile().string()}).status, 0);
    // Counters are stored in hex, so "1f" must be read as 31.
    const int scans = std::stoi(xpath(counterFile(), "string(/Application/Scan)"), nullptr, 16);
    // Two threads may read the same count and each add one, so updates can be lost. At least one
    // scan survives, and there can be no more than 4 * 25 = 100.
    EXPECT_GE(scans, 1);
    EXPECT_LE(scans, kThreads * kEvents);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(counterFile().parent_path())) left.push_back(entry.path());
    // Temporary files of the writers must be gone, so the folder holds the counter file alone.
    EXPECT_EQ(left, std::vector<fs::path>{counterFile()});
}

}  // namespace
}  // namespace ostreltest
