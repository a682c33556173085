// The counter file's XML: reading what a file holds and building the text that
// is written. Both work on bytes; the handler does the file access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/counter_names.h"
#include "ostrel/export.h"

namespace ostrel {

// Limits on a counter file that is read.
inline constexpr std::size_t kMaxUsageFileBytes = std::size_t{1} << 20;
inline constexpr int kMaxUsageDepth = 16;  // element levels, the root being level 1
// "FirstTime" is read as at most this many bytes, and this many UTF-16 units kept.
inline constexpr std::size_t kFirstTimeReadBytes = 31;
inline constexpr std::size_t kFirstTimeUnits = 16;

struct UsageFileContents {
    std::string firstTime;  // UTF-8, at most 31 bytes and 16 UTF-16 units
    std::array<std::uint16_t, kCounterCount> counters{};
};

// Reads a counter file's bytes. False when they are larger than 1 MiB, nested
// deeper than 16 elements, not well-formed or not UTF-8, without a root element
// or without "FirstTime" under the root, or when a counter's text cannot be
// read. A counter is the first child element of its name; a missing one is 0.
OSTREL_EXPORT bool parseUsageXml(std::string_view bytes, UsageFileContents* out);

// A counter's text: optional white space, an optional "0x", then the longest
// run of hex digits (saturating at 32 bits), cut to its low 16 bits. nullopt
// when there is no digit.
OSTREL_EXPORT std::optional<std::uint16_t> readCounterText(std::string_view text);

// Text made safe for an XML 1.0 document: characters XML does not allow
// (controls other than tab and line feed, U+FFFE, U+FFFF) become U+FFFD and a
// carriage return a line feed, as a reader would see it. `utf8` must be valid.
OSTREL_EXPORT std::string xmlSafeText(std::string_view utf8);

// What the counter file is built from.
struct UsageDocument {
    std::string applicationName;  // the root's NAME
    std::string firstTime;
    std::optional<std::string> version;
    std::optional<std::string> scanners;
    const std::uint16_t* counters = nullptr;
    std::size_t count = 0;
};

// The counter file's text: the XML declaration, then the root "Application"
// with NAME, "FirstTime", "Version", "Scanners" and each nonzero counter as
// lower-case hex, without indentation; the excluded names are left out.
OSTREL_EXPORT std::string buildUsageXml(const UsageDocument& document);

}  // namespace ostrel
