// The simulated scanner driven through the image-capture interface, on the
// manual clock, with its callbacks checked for order, timing and thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/plist.h"
#include "imagecapture/driver_codes.h"
#include "support/sim_harness.h"

namespace ictest {
namespace {

namespace fs = std::filesystem;
using sim::Simulator;

// Keeps the events whose name is in keep, in the order they were recorded. "status" and "unit" get
// their detail appended, as in "unit:feeder"; the others stay bare, so a page's file path does not
// have to be known to write the expected list.
std::vector<std::string> whats(const std::vector<Event>& events, const std::set<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (keep.count(e.what) != 0)
            out.push_back(e.what + (e.what == "status" || e.what == "unit" ? ":" + e.detail : ""));
    }
    return out;
}

// Reads each announced page file back and gives one entry per page, so positions in the result
// match positions in pages: "?" for a file that cannot be read, "-" for a readable page without a
// stamp, otherwise the stamp's text, such as "1F" for the front of sheet 1.
std::vector<std::string> stamps(const std::vector<Event>& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) {
        auto raw = readRawPage(p.detail);
        if (!raw) {
            out.push_back("?");
            continue;
        }
        auto v = sim::readStamp(raw->grey(), raw->format.dpi);
        out.push_back(v ? sim::stampText(*v) : "-");
    }
    return out;
}

// Works on whichever unit is selected, the flatbed included, and dereferences it unchecked, so a
// session must be open and a unit selected. The ASSERTs return from this helper only: a refused
// setting fails the test, but the caller still runs on.
void feederArea(const std::shared_ptr<ICScannerDevice>& d, unsigned dpi, Rect px, int pixelType = kPixelRGB,
                unsigned depth = 8, bool duplex = false) {
    auto u = d->selectedFunctionalUnit();
    ASSERT_TRUE(u->setResolution(dpi));
    ASSERT_TRUE(u->setMeasurementUnit(kUnitPixels));
    // The area follows the resolution and the pixel unit, so its numbers are pixels at that dpi:
    // 300 pixels at 150 dpi is 2 inches.
    u->setScanArea(px);
    ASSERT_TRUE(u->setPixelDataType(pixelType));
    ASSERT_TRUE(u->setBitDepth(depth));
    u->setDuplexScanningEnabled(duplex);
}

TEST(SimBrowsing, DevicesAppearAfterAPauseGoAndComeBack) {
    Harness h;
    auto browser = ICDeviceBrowser::create(backendsFor(BackendChoice::Sim));
    browser->setDelegate(h.recorder());
    browser->setBrowsedDeviceTypeMask(0x502);
    browser->start();
    // Just short of the 0.2 s at which the devices are due, to show that the list stays empty
    // until then.
    h.advance(0.15);
    EXPECT_TRUE(browser->devices().empty());
    ASSERT_TRUE(h.advanceUntil([&] { return browser->devices().size() == 4; }, 1));
    EXPECT_NEAR(h.seconds(), 0.2, 0.011);
    ASSERT_TRUE(Simulator::shared().removeDevice("Vessa ZA210"));
    // Waiting for three devices before adding the fourth back lets the removal be seen in its own
    // right; the expected event list below relies on "remove" coming before the last "add".
    ASSERT_TRUE(h.advanceUntil([&] { return browser->devices().size() == 3; }, 1));
    ASSERT_TRUE(Simulator::shared().addDevice("Vessa ZA210"));
    ASSERT_TRUE(h.advanceUntil([&] { return browser->devices().size() == 4; }, 1));
    EXPECT_EQ(whats(h.recorder()->events(), {"add", "remove"}),
              (std::vector<std::string>{"add", "add", "add", "add", "remove", "add"}));
    for (const auto& e : h.recorder()->events()) EXPECT_TRUE(e.onDeviceThread) << e.what;
    // A mask without scanners finds nothing.
    auto cameras = ICDeviceBrowser::create(backendsFor(BackendChoice::Sim));
    cameras->setBrowsedDeviceTypeMask(kDeviceTypeCamera);
    cameras->start();
    h.advance(0.5);
    EXPECT_TRUE(cameras->devices().empty());
    browser->stop();
    cameras->stop();
}

