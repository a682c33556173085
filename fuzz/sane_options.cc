// Option descriptors of every kind, drawn from the input and served through
// the stand-in of the SANE calls: the backend reads them, builds the units and
// writes a unit's settings and preset texts back; the driver panel's session
// reads every value and writes each option from the input.
#include <sane/saneopts.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imagecapture/sane/options.h"
#include "imagecapture/sane/panel_session.h"
#include "imagecapture/sane/units.h"
#include "sanetest/standin.h"

using namespace sanetest;

namespace {

// Input is taken from the front, and once it runs out byte() gives 0. Every later word is then 0
// and every later text empty, so a short input still runs through all the steps below.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::int32_t word() {
        // The top two bytes are widened to unsigned before the shift, because a byte of 0x80 or
        // more moved up by 24 does not fit in an int.
        return std::int32_t(std::uint32_t(byte()) << 24 | std::uint32_t(byte()) << 16 | byte() << 8 | byte());
    }
    std::string text() {
        std::string s;
        // Up to 23 characters, each from 32 to 127: a byte of 200 leaves 8 and becomes 40, '('. No
        // zero byte can occur, so the text is never cut short as a C string.
        for (std::uint8_t len = byte() % 24; len > 0; --len) s.push_back(char(byte() % 96 + 32));
        return s;
    }
};

// Options draw their names from this list and the write loop further down walks it whole. With up
// to 24 options and 13 names, several options may share a name and some names may have no option.
const char* const kNames[] = {SANE_NAME_SCAN_SOURCE,
                              SANE_NAME_SCAN_MODE,
                              SANE_NAME_BIT_DEPTH,
                              SANE_NAME_SCAN_RESOLUTION,
                              SANE_NAME_SCAN_X_RESOLUTION,
                              SANE_NAME_SCAN_TL_X,
                              SANE_NAME_SCAN_TL_Y,
                              SANE_NAME_SCAN_BR_X,
                              SANE_NAME_SCAN_BR_Y,
                              SANE_NAME_THRESHOLD,
                              SANE_NAME_PAGE_LOADED,
                              "duplex",
                              "other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    std::vector<StandInOption> options;
    for (int i = 0; i < 24 && r.n > 0; ++i) {
        const std::string name = kNames[r.byte() % (sizeof kNames / sizeof kNames[0])];
        StandInOption o;
        switch (r.byte() % 6) {
            case 0:
                // The numbers go in as drawn, with no check of their order or sign.
                o = intRange(name, r.word(), r.word(), r.word(), r.word(), static_cast<SANE_Unit>(r.byte() % 7));
                break;
            case 1:
                // Dividing by 65536 turns a word into the value that SANE's 16.16 fixed point
                // gives it: 98304 becomes 1.5. The third number is a multiple of 0.25 from 0 to
                // 1.75, zero included.
                o = fixedRange(name, r.word() / 65536.0, r.word() / 65536.0, (r.byte() % 8) / 4.0, r.word() / 65536.0,
                               static_cast<SANE_Unit>(r.byte() % 7));
                break;
            case 2: {
                std::vector<SANE_Word> words;
                for (int k = r.byte() % 12; k > 0; --k) words.push_back(r.word());
                o = wordList(name, (r.byte() & 1) ? SANE_TYPE_FIXED : SANE_TYPE_INT, words, r.word());
                break;
            }
            case 3: {
                std::vector<std::string> values;
                for (int k = r.byte() % 8; k > 0; --k) values.push_back(r.text());
                // front() on an empty vector is undefined, so a list without values needs its own
                // branch.
                o = stringList(name, values, values.empty() ? std::string() : values.front());
                break;
            }
            case 4:
                o = boolean(name, r.byte() & 1);
                break;
            default:
                o = button(name);
                break;
        }
        // Seven bits cover SANE's capability flags in any mix, also ones that contradict each
        // other.
        o.d.cap = r.byte() & 0x7F;
        // The remainder keeps the word's sign, so the size lies between -63 and 63: a word of -65
        // gives -1.
        if (r.byte() % 8 == 0) o.d.size = r.word() % 64;  // a lying size
        if (r.byte() % 8 == 0) {
            // Type, unit and constraint kind outside their enumerations.
            const std::int32_t raw[3] = {r.word(), r.word(), r.word()};
            // Copied as bytes, since casting a number outside the range of such an enumeration is
            // undefined.
            std::memcpy(&o.d.type, &raw[0], sizeof raw[0]);
            std::memcpy(&o.d.unit, &raw[1], sizeof raw[1]);
            std::memcpy(&o.d.constraint_type, &raw[2], sizeof raw[2]);
        }
        options.push_back(std::move(o));
    }
    StandIn standIn;
    standIn.setOptions(options);
    standIn.addDevice("fuzz:0");
    auto api = standIn.api();
    SANE_Handle h = nullptr;
    if (api->open("fuzz:0", &h) != SANE_STATUS_GOOD) return 0;
    imagecapture::sane::OptionSet set(api.get(), h);
    set.reload();
    const auto units = imagecapture::sane::unitSources(set);
    for (const auto& u : units) {
        imagecapture::ICScannerFunctionalUnit unit(imagecapture::sane::unitSpec(set, u, r.byte() & 1));
        unit.setPixelDataType(r.byte() % 3);
        // Each number lies within about 2147.5 of zero and may be negative.
        unit.setScanArea(imagecapture::Rect{r.word() / 1e6, r.word() / 1e6, r.word() / 1e6, r.word() / 1e6});
        imagecapture::sane::applyUnitSettings(set, unit);
        (void)imagecapture::sane::documentLoaded(set);
    }
    // Names that no option carries are written too. This must come before the close, as the set
    // works through the handle.
    for (const char* name : kNames) set.setFromText(name, r.text());
    api->close(h);

    // The session opens the device by itself, so the first handle is closed beforehand.
    imagecapture::sane::PanelSession panel(api.get(), "fuzz:0");
    if (panel.open() != SANE_STATUS_GOOD) return 0;
    for (const auto& o : panel.options()) {
        std::vector<SANE_Word> words;
        for (int k = r.byte() % 5; k > 0; --k) words.push_back(r.word());
        // Each option gets words, a text and a press whatever its type, so most of these writes do
        // not suit it. The word list may be empty.
        panel.setWords(o.descriptor.name, words);
        panel.setText(o.descriptor.name, r.text());
        panel.press(o.descriptor.name);
    }
    (void)panel.options();
    return 0;
}
