// Property-list values, read from XML or binary (told by content) and written
// as XML (default) or binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"
#include "foundation/export.h"

namespace foundation {

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct PlistDate {
    double seconds = 0;
    bool operator==(const PlistDate&) const = default;
};

class FOUNDATION_EXPORT Value {
  public:
    enum class Kind { Null, Bool, Integer, Real, String, Date, Data, Array, Dictionary };
    using Array = std::vector<Value>;
    // Dictionary keys keep insertion order.
    using Dictionary = std::vector<std::pair<std::string, Value>>;
    using Data = std::vector<std::uint8_t>;

    Value() = default;
    Value(bool b);
    Value(int i);
    Value(std::int64_t i);
    Value(double d);
    Value(const char* s);
    Value(std::string s);
    Value(PlistDate d);
    Value(Data d);
    Value(Array a);
    Value(Dictionary d);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }

    // Typed access; nullopt / nullptr when the kind differs.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;  // integers convert too
    const std::string* asString() const;
    std::optional<PlistDate> asDate() const;
    const Data* asData() const;
    const Array* asArray() const;
    Array* asArray();
    const Dictionary* asDictionary() const;
    Dictionary* asDictionary();

    // Dictionary look-up; nullptr when not a dictionary or the key is missing.
    const Value* find(std::string_view key) const;
    // Sets or replaces a key (keeps its place when replaced); makes this a dictionary if null.
    void set(std::string key, Value v);

    bool operator==(const Value& other) const;

  private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, PlistDate, Data, Array, Dictionary> v_;
};

namespace plist {

constexpr std::size_t kMaxInputBytes = 4u << 20;  // larger inputs are refused
constexpr int kMaxDepth = 64;                     // deeper nesting is refused

enum class Format { Xml, Binary };

// Errors of parse and readFile (beside the file's own POSIX errors) and of
// serialize and writeFile.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kReadCorruptError = 3840;
inline constexpr long kWriteInvalidError = 3852;

// Parses XML or binary by content. Refuses inputs over kMaxInputBytes and
// nesting deeper than kMaxDepth before the parser sees them.
FOUNDATION_EXPORT std::optional<Value> parse(std::string_view bytes, Error* error = nullptr);
FOUNDATION_EXPORT std::optional<Value> readFile(const std::filesystem::path& path, Error* error = nullptr);
FOUNDATION_EXPORT std::optional<std::string> serialize(const Value& v, Format format = Format::Xml,
                                                       Error* error = nullptr);
// Atomic, synced write.
FOUNDATION_EXPORT bool writeFile(const std::filesystem::path& path, const Value& v, Format format = Format::Xml,
                                 Error* error = nullptr);

}  // namespace plist

}  // namespace foundation
