/*
 * Picks from a run's folder the finished outputs and those scanned pages that no output covers,
 * and proposes a name for each. Parse sorts a file name into output, page or document mark. The
 * first loop in FilesWorthKeeping collects these by stem and number; the second compares each pass
 * of pages with the outputs and marks. It can start only when the whole folder has been read,
 * since an output may sort after the page it replaces. Nothing on disk is changed: the caller gets
 * a list.
 */
#include "pardew/run_leftovers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace pardew {

namespace fs = std::filesystem;

namespace {

// Has to stay lower case and without a dot, because Parse compares it with a lowered extension and
// DocumentMark adds the dot.
constexpr const char* kMarkExtension = "document";

enum class Kind { Output, Page, Mark };

// A file name of a run's folder, taken apart.
struct RunName {
    Kind kind = Kind::Output;
    std::string stem;
    std::uint32_t number = 0;  // the output's number, or the pass's first for a page
    std::uint32_t sheet = 0;   // a page's " N" (0 for none)
    std::string extension;     // lower case
    bool numbered = false;     // an output "<stem>_<number>.<extension>"
};

// Nine digits at most keep the value at 999,999,999 or less, so the 32-bit sum cannot overflow.
std::optional<std::uint32_t> Digits(const std::string& text, std::size_t least) {
    if (text.size() < least || text.size() > 9) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

bool OneOf(const std::string& s, std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* e) { return s == e; });
}

// "<stem>_<4 to 9 digits>" taken apart.
bool Numbered(const std::string& base, RunName* r) {
    // Searching from the end lets a stem contain underscores: "a_b_0012" gives "a_b" and 12. On
    // failure r is left untouched.
    const std::size_t underscore = base.rfind('_');
    if (underscore == std::string::npos || underscore == 0) return false;
    const std::optional<std::uint32_t> number = Digits(base.substr(underscore + 1), 4);
    if (!number) return false;
    r->stem = base.substr(0, underscore);
    r->number = *number;
    return true;
}

std::optional<RunName> Parse(const std::string& name) {
    if (name.empty() || name[0] == '.') return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    RunName r;
    const std::string base = name.substr(0, dot);
    r.extension = Lower(name.substr(dot + 1));
    // A scanned page "<stem>_<first>__", "<stem>_<first>__ <n>", or the mark
    // of a document.
    if (const std::size_t pages = base.rfind("__"); pages != std::string::npos) {
        const std::string rest = base.substr(pages + 2);
        // "scan_0001__ 3.TIF" gives stem "scan", number 1, sheet 3. Text after the underscores
        // that does not start with a space gives no sheet, and the name is then tried as an
        // output.
        const std::optional<std::uint32_t> sheet = rest.empty()     ? std::optional<std::uint32_t>(0)
                                                   : rest[0] == ' ' ? Digits(rest.substr(1), 1)
                                                                    : std::nullopt;
        if (sheet && Numbered(base.substr(0, pages), &r)) {
            r.sheet = *sheet;
            // A mark belongs to a whole pass, so one with a sheet number is not accepted and the
            // name is ignored.
            if (r.extension == kMarkExtension && rest.empty()) {
                r.kind = Kind::Mark;
                return r;
            }
            if (OneOf(r.extension, {"tif", "tiff", "jpg", "jpeg", "png"})) {
                r.kind = Kind::Page;
                return r;
            }
        }
    }
    // Any other image or document is an output; a numbered one may hold a page.
    if (!OneOf(r.extension, {"jpg", "jpeg", "tif", "tiff", "png", "pdf"})) return std::nullopt;
    // Starts afresh, because the page attempt may already have filled in stem, number and sheet,
    // as for "scan_0001__.pdf".
    r = RunName{Kind::Output, {}, 0, 0, r.extension};
    r.numbered = Numbered(base, &r);
    return r;
}

// A regular file with content, not reached through a link.
bool Whole(const fs::directory_entry& e) {
    std::error_code ec;
    // The error test has to come last: a failed file_size returns the largest value, which would
    // pass as content.
    return e.symlink_status(ec).type() == fs::file_type::regular && e.file_size(ec) > 0 && !ec;
}

}  // namespace

// Appends to the text instead of replacing an extension, so a stem with a dot in it stays whole.
fs::path DocumentMark(const fs::path& pageStem) { return fs::path(pageStem.string() + "." + kMarkExtension); }

std::vector<KeptFile> FilesWorthKeeping(const fs::path& folder) {
    using Key = std::pair<std::string, std::uint32_t>;  // stem, number
    std::vector<KeptFile> kept;
    std::set<Key> outputs;
    std::set<Key> documents;
    struct Page {
        fs::path path;
        std::string extension;
    };
    std::map<Key, std::map<std::uint32_t, Page>> passes;  // by first number: the pages by sheet
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the loop
    // with the entries read so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // A fixed order settles which rendering of a sheet wins below: "scan_0001__.jpg" comes before
    // "scan_0001__.tif" and is the one kept.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries) {
        const std::string name = e.path().filename().string();
        const std::optional<RunName> r = Parse(name);
        if (!r) continue;
        const Key key{r->stem, r->number};
        // Handled before the Whole test, so an empty mark file counts too.
        if (r->kind == Kind::Mark) {
            documents.insert(key);
            continue;
        }
        if (!Whole(e)) continue;
        if (r->kind == Kind::Output) {
            if (r->numbered) outputs.insert(key);
            kept.push_back(KeptFile{e.path(), name, false});
        } else {
            // Another rendering of a sheet already seen is the same page.
            passes[key].emplace(r->sheet, Page{e.path(), r->extension});
        }
    }
    // Outputs claim their names first, so a page cannot be given the name of one.
    std::set<std::string> names;
    for (const KeptFile& k : kept) names.insert(k.name);
    for (const auto& [pass, sheets] : passes) {
        const auto& [stem, first] = pass;
        // A document holds every page of its pass once it is complete.
        if (documents.count(pass) != 0 && outputs.count(pass) != 0) continue;
        std::uint32_t number = first;
        for (const auto& [sheet, page] : sheets) {
            // Numbers follow the position in the pass, not the sheet value: sheets 0, 2 and 3 of a
            // pass starting at 5 become 5, 6 and 7. A page skipped below still uses up its number.
            const std::uint32_t n = number++;
            // Without a mark each page has its own output, so "scan_0002.jpg" covers the second
            // page of the pass starting at 1. With a mark but no finished document, the pages are
            // all kept.
            if (documents.count(pass) == 0 && outputs.count({stem, n}) != 0) continue;
            const std::string extension = page.extension == "tiff"   ? "tif"
                                          : page.extension == "jpeg" ? "jpg"
                                                                     : page.extension;
            // Hides the counter of the same name inside this block. Sixteen bytes hold the
            // underscore, up to ten digits, the dot and the terminator.
            char number[16];
            std::snprintf(number, sizeof number, "_%04u.", n);
            std::string name = stem + number + extension;
            // Two passes of one stem can reach the same number; the later page then keeps the file
            // name it has.
            if (names.count(name) != 0) name = page.path.filename().string();
            names.insert(name);
            kept.push_back(KeptFile{page.path, name, true});
        }
    }
    std::sort(kept.begin(), kept.end(), [](const KeptFile& a, const KeptFile& b) { return a.name < b.name; });
    return kept;
}

}  // namespace pardew
