// The scan holder's exchanges: setting values and scanner-button event bytes
// to the codes of the scan-settings record. Events are the recorded ones of
// tests/fixture/events; the event bytes are untrusted, so every read of a
// byte that was not stored must fail with the bad-argument code.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Class/UC_Scan.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"
#include "orbtest/paths.h"
#include "push_event_text.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using test::CodeOf;

// Checks how a scan holder turns setting values and the bytes of a stored scanner-button event
// into record codes. The tests build a UC_Scan, usually hand it an event through Store, and
// compare its answers with tables of expected codes. Events come from the recorded hex files by
// way of Fixture, or are put together byte by byte with Event. The holder keeps the stored bytes
// between calls, so an exchange asked before Store answers without an event, and a second Store
// adds to the first. Calls expected to fail run inside CodeOf, whose result is compared with the
// error code.
std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream in(std::string(FENNICK_EVENT_DIR) + "/" + name + ".hex");
    std::stringstream text;
    text << in.rdbuf();
    const auto bytes = ParsePushEventText(text.str());
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or(std::vector<uint8_t>{});
}

// A whole event: every byte 0 but the ones given.
std::vector<uint8_t> Event(std::initializer_list<std::pair<size_t, uint8_t>> set) {
    // A whole event has 20 bytes, so an index given here must lie in 0 to 19; the assignment below
    // does not check it. Event({{19, 7}}) gives nineteen zeros followed by a 7.
    std::vector<uint8_t> bytes(20, 0);
    for (const auto& [index, value] : set) bytes[index] = value;
    return bytes;
}

