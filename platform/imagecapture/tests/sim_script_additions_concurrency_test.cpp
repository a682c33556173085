// The simulated scanner's script keys for the scan road's tests: a page cut
// inside its headers, a pause that the test releases, source-type values page
// by page, and pages kept once drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/plist.h"
#include "imagecapture/driver_codes.h"
#include "imaging/decoder.h"
#include "support/sim_harness.h"

namespace ictest {
namespace {

namespace fs = std::filesystem;
using sim::Simulator;

// The feeder of the ZA540 at 75 dpi on a small area.
std::shared_ptr<ICScannerDevice> OpenFeeder(Harness& h, int sheets) {
    auto d = h.openDevice("Vessa ZA540");
    // The caller has to check for null before using the device; the tests do so with ASSERT_TRUE.
    if (!d) return nullptr;
    h.prepare(d);
    Simulator::shared().setFeederLoad("Vessa ZA540", sheets, false);
    auto u = d->selectedFunctionalUnit();
    u->setResolution(75);
    u->setMeasurementUnit(kUnitPixels);
    // At 75 dpi this is 2 inches by about 2.7. The unit was set to pixels first, so the numbers
    // are read that way.
    u->setScanArea(Rect{0, 0, 150, 200});
    u->setPixelDataType(kPixelRGB);
    u->setBitDepth(8);
    return d;
}

// Reads in binary so that no byte is altered on the way. A file that cannot be opened gives an
// empty string.
std::string Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SimScriptAdditions, KeysAreReadAndBadValuesRefused) {
    using foundation::Value;
    Value good;
    good.set("damagedAtPage", 2);
    good.set("pauseAtPage", 4);
    // The list has to be an array even for a single value: the bare 3 among the bad values is
    // refused.
    good.set("sourceTypes", Value(Value::Array{Value(2), Value(0x101)}));
    good.set("keepRenderedPages", true);
    good.set("openAnsweredAfterReady", true);
    std::string why;
    const auto s = sim::parseScript(good, &why);
    ASSERT_TRUE(s) << why;
    EXPECT_EQ(s->damagedAtPage, 2);
    EXPECT_EQ(s->pauseAtPage, 4);
    EXPECT_EQ(s->sourceTypes, (std::vector<std::int64_t>{2, 0x101}));
    EXPECT_TRUE(s->keepRenderedPages);
    EXPECT_TRUE(s->openAnsweredAfterReady);

    // The bad values cover a negative page, wrong types, a source type that needs more than 16
    // bits (0x10000), and the number 1 where a boolean is wanted.
    const std::pair<const char*, Value> bad[] = {
        {"damagedAtPage", Value(-1)},    {"pauseAtPage", Value("two")},
        {"sourceTypes", Value(3)},       {"sourceTypes", Value(Value::Array{Value(0x10000)})},
        {"keepRenderedPages", Value(1)}, {"openAnsweredAfterReady", Value("yes")},
    };
    for (const auto& [key, value] : bad) {
        // Each bad value stands alone in its script, so the refusal and the key named in the
        // reason can come from nothing else.
        Value v;
        v.set(key, value);
        EXPECT_FALSE(sim::parseScript(v, &why)) << key;
        EXPECT_NE(why.find(key), std::string::npos) << why;
    }
}

TEST(SimScriptAdditions, APauseHoldsTheScanUntilReleasedOrCancelled) {
    struct Case {
        const char* what;
        int pauseAt;
        bool cancel;
        std::size_t pagesWhilePaused;
        std::size_t pages;
        long completion;
    };
    // A pause at page n holds the scan before that page is handed over, so n - 1 pages are out by
    // then: 1 for page 2, none for page 1. With three sheets loaded, page 4 is the point after the
    // last page and before completion.
    const Case cases[] = {
        {"released at page 2", 2, false, 1, 3, 0},
        {"cancelled at page 2", 2, true, 1, 1, kDriverCancelled},
        {"cancelled before page 1", 1, true, 0, 0, kDriverCancelled},
        {"released after the last page", 4, false, 3, 3, 0},
    };
    Harness h;
    // The three sheets are loaded once for the whole loop. The load is not used up by a scan: the
    // last case still gets three pages after the others have run.
    auto d = OpenFeeder(h, 3);
    ASSERT_TRUE(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimScript s;
        s.pauseAtPage = c.pauseAt;
        Simulator::shared().setScript("Vessa ZA540", s);
        h.recorder()->clear();
        d->requestScan();
        // Waits for the pause itself before anything is counted; releasing or cancelling earlier
        // would test a different moment.
        ASSERT_TRUE(h.advanceUntil([&] { return Simulator::shared().pausedAt("Vessa ZA540") == c.pauseAt; }, 60));
        h.advance(300);  // a pause has no time limit
        EXPECT_EQ(Simulator::shared().pausedAt("Vessa ZA540"), c.pauseAt);
        EXPECT_EQ(h.recorder()->count("page"), c.pagesWhilePaused);
        // Completion must still be outstanding, also in the case where all three pages are already
        // out.
        EXPECT_FALSE(h.recorder()->has("complete"));
        if (c.cancel) {
            d->cancelScan();
        } else {
            EXPECT_TRUE(Simulator::shared().releasePause("Vessa ZA540"));
        }
        ASSERT_TRUE(h.advanceUntil([&] { return h.recorder()->has("complete"); }, 60));
        // A cancelled scan still completes, with kDriverCancelled as its code, and it keeps the
        // pages delivered before the pause.
        EXPECT_EQ(h.recorder()->events("complete")[0].code, c.completion);
        EXPECT_EQ(h.recorder()->count("page"), c.pages);
        // 0 means that no pause is in force, so the next case cannot mistake this pause for its
        // own.
        EXPECT_EQ(Simulator::shared().pausedAt("Vessa ZA540"), 0);
    }
    EXPECT_FALSE(Simulator::shared().releasePause("Vessa ZA540")) << "no scan runs";
}

TEST(SimScriptAdditions, ADamagedPageIsCutInsideItsHeaders) {
    Harness h(false);  // the real encoders
    auto d = OpenFeeder(h, 3);
    ASSERT_TRUE(d);
    sim::SimScript s;
    s.damagedAtPage = 2;
    Simulator::shared().setScript("Vessa ZA540", s);
    // The scan reports success in spite of the damaged page; the fault shows only when the file is
    // read.
    ASSERT_EQ(h.scan(d).code, 0);
    const auto pages = h.recorder()->events("page");
    ASSERT_EQ(pages.size(), 3u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        imaging::ImageProperties p;
        const bool readable = imaging::ReadProperties(pages[i].detail, &p) == imaging::Error::None;
        // The index counts from 0 and the script from 1, so page 2 is index 1. Its neighbours must
        // stay readable.
        EXPECT_EQ(readable, i != 1) << pages[i].detail;
    }
    EXPECT_EQ(fs::file_size(pages[1].detail), sim::kDamagedPageBytes);
    EXPECT_EQ(Bytes(pages[1].detail).substr(0, 2), "\xFF\xD8") << "a JPEG start, then nothing";
}

TEST(SimScriptAdditions, SourceTypesFollowThePagesThenTheDevicesOwn) {
    Harness h;
    auto d = OpenFeeder(h, 3);
    ASSERT_TRUE(d);
    sim::SimScript s;
    // Two values for three pages: the third page falls back to the device's own type, which
    // appears below as 6. The events print decimal numbers, so 0x101 shows up as 257.
    s.sourceTypes = {2, 0x101};
    Simulator::shared().setScript("Vessa ZA540", s);
    // Set before the scan, since the values are expected from the first page on.
    d->selectedFunctionalUnit()->setSourceTypeWanted(true);
    ASSERT_EQ(h.scan(d).code, 0);
    std::vector<std::string> seq;
    // Source types arrive as "error" events, each ahead of its page. Other kinds of event are left
    // out, so they cannot disturb the expected order.
    for (const auto& e : h.recorder()->events()) {
        if (e.what == "error") seq.push_back(e.detail);
        if (e.what == "page") seq.push_back("page");
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"CCAP_SOURCE_TYPE,2", "page", "CCAP_SOURCE_TYPE,257", "page",
                                             "CCAP_SOURCE_TYPE,6", "page"}));
}

