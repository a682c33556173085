// The binary form of events and descriptors, as they travel between programs.
//
// A descriptor is its type (four bytes), a big-endian u32 payload length and
// the payload: nothing for 'null'; one byte 0 or 1 for 'bool'; a big-endian
// i32 for 'long'; valid UTF-8 for 'utf8' and 'bund'; the items one after the
// other for 'list'; keyword (four bytes) and descriptor pairs for 'reco'; the
// bytes as they stand for any other type. An event is the magic "OAE1", then
// class, id, return id and transaction id (four bytes each, big-endian), the
// target descriptor and the parameter record.
//
// Decoding refuses anything over kMaxMessageBytes, nesting deeper than
// kMaxDepth, a length that runs past its container, a malformed scalar, a
// repeated record key and trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/descriptor.h"

namespace appleevents {

inline constexpr std::size_t kMaxMessageBytes = 1u << 20;
inline constexpr int kMaxDepth = 32;

// Null when the result would break the limits (why in *why).
std::optional<std::vector<std::uint8_t>> encodeDescriptor(const Descriptor& d, std::string* why = nullptr);
std::optional<std::vector<std::uint8_t>> encodeEvent(const AppleEvent& e, std::string* why = nullptr);
std::optional<Descriptor> decodeDescriptor(const std::uint8_t* data, std::size_t size, std::string* why = nullptr);
std::optional<AppleEvent> decodeEvent(const std::uint8_t* data, std::size_t size, std::string* why = nullptr);

}  // namespace appleevents