// A device-list refresh may end once the backends' looks are done: the
// simulator's first look ends only when its devices have been reported, so a
// refresh begun with the browsing never ends with the list still empty.
TEST(SimBrowsing, TheFirstLookEndsOnlyOnceItsDevicesAreReported) {
    Harness h;
    Simulator::shared().load(sim::builtInDeviceSet());
    auto browser = ICDeviceBrowser::create(backendsFor(BackendChoice::Sim));
    browser->setBrowsedDeviceTypeMask(0x502);
    browser->start();
    struct Looks {
        // -1 means that the refresh has not answered yet, and count() gives -2 if the browser is
        // gone. Both differ from 0, which would mean that the look ended with an empty list.
        std::atomic<int> first{-1}, second{-1};
    };
    // The callbacks share ownership of the results, so a late answer still has somewhere to write
    // if a failed ASSERT has already left the test.
    auto looks = std::make_shared<Looks>();
    // The refresh callback holds the browser weakly, so that a pending callback does not keep the
    // browser alive.
    std::weak_ptr<ICDeviceBrowser> weak = browser;
    auto count = [weak] { return weak.lock() ? static_cast<int>(weak.lock()->devices().size()) : -2; };
    browser->refresh([looks, count] { looks->first = count(); });
    h.advance(0.15);
    EXPECT_EQ(looks->first.load(), -1) << "the look ended before the devices appeared";
    ASSERT_TRUE(h.advanceUntil([&] { return looks->first.load() != -1; }, 1));
    EXPECT_NEAR(h.seconds(), 0.2, 0.011);
    EXPECT_EQ(looks->first.load(), 4);
    // Once reported, a later look ends without the clock.
    const double at = h.seconds();
    browser->refresh([looks, count] { looks->second = count(); });
    // settle() lets pending work finish without moving the manual clock, which is why the time can
    // be compared for exact equality below.
    h.settle();
    EXPECT_EQ(looks->second.load(), 4);
    EXPECT_EQ(h.seconds(), at);
    browser->stop();
}

// No value at all means Auto, and so does an unknown word, but the unknown word is also named on
// stderr. Auto yields a single backend, where All yields two.
TEST(SimBrowsing, BackendPolicyFollowsTheEnvironment) {
    EXPECT_EQ(backendChoice(nullptr), BackendChoice::Auto);
    EXPECT_EQ(backendChoice("all"), BackendChoice::All);
    EXPECT_EQ(backendChoice("sim"), BackendChoice::Sim);
    EXPECT_EQ(backendChoice("sane"), BackendChoice::Sane);
    // The capture has to start before the call whose warning is wanted; GetCapturedStderr() then
    // ends it and returns the text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(backendChoice("usb"), BackendChoice::Auto);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usb"), std::string::npos);
    EXPECT_EQ(backendsFor(BackendChoice::Sim).size(), 1u);
    EXPECT_EQ(backendsFor(BackendChoice::All).size(), 2u);
    EXPECT_EQ(backendsFor(BackendChoice::Sane).size(), 1u);
    EXPECT_EQ(backendsFor(BackendChoice::Auto).size(), 1u);
}

TEST(SimSession, OpenReadyAndUnitComeOnTheClockInOrder) {
    Harness h;
    auto d = h.findDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    // Before a session is open there is no selected unit, so callers must not dereference this
    // result yet.
    EXPECT_EQ(d->selectedFunctionalUnit(), nullptr);
    // Drops what finding the device recorded, so that index 0 of each event list below belongs to
    // this session.
    h.recorder()->clear();
    const double t0 = h.seconds();
    d->requestOpenSession();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("unit"); }, 2));
    const auto ev = h.recorder()->events();
    // The "unit" event arrives without a request: after "ready" the device selects its feeder by
    // itself. That is why the explicit selection of the flatbed below waits for a count of 2 and
    // the refused one for 3.
    EXPECT_EQ(whats(ev, {"open", "ready", "unit"}), (std::vector<std::string>{"open", "ready", "unit:feeder"}));
    // Both times are measured from the request: the session opens after 0.3 s and is ready at 0.5
    // s, thus 0.2 s after opening.
    EXPECT_NEAR(h.recorder()->events("open")[0].at - t0, 0.3, 0.011);
    EXPECT_NEAR(h.recorder()->events("ready")[0].at - t0, 0.5, 0.011);
    EXPECT_TRUE(d->hasOpenSession());
    for (const auto& e : ev) EXPECT_TRUE(e.onDeviceThread);
    d->requestSelectFunctionalUnit(FunctionalUnitType::Flatbed);
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("unit") == 2; }, 1));
    EXPECT_EQ(d->selectedFunctionalUnit()->type(), FunctionalUnitType::Flatbed);
    // A unit the device lacks is refused with the current unit.
    d->requestSelectFunctionalUnit(FunctionalUnitType::PositiveTransparency);
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("unit") == 3; }, 1));
    EXPECT_EQ(h.recorder()->events("unit").back().code, kDriverNotSupported);
    d->requestCloseSession();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("close"); }, 1));
    EXPECT_FALSE(d->hasOpenSession());
    d->requestEjectOrDisconnect();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("eject"); }, 1));
    EXPECT_EQ(Simulator::shared().callLog().back().request, "eject");
}