TEST(SimScriptAdditions, KeptPagesAreWrittenAgainWithoutDrawing) {
    Harness h;
    auto d = OpenFeeder(h, 2);
    ASSERT_TRUE(d);
    sim::SimScript s;
    s.keepRenderedPages = true;
    Simulator::shared().setScript("Vessa ZA540", s);
    ASSERT_EQ(h.scan(d).code, 0);
    // Copied, not referenced, because the recorder is cleared before the second scan and these
    // paths are compared afterwards.
    const auto first = h.recorder()->events("page");
    ASSERT_EQ(first.size(), 2u);
    // Without an encoder, only kept pages can be written.
    sim::setPageWriterFactory([](const fs::path&, const sim::PageFormat&, foundation::Error* error) {
        if (error != nullptr) *error = foundation::Error{"test", 1, "no encoder"};
        // A null writer together with the error stands for an encoder that cannot be created, so
        // any page that would need drawing fails.
        return std::unique_ptr<sim::PageWriter>();
    });
    h.recorder()->clear();
    ASSERT_EQ(h.scan(d).code, 0);
    const auto second = h.recorder()->events("page");
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The second scan writes to new paths, yet with the same bytes.
        EXPECT_NE(first[i].detail, second[i].detail);
        EXPECT_EQ(Bytes(first[i].detail), Bytes(second[i].detail)) << i;
    }
    // A page never drawn before cannot come from the kept ones.
    Simulator::shared().setFeederLoad("Vessa ZA540", 3, false);
    h.recorder()->clear();
    // Pages 1 and 2 come from the kept ones. Page 3 needs the encoder, so the scan ends with an
    // I/O failure after two pages have been delivered.
    EXPECT_EQ(h.scan(d).code, kDriverIOFailure);
    EXPECT_EQ(h.recorder()->count("page"), 2u);
}

