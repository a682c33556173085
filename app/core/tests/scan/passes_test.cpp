// The scan road on the real engine, device layer and save module with the
// simulated feeder scanner: checks before a pass, numbering, stops and their
// codes, the after-scan naming and hand-off, and where pages go when they
// cannot be placed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>

#include "core/files.h"
#include "core/model_bridge.h"
#include "core/string_ids.h"
#include "coretest/fake_engine.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/wstring.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "scan_support.h"
#include "support/road_fixture.h"

namespace scantest {
namespace {

using core::m_ScanModule;
using roadtest::kScanner;
using roadtest::kScannerModel;
using roadtest::Names;

// The process's clock with its calendar moved to noon of a fixed day, local
// time, at the first test: a run's names and date folders take their day
// from the process's clock, and the test's expected names are that day
// whenever it runs, also across midnight. The calendar goes on moving (the
// device layer dates what it writes), from the same offset in every test.
class FixedDayClock final : public dispatch::Clock {
  public:
    explicit FixedDayClock(std::shared_ptr<dispatch::Clock> beneath) : beneath_(std::move(beneath)) {}
    dispatch::SteadyTime now() const override { return beneath_->now(); }
    dispatch::WallTime wallNow() const override { return beneath_->wallNow() + Offset(*beneath_); }
    void sleepUntil(dispatch::SteadyTime deadline) override { beneath_->sleepUntil(deadline); }
    std::cv_status waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             dispatch::SteadyTime deadline) override {
        return beneath_->waitUntil(cv, lock, deadline);
    }

  private:
    static dispatch::Duration Offset(const dispatch::Clock& first) {
        static const dispatch::Duration offset = [&first] {
            std::tm tm{};
            tm.tm_year = 2031 - 1900;
            tm.tm_mon = 11;
            tm.tm_mday = 31;
            tm.tm_hour = 12;
            tm.tm_isdst = -1;
            return std::chrono::duration_cast<dispatch::Duration>(
                std::chrono::system_clock::from_time_t(std::mktime(&tm)) - first.wallNow());
        }();
        return offset;
    }
    std::shared_ptr<dispatch::Clock> beneath_;
};

// What the model fills into the scan record for a scan of the feeder, with the
// output name the settings give (the driver adds folder, date and number).
void FillRecord(ISM_SCAN_PARAM& r, const std::string& prefix) { roadtest::Fill(r, roadtest::RoadScan{}, prefix); }

class PassesTest : public DriverTest {
  public:
    void SetUp() override {
        DriverTest::SetUp();
        scanners_ = std::make_unique<roadtest::SimulatedScanners>();
        // Over the scanners' fast clock.
        clock_.emplace(std::make_shared<FixedDayClock>(dispatch::clockPtr()));
        ASSERT_TRUE(scanners_->Start());
        engine_.Override<&SCM_StartScan>([this](const ISM_SCAN_PARAM* p) {
            started_.push_back({p->GetOutFileName()->toUtf8(), p->GetIndex()});
            imagecapture::sim::Simulator::shared().setFeederLoad(kScanner, sheets_, false);
            return SCM_StartScan(p);
        });
        // The user's cancel as the first progress report comes in.
        engine_.Override<&SCM_GetProgressInfo>([this](SM_ProgressInfo_struct* info, bool report) {
            if (cancelAtStart_ && imagecapture::sim::Simulator::shared().pausedAt(kScanner) == 1 &&
                !cancelSent_.exchange(true)) {
                m_ScanModule.CancelScan();
            }
            return SCM_GetProgressInfo(info, report);
        });
        m_ScanModule.LoadModule(engine_.Table());
        // The model refills the record for every pass; a test's own
        // settings are kept in `record_` and copied over the fill.
        model().setScanningParamFill([this](ISM_SCAN_PARAM* p) {
            FillRecord(*p, prefix_);
            p->SetPaperSize(paper_);
            p->SetPullPushButtonType(button_);
        });
        model().setString(0x20002, orbtest_resources().string());
        model().setValue(0x1001D, 0);
        // A one-page answer to every next-page question unless a test says
        // otherwise.
        model().setRequireNext(0);
        save_mode(0);
        ports_->launchAnswers = {true};
    }
    void TearDown() override {
        core::SetFreeSpaceQuery(nullptr);
        DriverTest::TearDown();
        clock_.reset();
        scanners_.reset();
    }

