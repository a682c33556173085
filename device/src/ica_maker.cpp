/*
 * Reads property-list tables for one scanner maker and uses them to decide whether a model string
 * is accepted. A loader that finds its table unusable logs the path and returns early, before
 * marking the result as loaded, and the model check refuses everything in that state. The
 * accessors near the end build each table on first use and then hand out the same const object.
 */
#include "lorrow/ica_maker.h"

#include <cctype>

#include "debug_log.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/wstring.h"

namespace fs = std::filesystem;
using foundation::Value;

namespace {

fs::path deviceResource(const char* name) { return foundation::Paths::resourcesFolder() / "device" / name; }

void logMissing(const fs::path& file) {
    const auto format = foundation::WString::fromUtf8Lossless("device layer: the table %@ cannot be read");
    const auto name = foundation::WString::fromUtf8Lossless(file.string());
    DebugLogMessageOut(&format, &name);
}

// A missing key and a value that is not a string both come back as an empty string, so callers
// need only one test.
std::string text(const Value& root, const char* key) {
    const Value* v = root.find(key);
    return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string();
}

void skipBlanks(const std::string& s, std::size_t* at) {
    while (*at < s.size() && std::isspace(static_cast<unsigned char>(s[*at]))) ++*at;
}

// Moves the position only on a match. An empty prefix never matches, so an absent table entry
// cannot accept every model.
bool literal(const std::string& s, std::size_t* at, const std::string& prefix) {
    if (prefix.empty() || s.compare(*at, prefix.size(), prefix) != 0) return false;
    *at += prefix.size();
    return true;
}

// A decimal integer after optional blanks.
bool integer(const std::string& s, std::size_t at) {
    skipBlanks(s, &at);
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    // One digit is enough and the rest is ignored, so "12abc" passes while "abc12" does not.
    return at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]));
}

}  // namespace

MakerModelFilter MakerModelFilter::load(const fs::path& file) {
    MakerModelFilter f;
    const auto root = foundation::plist::readFile(file);
    // Only the maker is required; the other keys may be absent and then simply match nothing in
    // accepts.
    if (!root || root->asDictionary() == nullptr || text(*root, "maker").empty()) {
        logMissing(file);
        return f;
    }
    f.maker = text(*root, "maker");
    if (const Value* list = root->find("series"); list != nullptr && list->asArray() != nullptr) {
        for (const auto& v : *list->asArray()) {
            if (v.asString() != nullptr && !v.asString()->empty()) f.series.push_back(*v.asString());
        }
    }
    f.hyphenSeries = text(*root, "hyphenSeries");
    f.scannerLine = text(*root, "scannerLine");
    f.compactLine = text(*root, "compactLine");
    f.loaded = true;
    return f;
}

// With maker "Foo" and series code "AB", " Foo AB 120" passes: the blanks and "Foo " are consumed,
// "AB" matches, and a digit follows.
bool MakerModelFilter::accepts(const std::string& model) const {
    if (!loaded) return false;
    std::size_t at = 0;
    skipBlanks(model, &at);
    const std::size_t start = at;
    if (literal(model, &at, maker + " ")) {
        skipBlanks(model, &at);
        for (const auto& code : series) {
            // Each code is tried from the same place, so a partial match cannot shift the next
            // attempt.
            std::size_t p = at;
            if (literal(model, &p, code) && integer(model, p)) return true;
        }
        std::size_t p = at;
        // Once the maker has matched, this result is final and the two line prefixes below are not
        // tried.
        return literal(model, &p, hyphenSeries) && integer(model, p);
    }
    at = start;
    // If the entry is empty the prefix is a single space, which cannot match because start lies
    // past the leading blanks.
    if (literal(model, &at, scannerLine + " ")) return true;
    at = start;
    return literal(model, &at, compactLine + " ") && integer(model, at);
}

MakerNamespaces MakerNamespaces::load(const fs::path& file) {
    MakerNamespaces ns;
    const auto root = foundation::plist::readFile(file);
    if (!root || text(*root, "riro").empty() || text(*root, "vvsx").empty()) {
        logMissing(file);
        return ns;
    }
    ns.riro = text(*root, "riro");
    ns.vvsx = text(*root, "vvsx");
    ns.loaded = true;
    return ns;
}

const MakerModelFilter& makerModelFilter() {
    static const MakerModelFilter f = MakerModelFilter::load(deviceResource("MakerModelFilter.plist"));
    return f;
}

const MakerUSBIDs& makerUSBIDs() {
    // The static is initialised once, so a failed load is kept too and the file is not read again
    // until the process restarts.
    static const MakerUSBIDs ids = [] {
        MakerUSBIDs loaded = MakerUSBIDs::load(MakerUSBIDs::defaultFile());
        if (!loaded.loaded) logMissing(MakerUSBIDs::defaultFile());
        return loaded;
    }();
    return ids;
}

const MakerNamespaces& makerNamespaces() {
    static const MakerNamespaces ns = MakerNamespaces::load(deviceResource("MakerNamespaces.plist"));
    return ns;
}

std::vector<std::uint32_t> pushSupportProductIDs(const fs::path& file) {
    std::vector<std::uint32_t> out;
    const auto root = foundation::plist::readFile(file);
    if (!root || root->asArray() == nullptr) {
        logMissing(file);
        return out;
    }
    for (const auto& v : *root->asArray()) {
        // USB product ids are 16 bits wide; entries outside 0 to 65535 or of another type are
        // dropped without a log line.
        if (v.asInteger() && *v.asInteger() >= 0 && *v.asInteger() <= 0xFFFF) {
            out.push_back(static_cast<std::uint32_t>(*v.asInteger()));
        }
    }
    return out;
}