// Kept pages go out as links to one kept file each: a page handed out damaged,
// or removed, leaves the kept page whole for the next scan.
TEST(SimScriptAdditions, AKeptPageStaysWholeWhateverBecomesOfThePagesHandedOut) {
    Harness h;
    auto d = OpenFeeder(h, 2);
    ASSERT_TRUE(d);
    sim::SimScript s;
    s.keepRenderedPages = true;
    // Damage and keeping are combined from the very first scan, so page 1 is cut short when it is
    // handed out but must be kept whole.
    s.damagedAtPage = 1;
    Simulator::shared().setScript("Vessa ZA540", s);
    ASSERT_EQ(h.scan(d).code, 0);
    const auto drawn = h.recorder()->events("page");
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(fs::file_size(drawn[0].detail), sim::kDamagedPageBytes);
    // Page 2 was not damaged, so its bytes serve as the pattern for the later scans, read now into
    // memory.
    const std::string whole = Bytes(drawn[1].detail);
    // Only kept pages from here on; the first is damaged again, then not.
    sim::setPageWriterFactory([](const fs::path&, const sim::PageFormat&, foundation::Error* error) {
        if (error != nullptr) *error = foundation::Error{"test", 1, "no encoder"};
        return std::unique_ptr<sim::PageWriter>();
    });
    // First damaged again, then 0 for no damage. The second pass shows that cutting page 1 twice
    // did not reach the kept copy.
    for (int damaged : {1, 0}) {
        SCOPED_TRACE(damaged);
        s.damagedAtPage = damaged;
        Simulator::shared().setScript("Vessa ZA540", s);
        Simulator::shared().setFeederLoad("Vessa ZA540", 2, false);
        h.recorder()->clear();
        ASSERT_EQ(h.scan(d).code, 0);
        const auto pages = h.recorder()->events("page");
        ASSERT_EQ(pages.size(), 2u);
        // The simulator's pages of one size are as long as each other when whole.
        EXPECT_EQ(fs::file_size(pages[0].detail), damaged == 1 ? sim::kDamagedPageBytes : whole.size());
        EXPECT_EQ(Bytes(pages[1].detail), whole);
        // Deletes the files handed out, so the next pass has to produce its pages from the kept
        // ones again.
        for (const auto& p : pages) fs::remove(p.detail);
    }
}

}  // namespace
}  // namespace ictest