TEST(SimSession, ScriptedOpenAnswersHoldsAndCloseErrors) {
    Harness h;
    sim::SimScript s;
    // The open requests use up these answers one at a time. Three are scripted and four requests
    // are made, so the fourth finds none left and succeeds with code 0.
    s.openErrors = {kDriverBusy, kDriverSessionBusy, kDriverOpenFailed};
    s.closeError = kDriverIOFailure;
    s.selectUnitError = kDriverBusy;
    Simulator::shared().setScript("Vessa ZA210", s);
    auto d = h.findDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    for (int i = 0; i < 4; ++i) {
        d->requestOpenSession();
        // Each answer is awaited before the next request, so that the codes can be matched to the
        // requests by position.
        ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("open") == static_cast<std::size_t>(i + 1); }, 1));
    }
    std::vector<long> codes;
    for (const auto& e : h.recorder()->events("open")) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<long>{kDriverBusy, kDriverSessionBusy, kDriverOpenFailed, 0}));
    // The successful open brings its own "unit" event. Waiting for it first makes the second one
    // certain to be the answer to the request below.
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("unit"); }, 1));
    d->requestSelectFunctionalUnit(FunctionalUnitType::PositiveTransparency);
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("unit") == 2; }, 1));
    EXPECT_EQ(h.recorder()->events("unit").back().code, kDriverBusy);
    d->requestCloseSession();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("close"); }, 1));
    EXPECT_EQ(h.recorder()->events("close")[0].code, kDriverIOFailure);
}

TEST(SimSession, AHeldDelegateAndAForeignSessionEndOnTheClock) {
    Harness h;
    auto d = h.findDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    // Empties the delegate slot, so that the refusal below comes from the scripted hold and not
    // from the harness's recorder sitting there.
    d->setDelegate({});
    sim::SimScript s;
    s.delegateHeldFor = 6;
    s.sessionHeldFor = 8;
    Simulator::shared().setScript("Vessa ZA210", s);
    h.settle();
    auto other = std::make_shared<Recorder>(dispatch::now());
    // The call expects an empty slot and is refused because the script holds it for 6 s. The
    // session counts as open as well, although this test has not asked for one: hasOpenSession()
    // also reports a session held by someone else.
    EXPECT_FALSE(d->compareAndSetDelegate(nullptr, other));
    EXPECT_TRUE(d->hasOpenSession());
    // 6.05 s is past the delegate's hold of 6 s but short of the session's 8 s, so the slot can
    // now be taken while the foreign session still stands.
    h.advance(6.05);
    EXPECT_TRUE(d->compareAndSetDelegate(nullptr, other));
    EXPECT_TRUE(d->hasOpenSession());
    d->requestOpenSession();
    ASSERT_TRUE(h.advanceUntil([&] { return other->has("open"); }, 1));
    // The new delegate gets the answer, and it is a refusal, because the foreign session is still
    // held.
    EXPECT_EQ(other->events("open")[0].code, kDriverSessionBusy);
    // At least 6.05 + 2 = 8.05 s have now passed since the holds began, which is just beyond the
    // session's 8 s.
    h.advance(2);
    EXPECT_FALSE(d->hasOpenSession());
    // The slot is one compare-and-set: a wrong expectation changes nothing.
    EXPECT_FALSE(d->compareAndSetDelegate(h.recorder().get(), {}));
    EXPECT_TRUE(d->isDelegate(other.get()));
    EXPECT_TRUE(d->compareAndSetDelegate(other.get(), {}));
    EXPECT_TRUE(d->isDelegate(nullptr));
}

TEST(SimScan, WarmUpComesOnlyBeforeTheFirstScanOfASession) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    // One sheet, and false lets the feeder be filled again after the scan; the second scan below
    // needs that to find a document.
    Simulator::shared().setFeederLoad("Vessa ZA540", 1, false);
    feederArea(d, 75, Rect{0, 0, 300, 300});
    h.recorder()->clear();
    const double t0 = h.seconds();
    EXPECT_EQ(h.scan(d).code, 0);
    const auto ev = h.recorder()->events();
    EXPECT_EQ(whats(ev, {"status", "page", "complete"}),
              (std::vector<std::string>{"status:ICScannerStatusWarmingUp", "status:ICScannerStatusWarmUpDone", "page",
                                        "complete"}));
    EXPECT_NEAR(h.recorder()->events("status")[1].at - h.recorder()->events("status")[0].at, 3.0, 0.011);
    // A page of 300 x 300 takes 0.4 s plus its pixels at 25 Mpx/s.
    EXPECT_NEAR(h.recorder()->events("page")[0].at - t0, 3.0 + 0.4 + 90000 / 25e6, 0.05);
    h.recorder()->clear();
    // Same session, second scan: the lamp is already warm, so no status event may appear.
    EXPECT_EQ(h.scan(d).code, 0);
    EXPECT_FALSE(h.recorder()->has("status"));
}

