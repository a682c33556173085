/*
 * Turns the print settings into a property list and back, and keeps them in one file in the
 * preferences folder. Loading reads a bounded number of bytes and passes them to the parser, which
 * either accepts the list or rejects it as a whole; a rejected list is replaced by the defaults.
 * Saving serializes, parses the text back and then writes it.
 */
#include "print/settings.h"

#include <langinfo.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "foundation/paths.h"
#include "foundation/plist.h"

namespace print {

namespace {

bool sane(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Printer names and paper ids are plain text: no control characters, which
// the file could not hold either.
bool plainText(const std::string& s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass for control
    // characters.
    for (const unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

int localePaperWidthMm() {
    // The empty name selects the locale from the environment, without changing the process's own.
    locale_t loc = newlocale(LC_PAPER_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return 210;
    // For this item glibc returns the number itself in place of a string pointer, so it is cast
    // and must not be dereferenced.
    const auto width = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(nl_langinfo_l(_NL_PAPER_WIDTH, loc)));
    freelocale(loc);
    return width > 0 && width < 10000 ? static_cast<int>(width) : 210;
}

}  // namespace

PrintSettings DefaultPrintSettings() {
    PrintSettings s;
    if (localePaperWidthMm() == 216) {
        s.pageSizeId = "Letter";
        s.paperWidth = 612;
        s.paperHeight = 792;
    } else {
        // The A4 measures are already the struct's initial values.
        s.pageSizeId = "A4";
    }
    return s;
}

std::filesystem::path PrintSettingsFile() { return foundation::Paths::preferencesFolder() / "printer.dat"; }

std::optional<PrintSettings> ParsePrintSettings(std::string_view bytes) {
    const std::optional<foundation::Value> v = foundation::plist::parse(bytes);
    if (!v || !v->asDictionary()) return std::nullopt;
    // Starting from the defaults lets printer name, orientation and scale be absent. The page size
    // has no such fallback: its id, width and height must all be there and in range.
    PrintSettings s = DefaultPrintSettings();
    auto str = [&](const char* key) -> const std::string* {
        const foundation::Value* e = v->find(key);
        return e != nullptr ? e->asString() : nullptr;
    };
    auto real = [&](const char* key) -> std::optional<double> {
        const foundation::Value* e = v->find(key);
        return e != nullptr ? e->asReal() : std::nullopt;
    };
    if (const std::string* p = str("PrinterName")) {
        if (p->size() > 1024 || !plainText(*p)) return std::nullopt;
        s.printerName = *p;
    }
    const std::string* id = str("PageSize");
    const auto w = real("PaperWidth");
    const auto h = real("PaperHeight");
    if (id == nullptr || !w || !h || id->size() > 64 || !plainText(*id) || !sane(*w, 1, 14400) || !sane(*h, 1, 14400))
        return std::nullopt;
    s.pageSizeId = *id;
    s.paperWidth = *w;
    s.paperHeight = *h;
    if (const foundation::Value* o = v->find("Orientation")) {
        const auto n = o->asInteger();
        // An orientation that is present but not 0 or 1 rejects the whole list, rather than
        // falling back to portrait.
        if (!n || (*n != 0 && *n != 1)) return std::nullopt;
        s.landscape = *n == 1;
    }
    if (const auto f = real("ScaleFactor")) {
        if (!sane(*f, 0.01, 10)) return std::nullopt;
        s.scale = *f;
    }
    return s;
}

std::string SerializePrintSettings(const PrintSettings& s) {
    foundation::Value v{foundation::Value::Dictionary{}};
    v.set("PrinterName", s.printerName);
    v.set("PageSize", s.pageSizeId);
    v.set("PaperWidth", s.paperWidth);
    v.set("PaperHeight", s.paperHeight);
    v.set("Orientation", static_cast<int>(s.landscape ? 1 : 0));
    v.set("ScaleFactor", s.scale);
    return foundation::plist::serialize(v).value_or(std::string());
}

PrintSettings LoadPrintSettings() {
    std::ifstream in(PrintSettingsFile(), std::ios::binary);
    if (!in) return DefaultPrintSettings();
    // One byte above the limit, so that a longer file shows in the count: 65536 bytes are still
    // parsed, while 65537 give the defaults.
    std::string bytes(64 * 1024 + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > 64 * 1024) return DefaultPrintSettings();
    return ParsePrintSettings(bytes).value_or(DefaultPrintSettings());
}

bool SavePrintSettings(const PrintSettings& settings) {
    foundation::Value v;
    const std::string bytes = SerializePrintSettings(settings);
    // Parsing our own output first means that text which can't be read back never replaces the
    // stored file.
    const auto parsed = foundation::plist::parse(bytes);
    if (!parsed) return false;
    std::error_code ec;
    // The error is not examined here; the write below decides the result.
    std::filesystem::create_directories(PrintSettingsFile().parent_path(), ec);
    return foundation::plist::writeFile(PrintSettingsFile(), *parsed);
}

}  // namespace print