    static fs::path orbtest_resources() { return foundation::Paths::resourcesFolder(); }

    void save_mode(uint32_t mode, std::vector<uint32_t> apps = {0xF001}) {
        UTLP_SaveParam save{};
        save.saveMode = mode;
        for (size_t i = 0; i < apps.size(); ++i) save.appList[i] = apps[i];
        save.appCount = static_cast<uint16_t>(apps.size());
        save.fallbackApp = 0xF002;
        model().setSaveParam(save);
        model().setString(0xF001, "@Viewer");
        model().setString(0xF002, "@Finder");
    }

    int Run(int function = 3301, int token = kToken) { return m_ScanModule.ExecFunction(nullptr, function, token); }

    std::vector<uint32_t> BoxCodes() const {
        std::vector<uint32_t> codes;
        for (const auto& b : core_->boxes->shown()) codes.push_back(b.code);
        return codes;
    }

    struct Start {
        std::string outName;
        uint32_t index;
    };
    std::optional<dispatch::ScopedClock> clock_;
    std::unique_ptr<roadtest::SimulatedScanners> scanners_;
    coretest::FakeEngine engine_;
    std::vector<Start> started_;
    int sheets_ = 3;
    uint16_t paper_ = 4258;
    uint16_t button_ = 0;
    std::string prefix_ = "IMG";
    bool cancelAtStart_ = false;
    std::atomic<bool> cancelSent_{false};
};

TEST_F(PassesTest, UndatedRunNumbersAboveTheTemporaryAndSaveFoldersAndSavesThere) {
    const std::string stamped = "IMG_" + Today("%Y%m%d");
    EXPECT_EQ(stamped, "IMG_20311231");
    Touch(temp_ / (stamped + "_0005.jpg"));
    Touch(save_ / (stamped + "_0007.jpg"));
    EXPECT_EQ(Run(), 1);
    ASSERT_EQ(started_.size(), 1u);
    // The engine writes into the run's own folder in the temporary folder.
    const fs::path outName = started_[0].outName;
    EXPECT_EQ(outName.filename(), stamped);
    EXPECT_EQ(outName.parent_path().parent_path(), temp_);
    EXPECT_EQ(started_[0].index, 8u);
    EXPECT_EQ(Names(save_), (std::vector<std::string>{stamped + "_0007.jpg", stamped + "_0008.jpg",
                                                      stamped + "_0009.jpg", stamped + "_0010.jpg"}));
    EXPECT_EQ(ports_->launched, std::vector<std::string>{"@Viewer"});
    // Only the fixture is left in the temporary folder: the run's folder went.
    EXPECT_EQ(Names(temp_), (std::vector<std::string>{stamped + "_0005.jpg"}));
    EXPECT_TRUE(BoxCodes().empty());
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0u);
}

TEST_F(PassesTest, DatedRunSavesAboveTheHighestNumberInTodaysFolderAndASecondRunContinues) {
    setDated(true);
    const fs::path today = save_ / Today("%Y_%m_%d");
    Touch(today / "IMG_0007.jpg");
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Names(today), (std::vector<std::string>{"IMG_0007.jpg", "IMG_0008.jpg", "IMG_0009.jpg", "IMG_0010.jpg"}));
    sheets_ = 1;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Names(today).back(), "IMG_0011.jpg");
}

