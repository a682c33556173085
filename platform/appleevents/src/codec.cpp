/*
 * Turns descriptor trees and events into a big-endian byte format and back. A descriptor is
 * written as a type, a body length and a body; a list body holds descriptors one after another,
 * and a record body holds pairs of key and descriptor. Encoding recurses over one shared output
 * vector, while decoding gives each container its own reader confined to that container's body.
 * Both directions apply the same scalar check, depth limit and size limit, and report a refusal
 * through an optional text.
 */
#include "appleevents/codec.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "foundation/wstring.h"

namespace appleevents {

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'A', 'E', '1'};

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have made sure of four readable bytes. Each byte is widened before its shift,
// since a promoted int could not hold a high byte shifted by 24.
std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void fail(std::string* why, std::string_view text) {
    if (why != nullptr) *why = std::string(text);
}

// Shared by encoder and decoder, so both refuse the same scalars. The length is tested before p[0]
// is read, which keeps an empty boolean from reading past its data.
bool scalarValid(FourCharCode type, const std::uint8_t* p, std::size_t n) {
    if (type == typeNull) return n == 0;
    if (type == typeBoolean) return n == 1 && p[0] <= 1;
    if (type == typeSInt32) return n == 4;
    if (type == typeUTF8Text || type == typeApplicationBundleID) {
        return foundation::utf8::isValid(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    // Other types pass with whatever bytes they hold; the codec carries them unchanged.
    return true;
}

// Appends d; false when nesting or size breaks the limits.
bool encodeInto(const Descriptor& d, int depth, std::vector<std::uint8_t>& out, std::string* why) {
    // Bounds the recursion as well as the format. A depth equal to kMaxDepth is still accepted.
    if (depth > kMaxDepth) {
        fail(why, "nested too deeply");
        return false;
    }
    putU32(out, d.descriptorType());
    const std::size_t lengthAt = out.size();
    // The body length is unknown until the children are written, so a zero holds its place and is
    // patched below.
    putU32(out, 0);
    if (d.isList()) {
        for (const auto& item : d.listItems()) {
            if (!encodeInto(item, depth + 1, out, why)) return false;
        }
    } else if (d.isRecord()) {
        for (const auto& [key, value] : d.recordItems()) {
            putU32(out, key);
            if (!encodeInto(value, depth + 1, out, why)) return false;
        }
    } else {
        if (!scalarValid(d.descriptorType(), d.data().data(), d.data().size())) {
            fail(why, "malformed scalar");
            return false;
        }
        out.insert(out.end(), d.data().begin(), d.data().end());
    }
    // Measures the whole output so far, including any event header and earlier siblings, so the
    // limit applies to the message and not to each descriptor.
    if (out.size() > kMaxMessageBytes) {
        fail(why, "too large");
        return false;
    }
    // The length leaves out its own four bytes and the type. For an int32 at the start of the
    // buffer, lengthAt is 4 and the size is now 12, which gives 12 - 4 - 4 = 4.
    const auto length = static_cast<std::uint32_t>(out.size() - lengthAt - 4);
    out[lengthAt] = static_cast<std::uint8_t>(length >> 24);
    out[lengthAt + 1] = static_cast<std::uint8_t>(length >> 16);
    out[lengthAt + 2] = static_cast<std::uint8_t>(length >> 8);
    out[lengthAt + 3] = static_cast<std::uint8_t>(length);
    return true;
}

}  // namespace

// Reads descriptors from a bounded buffer.
class Decoder {
  public:
    // Keeps pointers into the caller's buffer without copying it, so the buffer must outlive the
    // decoder.
    Decoder(const std::uint8_t* data, std::size_t size, std::string* why) : p_(data), end_(data + size), why_(why) {}

    bool atEnd() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    bool u32(std::uint32_t* v) {
        if (left() < 4) return bad("truncated");
        *v = getU32(p_);
        p_ += 4;
        return true;
    }

    // Fills *out and moves past the body only on success. Depth must start at the value the
    // encoder used, or the two sides would disagree on the nesting limit.
    bool descriptor(int depth, Descriptor* out) {
        if (depth > kMaxDepth) return bad("nested too deeply");
        std::uint32_t type = 0;
        std::uint32_t length = 0;
        if (!u32(&type) || !u32(&length)) return false;
        // Must come before bodyEnd is formed, or the pointer could leave the buffer. In a list
        // body of 20 bytes, the first item's header takes 8, so a length of 13 is refused with 12
        // left.
        if (length > left()) return bad("length runs past its container");
        const std::uint8_t* body = p_;
        const std::uint8_t* bodyEnd = p_ + length;
        Descriptor d;
        d.type_ = type;
        if (type == typeAEList || type == typeAERecord) {
            // The inner reader ends where this body ends, so a child cannot reach into the next
            // sibling. An empty body gives an empty container, and a leftover fragment fails as
            // truncated.
            Decoder inner(body, length, why_);
            // Keys seen in this record: a search per key would make a record
            // of many keys cost its square.
            std::unordered_set<std::uint32_t> keys;
            while (!inner.atEnd()) {
                if (type == typeAEList) {
                    Descriptor item;
                    if (!inner.descriptor(depth + 1, &item)) return false;
                    d.items_.push_back(std::move(item));
                } else {
                    std::uint32_t key = 0;
                    Descriptor value;
                    if (!inner.u32(&key) || !inner.descriptor(depth + 1, &value)) return false;
                    // Lookup by keyword returns the first match, so a second value under the same
                    // key would be unreachable.
                    if (!keys.insert(key).second) return bad("repeated record key");
                    d.fields_.emplace_back(key, std::move(value));
                }
            }
        } else {
            if (!scalarValid(type, body, length)) return bad("malformed scalar");
            d.data_.assign(body, bodyEnd);
        }
        p_ = bodyEnd;
        *out = std::move(d);
        return true;
    }

    bool bad(std::string_view text) {
        fail(why_, text);
        return false;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string* why_;
};

std::optional<std::vector<std::uint8_t>> encodeDescriptor(const Descriptor& d, std::string* why) {
    std::vector<std::uint8_t> out;
    if (!encodeInto(d, 0, out, why)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeEvent(const AppleEvent& e, std::string* why) {
    if (!e.params.isRecord()) {
        fail(why, "parameters are not a record");
        return std::nullopt;
    }
    // The header takes 20 bytes: the magic and four integers. The target and parameters follow at
    // depth 1, as children of the event, and decodeEvent starts them at the same depth.
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    putU32(out, e.eventClass);
    putU32(out, e.eventID);
    // Signed numbers travel as their 32-bit pattern: -1 is written as FF FF FF FF, and decodeEvent
    // casts it back.
    putU32(out, static_cast<std::uint32_t>(e.returnID));
    putU32(out, static_cast<std::uint32_t>(e.transactionID));
    if (!encodeInto(e.target, 1, out, why) || !encodeInto(e.params, 1, out, why)) return std::nullopt;
    return out;
}

std::optional<Descriptor> decodeDescriptor(const std::uint8_t* data, std::size_t size, std::string* why) {
    if (size > kMaxMessageBytes) {
        fail(why, "too large");
        return std::nullopt;
    }
    Decoder dec(data, size, why);
    Descriptor d;
    if (!dec.descriptor(0, &d)) return std::nullopt;
    if (!dec.atEnd()) {
        fail(why, "trailing bytes");
        return std::nullopt;
    }
    return d;
}

std::optional<AppleEvent> decodeEvent(const std::uint8_t* data, std::size_t size, std::string* why) {
    if (size > kMaxMessageBytes) {
        fail(why, "too large");
        return std::nullopt;
    }
    // The size test comes first, so the four-byte view is never built over a shorter buffer.
    if (size < sizeof kMagic || std::string_view(reinterpret_cast<const char*>(data), 4) != "OAE1") {
        fail(why, "not an event");
        return std::nullopt;
    }
    Decoder dec(data + 4, size - 4, why);
    AppleEvent e;
    std::uint32_t cls = 0, id = 0, ret = 0, trans = 0;
    if (!dec.u32(&cls) || !dec.u32(&id) || !dec.u32(&ret) || !dec.u32(&trans)) return std::nullopt;
    e.eventClass = cls;
    e.eventID = id;
    e.returnID = static_cast<std::int32_t>(ret);
    e.transactionID = static_cast<std::int32_t>(trans);
    if (!dec.descriptor(1, &e.target) || !dec.descriptor(1, &e.params)) return std::nullopt;
    // The target may be of another type, but the parameters must be a record, as encodeEvent also
    // demands.
    if (!e.params.isRecord()) {
        fail(why, "parameters are not a record");
        return std::nullopt;
    }
    if (!dec.atEnd()) {
        fail(why, "trailing bytes");
        return std::nullopt;
    }
    return e;
}

}  // namespace appleevents
