/*
 * Converts usage counters between their XML text and memory. Reading goes from raw bytes through a
 * pugixml tree, a depth check and per-element text to a result that reaches the caller only if
 * every step succeeds. Writing builds a tree from the nonzero counters, drops the excluded
 * elements and saves it as UTF-8. The two directions share the hexadecimal counter format and the
 * same replacement of characters that XML does not accept.
 */
#include "ostrel/usage_xml.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "foundation/wstring.h"

namespace ostrel {
namespace {

using foundation::WString;
namespace utf8 = foundation::utf8;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isText(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// The next node of a document-order walk below `top`, or an empty node at the
// end; *depth follows the levels moved. No recursion: nesting comes from the file.
pugi::xml_node nextInWalk(pugi::xml_node node, const pugi::xml_node& top, int* depth) {
    if (pugi::xml_node child = node.first_child()) {
        ++*depth;
        return child;
    }
    // Stopping at `top` keeps the walk inside the subtree; otherwise it would go on to the
    // siblings of `top`.
    while (node != top) {
        if (pugi::xml_node sibling = node.next_sibling()) return sibling;
        node = node.parent();
        --*depth;
    }
    return {};
}

// The root counts as level 1 and its child elements as level 2. A text node sits one level below
// its element, so the type test keeps it from counting as nesting.
bool deeperThan(const pugi::xml_node& root, int limit) {
    int depth = 1;
    for (pugi::xml_node n = root; n; n = nextInWalk(n, root, &depth)) {
        if (n.type() == pugi::node_element && depth > limit) return true;
    }
    return false;
}

// All text below an element, in document order.
std::string textOf(const pugi::xml_node& element) {
    std::string text;
    int depth = 0;
    for (pugi::xml_node n = element; n; n = nextInWalk(n, element, &depth)) {
        if (isText(n)) text += n.value();
    }
    return text;
}

// The kept "FirstTime": 31 bytes read, made XML-safe, 16 UTF-16 units kept.
std::optional<std::string> firstTimeText(const std::string& raw) {
    std::string read = raw.substr(0, utf8::cutLength(raw, kFirstTimeReadBytes));
    if (!utf8::isValid(read)) return std::nullopt;
    std::string safe = xmlSafeText(read);
    // Cut a second time because replacement can lengthen the text: one control byte becomes three
    // bytes.
    safe.resize(utf8::cutLength(safe, kFirstTimeReadBytes));
    const std::optional<WString> wide = WString::fromUtf8(safe);
    if (!wide) return std::nullopt;
    return wide->prefix(kFirstTimeUnits).toUtf8();
}

struct StringWriter final : pugi::xml_writer {
    std::string out;
    void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// Reads hexadecimal digits after optional white space and stops at the first other character, so
// "1a xyz" gives 26. Text without a leading digit, such as an empty string or "-1", gives no
// value.
std::optional<std::uint16_t> readCounterText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    // "0x" counts as a prefix only when digits follow it; "0xg" reads as 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexValue(text[i + 2]) >= 0) {
        i += 2;
    }
    if (i >= text.size() || hexValue(text[i]) < 0) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && hexValue(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(hexValue(text[i]));
        // Holding the value at 32 bits stops a long run of digits from wrapping the 64-bit sum;
        // once there, further digits leave it unchanged.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    // Only the low 16 bits are kept: "10000" gives 0, while nine digits "100000000" were held at
    // FFFFFFFF and give FFFF.
    return static_cast<std::uint16_t>(value & 0xFFFFu);
}

// Works on bytes and does not check the UTF-8 itself; everything from 0x20 up passes through
// except the two three-byte sequences tested below.
std::string xmlSafeText(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20) {
            if (c == '\t' || c == '\n') {
                out += static_cast<char>(c);
            } else if (c == '\r') {
                out += '\n';
            } else {
                out += kReplacement;
            }
        } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            out += kReplacement;  // U+FFFE, U+FFFF
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// `*out` is assigned only at the end, so a failed parse leaves the caller's object as it was.
// Unknown elements are skipped, but a missing "FirstTime" or an unreadable counter rejects the
// whole file.
bool parseUsageXml(std::string_view bytes, UsageFileContents* out) {
    if (out == nullptr || bytes.empty() || bytes.size() > kMaxUsageFileBytes) return false;
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text nodes made up only of white space, which pugixml would otherwise
    // drop.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!parsed) return false;

    // Exactly one root element.
    pugi::xml_node root;
    // pugixml accepts several top-level elements, so the single root has to be checked here.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        if (root) return false;
        root = n;
    }
    if (!root || deeperThan(root, kMaxUsageDepth)) return false;

    const pugi::xml_node first = root.child("FirstTime");
    if (!first) return false;
    std::optional<std::string> firstTime = firstTimeText(textOf(first));
    if (!firstTime) return false;

    UsageFileContents contents;
    contents.firstTime = std::move(*firstTime);
    std::array<bool, kCounterCount> seen{};
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::optional<YsqALM_CountID> id = counterFromName(n.name());
        if (!id) continue;
        const auto index = static_cast<std::size_t>(*id);
        // Skipped before its text is read, so a malformed repeat does not reject the file.
        if (seen[index]) continue;  // only the first element of a name counts
        seen[index] = true;
        const std::optional<std::uint16_t> value = readCounterText(textOf(n));
        if (!value) return false;
        contents.counters[index] = *value;
    }
    *out = std::move(contents);
    return true;
}

std::string buildUsageXml(const UsageDocument& d) {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("Application");
    root.append_attribute("NAME") = xmlSafeText(d.applicationName).c_str();
    root.append_child("FirstTime").text().set(xmlSafeText(d.firstTime).c_str());
    if (d.version) root.append_child("Version").text().set(xmlSafeText(*d.version).c_str());
    if (d.scanners) root.append_child("Scanners").text().set(xmlSafeText(*d.scanners).c_str());
    const std::size_t count = std::min<std::size_t>(d.count, kCounterCount);
    for (std::size_t i = 0; i < count && d.counters != nullptr; ++i) {
        // Zero counters are left out.
        if (d.counters[i] == 0) continue;
        const std::string name(tableName(i));
        // Written in hexadecimal without a prefix, as readCounterText expects: 26 becomes "1a" and
        // reads back as 26.
        root.append_child(name.c_str()).text().set(fmt::format("{:x}", d.counters[i]).c_str());
    }
    // The survey does not take every counter: those elements go before writing.
    for (pugi::xml_node n = root.first_child(); n;) {
        // The next sibling is fetched first because remove_child destroys `n`.
        const pugi::xml_node next = n.next_sibling();
        if (isExcludedName(n.name())) root.remove_child(n);
        n = next;
    }
    StringWriter writer;
    // format_raw adds no indentation or line breaks.
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(writer.out);
}

}  // namespace ostrel