TEST_F(PassesTest, StopsBeforeThePassWithTheirCodes) {
    struct Case {
        const char* what;
        std::function<void(PassesTest&)> arrange;
        int function;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"save folder missing", [](PassesTest& t) { t.setStringSetting(0x6020000, (t.save_ / "gone").string()); }, 3301,
         0x97202},
        {"copy target missing",
         [](PassesTest& t) {
             t.model().setValue(3622, 4100);
             t.setStringSetting(0x6060000, (t.save_ / "gone").string());
         },
         3301, 0x97202},
        {"no printer", [](PassesTest& t) { t.ports_->printers = 0; }, 3317, 0x98401},
        {"file numbers used up", [](PassesTest& t) { Touch(t.save_ / ("IMG_" + Today("%Y%m%d") + "_10000.jpg")); },
         3301, 0x97302},
    };
    for (const Case& c : cases) {
        core_->boxes->script({});
        const size_t before = core_->boxes->shown().size();
        started_.clear();
        m_ScanModule.ResetForTesting();
        m_ScanModule.SetPorts(RecordingPorts(ports_));
        m_ScanModule.LoadModule(engine_.Table());
        setStringSetting(0x6020000, save_.string());
        model().setValue(3622, 0);
        ports_->printers = 1;
        c.arrange(*this);
        EXPECT_EQ(Run(c.function), 2) << c.what;
        EXPECT_TRUE(started_.empty()) << c.what;
        EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), c.code) << c.what;
        const auto shown = core_->boxes->shown();
        ASSERT_EQ(shown.size() - before, 1u) << c.what;
        EXPECT_EQ(shown.back().code, c.code) << c.what;
        for (const auto& f : fs::directory_iterator(save_)) fs::remove_all(f.path());
    }
}

TEST_F(PassesTest, RefusedPaperSizesStopWithTheirCode) {
    for (uint16_t paper : {4269, 4270, 4271, 4272, 4273}) {
        paper_ = paper;
        EXPECT_EQ(Run(), 2) << paper;
        EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x91D00u) << paper;
    }
    EXPECT_TRUE(started_.empty());
}

// However the settings name the files, a prefix that is no plain file name
// (it could name another folder, or none) stops the run before a pass, on the
// scan road and on the stitch road, and nothing is written.
TEST_F(PassesTest, APrefixThatIsNoPlainFileNameStopsBeforeAnyPass) {
    for (int function : {3301, 3306}) {
        for (const std::string& prefix : std::vector<std::string>{"a/b", "../x", "..", ".", "IMG\nx", "a\x7F"}) {
            SCOPED_TRACE(testing::Message() << function << " " << testing::PrintToString(prefix));
            core_->boxes->script({});
            const size_t before = core_->boxes->shown().size();
            prefix_ = prefix;
            EXPECT_EQ(Run(function), 2);
            EXPECT_TRUE(started_.empty());
            EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x97303u);
            const auto shown = core_->boxes->shown();
            ASSERT_EQ(shown.size() - before, 1u);
            EXPECT_EQ(shown.back().code, 0x97303u);
        }
    }
    EXPECT_TRUE(Names(save_).empty());
    // A plain name with a colon (a slash typed into the field) scans.
    prefix_ = "a:b";
    EXPECT_EQ(Run(), 1);
    EXPECT_FALSE(started_.empty());
}

TEST_F(PassesTest, ReadOnlySaveFolderStopsWithNotWritable) {
    fs::path locked = save_ / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    // A process that may write anywhere needs a folder of a read-only mount.
    if (core::IsWritable(locked.string())) locked = "/proc/sys";
    if (core::IsWritable(locked.string())) GTEST_SKIP() << "no folder refuses this process";
    setStringSetting(0x6020000, locked.string());
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x9F403u);
    EXPECT_TRUE(started_.empty());
    ::chmod((save_ / "locked").c_str(), 0755);
}

TEST_F(PassesTest, ShortDiskAnsweredWithTheSecondButtonEndsQuietlyWithoutPages) {
    core::SetFreeSpaceQuery([](const std::string&) { return std::optional<uint64_t>(10u << 20); });
    core_->boxes->script({2});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(BoxCodes(), std::vector<uint32_t>{0x9E901});
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(Names(save_).empty());
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0u);

    // The first button goes on with the scan.
    core_->boxes->script({1});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(PassesTest, StitchPieceSkipsTheFileNumberLimitAndKeepsItsPagesUnsaved) {
    Touch(save_ / ("IMG_" + Today("%Y%m%d") + "_10000.jpg"));
    EXPECT_EQ(Run(8111), 1);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].index, 10001u);
    // Nothing reported, converted or handed on; the pieces stay for the window.
    EXPECT_TRUE(model().callsOf("SetScanningParam").empty());
    EXPECT_TRUE(ports_->conversions.empty());
    EXPECT_TRUE(ports_->launched.empty());
    EXPECT_EQ(Names(save_).size(), 1u);
}

