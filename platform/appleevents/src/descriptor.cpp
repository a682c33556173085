/*
 * Implements a value tree in which the type code decides whether a node holds raw bytes, list
 * items or keyed fields. Factories build the nodes, with integers stored most significant byte
 * first, as the codec writes them. Accessors check the type before reading, and answer a mismatch
 * with an empty optional, a null pointer, false or a count of zero.
 */
#include "appleevents/descriptor.h"

#include <fmt/format.h>

namespace appleevents {

// Goes from the high byte down: 0x61657674 gives 'aevt', while a zero byte is shown as \x00.
std::string fourCCText(FourCharCode code) {
    std::string out = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(code >> shift);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out + "'";
}

Descriptor Descriptor::list() {
    Descriptor d;
    d.type_ = typeAEList;
    return d;
}

Descriptor Descriptor::record() {
    Descriptor d;
    d.type_ = typeAERecord;
    return d;
}

Descriptor Descriptor::boolean(bool value) { return bytes(typeBoolean, {static_cast<std::uint8_t>(value ? 1 : 0)}); }

Descriptor Descriptor::int32(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return bytes(typeSInt32, {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                              static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
}

Descriptor Descriptor::utf8(std::string_view text) {
    return bytes(typeUTF8Text, std::vector<std::uint8_t>(text.begin(), text.end()));
}

Descriptor Descriptor::bundleID(std::string_view identifier) {
    return bytes(typeApplicationBundleID, std::vector<std::uint8_t>(identifier.begin(), identifier.end()));
}

Descriptor Descriptor::bytes(FourCharCode type, std::vector<std::uint8_t> data) {
    Descriptor d;
    d.type_ = type;
    // Lists, records and null never keep raw bytes, so data passed with those types is dropped.
    if (type != typeAEList && type != typeAERecord && type != typeNull) d.data_ = std::move(data);
    return d;
}

std::optional<bool> Descriptor::booleanValue() const {
    // bytes() accepts data of whatever length for this type, so the size must be checked before
    // the first byte is read.
    if (type_ != typeBoolean || data_.size() != 1) return std::nullopt;
    return data_[0] != 0;
}

std::optional<std::int32_t> Descriptor::int32Value() const {
    if (type_ != typeSInt32 || data_.size() != 4) return std::nullopt;
    const std::uint32_t u = (std::uint32_t(data_[0]) << 24) | (std::uint32_t(data_[1]) << 16) |
                            (std::uint32_t(data_[2]) << 8) | std::uint32_t(data_[3]);
    return static_cast<std::int32_t>(u);
}

// The text is returned unchecked; invalid UTF-8 is refused only when the descriptor is encoded or
// decoded.
std::optional<std::string> Descriptor::stringValue() const {
    if (type_ != typeUTF8Text && type_ != typeApplicationBundleID) return std::nullopt;
    return std::string(data_.begin(), data_.end());
}

long Descriptor::numberOfItems() const { return isList() ? static_cast<long>(items_.size()) : 0; }

// Indexes start at 1. The pointer refers into this list, so it must not be kept across an
// insertion.
const Descriptor* Descriptor::descriptorAtIndex(long index) const {
    if (!isList() || index < 1 || index > static_cast<long>(items_.size())) return nullptr;
    return &items_[static_cast<std::size_t>(index - 1)];
}

bool Descriptor::insertDescriptor(Descriptor d, long index) {
    if (!isList()) return false;
    const long count = static_cast<long>(items_.size());
    // Zero means append. With three items, 0 and 4 append, 1 inserts at the front, and 5 is
    // refused.
    if (index == 0 || index == count + 1) {
        items_.push_back(std::move(d));
        return true;
    }
    if (index < 1 || index > count) return false;
    items_.insert(items_.begin() + (index - 1), std::move(d));
    return true;
}

const Descriptor* Descriptor::descriptorForKeyword(FourCharCode key) const {
    if (!isRecord()) return nullptr;
    for (const auto& [k, v] : fields_) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Replaces an existing value in place, which keeps keys unique, as the decoder requires, and
// leaves the field order alone.
bool Descriptor::setDescriptor(Descriptor d, FourCharCode key) {
    if (!isRecord()) return false;
    for (auto& [k, v] : fields_) {
        if (k == key) {
            v = std::move(d);
            return true;
        }
    }
    fields_.emplace_back(key, std::move(d));
    return true;
}

// Order counts for records too: the same keys and values set in a different order compare unequal.
bool Descriptor::operator==(const Descriptor& other) const {
    return type_ == other.type_ && data_ == other.data_ && items_ == other.items_ && fields_ == other.fields_;
}

}  // namespace appleevents
