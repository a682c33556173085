// Fuzzes the property-list reader on arbitrary bytes (XML or binary). Whatever
// it accepts must be written again as XML and as binary, and each written form
// must read back as the same value (XML: dates in whole seconds); only what a
// form cannot carry (NUL in text, control characters and dates outside the
// years 1000-9999 in XML) and a written form larger than the reader accepts
// (XML of a binary input near the size limit) may be refused on writing.
#include "foundation/plist.h"

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>
#include <string_view>

namespace {

using foundation::Value;
namespace plist = foundation::plist;

bool textFits(std::string_view s, plist::Format format) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0) return false;
        if (format == plist::Format::Xml && u < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Whether every string, key and date of the value can be written in the form:
// XML takes dates of the years 1000 to 9999 only.
bool fits(const Value& v, plist::Format format) {
    if (const auto* s = v.asString()) return textFits(*s, format);
    if (const auto date = v.asDate()) {
        return format == plist::Format::Binary || (date->seconds > -31588531201.0 && date->seconds < 252423993600.0);
    }
    if (const auto* a = v.asArray()) {
        for (const auto& item : *a) {
            if (!fits(item, format)) return false;
        }
    }
    if (const auto* d = v.asDictionary()) {
        for (const auto& [key, item] : *d) {
            if (!textFits(key, format) || !fits(item, format)) return false;
        }
    }
    return true;
}

// XML carries dates in whole seconds, cut toward zero: the value expected back.
Value wholeSeconds(const Value& v) {
    if (const auto date = v.asDate()) return Value(foundation::PlistDate{std::trunc(date->seconds)});
    if (const auto* a = v.asArray()) {
        Value::Array out;
        for (const auto& item : *a) out.push_back(wholeSeconds(item));
        return Value(std::move(out));
    }
    if (const auto* d = v.asDictionary()) {
        Value::Dictionary out;
        for (const auto& [key, item] : *d) out.emplace_back(key, wholeSeconds(item));
        return Value(std::move(out));
    }
    return v;
}

void roundTrip(const Value& v, plist::Format format) {
    foundation::Error error;
    const auto bytes = plist::serialize(v, format, &error);
    if (!bytes) {
        const bool tooLarge = error.message.find("bytes a property list may hold") != std::string::npos;
        if (fits(v, format) && !tooLarge) __builtin_trap();  // a readable value that cannot be written
        return;
    }
    const auto back = plist::parse(*bytes);
    if (!back) __builtin_trap();  // we wrote what we cannot read
    const Value expected = format == plist::Format::Xml ? wholeSeconds(v) : v;
    if (!(*back == expected)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    foundation::Error error;
    const auto value = plist::parse(bytes, &error);
    if (!value) {
        if (!error.isSet()) __builtin_trap();  // a refusal must say why
        return 0;
    }
    roundTrip(*value, plist::Format::Xml);
    roundTrip(*value, plist::Format::Binary);
    return 0;
}