TEST_F(PassesTest, StitchOnlyStartWithoutAWindowQuitsAndIsNotScanningAnyMore) {
    ASSERT_EQ(Run(8111), 1);
    EXPECT_GE(ports_->quits, 1);
    EXPECT_FALSE(m_ScanModule.IsScanning());
    EXPECT_EQ(m_ScanModule.KeptImages().size(), 3u);

    // With a window of ours open the pieces stay in hand for it.
    ports_->quits = 0;
    core::WindowRegistry::shared().add(core::OpenWindow{});
    ASSERT_EQ(Run(8111), 1);
    EXPECT_EQ(ports_->quits, 0);
    EXPECT_TRUE(m_ScanModule.IsScanning());
}

TEST_F(PassesTest, PushCancelPageStopsAfterItsNotice) {
    button_ = 3334;
    model().setValue(0x5001E, 5091);
    model().setValue(0x1001D, 7);
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(dialogs_->ids(), std::vector<int>{8118});
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x90B02u);
    EXPECT_TRUE(BoxCodes().empty());
    EXPECT_TRUE(started_.empty());
}

TEST_F(PassesTest, CancelBeforeTheFirstPageEndsWithoutABoxOrPages) {
    // The scanner waits at page 1, where the user cancels.
    imagecapture::sim::SimScript pause;
    pause.pauseAtPage = 1;
    imagecapture::sim::Simulator::shared().setScript(kScanner, pause);
    cancelAtStart_ = true;
    EXPECT_EQ(Run(), 2);
    // The engine reports the user's cancel as the device's (its kind 13).
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x90B01u);
    EXPECT_TRUE(BoxCodes().empty());
    EXPECT_TRUE(Names(save_).empty());
    EXPECT_TRUE(ports_->conversions.empty());
}

TEST_F(PassesTest, JamKeepsThePagesTheEngineReportsAndShowsTheDevicesMessage) {
    imagecapture::sim::SimScript jam;
    jam.failAtPage = 3;
    jam.failCode = imagecapture::kDriverPaperJam;
    imagecapture::sim::Simulator::shared().setScript(kScanner, jam);
    // How many pages the engine reports kept depends on how far their
    // conversion got when the jam came; each of them is saved.
    unsigned int reported = 0;
    engine_.Override<&SCM_EndScan>([&](unsigned int* next, unsigned int* format, unsigned int* kind, unsigned int* r) {
        const unsigned char ok = SCM_EndScan(next, format, kind, r);
        reported = *next - 1;
        return ok;
    });
    EXPECT_EQ(Run(), 2);
    EXPECT_LE(reported, 2u);
    EXPECT_EQ(Names(save_).size(), reported);
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), reported > 0 ? 0xB0C00u : 0x90A01u);
    // One alert, with the device's own text.
    ASSERT_EQ(core_->boxes->shown().size(), 1u);
    EXPECT_FALSE(core_->boxes->shown()[0].text.empty());
    EXPECT_EQ(core_->boxes->shown()[0].code, 0u);
}

TEST_F(PassesTest, PageLimitStopsTheRunAndTheHeldPagesAreStillSaved) {
    model().setValue(3609, 4080);  // the save dialog after scanning: the page limit is on
    model().setRequireNext(static_cast<uint32_t>(-1));
    sheets_ = 2;
    // The first pass reports 996 pages more than it scanned: 998 in hand.
    int passes = 0;
    engine_.Override<&SCM_EndScan>([&](unsigned int* next, unsigned int* format, unsigned int* kind, unsigned int* r) {
        const unsigned char ok = SCM_EndScan(next, format, kind, r);
        if (passes++ == 0) *next += 996;
        return ok;
    });
    std::vector<size_t> converted;
    ports_->convert = [&](std::vector<core::ImageObject>& outputs, int) {
        converted.push_back(outputs.size());
        return 0u;
    };
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x91C00u);
    EXPECT_EQ(BoxCodes().back(), 0x91C00u);
    EXPECT_EQ(converted, std::vector<size_t>{1000});
}

