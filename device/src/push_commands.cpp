/*
 * Builds two scanner commands, an XML mode shift and a binary status query, and judges the
 * replies; it also splits HTTP replies and reads the UID from a device id. For either command the
 * caller fetches the response buffer, fills it, reports the received size and then calls the
 * check. The XML check parses the reply into nested dictionaries and compares fields in them,
 * while the binary check looks at fixed byte positions. analyzeHTTP and uuidStringFromDeviceID
 * keep no state and work only on the bytes passed in.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>

#include "debug_log.h"
#include "foundation/wstring.h"
#include "lorrow/push_support.h"

using foundation::Value;

// ---- RiroForScan ----------------------------------------------------------------------

RiroForScan::RiroForScan() : RiroForScan(makerNamespaces()) {}

RiroForScan::RiroForScan(const MakerNamespaces& ns) {
    // The namespace strings are inserted without escaping, so they must already be valid inside a
    // double-quoted attribute.
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><cmd xmlns:riro=\"" + ns.riro +
                             "\" xmlns:vvsx=\"" + ns.vvsx +
                             "\"><riro:contents><riro:operation>VendorCmd</riro:operation>"
                             "<riro:param_set servicetype=\"scan\"><riro:jobID></riro:jobID>"
                             "<vvsx:zuvoperation>ModeShift</vvsx:zuvoperation><vvsx:zuvmode>1</vvsx:zuvmode>"
                             "</riro:param_set></riro:contents></cmd>";
    command_.assign(text.begin(), text.end());
    // Two NUL bytes close the command and count towards the size of command_.
    command_.push_back(0);
    command_.push_back(0);
}

std::uint8_t* RiroForScan::getModeShiftResponseBuffer() {
    // Clearing both the bytes and the size keeps an earlier reply from being judged again: until
    // setModeShiftResponseSize is called, checkModeShiftResponse sees an empty reply and returns
    // -1.
    response_.fill(0);
    responseSize_ = 0;
    return response_.data();
}

// The clamp keeps checkModeShiftResponse within response_ even when the reported size is larger.
void RiroForScan::setModeShiftResponseSize(std::size_t size) { responseSize_ = std::min(size, response_.size()); }

// Names are compared with their prefix as written, so an element bound to the same namespace under
// another prefix is kUnknown.
RiroForScan::ElementKind RiroForScan::GetElementType(const std::string& name) {
    static const std::pair<const char*, ElementKind> kKeyType[] = {
        {"cmd", kContainer},
        {"riro:contents", kContainer},
        {"riro:operation", kText},
        {"riro:param_set", kContainer},
        {"riro:response", kText},
        {"riro:response_detail", kText},
        {"vvsx:zuvoperation", kText},
        {"vvsx:zuvresponse", kText},
        {"vvsx:zuvresponse_detail", kText},
    };
    for (const auto& [n, kind] : kKeyType) {
        if (name == n) return kind;
    }
    return kUnknown;
}

namespace {

// Sets tooDeep at the first element nested below kMaxDepth levels and stops there. depth() is 0
// for the root element, hence the + 1.
struct DepthWalker : pugi::xml_tree_walker {
    bool tooDeep = false;
    bool for_each(pugi::xml_node& node) override {
        if (node.type() == pugi::node_element && depth() + 1 > RiroForScan::kMaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
};

std::vector<pugi::xml_node> elements(const pugi::xml_node& n) {
    std::vector<pugi::xml_node> out;
    for (const auto& c : n.children()) {
        if (c.type() == pugi::node_element) out.push_back(c);
    }
    return out;
}

// The text pieces of an element, in order.
std::vector<std::string> texts(const pugi::xml_node& n) {
    std::vector<std::string> out;
    for (const auto& c : n.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out.emplace_back(c.value());
    }
    return out;
}

// Stores n in dict and descends. Only a container or list entry opens a new dictionary; children
// of text and unknown elements land in the dictionary around them, so riro:operation inside an
// unknown tag inside cmd is still found directly under cmd. list is the nearest enclosing list, or
// null outside one.
void walk(const pugi::xml_node& n, Value& dict, Value::Array* list) {
    const std::string name = n.name();
    const auto kind = RiroForScan::GetElementType(name);
    switch (kind) {
        case RiroForScan::kContainer: {
            Value d{Value::Dictionary{}};
            // Attributes get a dictionary of their own, so their names do not mix with those of
            // child elements.
            if (n.first_attribute()) {
                Value attrs{Value::Dictionary{}};
                for (const auto& a : n.attributes()) attrs.set(a.name(), std::string(a.value()));
                d.set("atttribute", attrs);
            }
            for (const auto& c : elements(n)) walk(c, d, list);
            dict.set(name, std::move(d));
            break;
        }
        case RiroForScan::kList: {
            Value::Array a;
            for (const auto& c : elements(n)) walk(c, dict, &a);
            dict.set(name, Value(std::move(a)));
            break;
        }
        case RiroForScan::kListEntry: {
            Value d{Value::Dictionary{}};
            for (const auto& c : elements(n)) walk(c, d, list);
            // Outside a list the entry has no place to go, and what was gathered in d is dropped.
            if (list != nullptr) list->push_back(std::move(d));
            break;
        }
        case RiroForScan::kListValue:
            if (list != nullptr) {
                for (auto& t : texts(n)) list->push_back(Value(std::move(t)));
            }
            for (const auto& c : elements(n)) walk(c, dict, list);
            break;
        case RiroForScan::kText: {
            // An element without text adds no key, so a later lookup finds it missing rather than
            // empty. Child elements split the text: "A<x/>B" gives the pieces A and B, and B is
            // stored.
            const auto pieces = texts(n);
            if (!pieces.empty()) dict.set(name, pieces.back());  // the last piece replaces earlier ones
            for (const auto& c : elements(n)) walk(c, dict, list);
            break;
        }
        case RiroForScan::kUnknown: {
            const auto format = foundation::WString::fromUtf8Lossless("unknown tag: %@\n");
            const auto tag = foundation::WString::fromUtf8Lossless(name);
            DebugLogMessageOut(&format, &tag);
            for (const auto& c : elements(n)) walk(c, dict, list);
            break;
        }
    }
}

}  // namespace

// keepInfo is reset first and receives the tree only at the end, so a false return leaves it an
// empty dictionary, not a partial one.
bool RiroForScan::analyzeXML(const std::uint8_t* data, std::size_t size, Value* keepInfo) {
    *keepInfo = Value{Value::Dictionary{}};
    if (data == nullptr) return false;
    // Only what was received counts; the NUL bytes that close a reply do not.
    while (size > 0 && data[size - 1] == 0) --size;
    if (size == 0) return false;
    pugi::xml_document doc;
    // No entity or character-reference expansion; a DOCTYPE is kept as a node so that it can be refused.
    const unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_doctype;
    const auto result = doc.load_buffer(data, size, flags, pugi::encoding_utf8);
    if (!result) return false;
    for (const auto& n : doc.children()) {
        if (n.type() == pugi::node_doctype) return false;
    }
    DepthWalker depth;
    doc.traverse(depth);
    // This has to come before walk, which recurses once per element level and has no limit itself.
    if (depth.tooDeep || !doc.document_element()) return false;
    Value root{Value::Dictionary{}};
    for (const auto& c : elements(doc)) walk(c, root, nullptr);
    *keepInfo = std::move(root);
    return true;
}

// Returns 0 only when the operation, the response and both vvsx fields have the expected values;
// an unparsable reply or a missing field gives -1.
int RiroForScan::checkModeShiftResponse() const {
    Value info;
    if (!analyzeXML(response_.data(), responseSize_, &info)) return -1;
    const Value* contents = info.find("cmd") ? info.find("cmd")->find("riro:contents") : nullptr;
    const Value* params = contents ? contents->find("riro:param_set") : nullptr;
    // A null dictionary, an absent key and a value without a string all count as no match, so
    // missing containers need no separate handling.
    auto is = [](const Value* dict, const char* key, const char* expect) {
        const Value* v = dict != nullptr ? dict->find(key) : nullptr;
        return v != nullptr && v->asString() != nullptr && *v->asString() == expect;
    };
    const bool ok = is(contents, "riro:operation", "VendorCmdResponse") && is(params, "riro:response", "OK") &&
                    is(params, "vvsx:zuvoperation", "ModeShiftResponse") && is(params, "vvsx:zuvresponse", "OK");
    return ok ? 0 : -1;
}

namespace {

// The value of a header (name compared without regard to case) up to the line end.
std::optional<std::string> headerValue(const std::string& header, const std::string& name) {
    std::string lower = header;
    std::string key = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find(key);
    if (at == std::string::npos) return std::nullopt;
    // Lowercasing keeps the length, so an offset found in lower also fits header, and the value
    // keeps its original case. The name passed in includes the colon, which is skipped with it.
    const auto from = at + key.size();
    const auto eol = header.find("\r\n", from);
    std::string v = header.substr(from, eol == std::string::npos ? std::string::npos : eol - from);
    const auto b = v.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : v.substr(b);
}

// Digits of a base, without overflow; nullopt for none, another character or a value over `limit`.
std::optional<std::size_t> number(const std::string& s, int base, std::size_t limit) {
    std::size_t v = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Tests v * base + d > limit without computing the product, which could overflow. With
        // base 16 and limit 20, "14" passes (1 > 16 / 16 is false) and "15" fails (1 > 15 / 16,
        // which is 0). The limit must be at least base - 1, or the subtraction wraps.
        if (v > (limit - static_cast<std::size_t>(d)) / static_cast<std::size_t>(base)) return std::nullopt;
        v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
    }
    if (i == 0) return std::nullopt;
    // Trailing blanks or chunk extensions (";...") are allowed after the digits.
    if (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';') return std::nullopt;
    return v;
}

}  // namespace

int RiroForScan::analyzeHTTP(const std::uint8_t* data, std::size_t size, std::string* header,
                             std::vector<std::uint8_t>* content) {
    // Each call parses from the first byte, so data must hold the reply from its start. 0 means
    // the body was taken, 1 that the bytes end too early, -1 that a length is unreadable or a
    // chunk exceeds the bytes present. After 1 or -1, content may hold the chunks decoded so far.
    header->clear();
    content->clear();
    const std::string all(reinterpret_cast<const char*>(data), size);
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return 1;
    *header = all.substr(0, end + 4);
    const std::size_t bodyAt = end + 4;
    const std::size_t left = size - bodyAt;
    // Content-Length takes precedence over chunked encoding; bytes beyond the stated length are
    // ignored.
    if (const auto len = headerValue(*header, "Content-Length:")) {
        const auto n = number(*len, 10, SIZE_MAX);
        if (!n) return -1;
        if (*n > left) return 1;
        content->assign(data + bodyAt, data + bodyAt + *n);
        return 0;
    }
    const auto te = headerValue(*header, "Transfer-Encoding:");
    if (te && te->find("chunked") != std::string::npos) {
        if (left == 0) return 1;
        std::size_t pos = bodyAt;
        for (;;) {
            const auto eol = all.find("\r\n", pos);
            if (eol == std::string::npos) return 1;
            const auto chunk = number(all.substr(pos, eol - pos), 16, size);
            if (!chunk) return -1;
            pos = eol + 2;
            if (*chunk == 0) return 0;
            // pos is at most size here, so the subtraction cannot wrap, whereas adding the chunk
            // length to pos might. For the body "4\r\nWiki\r\n0\r\n", the four bytes at offset 3
            // are copied, pos moves to 7 and then 9, and the zero chunk ends the loop.
            if (*chunk > size - pos) return -1;
            content->insert(content->end(), data + pos, data + pos + *chunk);
            pos += *chunk;
            if (size - pos < 2) return 1;
            pos += 2;
        }
    }
    // With neither header the reply counts as complete and content stays empty, even if bytes
    // follow the header.
    return 0;
}

// ---- mpcmForScan ------------------------------------------------------------------------

const std::uint8_t* mpcmForScan::getScannerStatusCommand() {
    // sizeof covers the whole command only while command_ is an array member, not a pointer. The
    // returned pointer refers to this object's storage.
    std::memset(command_, 0, sizeof command_);
    command_[0] = 0xF3;   // OperationCode
    command_[1] = 0x20;   // LogicalUnitNumber
    command_[15] = 0x10;  // ParameterLength, 16 big-endian
    return command_;
}

std::uint8_t* mpcmForScan::getScannerStatusResponseBuffer() {
    // On the cleared buffer checkScannerStatusResponse returns -3 and getButtonType returns 0.
    response_.fill(0);
    responseSize_ = 0;
    return response_.data();
}

void mpcmForScan::setScannerStatusResponseSize(std::size_t size) { responseSize_ = std::min(size, response_.size()); }

// Judges the first eight bytes without consulting responseSize_, so a short reply is completed by
// the zeros set in getScannerStatusResponseBuffer.
int mpcmForScan::checkScannerStatusResponse() const {
    const auto& r = response_;
    const bool tailZero = r[2] == 0 && r[3] == 0 && r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] == 0;
    if (r[0] == 0x06 && r[1] == 0x06 && tailZero) return 0;
    if (r[0] == 0x15 && r[1] == 0x15 && tailZero) return -1;
    // Byte 3 is left out of this test: 14 14 00 05 00 00 00 00 still gives -2, where tailZero
    // would be false.
    if (r[0] == 0x14 && r[1] == 0x14 && r[2] == 0 && r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] == 0) return -2;
    return -3;
}

int mpcmForScan::getButtonType() const {
    const int b = response_[17];
    // A value outside this set is reported as 0, so the caller cannot tell it from a real 0.
    return (b == 0 || b == 1 || b == 129 || b == 130 || b == 255) ? b : 0;
}

// ---- Device id ------------------------------------------------------------------------------

std::optional<std::string> uuidStringFromDeviceID(const std::uint8_t* data, std::size_t transferred) {
    if (data == nullptr || transferred <= 2) return std::nullopt;
    // The two length bytes in front are the device's word; the count received is ours.
    const std::string text(reinterpret_cast<const char*>(data) + 2, transferred - 2);
    std::size_t at = 0;
    // at may equal text.size() after a trailing ';', which yields one last empty field; the next
    // step moves past the end and stops the loop.
    while (at <= text.size()) {
        auto end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string field = text.substr(at, end - at);
        const auto b = field.find_first_not_of(" \t\r\n");
        field = b == std::string::npos ? std::string() : field.substr(b);
        // The key must match in this case at the start of the trimmed field: " UID:ab12;" gives
        // "AB12". A bare "UID:" gives an empty string, not nullopt.
        if (field.rfind("UID:", 0) == 0) {
            std::string uid = field.substr(4);
            std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return std::toupper(c); });
            return uid;
        }
        at = end + 1;
    }
    return std::nullopt;
}
