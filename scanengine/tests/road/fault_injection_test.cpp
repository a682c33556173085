// Faults on the whole road: the simulated scanner jams, opens its cover, goes
// away, hangs, is cancelled or delivers a damaged page, while the real save
// module writes JPEG with Exif or one multi-page PDF. Every run ends within its
// bound with its first code, leaves only complete outputs, and leaves no work
// folder behind.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/atomic_file.h"
#include "imagecapture/driver_codes.h"
#include "imagecapture/sim/simulator.h"
#include "imagefixtures/tools.h"
#include "support/road_fixture.h"
#include "support/road_readers.h"

namespace roadtest {
namespace {

using imagecapture::sim::Simulator;
using imagefixtures::Quote;
using imagefixtures::RunTool;

constexpr int kSheets = 5;

// What the test does while the scanner waits at a page, the pages before it saved.
enum class Act { Cancel, Remove, Release };

struct Fault {
    const char* name;
    imagecapture::sim::SimScript script;
    int actAtPause = 0;                // the test acts while the scan waits at this page ...
    Act act = Act::Cancel;             // ... this way
    bool cancelAfterLast = false;      // the test cancels once every page has reached the save module
    std::vector<std::uint32_t> codes;  // the first code (one of these)
    long driverCode = 0;               // the driver error kept for SCM_GetICAError (0: none)
    unsigned int pages = 0;            // complete pages
    double atLeast = 0;                // clock seconds the run takes at least, and at most
    double atMost = 120;
    int sheets = kSheets;
    std::uint32_t earlierPages = 0;  // with the page limit on: pages scanned before this run
    std::uint32_t mpdfCode = 0;      // the first code of a multi-page PDF run, when it differs
    int mpdfPages = -1;              // its complete pages, when they differ
    bool diskFull = false;           // the outputs' volume fills up while page 2's output is written
};

imagecapture::sim::SimScript FailAt(int page, long code) {
    imagecapture::sim::SimScript s;
    s.failAtPage = page;
    s.failCode = code;
    return s;
}

std::vector<Fault> Faults() {
    using namespace imagecapture;
    std::vector<Fault> faults;
    faults.push_back(
        {"jam_at_page_3", FailAt(3, kDriverPaperJam), 0, Act::Cancel, false, {0xB0C00}, kDriverPaperJam, 2});
    faults.push_back(
        {"cover_open_at_page_1", FailAt(1, kDriverCoverOpen), 0, Act::Cancel, false, {0xB0C00}, kDriverCoverOpen, 0});
    sim::SimScript hang;
    hang.hangAtPage = 2;
    hang.hangDeafToCancel = true;
    faults.push_back({"hang_at_page_2", hang, 0, Act::Cancel, false, {0xF9C01}, 0, 1, 120, 400});
    // The scanner waits at page k, the pages before it saved, and is cancelled
    // there, or goes: then the device layer's own code, or the driver's error
    // carrying it.
    for (int k = 1; k <= kSheets; ++k) {
        sim::SimScript pause;
        pause.pauseAtPage = k;
        static const char* const cancels[] = {
            "", "cancel_before_page_1", "cancel_at_page_2", "cancel_at_page_3", "cancel_at_page_4", "cancel_at_page_5"};
        static const char* const removals[] = {"",
                                               "removal_at_page_1",
                                               "removal_at_page_2",
                                               "removal_at_page_3",
                                               "removal_at_page_4",
                                               "removal_at_page_5"};
        const auto before = static_cast<unsigned>(k - 1);
        faults.push_back({cancels[k], pause, k, Act::Cancel, false, {0xB0D00}, kDriverCancelled, before});
        faults.push_back({removals[k], pause, k, Act::Remove, false, {0xF9200, 0xB0C00}, 0, before});
    }
    sim::SimScript last;
    last.pauseAtPage = kSheets + 1;
    faults.push_back({"cancel_after_the_last_page", last, 0, Act::Cancel, true, {0}, 0, kSheets});
    // The device layer reads each page before the save module does: the page it
    // cannot take in ends the run. It comes once page 1 is saved, and last (the
    // device layer forgets that error when a further page arrives).
    sim::SimScript damaged;
    damaged.damagedAtPage = 2;
    damaged.pauseAtPage = 2;
    Fault broken{"damaged_page_2", damaged, 2, Act::Release, false, {0xF9300}, 0, 1};
    broken.sheets = 2;
    faults.push_back(broken);
    // 998 pages scanned before: the engine stops the feeder after the second
    // page, and both pages queued by then are still converted.
    Fault limit{"page_limit_after_page_2", {}, 0, Act::Cancel, false, {0xB1B00}, 0, 2};
    limit.earlierPages = 998;
    limit.mpdfCode = 0xB1C00;
    faults.push_back(limit);
    // The outputs' volume fills up while page 2's output is written. One
    // multi-page document is written only at its end: none of it stays.
    // The image writer's code for a full volume; the PDF engine's for a
    // document it could not write.
    Fault full{"disk_full_at_page_2", {}, 0, Act::Cancel, false, {0xDE900}, 0, 1};
    full.diskFull = true;
    full.mpdfCode = 0xAF200;
    full.mpdfPages = 0;
    faults.push_back(full);
    return faults;
}

struct Case {
    std::uint32_t format;
    Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.format << "/" << c.fault.name; }

class FaultTest : public RoadTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultTest, TheRunEndsWithItsFirstCodeAndOnlyCompleteOutputs) {
    const Case& c = GetParam();
    const Fault& f = c.fault;
    Script(f.script);
    RoadScan scan;
    scan.format = c.format;
    scan.sheets = f.sheets;
    scan.earlierPages = f.earlierPages;
    scan.pageLimit = f.earlierPages != 0;
    const bool mpdf = c.format == 4326;
    const std::vector<std::uint32_t> codes = mpdf && f.mpdfCode != 0 ? std::vector<std::uint32_t>{f.mpdfCode} : f.codes;
    const unsigned int pages = mpdf && f.mpdfPages >= 0 ? static_cast<unsigned int>(f.mpdfPages) : f.pages;
    if (f.diskFull) {
        // The outputs' volume is full for the save module's files: every
        // output from page 2's on, and the one multi-page document. (The
        // scanner's page files beside them are the device layer's own faults.)
        const fs::path folder = Outputs();
        foundation::setAtomicFileFaultHook([folder, mpdf](foundation::AtomicFileStep, const fs::path& target) {
            const std::string name = target.filename().string();
            const bool output =
                target.parent_path() == folder && name.size() == 21 && name.rfind("IMG_20240101_", 0) == 0;
            return output && (mpdf || name >= "IMG_20240101_0002") ? ENOSPC : 0;
        });
    }
    bool cancelled = false;
    bool released = false;
    const RoadResult r = Run(scan, [&](const SM_ProgressInfo_struct& info) {
        if (cancelled) return;
        // At page k: the scanner waits there, and the pages before it are saved.
        if (f.actAtPause != 0 && Simulator::shared().pausedAt(kScanner) == f.actAtPause &&
            info.finishedImgCount + 1 >= static_cast<std::uint32_t>(f.actAtPause)) {
            switch (f.act) {
                case Act::Cancel:
                    cancelled = SCM_SetEvent(YSQICA_SETEVENT_CANCEL) != 0;
                    break;
                case Act::Remove:
                    cancelled = Simulator::shared().removeDevice(kScanner);
                    break;
                case Act::Release:
                    cancelled = Simulator::shared().releasePause(kScanner);
                    break;
            }
        } else if (f.cancelAfterLast && info.totalImgCount == kSheets) {
            // Every page is in the save module: the scanner completes, then the user cancels.
            if (!released) released = Simulator::shared().releasePause(kScanner);
            dispatch::sleepFor(std::chrono::seconds(2));
            cancelled = SCM_SetEvent(YSQICA_SETEVENT_CANCEL) != 0;
        }
    });
    EXPECT_EQ(r.started, 1);
    foundation::setAtomicFileFaultHook({});
    EXPECT_NE(std::find(codes.begin(), codes.end(), r.slot), codes.end()) << std::hex << r.slot;
    EXPECT_EQ(r.ended, r.slot == 0 ? 1 : 0);
    if (f.act == Act::Remove) {
        // Either the device layer's own code, or the driver's error carrying it.
        EXPECT_EQ(r.driverError.code, r.slot == 0xB0C00 ? 0xF9200 : 0) << r.driverError.message;
    } else {
        EXPECT_EQ(r.driverError.code, f.driverCode) << r.driverError.message;
    }
    EXPECT_GE(r.seconds, f.atLeast);
    EXPECT_LE(r.seconds, f.atMost);
    if (f.actAtPause != 0 || f.cancelAfterLast) {
        EXPECT_TRUE(cancelled) << "the test never acted";
    }

