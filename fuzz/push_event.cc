// A scanner-button event as the settings model takes it. Input: the event's
// bytes, stored once or split in two (the second appended), then every read
// the model makes of them: the page, the placeholders' codes, the scanner
// kind, the device-dependent settings. A read either answers or fails with
// the bad-argument code; nothing reads past the stored bytes. The same bytes
// as hexadecimal text read back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Class/UC_Scan.h"
#include "Header/uc_codes.h"
#include "foundation/error.h"
#include "orb_ids.h"
#include "push_event_text.h"

namespace {

using namespace fennick;

template <class F>
void Read(F&& read) {
    try {
        read();
    } catch (const foundation::CodeError& e) {
        if (e.code() != kErrBadArgument) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % 2 == 0 ? size - 1 : (size - 1) / 2;
    UC_Scan scan;
    scan.Initialize();
    Read([&] { scan.SavePushEvent(data + 1, static_cast<uint32_t>(split)); });
    if (split < size - 1) {
        Read([&] { scan.SavePushEvent(data + 1 + split, static_cast<uint32_t>(size - 1 - split)); });
    }
    Read([&] { scan.GetPushScanPageID(); });
    Read([&] { scan.GetHCPDF(); });
    Read([&] { scan.IsAttachToEmail(); });
    for (int32_t page : {3302, 3311, 3316, 3344}) {
        Read([&] { scan.ExchangeSMCodeScanType(4163, page); });
        Read([&] { scan.ExchangeSMCodeShowThrough(4081, 4710, page); });
        Read([&] { scan.ExchangeSMCodeDescreen(4081, 4710, page); });
        Read([&] { scan.ExchangeSMCodeUsm(4081, 4710, page); });
    }
    Read([&] { scan.ExchangeSMCodeColorMode(ids::colour::kScanner); });
    Read([&] { scan.ExchangeSMCodePaperSize(ids::paper::kScanner); });
    Read([&] { scan.ExchangeSMCodeResolution(kAsOnScannerResolution); });
    Read([&] { scan.ExchangeSMCodeOutFormat(ids::format::kScanner); });
    Read([&] { scan.ExchangeSMCodeScanSide(4081, 4710); });
    Read([&] { scan.ExchangeSMCodeDuplexOutPut(3617, 4710); });
    Read([&] { scan.ExchangeSMCodeDocDirect(3613, 0); });
    Read([&] { scan.ExchangeSMCodeDuplexBind(3615, 0); });

    // The text form: each byte as two digits, read back whole.
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 1; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
        if (i % 7 == 0) text += data[0] % 3 == 0 ? "\n# note\n" : " ";
    }
    const auto bytes = ParsePushEventText(text);
    if (!bytes || bytes->size() != size - 1 || !std::equal(bytes->begin(), bytes->end(), data + 1)) std::abort();
    // Any text at all: an answer or a refusal, never more bytes than digit pairs.
    const auto any = ParsePushEventText(std::string(reinterpret_cast<const char*>(data), size));
    if (any && any->size() > size / 2) std::abort();
    return 0;
}
