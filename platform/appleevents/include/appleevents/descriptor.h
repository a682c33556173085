// Apple-event descriptors: typed values named by four-character codes. Lists
// are 1-based, records and event parameters are keyed by four-character codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appleevents {

using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCC(const char (&s)[5]) {
    return (FourCharCode(std::uint8_t(s[0])) << 24) | (FourCharCode(std::uint8_t(s[1])) << 16) |
           (FourCharCode(std::uint8_t(s[2])) << 8) | FourCharCode(std::uint8_t(s[3]));
}
// "'abcd'", with non-printing bytes as "\xNN".
std::string fourCCText(FourCharCode code);

// Descriptor types.
inline constexpr FourCharCode typeNull = fourCC("null");
inline constexpr FourCharCode typeAEList = fourCC("list");
inline constexpr FourCharCode typeAERecord = fourCC("reco");
inline constexpr FourCharCode typeBoolean = fourCC("bool");
inline constexpr FourCharCode typeSInt32 = fourCC("long");
inline constexpr FourCharCode typeUTF8Text = fourCC("utf8");
inline constexpr FourCharCode typeApplicationBundleID = fourCC("bund");
inline constexpr FourCharCode typeData = fourCC("rdat");
// Event classes, ids and keywords.
inline constexpr FourCharCode kCoreEventClass = fourCC("aevt");
inline constexpr FourCharCode kAEOpenApplication = fourCC("oapp");
inline constexpr FourCharCode kAEQuitApplication = fourCC("quit");
inline constexpr FourCharCode kAEAnswer = fourCC("ansr");
inline constexpr FourCharCode keyAEPropData = fourCC("prdt");
inline constexpr FourCharCode keyErrorNumber = fourCC("errn");
inline constexpr std::int32_t kAutoGenerateReturnID = -1;
inline constexpr std::int32_t kAnyTransactionID = 0;

class Descriptor {
  public:
    Descriptor() = default;  // the null descriptor
    static Descriptor list();
    static Descriptor record();
    static Descriptor boolean(bool value);
    static Descriptor int32(std::int32_t value);
    static Descriptor utf8(std::string_view text);
    static Descriptor bundleID(std::string_view identifier);
    // Any other scalar type with its bytes as they stand.
    static Descriptor bytes(FourCharCode type, std::vector<std::uint8_t> data);

    FourCharCode descriptorType() const { return type_; }
    bool isList() const { return type_ == typeAEList; }
    bool isRecord() const { return type_ == typeAERecord; }
    // The bytes of a scalar (empty for lists and records).
    const std::vector<std::uint8_t>& data() const { return data_; }

    // Typed values; nullopt when the type differs.
    std::optional<bool> booleanValue() const;
    std::optional<std::int32_t> int32Value() const;
    // The text of a 'utf8' or 'bund' descriptor.
    std::optional<std::string> stringValue() const;

    // Lists, 1-based. 0 for a descriptor that is not a list.
    long numberOfItems() const;
    // Null when out of range or not a list.
    const Descriptor* descriptorAtIndex(long index) const;
    // Inserts before `index`; 0 (or one past the end) appends. False when this
    // is not a list or the index is out of range.
    bool insertDescriptor(Descriptor d, long index = 0);

    // Records: null when the key is missing or this is not a record.
    const Descriptor* descriptorForKeyword(FourCharCode key) const;
    // Sets or replaces a key; false when this is not a record.
    bool setDescriptor(Descriptor d, FourCharCode key);
    const std::vector<std::pair<FourCharCode, Descriptor>>& recordItems() const { return fields_; }
    const std::vector<Descriptor>& listItems() const { return items_; }

    bool operator==(const Descriptor& other) const;

  private:
    friend class Decoder;
    FourCharCode type_ = typeNull;
    std::vector<std::uint8_t> data_;
    std::vector<Descriptor> items_;
    std::vector<std::pair<FourCharCode, Descriptor>> fields_;
};

// One event: class and id, the target, return and transaction ids and the
// parameters (a record keyed by keyword).
struct AppleEvent {
    FourCharCode eventClass = 0;
    FourCharCode eventID = 0;
    Descriptor target;
    std::int32_t returnID = kAutoGenerateReturnID;
    std::int32_t transactionID = kAnyTransactionID;
    Descriptor params = Descriptor::record();

    const Descriptor* paramDescriptorForKeyword(FourCharCode key) const { return params.descriptorForKeyword(key); }
    void setParamDescriptor(Descriptor d, FourCharCode key) { params.setDescriptor(std::move(d), key); }
    bool operator==(const AppleEvent& other) const = default;
};

}  // namespace appleevents
