// Pages converted ahead of the scan-to queue: taken in the order reported
// whatever order their conversions end in, never more in flight than asked,
// and nothing left behind by a page that is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kelvsdi/kelvsdi.h"
#include "orbtest/sandbox.h"
#include "page_intake.h"

namespace lorrow {
namespace {

namespace fs = std::filesystem;

// A converter whose conversions wait until the test lets their page go; each
// writes "<stem>.tiff" holding the source's name and the brightness asked.
struct Gate {
    std::mutex m;
    std::condition_variable changed;
    std::map<std::string, bool> open;  // by source stem
    int running = 0, most = 0;
    std::vector<std::pair<std::string, int>> calls;
    std::string throwFor;

    void let(const std::string& stem) {
        std::lock_guard<std::mutex> lock(m);
        open[stem] = true;
        changed.notify_all();
    }
    void letAll(const std::vector<std::string>& stems) {
        for (const auto& s : stems) let(s);
    }
    // Waits until the page's conversion has started.
    void waitStarted(const std::string& stem) {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] {
            return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.first == stem; });
        });
    }
    // Waits until n conversions run at once.
    void waitRunning(int n) {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return running == n; });
    }
};

class GatedConverter final : public KelvSDI {
  public:
    explicit GatedConverter(Gate& g) : g_(g) {}
    int ChangeResolution(const fs::path&, unsigned, const std::string*) override { return 0; }
    int ConvertJpegToTiff(std::vector<foundation::Value>& results, const fs::path& source, int, int, unsigned, bool,
                          std::uint32_t, std::uint32_t, std::uint32_t, int, int brightness) override {
        const std::string stem = source.stem().string();
        {
            std::unique_lock<std::mutex> lock(g_.m);
            g_.calls.emplace_back(stem, brightness);
            g_.most = std::max(g_.most, ++g_.running);
            g_.changed.notify_all();
            g_.changed.wait(lock, [&] { return g_.open[stem]; });
            --g_.running;
            g_.changed.notify_all();
            if (stem == g_.throwFor) throw std::runtime_error("out of memory");
        }
        const fs::path out = source.parent_path() / (stem + ".tiff");
        std::ofstream(out) << stem << " " << brightness;
        foundation::Value d;
        d.set("URL", out.string());
        d.set("PHOTO", 0);
        results.push_back(std::move(d));
        return 0;
    }

  private:
    Gate& g_;
};

class PageIntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = orbtest::sandboxRoot() / "intake" / info->name();
        fs::create_directories(dir_);
        KelvSDI::setFactory([this] { return std::make_unique<GatedConverter>(gate_); });
    }
    void TearDown() override { KelvSDI::setFactory({}); }

    fs::path page(const std::string& stem) {
        const fs::path p = dir_ / (stem + ".jpg");
        std::ofstream(p) << "jpeg";
        return p;
    }
    static std::string written(const ConvertedPage& c) {
        if (c.answer != 0 || c.results.size() != 1) return "(none)";
        std::ifstream in(*c.results[0].find("URL")->asString());
        std::string stem, b;
        in >> stem >> b;
        return stem + " " + b;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    Gate gate_;
};

TEST_F(PageIntakeTest, PagesAreTakenInTheirOrderWithTwoInFlightAndADropInTheMiddle) {
    PageConversion how;
    PageIntake intake(2);
    std::vector<std::shared_ptr<PageIntake::Ticket>> t;
    for (const char* s : {"p1", "p2", "p3", "p4", "p5"}) t.push_back(intake.add(page(s), how));
    gate_.waitRunning(2);  // p1 and p2 convert at once; p3 waits for a place
    // p2 ends first; p1 is still taken first, with its own page.
    gate_.let("p2");
    gate_.let("p1");
    EXPECT_EQ(written(t[0]->take(how)), "p1 0");
    // p3 is dropped while it converts (a cancel): it is waited for and its file goes.
    gate_.waitStarted("p3");
    std::thread cancel([&] { t[2]->drop(); });
    gate_.let("p3");
    cancel.join();
    EXPECT_EQ(written(t[1]->take(how)), "p2 0");
    gate_.letAll({"p4", "p5"});
    EXPECT_EQ(written(t[3]->take(how)), "p4 0");
    EXPECT_EQ(written(t[4]->take(how)), "p5 0");
    EXPECT_EQ(gate_.most, 2);
    EXPECT_EQ(gate_.calls.size(), 5u);
    EXPECT_EQ(files(), (std::vector<std::string>{"p1.jpg", "p1.tiff", "p2.jpg", "p2.tiff", "p3.jpg", "p4.jpg",
                                                 "p4.tiff", "p5.jpg", "p5.tiff"}));
}

TEST_F(PageIntakeTest, APageTakenWithOtherArgumentsIsConvertedAgainWithThem) {
    PageConversion before, now;
    now.brightness = 40;
    PageIntake intake(2);
    auto t = intake.add(page("p1"), before);
    gate_.let("p1");
    EXPECT_EQ(written(t->take(now)), "p1 40");
    EXPECT_EQ(files(), (std::vector<std::string>{"p1.jpg", "p1.tiff"}));
}

TEST_F(PageIntakeTest, AFailedConversionThrowsWhereThePageIsTaken) {
    PageConversion how;
    PageIntake intake(2);
    gate_.throwFor = "p1";
    auto t = intake.add(page("p1"), how);
    gate_.let("p1");
    EXPECT_THROW(t->take(how), std::runtime_error);
}

TEST_F(PageIntakeTest, AFileReportedTwiceIsConvertedOnce) {
    PageConversion how;
    PageIntake intake(2);
    const fs::path p = page("p1");
    auto first = intake.add(p, how);
    EXPECT_EQ(intake.add(p, how), nullptr);
    gate_.let("p1");
    EXPECT_EQ(written(first->take(how)), "p1 0");
    EXPECT_EQ(gate_.calls.size(), 1u);
}

TEST_F(PageIntakeTest, PagesNotTakenWhenTheIntakeEndsLeaveNothingBehind) {
    PageConversion how;
    std::vector<std::shared_ptr<PageIntake::Ticket>> t;
    {
        PageIntake intake(2);
        for (const char* s : {"p1", "p2", "p3"}) t.push_back(intake.add(page(s), how));
        gate_.waitRunning(2);
        gate_.letAll({"p1", "p2", "p3"});
    }
    t.clear();
    EXPECT_EQ(files(), (std::vector<std::string>{"p1.jpg", "p2.jpg", "p3.jpg"}));
    EXPECT_EQ(gate_.calls.size(), 2u);  // p3 never started
}

}  // namespace
}  // namespace lorrow