TEST_F(PassesTest, NoApplicationTakingTheFilesShowsOneMessageAfterEveryCandidate) {
    ports_->launchAnswers = {};
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(ports_->launched, (std::vector<std::string>{"@Viewer", "@Finder", "@Filer"}));
    EXPECT_EQ(BoxCodes(), std::vector<uint32_t>{0x98200});
    // The files were saved all the same.
    EXPECT_EQ(Names(save_).size(), 3u);
}

TEST_F(PassesTest, MultiPagePdfModeBuildsOneOutputName) {
    sheets_ = 5;
    save_mode(4);
    EXPECT_EQ(Run(), 1);
    ASSERT_EQ(ports_->conversions.size(), 1u);
    ASSERT_EQ(ports_->conversions[0].size(), 1u);
    EXPECT_EQ(fs::path(ports_->conversions[0][0].path).filename(), "IMG_" + Today("%Y%m%d") + "_0001.pdf");
}

TEST_F(PassesTest, PagesTheDestinationRefusesAreKeptInTheRecoveryFolder) {
    ports_->convert = [](std::vector<core::ImageObject>&, int) { return 0x9E701u; };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(BoxCodes(), std::vector<uint32_t>{0x9E701});
    EXPECT_TRUE(ports_->launched.empty());
    const fs::path kept = m_ScanModule.RecoveredFolder();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.parent_path(), foundation::Paths::userApplicationSupport() / "orbellina" / "recovered");
    const std::string stamped = "IMG_" + Today("%Y%m%d");
    EXPECT_EQ(Names(kept),
              (std::vector<std::string>{stamped + "_0001.jpg", stamped + "_0002.jpg", stamped + "_0003.jpg"}));
    // The run's folder is gone from the temporary folder.
    EXPECT_TRUE(Names(temp_).empty());
}

// A destination that fills up after the first page: the page in place is
// what the function saved, the others are kept in the recovery folder, and
// the failure is the function's last error, for whoever reports it.
TEST_F(PassesTest, ASaveThatFailsPartWayTellsWhatItPlacedAndWhereTheRestIs) {
    ports_->convert = [](std::vector<core::ImageObject>& outputs, int) {
        std::vector<core::ImageObject>& pages = m_ScanModule.ScannedImages();
        std::error_code ec;
        fs::create_directories(fs::path(outputs[0].path).parent_path(), ec);
        fs::rename(pages[0].path, outputs[0].path, ec);
        return ec ? 0x9CA04u : 0x9E700u;
    };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(BoxCodes(), std::vector<uint32_t>{0x9E700});
    EXPECT_EQ(m_ScanModule.GetScanModuleLastError(), 0x9E700u);
    EXPECT_EQ(m_ScanModule.GetSavedFileCount(), 1u);
    const std::string stamped = "IMG_" + Today("%Y%m%d");
    EXPECT_EQ(m_ScanModule.GetPlacedFiles(), std::vector<std::string>{(save_ / (stamped + "_0001.jpg")).string()});
    EXPECT_EQ(Names(save_), std::vector<std::string>{stamped + "_0001.jpg"});
    ASSERT_FALSE(m_ScanModule.GetRecoveredFolder().empty());
    EXPECT_EQ(Names(m_ScanModule.GetRecoveredFolder()),
              (std::vector<std::string>{stamped + "_0002.jpg", stamped + "_0003.jpg"}));
}