TEST(SimScan, PageSizeDensityAndModeFollowTheUnit) {
    struct Case {
        const char* what;
        unsigned dpi;
        Rect areaPx;
        int pixelType;
        unsigned depth;
        const char* uti;
        std::uint32_t width, height;
        int channels, bits;
    };
    // The ZA210 glass is 8.5 x 11.69 in (5100 x 7016 at 600).
    const Case cases[] = {
        {"colour jpeg", 150, {0, 0, 600, 450}, kPixelRGB, 8, kDocumentUTIJPEG, 600, 450, 3, 8},
        {"grey jpeg", 300, {30, 60, 900, 300}, kPixelGray, 8, kDocumentUTIJPEG, 900, 300, 1, 8},
        {"bw jpeg is thresholded grey", 100, {0, 0, 200, 100}, kPixelBW, 1, kDocumentUTIJPEG, 200, 100, 1, 8},
        {"bw tiff is 1 bit", 100, {0, 0, 200, 100}, kPixelBW, 1, kDocumentUTITIFF, 200, 100, 1, 1},
        {"16-bit grey tiff", 75, {0, 0, 100, 80}, kPixelGray, 16, kDocumentUTITIFF, 100, 80, 1, 16},
        {"16-bit colour tiff", 75, {0, 0, 100, 80}, kPixelRGB, 16, kDocumentUTITIFF, 100, 80, 3, 16},
        {"16-bit colour jpeg has 8", 75, {0, 0, 100, 80}, kPixelRGB, 16, kDocumentUTIJPEG, 100, 80, 3, 8},
        {"clipped to the glass", 100, {800, 1100, 400, 400}, kPixelRGB, 8, kDocumentUTIJPEG, 50, 69, 3, 8},
    };
    Harness h;
    auto d = h.openDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    for (const auto& c : cases) {
        // Prepared again for each case to switch the document type, while the device and its
        // session are kept throughout.
        h.prepare(d, c.uti);
        feederArea(d, c.dpi, c.areaPx, c.pixelType, c.depth);
        h.recorder()->clear();
        ASSERT_EQ(h.scan(d).code, 0) << c.what;
        const auto pages = h.recorder()->events("page");
        ASSERT_EQ(pages.size(), 1u) << c.what;
        const auto raw = readRawPage(pages[0].detail);
        ASSERT_TRUE(raw) << c.what;
        // In the clipped case the glass measures 850 x 1169 pixels at 100 dpi. An area of 400 x
        // 400 starting at (800, 1100) therefore keeps 850 - 800 = 50 columns and 1169 - 1100 = 69
        // rows.
        EXPECT_EQ(raw->format.width, c.width) << c.what;
        EXPECT_EQ(raw->format.height, c.height) << c.what;
        EXPECT_EQ(raw->format.channels, c.channels) << c.what;
        // The depth delivered depends on the file type as well as on the unit: JPEG pages have 8
        // bits per sample whether 1, 8 or 16 were asked for, while TIFF keeps 1 and 16.
        EXPECT_EQ(raw->format.bitsPerSample, c.bits) << c.what;
        EXPECT_EQ(raw->format.dpi, c.dpi) << c.what;
        EXPECT_EQ(raw->format.jpeg, std::string(c.uti) == kDocumentUTIJPEG) << c.what;
        EXPECT_EQ(fs::path(pages[0].detail).extension(), std::string(c.uti) == kDocumentUTIJPEG ? ".jpg" : ".tif");
        if (c.pixelType == kPixelBW && c.bits == 8) {
            // Black and white carried in 8 bits may hold only the two extremes. ASSERT stops at
            // the first wrong sample instead of reporting one failure per pixel.
            for (auto v : raw->rows) ASSERT_TRUE(v == 0 || v == 255) << c.what;
        }
    }
}

TEST(SimScan, FeederGivesItsSheetsFrontThenBackWithProgressBeforeEachPage) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 620, 877}, kPixelGray, 8, true);
    h.watchProgress(d);
    EXPECT_TRUE(d->selectedFunctionalUnit()->documentLoaded());
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    const auto pages = h.recorder()->events("page");
    ASSERT_EQ(pages.size(), 6u);
    // The feeder's three sheets scanned on both sides give six pages, each back straight after its
    // own front.
    EXPECT_EQ(stamps(pages), (std::vector<std::string>{"1F", "1B", "2F", "2B", "3F", "3B"}));
    // Progress reaches 100 before each page and starts again after it.
    int lastProgress = -1;
    int pagesSeen = 0;
    for (const auto& e : h.recorder()->events()) {
        if (e.what == "progress") lastProgress = std::stoi(e.detail);
        if (e.what == "page") {
            EXPECT_EQ(lastProgress, 100) << "page " << pagesSeen;
            lastProgress = -1;
            ++pagesSeen;
        }
        EXPECT_TRUE(e.onDeviceThread) << e.what;
    }
    EXPECT_EQ(h.recorder()->events().back().what, "complete");
    // Names: the first page bare, then numbered.
    EXPECT_EQ(fs::path(pages[0].detail).filename(), "page.jpg");
    EXPECT_EQ(fs::path(pages[1].detail).filename(), "page 2.jpg");
    // Refilled for the next scan.
    EXPECT_TRUE(d->selectedFunctionalUnit()->documentLoaded());
    // Simplex: one page per sheet; a second scan in the session uses new names.
    d->selectedFunctionalUnit()->setDuplexScanningEnabled(false);
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    const auto second = h.recorder()->events("page");
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(stamps(second), (std::vector<std::string>{"1F", "2F", "3F"}));
    // The first scan used "page" to "page 6", and numbering runs on through the session, so this
    // scan starts at 7.
    EXPECT_EQ(fs::path(second[0].detail).filename(), "page 7.jpg");
}