    // Complete outputs only, and nothing else: no cut output, no scanned page.
    EXPECT_EQ(r.nextIndex, 1 + pages);
    std::vector<std::string> expected;
    if (c.format == 4326) {
        if (pages > 0) expected.push_back("IMG_20240101_0001.pdf");
    } else {
        for (unsigned int i = 1; i <= pages; ++i) expected.push_back(Output(i, "jpg").filename().string());
    }
    EXPECT_EQ(r.outputs, expected);
    // The pages kept are the first ones, in order.
    std::vector<std::string> stamps;
    for (unsigned int i = 1; i <= pages; ++i) stamps.push_back(std::to_string(i) + "F");
    std::vector<std::string> found;
    for (const std::string& name : r.outputs) {
        const fs::path file = Outputs() / name;
        for (const std::string& s : PageStamps(file, 75)) found.push_back(s);
        if (c.format == 4326) {
            const auto check = RunTool("qpdf --check " + Quote(file));
            EXPECT_EQ(check.status, 0) << check.output;
            const auto info = RunTool("pdfinfo " + Quote(file));
            EXPECT_NE(info.output.find("Pages:           " + std::to_string(pages)), std::string::npos) << info.output;
        } else {
            const auto exif = RunTool("exiftool -s3 -Make -Model " + Quote(file));
            EXPECT_EQ(exif.output, std::string("Vessa\n") + kScannerModel + "\n") << name;
        }
    }
    EXPECT_EQ(found, stamps);
    // The work folder goes with the engine's end, and no temporary file stays.
    for (const std::string& name : Names(Parent())) EXPECT_EQ(name.rfind("ORBELLE", 0), std::string::npos) << name;
    EXPECT_EQ(Names(std::getenv("TMPDIR")), std::vector<std::string>{});
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (std::uint32_t format : {4321u, 4326u}) {
        for (const Fault& f : Faults()) cases.push_back({format, f});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Road, FaultTest, ::testing::ValuesIn(Cases()), [](const ::testing::TestParamInfo<Case>& i) {
    return std::string(i.param.format == 4326 ? "mpdf_" : "jpeg_") + i.param.fault.name;
});

}  // namespace
}  // namespace roadtest