void Store(UC_Scan& scan, const std::vector<uint8_t>& bytes) {
    // The size is passed as it is, with no padding or cutting, because the tests of truncated and
    // oversized events need the holder to see the real length.
    scan.SavePushEvent(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// White space, line ends and # notes may stand between digit pairs but not inside one. So "0 1"
// and "0#1" are refused for a split pair, "012" for the digit left over and "0g" for a character
// that is no hex digit, while empty text is a valid event of no bytes.
TEST(Exchange, EventTextReadsDigitPairsAndRefusesAnythingElse) {
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;  // empty with ok false: refused
        bool ok;
    } cases[] = {
        {"01 ff\n# note\n1A", {0x01, 0xFF, 0x1A}, true},
        {"00ff10", {0x00, 0xFF, 0x10}, true},
        {"", {}, true},
        {"0 1", {}, false},
        {"012", {}, false},
        {"0g", {}, false},
        {"0#1\n", {}, false},
    };
    for (const auto& c : cases) {
        const auto got = ParsePushEventText(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        // A refused text leaves the optional empty, and dereferencing it would be undefined, so
        // the bytes are compared only after a successful parse.
        if (got) {
            EXPECT_EQ(*got, c.bytes) << c.text;
        }
    }
}

TEST(Exchange, ByteNineteenOfTheRecordedEventsSelectsThePushPage) {
    const struct {
        const char* fixture;
        uint32_t page;
    } cases[] = {
        {"page-0", 3344}, {"page-1", 3317}, {"page-2", 3316}, {"page-3", 3339},
        {"page-4", 3319}, {"page-5", 3319}, {"page-6", 3334},
    };
    for (const auto& c : cases) {
        UC_Scan scan;
        scan.Initialize();
        Store(scan, Fixture(c.fixture));
        EXPECT_TRUE(scan.GetPushScanning());
        EXPECT_EQ(scan.GetPushScanPageID(), c.page) << c.fixture;
    }
    // The recorded events cover byte values 0 to 6. The first value past them and the largest one
    // both give page 0 and no error.
    for (uint8_t unknown : {7, 0xFF}) {
        UC_Scan scan;
        Store(scan, Event({{19, unknown}}));
        EXPECT_EQ(scan.GetPushScanPageID(), 0u) << int(unknown);
    }
    UC_Scan none;
    // Having no event also answers 0, unlike an event that is stored but too short, which fails
    // the same call in BytesNeverStoredFailTheCall.
    EXPECT_EQ(none.GetPushScanPageID(), 0u);
}

TEST(Exchange, PushByteTablesGiveZeroForBytesWithoutAnEntry) {
    UC_Scan scan;
    Store(scan, Event({{6, 1}}));  // not automatic, so the tables answer
    using Table = std::function<int32_t(uint8_t)>;
    // The lambdas hold scan by reference, so the tables are all asked of the one holder prepared
    // above, which must outlive them.
    const struct {
        const char* what;
        Table exchange;
        // The rows run one byte past the last known value to pin down the edge: paper byte 22
        // gives 4274 and 23 gives 0. Two tables are irregular. Colour byte 0 gives 4220 where the
        // others give 0, and the resolution codes rise to 4292 at byte 7, then fall back to 4285
        // and 4283 for bytes 8 and 9.
        std::vector<std::pair<uint8_t, int32_t>> rows;
    } tables[] = {
        {"document type",
         [&](uint8_t b) { return scan.ExchangeSMCodePScanDocumentType(b); },
         {{0, 0}, {1, 4162}, {2, 4160}, {3, 4170}, {4, 0}}},
        {"colour",
         [&](uint8_t b) { return scan.ExchangeSMCodePScanColorMode(b); },
         {{0, 4220}, {1, 4220}, {2, 4221}, {3, 0}}},
        {"paper",
         [&](uint8_t b) { return scan.ExchangeSMCodePScanPaperSize(b); },
         {{0, 0},     {1, 4258},  {2, 4259},  {3, 4260},  {4, 4247},  {5, 4251},  {6, 4249},  {7, 4245},
          {8, 4245},  {9, 4253},  {10, 4243}, {11, 4240}, {12, 4241}, {13, 4255}, {14, 4266}, {15, 4257},
          {16, 4268}, {17, 4269}, {18, 4270}, {19, 4271}, {20, 4272}, {21, 4273}, {22, 4274}, {23, 0}}},
        {"format",
         [&](uint8_t b) { return scan.ExchangeSMCodePScanDataFormat(b); },
         {{0, 0}, {1, 4321}, {2, 4322}, {3, 4326}, {4, 4326}, {5, 0}}},
        {"resolution",
         [&](uint8_t b) { return scan.ExchangeSMCodePScanResolution(b); },
         {{0, 0},
          {1, 4280},
          {2, 4282},
          {3, 4284},
          {4, 4286},
          {5, 4288},
          {6, 4290},
          {7, 4292},
          {8, 4285},
          {9, 4283},
          {10, 0},
          {255, 0}}},
    };
    for (const auto& t : tables) {
        for (const auto& [byte, code] : t.rows) {
            EXPECT_EQ(t.exchange(byte), code) << t.what << " byte " << int(byte);
        }
    }
    // The scanner kind, the side and the document type together.
    const struct {
        // With kind 1 the code follows the document alone, as in the document type table. With
        // kind 2 document 1 also depends on the side: side 1 gives 4167 and side 2 gives 4169,
        // while document 2 has no code. Kinds 0 and 3 give 0.
        uint8_t kind, side, document;
        int32_t code;
    } kinds[] = {
        {1, 0, 1, 4162}, {1, 2, 2, 4160}, {1, 0, 3, 4170}, {1, 0, 4, 0}, {2, 1, 1, 4167},
        {2, 2, 1, 4169}, {2, 2, 2, 0},    {2, 0, 3, 4170}, {0, 2, 1, 0}, {3, 1, 1, 0},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(scan.ExchangeSMCodePScannerType(k.kind, k.side, k.document), k.code)
            << int(k.kind) << "/" << int(k.side) << "/" << int(k.document);
    }
}

TEST(Exchange, PlaceholdersTakeTheirCodeFromTheRecordedEvents) {
    const struct {
        const char* fixture;
        // The last number is the scan type expected on page 3344, and the same one is expected on
        // page 3311 below.
        int32_t colour, paper, format, resolution, scanType3344;
        bool highCompression, email;
    } cases[] = {
        {"page-0", 4221, 4259, 4326, 4288, 4162, false, false},
        // Automatic: paper, format and resolution whatever bytes 10-12 hold.
        {"automatic", 4220, 4264, 4331, 4296, 4170, false, false},
        // High compression: 300 dpi whatever byte 12 holds.
        {"high-compression", 4220, 4258, 4326, 4284, 4162, true, false},
        // Feeder, two-sided document.
        {"email", 4220, 4258, 4321, 4284, 4169, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        UC_Scan scan;
        Store(scan, Fixture(c.fixture));
        EXPECT_EQ(scan.ExchangeSMCodeColorMode(ids::colour::kScanner), c.colour);
        EXPECT_EQ(scan.ExchangeSMCodePaperSize(ids::paper::kScanner), c.paper);
        EXPECT_EQ(scan.ExchangeSMCodeOutFormat(ids::format::kScanner), c.format);
        EXPECT_EQ(scan.ExchangeSMCodeResolution(kAsOnScannerResolution), c.resolution);
        // The first argument is the current setting and the second the page. On 3344 and 3311 the
        // setting gives way to the event's code, so with the e-mail event both 4160 and 4163
        // become 4169.
        EXPECT_EQ(scan.ExchangeSMCodeScanType(4160, 3344), c.scanType3344);
        EXPECT_EQ(scan.ExchangeSMCodeScanType(4163, 3311), c.scanType3344);
        EXPECT_EQ(scan.ExchangeSMCodeScanType(4163, 3302), 4163);  // elsewhere the value stays
        EXPECT_EQ(scan.GetHCPDF(), c.highCompression);
        EXPECT_EQ(scan.IsAttachToEmail(), c.email);
        // Concrete values pass unchanged.
        EXPECT_EQ(scan.ExchangeSMCodeColorMode(4222), 4222);
        EXPECT_EQ(scan.ExchangeSMCodePaperSize(4261), 4261);
        EXPECT_EQ(scan.ExchangeSMCodeOutFormat(4322), 4322);
        EXPECT_EQ(scan.ExchangeSMCodeResolution(4286), 4286);
    }
}

TEST(Exchange, SideOutputDirectionAndBindingFollowTheEventOnlyWhereTheySay) {
    // Event bytes 9 (side), 16 (orientation), 17 (binding), 18 (output).
    const struct {
        const char* what;
        std::vector<uint8_t> event;  // empty: no event
        int32_t support;
        // The calls below pass the settings 4081, 3614, 3616 and 3617, so a different number in a
        // row must come from the event. Bytes of 1 change direction, binding and output to 3613,
        // 3615 and 3618, and bytes of 2 change only the side, to 4080.
        int32_t side, direction, binding, output;
    } cases[] = {
        {"no event", {}, 4710, 4081, 3614, 3616, 3617},
        {"bytes 1", Event({{9, 1}, {16, 1}, {17, 1}, {18, 1}}), 4710, 4081, 3613, 3615, 3618},
        {"bytes 2", Event({{9, 2}, {16, 2}, {17, 2}, {18, 2}}), 4710, 4080, 3614, 3616, 3617},
        {"unknown bytes", Event({{9, 3}, {16, 0}, {17, 9}, {18, 0}}), 4710, 4081, 3614, 3616, 3617},
        // Without support 4710 side and output keep the setting; direction
        // and binding follow the event anyway.
        {"no support", Event({{9, 2}, {16, 1}, {17, 1}, {18, 1}}), 4711, 4081, 3613, 3615, 3617},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UC_Scan scan;
        // For an empty vector Store is skipped altogether, so this row tests a holder with no
        // event and not one given zero bytes.
        if (!c.event.empty()) Store(scan, c.event);
        EXPECT_EQ(scan.ExchangeSMCodeScanSide(4081, c.support), c.side);
        EXPECT_EQ(scan.ExchangeSMCodeDocDirect(3614, c.support), c.direction);
        EXPECT_EQ(scan.ExchangeSMCodeDuplexBind(3616, c.support), c.binding);
        EXPECT_EQ(scan.ExchangeSMCodeDuplexOutPut(3617, c.support), c.output);
    }
}

TEST(Exchange, CorrectionsFollowTheEventOnlyOnDeviceDependentPages) {
    // Bytes 13-15: show-through on, descreen off, unsharp mask on.
    const auto event = Event({{13, 2}, {14, 1}, {15, 2}});
    const struct {
        int32_t page;
        bool withEvent;
        // Each setting passed below is the opposite of what the event says, so the answer shows
        // which of the two was used. Byte 13 is 2, which means 4080, against a show-through
        // setting of 4081: page 3344 answers 4080, page 3316 keeps 4081, and 3344 without an event
        // keeps 4081 as well.
        int32_t showThrough, descreen, usm;
    } cases[] = {
        {3344, true, 4080, 4081, 4080}, {3302, true, 4080, 4081, 4080}, {3316, true, 4081, 4080, 4081},
        {3317, true, 4081, 4080, 4081}, {3319, true, 4081, 4080, 4081}, {3322, true, 4081, 4080, 4081},
        {3334, true, 4081, 4080, 4081}, {3339, true, 4081, 4080, 4081}, {3344, false, 4081, 4080, 4081},
    };
    for (const auto& c : cases) {
        UC_Scan scan;
        if (c.withEvent) Store(scan, event);
        // The settings: show-through off, descreen on, unsharp mask off.
        EXPECT_EQ(scan.ExchangeSMCodeShowThrough(4081, 4710, c.page), c.showThrough) << c.page;
        EXPECT_EQ(scan.ExchangeSMCodeDescreen(4080, 4710, c.page), c.descreen) << c.page;
        EXPECT_EQ(scan.ExchangeSMCodeUsm(4081, 4710, c.page), c.usm) << c.page;
    }
}

TEST(Exchange, CopyScalingOutputResolutionAndBrightnessScale) {
    UC_Scan scan;
    const struct {
        int32_t value;
        int32_t percent;
    } scaling[] = {
        {4500, 25},  {4501, 47},  {4502, 70},  {4503, 86}, {4504, 100}, {4505, 115},
        {4506, 141}, {4507, 200}, {4508, 400}, {4509, -1}, {4510, 175}, {4499, 100},
    };
    // One holder serves all the rows, so each call must replace the scaling left by the row
    // before. Value 4510 takes the percentage from the second argument, here 175, and 4499, just
    // below the listed values, falls back to 100.
    for (const auto& s : scaling) {
        scan.SetCopyScaling(s.value, 175);
        EXPECT_EQ(scan.GetCopyScaling(), s.percent) << s.value;
    }
    const struct {
        int32_t value;
        uint32_t dpi;
    } dpis[] = {{5250, 0}, {5251, 720}, {5252, 300}, {4284, 300}};
    // Value 5251 takes the second argument, 720, as the resolution. An ordinary resolution code is
    // accepted too: 4284 gives 300.
    for (const auto& d : dpis) {
        scan.SetOutputDPI(d.value, 720);
        EXPECT_EQ(scan.GetOutputDPI(), d.dpi) << d.value;
    }
    // The index is the slider position, so the valid range is 0 to 7. Positions 0 and 4 both mean
    // no change.
    const int32_t brightness[] = {0, -400, -200, -100, 0, 100, 200, 400};
    for (int32_t position = 0; position < 8; ++position) {
        EXPECT_EQ(scan.ExchangeSMCodeBrightness(position), brightness[position]) << position;
    }
    // Positions just past either end, and one far beyond, are refused with an error and not
    // clamped to the nearest entry.
    for (int32_t outside : {8, -1, 1 << 30}) {
        EXPECT_EQ(CodeOf([&] { scan.ExchangeSMCodeBrightness(outside); }), kErrBadArgument) << outside;
    }
}

TEST(Exchange, ASecondEventAppendsAndTheFirstChoosesThePage) {
    UC_Scan scan;
    scan.Initialize();
    Store(scan, Fixture("page-4"));
    Store(scan, Fixture("page-6"));
    EXPECT_EQ(scan.PushEvent().size(), 40u);
    // Byte 19 of the joined 40 bytes still belongs to the first event, page-4, which selects 3319.
    // Had the second event replaced it, page-6 would have given 3334.
    EXPECT_EQ(scan.GetPushScanPageID(), 3319u);
}

TEST(Exchange, BytesNeverStoredFailTheCall) {
    // A truncated event: every read fails, no byte past the end is read
    // (the address sanitizer build would report one).
    UC_Scan shortEvent;
    Store(shortEvent, Fixture("short"));
    // Only byte 19 is missing here, yet the side exchange, which follows byte 9, is expected to
    // fail below too. An event one byte short is therefore refused even for bytes it does hold.
    ASSERT_EQ(shortEvent.PushEvent().size(), 19u);
    UC_Scan none;
    for (UC_Scan* scan : {&shortEvent, &none}) {
        // The list is rebuilt in each round because its lambdas refer to the loop's scan pointer.
        const std::vector<std::pair<const char*, std::function<void()>>> reads = {
            {"colour", [&] { scan->ExchangeSMCodeColorMode(ids::colour::kScanner); }},
            {"paper", [&] { scan->ExchangeSMCodePaperSize(ids::paper::kScanner); }},
            {"format", [&] { scan->ExchangeSMCodeOutFormat(ids::format::kScanner); }},
            {"resolution", [&] { scan->ExchangeSMCodeResolution(kAsOnScannerResolution); }},
            {"scan type", [&] { scan->ExchangeSMCodeScanType(4160, 3344); }},
            {"high compression", [&] { scan->GetHCPDF(); }},
            {"e-mail", [&] { scan->IsAttachToEmail(); }},
        };
        for (const auto& [what, read] : reads) {
            EXPECT_EQ(CodeOf(read), kErrBadArgument) << what << (scan == &none ? " without an event" : "");
        }
    }
    // These two calls stay out of the shared list because they fail only for the short event.
    // Without an event the page is 0 and the side keeps its setting.
    EXPECT_EQ(CodeOf([&] { shortEvent.GetPushScanPageID(); }), kErrBadArgument);
    EXPECT_EQ(CodeOf([&] { shortEvent.ExchangeSMCodeScanSide(4081, 4710); }), kErrBadArgument);
    // Without an event the event-free exchanges keep answering.
    EXPECT_EQ(none.ExchangeSMCodeScanSide(4080, 4710), 4080);
    // On page 3302 this exchange follows a stored event, so getting the setting back shows that
    // the absence of an event is not an error here.
    EXPECT_EQ(none.ExchangeSMCodeUsm(4080, 4710, 3302), 4080);
}

TEST(Exchange, OversizedOrMissingEventBytesAreRefusedAndStoreNothing) {
    UC_Scan scan;
    std::vector<uint8_t> huge(kPushEventMaxSize + 1, 0);
    EXPECT_EQ(CodeOf([&] { Store(scan, huge); }), kErrBadArgument);
    // A size of 20 would be accepted with real bytes, so the null pointer alone causes this
    // refusal.
    EXPECT_EQ(CodeOf([&] { scan.SavePushEvent(nullptr, 20); }), kErrBadArgument);
    EXPECT_FALSE(scan.GetPushScanning());
    EXPECT_TRUE(scan.PushEvent().empty());
    // The limit itself is still allowed; only one byte more is refused.
    huge.resize(kPushEventMaxSize);
    EXPECT_EQ(CodeOf([&] { Store(scan, huge); }), 0u);
    // The accepted bytes are all 0, so byte 19 is 0 and selects page 3344, as page-0 does.
    EXPECT_EQ(scan.GetPushScanPageID(), 3344u);
}

}  // namespace
}  // namespace fennick