TEST(SimScan, AFeederThatRunsEmptyHasNoDocumentAfterItsLoad) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    // Here true means that the two sheets are not replaced after the scan, in contrast to the
    // refill seen in the tests that pass false.
    Simulator::shared().setFeederLoad("Vessa ZA540", 2, true);
    feederArea(d, 75, Rect{0, 0, 100, 100});
    ASSERT_EQ(h.scan(d).code, 0);
    EXPECT_EQ(h.recorder()->count("page"), 2u);
    EXPECT_FALSE(d->selectedFunctionalUnit()->documentLoaded());
    EXPECT_EQ(h.scan(d).code, kDriverNoDocument);
    // The recorder was not cleared between the scans, so a count that is still 2 shows that the
    // empty feeder produced no page.
    EXPECT_EQ(h.recorder()->count("page"), 2u);
}

TEST(SimScan, ExistingFilesAreSkippedNeverOverwritten) {
    Harness h;
    auto d = h.openDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    h.prepare(d);
    // These two files take the first two names the scan would use, which pushes its page on to
    // "page 3.jpg".
    std::ofstream(h.folder() / "page.jpg") << "mine";
    std::ofstream(h.folder() / "page 2.jpg") << "mine too";
    feederArea(d, 75, Rect{0, 0, 100, 100});
    ASSERT_EQ(h.scan(d).code, 0);
    ASSERT_EQ(h.recorder()->count("page"), 1u);
    EXPECT_EQ(fs::path(h.recorder()->events("page")[0].detail).filename(), "page 3.jpg");
    std::string kept;
    std::ifstream(h.folder() / "page.jpg") >> kept;
    EXPECT_EQ(kept, "mine");
}

// A page's progress climbs in steps of 5 % (observers see changes: the 0 it
// starts from is already the value); a name freed by deleting
// its file is not given again in the session (it would be taken for a
// duplicate of the page already reported).
TEST(SimScan, ProgressInStepsOfFiveAndNoNameReusedAfterADeletion) {
    Harness h;
    auto d = h.openDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 100, 100});
    h.watchProgress(d);
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    std::vector<int> progress;
    for (const auto& e : h.recorder()->events("progress")) progress.push_back(std::stoi(e.detail));
    std::vector<int> steps;
    // Gives 5, 10, ... 100, twenty values. The starting 0 is left out because it is not a change
    // and so is not observed.
    for (int p = 5; p <= 100; p += 5) steps.push_back(p);
    EXPECT_EQ(progress, steps);

    const auto first = h.recorder()->events("page");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(fs::path(first[0].detail).filename(), "page.jpg");
    // Frees the name "page.jpg" on disk. The next page must still be "page 2.jpg", so looking for
    // a free file name is not enough: names already given in the session have to be remembered
    // too.
    fs::remove(first[0].detail);
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    const auto second = h.recorder()->events("page");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(fs::path(second[0].detail).filename(), "page 2.jpg");
}

TEST(SimScan, CancelBeforeTheFirstPageMidScanAndAfterCompletion) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 600, 800}, kPixelRGB, 8, true);

    // During the warm-up: no page at all.
    h.recorder()->clear();
    d->requestScan();
    // One second lies well inside the 3 s warm-up, before scanning of a page can have begun.
    h.advance(1.0);
    d->cancelScan();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("complete"); }, 1));
    EXPECT_EQ(h.recorder()->events("complete")[0].code, kDriverCancelled);
    EXPECT_FALSE(h.recorder()->has("page"));

    // Mid-scan, right after page 3 was written but perhaps not yet announced.
    h.recorder()->clear();
    d->requestScan();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("page") == 3; }, 60));
    d->cancelScan();
    const double cancelAt = h.seconds();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("complete"); }, 1));
    // 0.4 + 480000 / 25e6 = 0.4192 s per page. A page has 20 progress steps, so a cancel has to
    // take effect within one step, about 0.021 s, plus the clock tolerance.
    const double pageSeconds = 0.4 + 600.0 * 800 / 25e6;
    EXPECT_LE(h.recorder()->events("complete")[0].at - cancelAt, pageSeconds / 20 + 0.011);
    // Time for several more pages at 0.42 s each, so that a late page or a second completion would
    // show up in the counts below.
    h.advance(5);
    EXPECT_EQ(h.recorder()->count("page"), 3u);
    EXPECT_EQ(h.recorder()->count("complete"), 1u);
    EXPECT_EQ(h.recorder()->events("complete")[0].code, kDriverCancelled);
    std::size_t files = 0;
    // The folder is counted as well as the events, because a page written but not announced would
    // leave no event. The cancelled warm-up wrote none, so the three files all come from this
    // scan.
    for (const auto& f : fs::directory_iterator(h.folder())) files += f.path().extension() == ".jpg" ? 1 : 0;
    EXPECT_EQ(files, 3u);  // no fourth page, announced or not

    // After completion: nothing happens.
    h.recorder()->clear();
    EXPECT_EQ(h.scan(d).code, 0);
    d->cancelScan();
    h.advance(2);
    EXPECT_EQ(h.recorder()->count("complete"), 1u);
    EXPECT_EQ(h.recorder()->events("complete")[0].code, 0);
}