TEST_F(PassesTest, SaveDialogDecidesWhetherThePagesAreConverted) {
    save_mode(1);
    dialogs_->saveOutputs([this](const std::vector<core::ImageObject>& in) {
        std::vector<core::ImageObject> out;
        for (size_t i = 0; i < in.size(); ++i)
            out.push_back({(save_ / ("chosen_" + std::to_string(i) + ".jpg")).string(), {}});
        return out;
    });
    dialogs_->answer(3327, {1, 2});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Names(save_), (std::vector<std::string>{"chosen_0.jpg", "chosen_1.jpg", "chosen_2.jpg"}));
    const auto shown = dialogs_->shown();
    const auto save = std::find_if(shown.begin(), shown.end(), [](const ShownDialog& d) { return d.dialogId == 3327; });
    ASSERT_NE(save, shown.end());
    EXPECT_EQ(save->titleId, core::sid::kSaveDialogTitle);  // not the option dialogs' "Settings"
    const auto conversion = std::find_if(shown.begin(), shown.end(), [](const ShownDialog& d) {
        return d.dialogId == core::kDlgProgress && d.hasArgument;
    });
    ASSERT_NE(conversion, shown.end());
    EXPECT_EQ(conversion->xformType, 0);

    // Cancelled: nothing converted or handed on; the pages are kept.
    ports_->launched.clear();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(ports_->conversions.size(), 1u);
    EXPECT_TRUE(ports_->launched.empty());
    EXPECT_EQ(Names(m_ScanModule.RecoveredFolder()).size(), 3u);
}

TEST_F(PassesTest, PagesOfARunThatEndedEarlyAreRescuedByTheNextRun) {
    const fs::path dead = temp_ / "orbellina-run-dead01";
    fs::create_directories(dead);
    foundation::ProcessOwner gone = foundation::currentOwner();
    gone.start += 1;  // the same id with another start: a process that ended
    std::ofstream(dead / foundation::kOwnerFileName) << foundation::ownerText(gone);
    Touch(dead / "IMG_20240101_0001.jpg");
    EXPECT_EQ(Run(), 1);
    EXPECT_FALSE(fs::exists(dead));
    bool rescued = false;
    for (const auto& f :
         fs::recursive_directory_iterator(foundation::Paths::userApplicationSupport() / "orbellina" / "recovered")) {
        rescued = rescued || f.path().filename() == "IMG_20240101_0001.jpg";
    }
    EXPECT_TRUE(rescued);
}

// A run killed while it converted its pages: what the next run keeps is its
// finished outputs and the pages not converted yet, never a page beside its
// output, an unfinished write or a file of no use.
TEST_F(PassesTest, ARunThatEndedEarlyLeavesNoDuplicateOrTemporaryToRecover) {
    const fs::path dead = temp_ / "orbellina-run-dead02";
    fs::create_directories(dead / "ORBELLE00");
    foundation::ProcessOwner gone = foundation::currentOwner();
    gone.start += 1;
    std::ofstream(dead / foundation::kOwnerFileName) << foundation::ownerText(gone);
    for (const char* page : {"IMG_20240101_0001__.tiff", "IMG_20240101_0001__ 2.tiff", "IMG_20240101_0001__ 3.jpg",
                             "IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg", ".IMG_20240101_0001__ 4.jpg.AbCdEf",
                             "ORBELLE00/IMG_20240101_0001__ 3.jpg"}) {
        Touch(dead / page);
    }
    std::ofstream(dead / "IMG_20240101_0003.jpg").flush();  // its output's placeholder
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dead));
    const fs::path base = foundation::Paths::userApplicationSupport() / "orbellina" / "recovered";
    std::vector<std::string> kept;
    for (const auto& f : fs::recursive_directory_iterator(base)) {
        if (f.is_regular_file()) kept.push_back(fs::relative(f.path(), base).filename().string());
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept,
              (std::vector<std::string>{"IMG_20240101_0001.jpg", "IMG_20240101_0002.jpg", "IMG_20240101_0003.jpg"}));
    EXPECT_NE(said.find("(1 scanned page not saved in a finished file, as page files)"), std::string::npos) << said;
}

}  // namespace
}  // namespace scantest