TEST(SimScan, HangStopsEverythingUntilACancelUnlessDeaf) {
    Harness h;
    sim::SimScript s;
    // Page 1 is delivered normally and the scan then stalls on page 2, with neither an error nor a
    // completion.
    s.hangAtPage = 2;
    Simulator::shared().setScript("Vessa ZA540", s);
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 100, 100});
    h.watchProgress(d);
    h.recorder()->clear();
    d->requestScan();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("page") == 1; }, 10));
    const auto progressSoFar = h.recorder()->count("progress");
    h.advance(300);
    EXPECT_EQ(h.recorder()->count("page"), 1u);
    EXPECT_FALSE(h.recorder()->has("complete"));
    // One further progress event is allowed, since a step may already have been under way when the
    // count was taken; after that 300 s must bring nothing.
    EXPECT_LE(h.recorder()->count("progress"), progressSoFar + 1);
    d->cancelScan();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("complete"); }, 1));
    EXPECT_EQ(h.recorder()->events("complete")[0].code, kDriverCancelled);

    // The same session is used again: the cancelled hang has left the device able to scan, and
    // only the script changes.
    s.hangDeafToCancel = true;
    Simulator::shared().setScript("Vessa ZA540", s);
    h.recorder()->clear();
    d->requestScan();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("page") == 1; }, 10));
    d->cancelScan();
    h.advance(60);
    EXPECT_FALSE(h.recorder()->has("complete"));
    // Only the device going away ends it, and then without a completion.
    Simulator::shared().removeDevice("Vessa ZA540");
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("removed"); }, 1));
    h.advance(2);
    EXPECT_FALSE(h.recorder()->has("complete"));
}

TEST(SimScan, RemovalAtAPageEndsWithoutCompletionAndLaterRequestsFail) {
    Harness h;
    sim::SimScript s;
    s.removeAtPage = 3;
    Simulator::shared().setScript("Vessa ZA540", s);
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 100, 100}, kPixelRGB, 8, true);
    h.recorder()->clear();
    d->requestScan();
    // The recorder hears of the loss twice, as "remove" for the browser's list and as "removed"
    // for the device itself. Waiting for both avoids relying on which comes first.
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("remove") && h.recorder()->has("removed"); }, 20));
    h.advance(5);
    // Removal at page 3 means that pages 1 and 2 were delivered and page 3 was not.
    EXPECT_EQ(h.recorder()->count("page"), 2u);
    EXPECT_FALSE(h.recorder()->has("complete"));
    EXPECT_FALSE(d->hasOpenSession());
    // The old device object can still be called after the removal. Its request is answered with an
    // error instead of being left without a reply.
    d->requestOpenSession();
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("open"); }, 1));
    EXPECT_EQ(h.recorder()->events("open")[0].code, kDriverUnavailable);
    // Brought back, it is a new device that works.
    Simulator::shared().setScript("Vessa ZA540", {});
    ASSERT_TRUE(Simulator::shared().addDevice("Vessa ZA540"));
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->count("add") == 1; }, 1));
    EXPECT_NE(Simulator::shared().device("Vessa ZA540"), d);
}

TEST(SimScan, FailuresAtAPageMessagesAndDuplicateReports) {
    struct Case {
        const char* what;
        sim::SimScript script;
        std::size_t pages;
        long completion;
    };
    // Builds a script that fails at the given page. The pages before it are still delivered, so a
    // failure at page n leaves n - 1 of them: one for the jam at 2, none for the open cover at 1.
    auto failAt = [](int page, long code) {
        sim::SimScript s;
        s.failAtPage = page;
        s.failCode = code;
        return s;
    };
    // Three sheets on one side give three pages, and the repeated report of page 2 makes four
    // "page" events. The scan still completes with 0.
    sim::SimScript twice;
    twice.duplicateFileAtPage = 2;
    const Case cases[] = {
        {"jam at 2", failAt(2, kDriverPaperJam), 1, kDriverPaperJam},
        {"cover open at 1", failAt(1, kDriverCoverOpen), 0, kDriverCoverOpen},
        {"I/O at 3", failAt(3, kDriverIOFailure), 2, kDriverIOFailure},
        {"page 2 reported twice", twice, 4, 0},
    };
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 75, Rect{0, 0, 100, 100});
    for (const auto& c : cases) {
        // All cases share one session, so each also shows that a scan can start after the failure
        // before it.
        Simulator::shared().setScript("Vessa ZA540", c.script);
        h.recorder()->clear();
        EXPECT_EQ(h.scan(d).code, c.completion) << c.what;
        EXPECT_EQ(h.recorder()->count("page"), c.pages) << c.what;
    }
    // The recorder still holds the events of the last case, so the duplicate case has to stay
    // last. Its events 1 and 2 are both page 2 and carry the same path.
    const auto pages = h.recorder()->events("page");
    EXPECT_EQ(pages[1].detail, pages[2].detail);
}

TEST(SimScan, DriverMessagesComeAtTheirPointsAndSourceTypeOnlyWhenWanted) {
    Harness h;
    sim::SimScript s;
    s.messages = {{sim::MessagePoint::ScanStart, 0, "CCAP_MULTIPAGE_SCAN_START"},
                  {sim::MessagePoint::AfterPage, 2, "CCAP_MULTIPAGE_SCAN_END,2"},
                  {sim::MessagePoint::ScanEnd, 0, "ERROR: Network Push Scan"}};
    Simulator::shared().setScript("Vessa ZA540", s);
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    Simulator::shared().setFeederLoad("Vessa ZA540", 2, false);
    feederArea(d, 75, Rect{0, 0, 100, 100});
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    std::vector<std::string> seq;
    for (const auto& e : h.recorder()->events()) {
        if (e.what == "error") seq.push_back(e.detail);
        if (e.what == "page") seq.push_back("page");
        if (e.what == "error") {
            // Driver messages arrive through the error callback with a code of their own, and the
            // scan still completes with 0. Even a text that begins with "ERROR:" does not make it
            // fail.
            EXPECT_EQ(e.code, kDriverMessage);
        }
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"CCAP_MULTIPAGE_SCAN_START", "page", "page", "CCAP_MULTIPAGE_SCAN_END,2",
                                             "ERROR: Network Push Scan"}));
    Simulator::shared().setScript("Vessa ZA540", {});
    d->selectedFunctionalUnit()->setSourceTypeWanted(true);
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    seq.clear();
    for (const auto& e : h.recorder()->events()) {
        if (e.what == "error") seq.push_back(e.detail);
        if (e.what == "page") seq.push_back("page");
    }
    // Once asked for, the source type is announced before each page, not once per scan.
    EXPECT_EQ(seq, (std::vector<std::string>{"CCAP_SOURCE_TYPE,6", "page", "CCAP_SOURCE_TYPE,6", "page"}));
}

TEST(SimScan, AJpegSideOver65535IsTooLarge) {
    Harness h;
    sim::SimDeviceSet set;
    set.devices = sim::builtInDeviceSet().devices;
    auto& za210 = set.devices[0];
    // 60 in at 1200 dpi is 72000 rows, more than the 65535 that JPEG's 16-bit size fields can
    // hold. The glass is made longer so that the area is not clipped below that limit, and 1200 is
    // added so that the unit accepts the resolution.
    za210.units[0].spec.physicalSizeInches.height = 60;
    za210.units[0].spec.resolutions.push_back(1200);
    // The altered set is loaded before the device is looked up, so that the device opened is one
    // built from it.
    Simulator::shared().load(set);
    auto d = h.openDevice("Vessa ZA210");
    ASSERT_TRUE(d);
    h.prepare(d);
    feederArea(d, 1200, Rect{0, 0, 100, 60 * 1200});
    EXPECT_EQ(h.scan(d).code, kDriverImageTooLarge);
    EXPECT_FALSE(h.recorder()->has("page"));
}

TEST(SimMessages, MgedRepliesOfEveryKindAreBounded) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    struct Reply {
        std::atomic<bool> done{false};
        Error error;
        std::vector<std::uint8_t> data;
    };
    auto ask = [&](sim::MgedReply kind, std::size_t limit) {
        sim::SimScript s;
        s.mged = kind;
        Simulator::shared().setScript("Vessa ZA540", s);
        // The callback shares ownership of the reply, because it may outlive this call: with
        // NoAnswer the wait ends without it having run.
        auto r = std::make_shared<Reply>();
        d->requestSendMessage(fourCC("mged"), {1, 2, 3}, limit,
                              [r](const Error& e, const std::vector<std::uint8_t>& b) {
                                  r->error = e;
                                  r->data = b;
                                  r->done = true;  // published after the fields
                              });
        // The result is deliberately not checked here. A reply that does not come is one of the
        // cases, so the caller looks at done itself.
        h.advanceUntil([&] { return r->done.load(); }, 1);
        return r;
    };
    auto dict = ask(sim::MgedReply::Dictionary, 65536);
    ASSERT_TRUE(dict->done);
    auto v =
        foundation::plist::parse(std::string_view(reinterpret_cast<const char*>(dict->data.data()), dict->data.size()));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("Connection")->asString(), "USB");
    EXPECT_EQ(v->find("EventTime")->asString()->size(), 14u);
    auto old = ask(sim::MgedReply::OldEvent, 65536);
    auto oldV =
        foundation::plist::parse(std::string_view(reinterpret_cast<const char*>(old->data.data()), old->data.size()));
    ASSERT_TRUE(oldV);
    // The times are compared as text, and the old event must sort before the one in the first
    // reply.
    EXPECT_LT(*oldV->find("EventTime")->asString(), *v->find("EventTime")->asString());
    EXPECT_TRUE(ask(sim::MgedReply::Empty, 65536)->data.empty());
    EXPECT_FALSE(foundation::plist::parse(
        std::string_view(reinterpret_cast<const char*>(ask(sim::MgedReply::Garbage, 65536)->data.data()), 10)));
    // A reply over the caller's limit is still answered, with an error and no data, so the caller
    // can tell it apart from silence.
    auto big = ask(sim::MgedReply::Oversize, 100);
    EXPECT_TRUE(big->done);
    EXPECT_NE(big->error.code, 0);
    EXPECT_TRUE(big->data.empty());
    EXPECT_FALSE(ask(sim::MgedReply::NoAnswer, 65536)->done);
    // A small limit refuses even a good dictionary.
    EXPECT_NE(ask(sim::MgedReply::Dictionary, 10)->error.code, 0);
}

TEST(SimButtons, APressReachesTheBrowsersAndTheDevice) {
    Harness h;
    auto d = h.findDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.recorder()->clear();
    ASSERT_TRUE(Simulator::shared().pressButton("Vessa ZA540"));
    // One press is reported on two paths, to the browser as "select-request" and to the device as
    // "button", and the test waits for both.
    ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("select-request") && h.recorder()->has("button"); }, 1));
    EXPECT_EQ(h.recorder()->events("select-request")[0].detail, "Vessa ZA540");
    EXPECT_TRUE(h.recorder()->events("select-request")[0].onDeviceThread);
    // An unknown device name is refused through the return value.
    EXPECT_FALSE(Simulator::shared().pressButton("Nobody"));
}

struct ViewRecorder : ICScannerViewDelegate {
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> pages;
    bool onDeviceThread = true;
    void didScanToURL(ICScannerView&, const std::filesystem::path& url, const std::vector<std::uint8_t>& data,
                      const Error&) override {
        std::lock_guard<std::mutex> lock(m);
        // The flag only ever goes from true to false, so one bad callback spoils the whole run.
        // Besides the thread it checks that the URL is empty, because a memory-based transfer
        // hands over data and not a file.
        onDeviceThread = onDeviceThread && isDeviceThread() && url.empty();
        pages.push_back(data);
    }
};

TEST(SimView, HandsOverTiffFileDataOfEachKind) {
    Harness h;
    auto d = h.findDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    auto view = Simulator::shared().makeView("Vessa ZA540");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->scannerDevice(), d);
    EXPECT_EQ(view->transferMode(), TransferMode::MemoryBased);
    auto rec = std::make_shared<ViewRecorder>();
    view->setDelegate(rec);
    for (auto kind : {sim::ViewData::Gray8Alpha, sim::ViewData::Gray16Alpha, sim::ViewData::RGBAPremultiplied,
                      sim::ViewData::RGBAStraight, sim::ViewData::Gray16ICC, sim::ViewData::Oversize}) {
        Simulator::shared().viewScan(view, kind);
    }
    // The six scans are delivered without moving the clock; only after this is the number of pages
    // final.
    h.settle();
    // The callbacks fill pages under this mutex, so reading it here takes the same lock.
    std::lock_guard<std::mutex> lock(rec->m);
    ASSERT_EQ(rec->pages.size(), 6u);
    EXPECT_TRUE(rec->onDeviceThread);
    for (const auto& p : rec->pages) {
        ASSERT_GT(p.size(), 8u);
        // A little-endian TIFF begins with "II", then 42 ('*') and a zero byte. The explicit
        // length of 4 is needed because a plain C string would end at that zero and compare only
        // three bytes.
        EXPECT_EQ(std::string(p.begin(), p.begin() + 4), std::string("II*\0", 4));
    }
}

TEST(SimLog, EveryRequestIsLoggedWithTheUnitSettings) {
    Harness h;
    auto d = h.openDevice("Vessa ZA540");
    ASSERT_TRUE(d);
    h.prepare(d);
    Simulator::shared().setFeederLoad("Vessa ZA540", 1, false);
    feederArea(d, 150, Rect{0, 0, 300, 450}, kPixelGray, 8, true);
    d->selectedFunctionalUnit()->setDocumentType(2);
    // Drops the requests made while opening and preparing, so that the log holds the scan alone.
    Simulator::shared().clearCallLog();
    ASSERT_EQ(h.scan(d).code, 0);
    const auto log = Simulator::shared().callLog();
    // One request gives one entry, even though the sheet is scanned on both sides.
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.request, "scan");
    EXPECT_EQ(e.device, "Vessa ZA540");
    EXPECT_EQ(e.unit, FunctionalUnitType::DocumentFeeder);
    EXPECT_EQ(e.resolution, 150u);
    EXPECT_EQ(e.pixelDataType, kPixelGray);
    EXPECT_EQ(e.measurementUnit, kUnitPixels);
    // The log keeps the area in inches whatever unit it was set in: 300 pixels / 150 dpi = 2.0.
    EXPECT_DOUBLE_EQ(e.scanAreaInches.width, 2.0);
    EXPECT_EQ(e.documentType, 2);
    EXPECT_TRUE(e.duplex);
    EXPECT_EQ(e.documentUTI, kDocumentUTIJPEG);
    EXPECT_EQ(e.documentName, "page");
}

}  // namespace
}  // namespace ictest
