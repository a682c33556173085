/*
 * Turns property list bytes into trees of Value and back, in binary and XML form. Reading picks
 * the format from the first bytes, runs a strict pre-scan over the raw input, and then converts
 * it: binary through libplist nodes, XML through pugixml elements. The converters do little
 * checking of numbers and dates, so a scan has to succeed before its converter runs. Writing goes
 * the other way, from Value to libplist nodes to bytes, under the same depth and size limits as
 * reading. Inner steps report failure through a shared reason string, which the public functions
 * wrap in an Error.
 */
#include "foundation/plist.h"

#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <unordered_map>

#include "foundation/atomic_file.h"
#include "foundation/wstring.h"

namespace foundation {

// ---------------------------------------------------------------------------
// Value

Value::Value(bool b) : v_(b) {}
// An int is stored as the 64-bit alternative, so Value(1) and Value(std::int64_t{1}) have the same
// kind and compare equal.
Value::Value(int i) : v_(std::int64_t{i}) {}
Value::Value(std::int64_t i) : v_(i) {}
Value::Value(double d) : v_(d) {}
// Without this overload a string literal would convert to bool, since that conversion ranks above
// building a std::string. The pointer must not be null.
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(PlistDate d) : v_(d) {}
Value::Value(Data d) : v_(std::move(d)) {}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Dictionary d) : v_(std::move(d)) {}

// The variant's alternatives are listed in the order of Kind.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

// The kind must match exactly: an Integer 1 gives nullopt, not true.
std::optional<bool> Value::asBool() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

// Reals are not converted, so a stored 2.0 gives nullopt here even though it is a whole number.
std::optional<std::int64_t> Value::asInteger() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

// The one accessor that converts: an Integer is accepted as well. Beyond 2^53 the result may be
// rounded, for example 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::asReal() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    return std::nullopt;
}

// Null when the value is of another kind. The pointer leads into this value, so it dangles once
// the value is destroyed or given another kind; the same holds for the other accessors that return
// pointers.
const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }

std::optional<PlistDate> Value::asDate() const {
    if (const auto* d = std::get_if<PlistDate>(&v_)) return *d;
    return std::nullopt;
}

const Value::Data* Value::asData() const { return std::get_if<Data>(&v_); }
const Value::Array* Value::asArray() const { return std::get_if<Array>(&v_); }
Value::Array* Value::asArray() { return std::get_if<Array>(&v_); }
const Value::Dictionary* Value::asDictionary() const { return std::get_if<Dictionary>(&v_); }
Value::Dictionary* Value::asDictionary() { return std::get_if<Dictionary>(&v_); }

// Searches the entries in order and returns the first match, or null when the key is absent or
// this is not a dictionary. The pointer leads into the entry list, which a later set() with a new
// key may reallocate.
const Value* Value::find(std::string_view key) const {
    const auto* d = asDictionary();
    if (d == nullptr) return nullptr;
    for (const auto& [k, v] : *d) {
        if (k == key) return &v;
    }
    return nullptr;
}

// An existing key keeps its place and gets the new value; a new key goes to the end. Each call
// searches all entries up to the match, so filling a large dictionary this way costs the square of
// its size. The readers below use an index instead.
void Value::set(std::string key, Value v) {
    // Any other kind is replaced by a dictionary holding only this key.
    if (asDictionary() == nullptr) v_ = Dictionary{};
    // Cannot throw: the line above has made sure that the dictionary alternative is held.
    auto& d = std::get<Dictionary>(v_);
    for (auto& [k, old] : d) {
        if (k == key) {
            old = std::move(v);
            return;
        }
    }
    d.emplace_back(std::move(key), std::move(v));
}

// Kinds must match first, so Integer 1 and Real 1.0 differ. Arrays and dictionaries compare
// element by element through this same operator, which extends the NaN rule to nested reals and
// makes the order of dictionary entries count.
bool Value::operator==(const Value& other) const {
    if (v_.index() != other.v_.index()) return false;
    // Two NaN reals are the same value: a list read twice compares equal.
    if (const auto* a = std::get_if<double>(&v_)) {
        const double b = std::get<double>(other.v_);
        return *a == b || (std::isnan(*a) && std::isnan(b));
    }
    return v_ == other.v_;
}

namespace plist {
namespace {

// parse() looks only at the first six characters to choose the binary path, while readTrailer()
// demands all eight, so another version of the format is refused as binary and not tried as XML.
constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
// Upper bound of the memory libplist may build from one binary input: shared
// references are copied, so a small file can stand for a huge tree.
constexpr std::uint64_t kMaxExpandedBytes = 16 * std::uint64_t{kMaxInputBytes};
// Charged for each visit to an object, on top of its bytes, so that objects without contents use
// up the budget too. At 16 per visit, a budget of 16 * kMaxInputBytes allows at most
// kMaxInputBytes visits.
constexpr std::uint64_t kNodeCost = 16;
// 1000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 2001.
constexpr double kFirstXmlSecond = -31588531200.0;
constexpr double kLastXmlSecond = 252423993599.0;

// Puts the scan's or converter's reason behind a common prefix; all parse failures in this
// namespace share one domain and code.
void readError(Error* error, const std::string& why) {
    setError(error, kCocoaErrorDomain, kReadCorruptError, "property list cannot be read: " + why);
}

void writeError(Error* error, const std::string& why) {
    setError(error, kCocoaErrorDomain, kWriteInvalidError, "property list cannot be written: " + why);
}

// libplist reads and writes reals with the C library's number functions, which
// follow LC_NUMERIC: a decimal comma in the user's locale would corrupt them.
class CLocaleScope {
  public:
    // Switches the calling thread to the C locale for the life of the object; other threads keep
    // theirs. The strtod calls in validReal() and XmlRead depend on it as well.
    CLocaleScope() {
        // Created once and shared by all scopes, so it is not freed. If creation fails, previous_
        // stays null and both constructor and destructor leave the thread's locale alone.
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (c != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(c);
    }
    // A thread that had no locale of its own gets LC_GLOBAL_LOCALE back, which is not null and so
    // passes the test.
    ~CLocaleScope() {
        if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
    }
    // A copy would restore the old locale a second time, perhaps in the middle of another scope.
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

// plist_t is a plain void pointer, hence unique_ptr<void>. Freeing a node frees its children too,
// so a Node may own only the root of a tree, not a node that has been attached to a parent.
struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Reads 1 to 8 bytes, most significant first: 01 02 gives 1 * 256 + 2 = 258. The caller must have
// checked that at + bytes lies inside s.
std::uint64_t readBigEndian(std::string_view s, std::size_t at, unsigned bytes) {
    std::uint64_t v = 0;
    // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to all ones
    // and overwrite the higher bytes already read.
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// ---------------------------------------------------------------------------
// Binary pre-scan: checks the trailer, the offset table and every object the
// root reaches (bounds, kinds, nesting, reference cycles, expanded size) by an
// iterative walk, so that libplist only ever sees well-formed, shallow input.

class BinaryScan {
  public:
    // Keeps only a view, so the bytes must outlive the scan.
    explicit BinaryScan(std::string_view s) : s_(s) {}

    // The trailer comes first because walk() relies on the sizes and offsets it stores. On false,
    // why holds the reason.
    bool run(std::string& why) {
        if (!readTrailer(why)) return false;
        return walk(why);
    }

    // The double of the date object at the root (used on libplist's own output).
    static std::optional<double> rootDate(std::string_view s) {
        // Runs only the trailer and offset checks, not the walk, which is enough for a list whose
        // root is a single date.
        BinaryScan scan(s);
        std::string why;
        std::uint64_t off = 0;
        if (!scan.readTrailer(why) || !scan.objectOffset(scan.top_, off, why)) return std::nullopt;
        // A date is the marker 0x33 followed by eight bytes, nine in all, and they must end before
        // the offset table. objectOffset() has already shown that the marker itself can be read.
        if (static_cast<unsigned char>(s[off]) != 0x33 || off + 9 > scan.tableOffset_) return std::nullopt;
        return std::bit_cast<double>(readBigEndian(s, off + 1, 8));
    }

  private:
    // One container whose references are still being visited. The stack of frames is the path from
    // the root to the current object, so its length is the nesting depth. Keys are stored before
    // values: a dictionary of 3 entries starts with remaining 6 and keysLeft 3, and its first
    // three references must be strings.
    struct Frame {
        std::uint64_t object;
        std::uint64_t nextRef;    // position of the next reference to visit
        std::uint64_t remaining;  // references left
        std::uint64_t keysLeft;   // of those, how many are dictionary keys
    };

    bool readTrailer(std::string& why) {
        // The smallest accepted input is 8 bytes of magic, 1 byte of object and 32 of trailer, 41
        // in all. The check also keeps the subtraction below from wrapping.
        if (s_.size() < kBinaryMagic.size() + 1 + kTrailerSize || s_.substr(0, kBinaryMagic.size()) != kBinaryMagic) {
            why = "truncated binary property list";
            return false;
        }
        const std::size_t t = s_.size() - kTrailerSize;
        offsetSize_ = static_cast<unsigned char>(s_[t + 6]);
        refSize_ = static_cast<unsigned char>(s_[t + 7]);
        numObjects_ = readBigEndian(s_, t + 8, 8);
        top_ = readBigEndian(s_, t + 16, 8);
        tableOffset_ = readBigEndian(s_, t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
            why = "bad binary trailer (integer sizes)";
            return false;
        }
        // The order counts: tableOffset_ > t is ruled out before t - tableOffset_ is taken.
        // Dividing avoids the overflow that numObjects_ * offsetSize_ could have: with 5 bytes of
        // table and 2 bytes per offset, at most 2 objects fit. Once this passes, the table entry
        // of any index below numObjects_ lies ahead of the trailer.
        if (numObjects_ == 0 || top_ >= numObjects_ || tableOffset_ <= kBinaryMagic.size() || tableOffset_ > t ||
            numObjects_ > (t - tableOffset_) / offsetSize_) {
            why = "bad binary trailer (object table)";
            return false;
        }
        return true;
    }

    // Looks an object up in the offset table. It needs a successful readTrailer(), which
    // guarantees that the table entry read here exists.
    bool objectOffset(std::uint64_t index, std::uint64_t& off, std::string& why) const {
        if (index >= numObjects_) {
            why = "object reference out of range";
            return false;
        }
        off = readBigEndian(s_, tableOffset_ + index * offsetSize_, offsetSize_);
        // Objects lie between the magic and the offset table, so on success at least the marker
        // byte at off can be read.
        if (off < kBinaryMagic.size() || off >= tableOffset_) {
            why = "object offset out of range";
            return false;
        }
        return true;
    }

    // Element count of a data, string or container object and where its
    // contents start.
    bool readCount(std::uint64_t off, unsigned info, std::uint64_t& count, std::uint64_t& start,
                   std::string& why) const {
        // Counts 0 to 14 sit in the marker's low four bits. The value 15 says that an integer
        // object holding the count follows.
        if (info != 0x0F) {
            count = info;
            start = off + 1;
            return true;
        }
        if (off + 2 > tableOffset_) {
            why = "truncated object length";
            return false;
        }
        const auto marker = static_cast<unsigned char>(s_[off + 1]);
        // The count must be an integer object of 1, 2, 4 or 8 bytes; the low bits hold the power
        // of two.
        if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) {
            why = "bad object length";
            return false;
        }
        const unsigned bytes = 1u << (marker & 0x0F);
        if (off + 2 + bytes > tableOffset_) {
            why = "truncated object length";
            return false;
        }
        // For the bytes 5F 10 14 the marker's low bits are 15, the length marker 10 announces one
        // byte, and the count is 0x14 = 20 with the contents starting at off + 3. The count is not
        // yet compared with the room available; visit() does that.
        count = readBigEndian(s_, off + 2, bytes);
        start = off + 2 + bytes;
        return true;
    }

    // Whether one of the count characters of `unit` bytes at start is zero.
    bool holdsNul(std::uint64_t start, std::uint64_t count, std::uint64_t unit) const {
        // The caller must have checked that all units lie before the offset table. Reading whole
        // units matters for UTF-16: the letter A is 00 41, which is not a NUL.
        for (std::uint64_t i = 0; i < count; ++i) {
            if (readBigEndian(s_, start + i * unit, static_cast<unsigned>(unit)) == 0) return true;
        }
        return false;
    }

    // Draws on the budget for the expanded tree. Comparing with what is left, and not with a sum,
    // cannot overflow, because spent_ stays at or below the limit.
    bool spend(std::uint64_t bytes, std::string& why) {
        if (bytes > kMaxExpandedBytes - spent_) {
            why = "too many shared references";
            return false;
        }
        spent_ += bytes;
        return true;
    }

    // Checks one reference and, for a container, pushes a frame so that walk() goes on with its
    // contents. It runs once per reference and not once per object, so an object shared by ten
    // parents is charged ten times, as libplist copies it ten times. In the switch, leaving a case
    // by break means that the object is cut off by the offset table.
    bool visit(std::uint64_t index, bool mustBeKey, std::vector<Frame>& stack, std::string& why) {
        std::uint64_t off = 0;
        if (!objectOffset(index, off, why) || !spend(kNodeCost, why)) return false;
        const auto marker = static_cast<unsigned char>(s_[off]);
        const unsigned type = marker >> 4;
        const unsigned info = marker & 0x0F;
        const std::uint64_t room = tableOffset_ - off;  // >= 1
        if (mustBeKey && type != 0x5 && type != 0x6) {
            why = "dictionary key is not a string";
            return false;
        }
        switch (type) {
            // Of this group only false (0x08) and true (0x09) have a counterpart in Value.
            case 0x0:
                if (marker != 0x08 && marker != 0x09) {
                    why = "unsupported object kind";
                    return false;
                }
                return true;
            case 0x1:
                // The size is 2^info bytes. Sixteen-byte integers, info 4, are refused because
                // Value holds 64 bits.
                if (info > 3) {
                    why = "integer out of range";
                    return false;
                }
                // The extra 1 is the marker byte: an eight-byte integer needs room for 9.
                if ((1u << info) + 1 > room) break;
                return true;
            case 0x2:
                // Only four-byte and eight-byte reals, info 2 and 3, are accepted.
                if (info != 2 && info != 3) {
                    why = "bad real size";
                    return false;
                }
                if ((1u << info) + 1 > room) break;
                return true;
            case 0x3:
                if (marker != 0x33) {
                    why = "bad date";
                    return false;
                }
                if (9 > room) break;
                // NaN and the infinities are ruled out for dates, though not for reals.
                if (!std::isfinite(std::bit_cast<double>(readBigEndian(s_, off + 1, 8)))) {
                    why = "date is not a number";
                    return false;
                }
                return true;
            case 0x4:
            case 0x5:
            case 0x6: {
                std::uint64_t count = 0, start = 0;
                if (!readCount(off, info, count, start, why)) return false;
                // For type 0x6 the count is in UTF-16 units of two bytes; for data and ASCII
                // strings it is in bytes.
                const std::uint64_t unit = type == 0x6 ? 2 : 1;
                // readCount() leaves start at or before tableOffset_, so the subtraction cannot
                // wrap, and dividing keeps a huge count from overflowing a product. This must come
                // before holdsNul(), which reads all the units.
                if (count > (tableOffset_ - start) / unit) break;
                // libplist aborts the process on a key holding a NUL character.
                if (mustBeKey && holdsNul(start, count, unit)) {
                    why = "dictionary key holds a NUL character";
                    return false;
                }
                // The contents are charged at their stored size. The product is bounded by the
                // check above.
                return spend(count * unit, why);
            }
            case 0xA:
            case 0xD: {
                std::uint64_t count = 0, start = 0;
                if (!readCount(off, info, count, start, why)) return false;
                // A dictionary entry takes two references, a key and a value; an array entry takes
                // one.
                const std::uint64_t perEntry = (type == 0xD ? 2 : 1) * std::uint64_t{refSize_};
                if (count > (tableOffset_ - start) / perEntry) break;
                // The frames on the stack are the containers around this one, so exactly kMaxDepth
                // nested containers pass, the same limit that toValue() applies.
                if (stack.size() + 1 > static_cast<std::size_t>(kMaxDepth)) {
                    why = "nested too deeply";
                    return false;
                }
                // Only the ancestors are compared. Meeting an object again below itself is a
                // cycle, while two siblings that refer to the same object are allowed. The depth
                // limit keeps this search short.
                for (const auto& f : stack) {
                    if (f.object == index) {
                        why = "reference cycle";
                        return false;
                    }
                }
                // Cannot overflow, since count was just bounded by the bytes available for the
                // references.
                const std::uint64_t refs = type == 0xD ? 2 * count : count;
                stack.push_back(Frame{index, start, refs, type == 0xD ? count : 0});
                return true;
            }
            default:
                why = "unsupported object kind";
                return false;
        }
        why = "object runs past the object table";
        return false;
    }

    // Goes through the tree depth first with its own stack, so the nesting of the input does not
    // use up the call stack. The root may be of any accepted kind; a root that is not a container
    // leaves the stack empty and ends the walk at once.
    bool walk(std::string& why) {
        std::vector<Frame> stack;
        if (!visit(top_, false, stack, why)) return false;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.remaining == 0) {
                stack.pop_back();
                continue;
            }
            // The whole run of references was checked against the offset table when the frame was
            // pushed, so no bounds check is needed here.
            const std::uint64_t ref = readBigEndian(s_, f.nextRef, refSize_);
            const bool key = f.keysLeft > 0;
            // The frame is brought up to date before visit(), because pushing a child can
            // reallocate the stack and leave f dangling.
            f.nextRef += refSize_;
            f.remaining -= 1;
            if (key) f.keysLeft -= 1;
            if (!visit(ref, key, stack, why)) return false;  // may grow the stack: f is not used after
        }
        return true;
    }

    std::string_view s_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t numObjects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::uint64_t spent_ = 0;
};

// ---------------------------------------------------------------------------
// XML pre-scan: a strict tokenizer over the tags. It counts element nesting,
// requires matching end tags, refuses constructs whose extent a reader could
// judge differently (markup declarations or processing instructions after the
// root starts, quotes hiding '>' ...), and checks the text of the elements
// libplist would otherwise read leniently (integers, reals, dates).

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same characters, so the string behind s must outlive the result.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal or 0x-hexadecimal, optionally signed, within int64.
bool validInteger(std::string_view t) {
    // XmlRead::integer() repeats this parsing without any checks, so what is accepted here and
    // what is computed there must stay in step.
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    // At least one digit must follow the prefix: a bare 0x falls to the next branch and is refused
    // there for its leading zero. A single 0 passes both tests.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() > 1 && t[0] == '0') {
        return false;  // libplist would read a leading zero as octal
    }
    if (t.empty()) return false;
    // The negative side reaches one further: -9223372036854775808 is accepted, while
    // 9223372036854775808 without the sign is not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (char c : t) {
        const int d = base == 16 ? hexValue(c) : (isDigit(c) ? c - '0' : -1);
        if (d < 0) return false;
        // Tests before multiplying, so v cannot wrap. With v = 922337203685477580 and the positive
        // limit, a next digit 7 gives (limit - 7) / 10 = 922337203685477580 and passes, while 8
        // gives 922337203685477579 and is refused.
        if (v > (limit - static_cast<unsigned>(d)) / base) return false;
        v = v * base + static_cast<unsigned>(d);
    }
    return true;
}

// The whole text must be taken up by strtod. That admits everything strtod knows, including
// exponents, inf and nan. The decimal point is a dot only because parse() holds a CLocaleScope.
bool validReal(std::string_view t) {
    if (t.empty()) return false;
    // strtod needs a terminated string, which a view into the document is not.
    const std::string text(t);
    char* end = nullptr;
    (void)std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// YYYY-MM-DDTHH:MM:SSZ, a real calendar day.
bool validDate(std::string_view t) {
    // In the pattern a 0 stands for any digit and every other character for itself. The equal
    // length makes the indexing below valid.
    static constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !isDigit(t[i]) : t[i] != shape[i]) return false;
    }
    const auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    // Returning here for a month outside 1 to 12 keeps the index into days in range. A seconds
    // value of 60 is refused, so leap seconds have no form here.
    if (month < 1 || month > 12 || day < 1 || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 59) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year because it divides by 400; 1900 is not, as it divides by 100 only.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool validBase64(std::string_view t) {
    // Only the alphabet is checked. How the characters group and where padding stands is left to
    // XmlRead::data().
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/' || c == '=' ||
               isXmlSpace(c);
    });
}

class XmlScan {
  public:
    // Holds a view, and the names kept in open_ point into it too, so the bytes must outlive the
    // scan.
    explicit XmlScan(std::string_view s) : s_(s) {}

    // Jumps from one '<' to the next; tag() checks the construct there and moves pos_ past it.
    // Text between tags is looked at only when an end tag closes an element that checkText()
    // knows.
    bool run(std::string& why) {
        if (s_.find('\0') != std::string_view::npos || !utf8::isValid(s_)) return fail(why, "not UTF-8 text");
        while (true) {
            const std::size_t lt = s_.find('<', pos_);
            if (lt == std::string_view::npos) break;
            pos_ = lt;
            if (!tag(why)) return false;
        }
        // Reaching the end of the input with elements still open means that the document was cut
        // off; the innermost one is named.
        if (!open_.empty()) return fail(why, "truncated: <" + std::string(open_.back().name) + "> is not closed");
        if (!rootSeen_) return fail(why, "no root element");
        return true;
    }

  private:
    // An element whose end tag is still awaited. contentStart lets endTag() cut out the raw text
    // between the two tags.
    struct Open {
        std::string_view name;
        std::size_t contentStart;
    };

    // Returns false so that a caller can record the reason and give up in one statement.
    static bool fail(std::string& why, std::string text) {
        why = std::move(text);
        return false;
    }

    bool startsWith(std::string_view prefix) const { return s_.compare(pos_, prefix.size(), prefix) == 0; }

    // End of a construct starting at pos_ and closed by `close`, also read the
    // way libplist reads it (skipping double-quoted runs); both must agree.
    bool skipTo(std::string_view close, std::size_t from, std::string& why) {
        // In <?xml version="1.0"?> both searches stop at the same ?>, so the construct is
        // accepted. If the closing text also occurs inside double quotes, plain stops there and
        // quoted goes on, and the difference is refused. A quote that is not closed leaves quoted
        // at npos, which cannot equal a found position either.
        const std::size_t plain = s_.find(close, from);
        std::size_t quoted = from;
        while (quoted < s_.size() && s_.compare(quoted, close.size(), close) != 0) {
            if (s_[quoted] == '"') {
                quoted = s_.find('"', quoted + 1);
                if (quoted == std::string_view::npos) break;
            }
            ++quoted;
        }
        if (plain == std::string_view::npos) return fail(why, "truncated markup");
        if (plain != quoted) return fail(why, "quoted text hides the end of markup");
        pos_ = plain + close.size();
        return true;
    }

    // Does not stop at '/', so <true/> gives the name true/ and startTag() has to strip the slash.
    std::size_t nameEnd(std::size_t from) const {
        std::size_t i = from;
        while (i < s_.size() && !isXmlSpace(s_[i]) && s_[i] != '<' && s_[i] != '>') ++i;
        return i;
    }

    // Expects pos_ on a '<' and on success leaves it behind the construct. The longer prefixes
    // must be tested before the bare <!, which refuses whatever is left.
    bool tag(std::string& why) {
        if (startsWith("<!--")) {
            // Searching from behind the four opening characters keeps their dashes from counting
            // as part of the end mark, as they would in <!-->.
            const std::size_t end = s_.find("-->", pos_ + 4);
            if (end == std::string_view::npos) return fail(why, "unterminated comment");
            pos_ = end + 3;
            return true;
        }
        if (startsWith("<![CDATA[")) {
            if (open_.empty()) return fail(why, "character data outside an element");
            // The contents are passed over whole, so a '<' in there is not taken for a tag.
            const std::size_t end = s_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) return fail(why, "unterminated character data");
            pos_ = end + 3;
            return true;
        }
        if (startsWith("<!DOCTYPE")) {
            // rootSeen_ is set by the first start tag, so a document type or processing
            // instruction is accepted only ahead of it.
            if (rootSeen_) return fail(why, "document type inside the document");
            const std::size_t end = s_.find('>', pos_);
            // A '[' ahead of the first '>' opens an internal subset, where entities could be
            // declared and further '>' characters could stand.
            if (end != std::string_view::npos && s_.substr(pos_, end - pos_).find('[') != std::string_view::npos) {
                return fail(why, "internal document type subsets are not supported");
            }
            return skipTo(">", pos_ + 9, why);
        }
        if (startsWith("<!")) return fail(why, "unknown markup declaration");
        if (startsWith("<?")) {
            if (rootSeen_) return fail(why, "processing instruction inside the document");
            return skipTo("?>", pos_ + 2, why);
        }
        if (startsWith("</")) return endTag(why);
        return startTag(why);
    }

    bool endTag(std::string& why) {
        const std::size_t nameStart = pos_ + 2;
        const std::size_t end = nameEnd(nameStart);
        const std::string_view name = s_.substr(nameStart, end - nameStart);
        // White space is allowed between the name and the '>', and nothing else.
        std::size_t i = end;
        while (i < s_.size() && isXmlSpace(s_[i])) ++i;
        if (i >= s_.size() || s_[i] != '>') return fail(why, "malformed end tag");
        if (open_.empty() || open_.back().name != name)
            return fail(why, "mismatched end tag </" + std::string(name) + ">");
        // The text is checked as it stands in the source, with references not yet resolved. A
        // digit written as a character reference inside an integer is therefore refused.
        if (!checkText(s_.substr(open_.back().contentStart, pos_ - open_.back().contentStart), name, why)) {
            return false;
        }
        open_.pop_back();
        pos_ = i + 1;
        return true;
    }

    bool startTag(std::string& why) {
        const std::size_t nameStart = pos_ + 1;
        std::size_t end = nameEnd(nameStart);
        // Refuses <> and a '<' followed by white space.
        if (end == nameStart) return fail(why, "malformed tag");
        std::string_view name = s_.substr(nameStart, end - nameStart);
        // The tag ends at '>' outside double quotes; a '<' or a quoted '>' first is refused.
        std::size_t i = end;
        while (i < s_.size() && s_[i] != '>') {
            if (s_[i] == '<') return fail(why, "malformed tag <" + std::string(name) + ">");
            if (s_[i] == '"') {
                // Steps over a double-quoted attribute value. A '>' inside it is refused, as a
                // simpler reader would end the tag there.
                const std::size_t q = s_.find('"', i + 1);
                if (q == std::string_view::npos) return fail(why, "truncated tag");
                if (s_.substr(i, q - i).find('>') != std::string_view::npos) {
                    return fail(why, "quoted text hides the end of a tag");
                }
                i = q;
            }
            ++i;
        }
        if (i >= s_.size()) return fail(why, "truncated tag");
        // The slash may belong to the name or stand apart: <true/> yields the name true/,
        // shortened on the next line, while <true /> yields true as it is.
        const bool empty = s_[i - 1] == '/';
        if (empty && name.back() == '/') name.remove_suffix(1);
        rootSeen_ = true;
        pos_ = i + 1;
        // An empty element has no end tag, so it is checked here and not pushed. <integer/> is
        // refused for lack of a number; <data/> is accepted as empty data.
        if (empty) return checkText({}, name, why, true);
        open_.push_back(Open{name, pos_});
        // The <plist> wrapper and a leaf element add two levels to the containers.
        if (open_.size() > static_cast<std::size_t>(kMaxDepth) + 2) return fail(why, "nested too deeply");
        return true;
    }

    // The text of an element libplist would read leniently (garbage integers
    // and dates become 0, an empty date 2001) must be well formed.
    static bool checkText(std::string_view raw, std::string_view name, std::string& why, bool empty = false) {
        const bool number = name == "integer" || name == "real" || name == "date";
        if (!number && name != "data") return true;
        // Any '<' in the raw text means a comment, CDATA section or child element, which would
        // split the number.
        if (number && (empty || raw.find('<') != std::string_view::npos)) {
            return fail(why, "<" + std::string(name) + "> without plain text");
        }
        const std::string_view t = trimmed(raw);
        bool ok = true;
        if (name == "integer") ok = validInteger(t);
        if (name == "real") ok = validReal(t);
        if (name == "date") ok = validDate(t);
        // Data that holds markup skips the alphabet check; XmlRead::data() passes over characters
        // that are not Base64.
        if (name == "data") ok = raw.find('<') != std::string_view::npos || validBase64(t);
        // At most 40 bytes of the text are quoted, which keeps the message short for large
        // elements.
        if (!ok) return fail(why, "bad <" + std::string(name) + "> text: " + std::string(t.substr(0, 40)));
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<Open> open_;
    bool rootSeen_ = false;
};

// ---------------------------------------------------------------------------
// Dates: libplist 2.2's date getter truncates to 32-bit seconds and drops the
// sign of fractions, and its setter takes 32-bit seconds. The exact double goes
// through a one-object binary list instead, in both directions.

std::optional<double> dateOf(plist_t node) {
    // Writes the node as a binary list of its own and reads the eight date bytes back out of it.
    // Gives nullopt if libplist produces nothing or the result is not a date.
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    if (bytes == nullptr) return std::nullopt;
    // The double is copied out here, before the buffer it is read from is freed on the next line.
    const auto seconds = BinaryScan::rootDate(std::string_view(bytes, length));
    plist_to_bin_free(bytes);
    return seconds;
}

// Builds the smallest binary list with one date and lets libplist parse it. The layout is magic at
// 0 to 7, marker at 8, the double at 9 to 16, the offset table at 17 and the trailer from 18, 50
// bytes in all. The caller owns the node, which is null if libplist refuses the list.
plist_t newDate(double seconds) {
    std::string b(kBinaryMagic);
    b += '\x33';
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    // The format stores the double with its most significant byte first, whatever the machine's
    // own byte order.
    for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((bits >> shift) & 0xFF);
    b += '\x08';  // offset table: the one object at offset 8
    // The table is the single byte just appended, so it starts one before the current end: 18 - 1
    // = 17.
    const std::uint64_t tableOffset = b.size() - 1;
    // The fields stand where readTrailer() looks for them: the two sizes at 6 and 7, then three
    // eight-byte numbers at 8, 16 and 24.
    const unsigned char trailer[kTrailerSize] = {
        0, 0, 0, 0, 0, 0, 1, 1,                                         // sizes
        0, 0, 0, 0, 0, 0, 0, 1,                                         // objects
        0, 0, 0, 0, 0, 0, 0, 0,                                         // root
        0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(tableOffset)};  // table
    b.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    plist_t node = nullptr;
    plist_from_bin(b.data(), static_cast<uint32_t>(b.size()), &node);
    return node;
}

// ---------------------------------------------------------------------------
// libplist nodes to values. The pre-scan bounds the nesting; it is checked
// again here since the recursion depends on it.

std::optional<Value> toValue(plist_t node, int depth, std::string& why) {
    // depth is the number of containers around node, 0 for the root. On failure the result is
    // nullopt and why is set; the nodes stay with the caller.
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // libplist keeps every integer as 64 bits; negative ones are their
            // two's-complement bits (16-byte integers were refused before).
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // All 64 bits set, for example, comes back as -1.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            // The pointer belongs to the node, so the characters are copied. The length is passed
            // on explicitly and not taken from a terminator.
            std::string s = p != nullptr ? std::string(p, length) : std::string();
            if (!utf8::isValid(s)) {
                why = "string is not valid UTF-8";
                return std::nullopt;
            }
            return Value(std::move(s));
        }
        case PLIST_DATE: {
            const auto seconds = dateOf(node);
            if (!seconds || !std::isfinite(*seconds)) {
                why = "bad date";
                return std::nullopt;
            }
            return Value(PlistDate{*seconds});
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            Value::Data d;
            if (p != nullptr) d.assign(p, p + length);
            return Value(std::move(d));
        }
        case PLIST_ARRAY: {
            if (depth >= kMaxDepth) {
                why = "nested too deeply";
                return std::nullopt;
            }
            Value::Array items;
            items.reserve(plist_array_get_size(node));
            // The iterator is allocated by libplist and released with free, so each way out of the
            // loop has to free it.
            plist_array_iter it = nullptr;
            plist_array_new_iter(node, &it);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, it, &item);
                // A null item is how libplist reports the end.
                if (item == nullptr) break;
                auto v = toValue(item, depth + 1, why);
                if (!v) {
                    std::free(it);
                    return std::nullopt;
                }
                items.push_back(std::move(*v));
            }
            std::free(it);
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            if (depth >= kMaxDepth) {
                why = "nested too deeply";
                return std::nullopt;
            }
            // Keys are found through an index while the dictionary is built: a
            // search per key would make a large dictionary cost its square.
            Value::Dictionary items;
            std::unordered_map<std::string, std::size_t> places;
            items.reserve(plist_dict_get_size(node));
            places.reserve(plist_dict_get_size(node));
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    // Freeing a null key does nothing, so no test is needed.
                    std::free(key);
                    break;
                }
                std::string k = key != nullptr ? key : "";
                // The key is a copy that now belongs to this code. It is freed right after k is
                // made, ahead of the failure exit below.
                std::free(key);
                auto v = toValue(item, depth + 1, why);
                if (!v || !utf8::isValid(k)) {
                    // If the value failed, why already holds its reason and must not be
                    // overwritten; the key is to blame only when v is set.
                    if (v) why = "dictionary key is not valid UTF-8";
                    std::free(it);
                    return std::nullopt;
                }
                // A repeated key keeps its first place and its last value.
                if (const auto [place, fresh] = places.try_emplace(k, items.size()); fresh) {
                    // try_emplace took k by reference to const and stored a copy of its own in the
                    // index, so k can be moved from here.
                    items.emplace_back(std::move(k), std::move(*v));
                } else {
                    items[place->second].second = std::move(*v);
                }
            }
            std::free(it);
            return Value(std::move(items));
        }
        // BinaryScan refuses object kinds without a Value counterpart, so this is a second
        // barrier.
        default:
            why = "unsupported object kind";
            return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// XML to values. After the pre-scan the document is read by pugixml and its
// elements become values directly: libplist's XML reader builds a node per
// element and its dictionaries compare keys as they go, which made a list of
// many keys cost seconds. What libplist reads leniently the pre-scan has
// checked already.

class XmlRead {
  public:
    // Keeps a reference to the caller's reason string, which must outlive the reader.
    explicit XmlRead(std::string& why) : why_(why) {}

    std::optional<Value> run(std::string_view bytes) {
        // Character data and references are read; comments, instructions and
        // the document type are skipped; line ends stay as they are; a string
        // of white space alone is kept.
        constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;
        // With these options a <string> holding only spaces keeps them, while white space between
        // the elements of a container is mostly dropped; firstElement() and nextElement() skip any
        // that is left.
        pugi::xml_document document;
        const pugi::xml_parse_result parsed =
            document.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
        if (!parsed) return fail(std::string("malformed XML: ") + parsed.description());
        pugi::xml_node root = document.document_element();
        // The <plist> wrapper is optional. If it is there but holds no element, root becomes null
        // and the next line reports it.
        if (std::string_view(root.name()) == "plist") root = firstElement(root);
        if (!root) return fail("no value in the property list");
        return value(root, 0);
    }

  private:
    std::optional<Value> fail(std::string text) {
        // Stores the reason and returns nullopt, so callers can return the result of this call
        // directly.
        why_ = std::move(text);
        return std::nullopt;
    }

    static pugi::xml_node firstElement(pugi::xml_node node) {
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element) return child;
        }
        return {};
    }

    static pugi::xml_node nextElement(pugi::xml_node node) {
        for (pugi::xml_node next = node.next_sibling(); next; next = next.next_sibling()) {
            if (next.type() == pugi::node_element) return next;
        }
        return {};
    }

    // The element's text: its character data and CDATA sections in order.
    static std::string text(pugi::xml_node node) {
        // For a<![CDATA[<b>]]>c the pieces are joined to a<b>c. Child elements add nothing.
        std::string out;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
        }
        return out;
    }

    // Turns one element into a value by its name. depth counts the containers around it, and only
    // array and dict test it, because leaves do not recurse.
    std::optional<Value> value(pugi::xml_node node, int depth) {
        const std::string_view name = node.name();
        if (name == "true" || name == "false") return Value(name == "true");
        if (name == "string") {
            std::string s = text(node);
            // XmlScan checked the source bytes, but character references are resolved only by the
            // parser, so the resulting text has to be checked again.
            if (!utf8::isValid(s)) return fail("string is not valid UTF-8");
            return Value(std::move(s));
        }
        // The string made by text() lives until the end of this statement, which is long enough
        // since integer() returns a value. Keeping the trimmed view in a variable would leave it
        // dangling.
        if (name == "integer") return integer(trimmed(text(node)));
        if (name == "real") {
            const std::string t(trimmed(text(node)));
            // Needs no error check, because validReal() has already seen strtod take up the whole
            // text.
            return Value(std::strtod(t.c_str(), nullptr));
        }
        if (name == "date") return date(trimmed(text(node)));
        if (name == "data") return data(text(node));
        if (name == "array" || name == "dict") {
            if (depth >= kMaxDepth) return fail("nested too deeply");
            return name == "array" ? array(node, depth) : dictionary(node, depth);
        }
        return fail("unknown element <" + std::string(name) + ">");
    }

    // Decimal or 0x-hexadecimal, optionally signed, within int64 (checked).
    static Value integer(std::string_view t) {
        // Relies on validInteger() for digits and range; on unchecked text the loop would wrap or
        // add nonsense.
        bool negative = false;
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        unsigned base = 10;
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            base = 16;
            t.remove_prefix(2);
        }
        std::uint64_t v = 0;
        for (char c : t) v = v * base + static_cast<unsigned>(base == 16 ? hexValue(c) : c - '0');
        // Negating as unsigned also works at the lower end: for -9223372036854775808, v is 2^63, 0
        // - v is 2^63 again, and the cast gives the smallest int64. For -5 the result is 2^64 - 5,
        // which the cast turns into -5.
        return Value(static_cast<std::int64_t>(negative ? std::uint64_t{0} - v : v));
    }

    // YYYY-MM-DDTHH:MM:SSZ (checked) as seconds since 2001-01-01.
    static Value date(std::string_view t) {
        // Reads n digits at a fixed position; validDate() has confirmed the shape, so nothing is
        // checked here.
        const auto num = [&](std::size_t at, std::size_t n) {
            std::int64_t v = 0;
            for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
            return v;
        };
        // Days from 1970-01-01 of a civil date (proleptic Gregorian).
        std::int64_t y = num(0, 4);
        const std::int64_t m = num(5, 2), d = num(8, 2);
        // Years are counted from March, so that a leap day falls at the very end of a year.
        // January and February therefore belong to the year before.
        y -= m <= 2 ? 1 : 0;
        const std::int64_t era = y / 400;
        const std::int64_t yoe = y - era * 400;
        // Day within the March-based year: 1 March gives (153 * 0 + 2) / 5 + 0 = 0, and 1 January,
        // month number 10, gives 1532 / 5 = 306.
        const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // For 2001-01-01, y is 2000, era 5, yoe 0 and doe 306, so days = 730485 + 306 - 719468 =
        // 11323. Times 86400 that is 978307200, the amount subtracted below, and the result is 0.
        const std::int64_t days = era * 146097 + doe - 719468;
        const std::int64_t seconds = days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
        return Value(PlistDate{static_cast<double>(seconds - 978307200)});
    }

    // Base64 (checked), white space anywhere; decoding stops at padding.
    static Value data(std::string_view t) {
        Value::Data out;
        // An estimate from the text length; white space makes it larger than needed.
        out.reserve(t.size() / 4 * 3);
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : t) {
            int v = -1;
            if (c >= 'A' && c <= 'Z')
                v = c - 'A';
            else if (c >= 'a' && c <= 'z')
                v = c - 'a' + 26;
            else if (isDigit(c))
                v = c - '0' + 52;
            else if (c == '+')
                v = 62;
            else if (c == '/')
                v = 63;
            else if (c == '=')
                break;
            // Skips white space and anything else outside the alphabet without disturbing the
            // current group.
            if (v < 0) continue;
            // Four characters of 6 bits make 24 bits, or three bytes: TWFu has the values 19, 22,
            // 5 and 46, which give 0x4D616E, the bytes of Man.
            bits = bits << 6 | static_cast<std::uint32_t>(v);
            if (++count == 4) {
                out.push_back(static_cast<std::uint8_t>(bits >> 16));
                out.push_back(static_cast<std::uint8_t>(bits >> 8));
                out.push_back(static_cast<std::uint8_t>(bits));
                bits = 0;
                count = 0;
            }
        }
        // Two characters left over hold 12 bits, of which the top 8 are a byte: TQ== gives 1232 >>
        // 4 = 77, the letter M. A single one left over holds only 6 bits and gives nothing.
        if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
        if (count == 3) {
            // Three characters hold 18 bits: two bytes, with the lowest 2 bits dropped.
            out.push_back(static_cast<std::uint8_t>(bits >> 10));
            out.push_back(static_cast<std::uint8_t>(bits >> 2));
        }
        return Value(std::move(out));
    }

    // An extra pass over the children, made only so that the caller can reserve space once.
    static std::size_t elementCount(pugi::xml_node node) {
        std::size_t n = 0;
        for (pugi::xml_node child = firstElement(node); child; child = nextElement(child)) ++n;
        return n;
    }

    // On failure the items built so far are dropped and why_ keeps the reason set by the innermost
    // value.
    std::optional<Value> array(pugi::xml_node node, int depth) {
        Value::Array items;
        items.reserve(elementCount(node));
        for (pugi::xml_node child = firstElement(node); child; child = nextElement(child)) {
            auto v = value(child, depth + 1);
            if (!v) return std::nullopt;
            items.push_back(std::move(*v));
        }
        return Value(std::move(items));
    }

    std::optional<Value> dictionary(pugi::xml_node node, int depth) {
        // Keys are found through an index while the dictionary is built: a
        // search per key would make a large dictionary cost its square.
        Value::Dictionary items;
        std::unordered_map<std::string, std::size_t> places;
        // Keys and values are sibling elements, two for each entry.
        const std::size_t entries = elementCount(node) / 2;
        items.reserve(entries);
        places.reserve(entries);
        // Each turn uses up two elements. The end of the body sets key to the value just read, so
        // the loop's own step lands on the next key.
        for (pugi::xml_node key = firstElement(node); key; key = nextElement(key)) {
            if (std::string_view(key.name()) != "key") return fail("dictionary entry without a key");
            const pugi::xml_node item = nextElement(key);
            // Reached when the dictionary has an odd number of elements.
            if (!item) return fail("dictionary key without a value");
            std::string k = text(key);
            if (!utf8::isValid(k)) return fail("dictionary key is not valid UTF-8");
            auto v = value(item, depth + 1);
            if (!v) return std::nullopt;
            // A repeated key keeps its first place and its last value.
            if (const auto [place, fresh] = places.try_emplace(k, items.size()); fresh) {
                items.emplace_back(std::move(k), std::move(*v));
            } else {
                items[place->second].second = std::move(*v);
            }
            key = item;
        }
        return Value(std::move(items));
    }

    std::string& why_;
};

// ---------------------------------------------------------------------------
// Values to libplist nodes. Whatever libplist 2.2 would drop or mangle is
// refused: NUL in text (it copies C strings), duplicate keys (the later would
// replace the earlier), control characters in XML (the reader would reject
// the file), nesting beyond what reading accepts.

bool checkText(std::string_view s, Format format, const char* what, std::string& why) {
    // Applies to both formats, since toNode() passes text on by c_str(), where a NUL would end it
    // early. The parameter what is the noun that opens the message.
    if (s.find('\0') != std::string_view::npos) {
        why = std::string(what) + " holds a NUL character";
        return false;
    }
    if (!utf8::isValid(s)) {
        why = std::string(what) + " is not valid UTF-8";
        return false;
    }
    if (format == Format::Xml) {
        for (char c : s) {
            // The cast is needed where char is signed: the bytes of non-ASCII characters would be
            // negative, hence below 0x20, and be refused.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                why = std::string(what) + " holds a control character XML cannot carry";
                return false;
            }
        }
    }
    return true;
}

// Builds the node tree bottom up and hands its ownership to the caller. Null means failure. depth
// counts the enclosing containers, as in toValue().
Node toNode(const Value& v, int depth, Format format, std::string& why) {
    switch (v.kind()) {
        case Value::Kind::Null:
            why = "a null value has no property-list form";
            return nullptr;
        case Value::Kind::Bool:
            return Node(plist_new_bool(*v.asBool() ? 1 : 0));
        case Value::Kind::Integer:
            // Negative numbers are passed as their two's-complement bits, -1 as 2^64 - 1, which
            // toValue() reverses.
            return Node(plist_new_uint(static_cast<uint64_t>(*v.asInteger())));
        case Value::Kind::Real:
            return Node(plist_new_real(*v.asReal()));
        case Value::Kind::String:
            if (!checkText(*v.asString(), format, "string", why)) return nullptr;
            return Node(plist_new_string(v.asString()->c_str()));
        case Value::Kind::Date: {
            const double seconds = v.asDate()->seconds;
            if (!std::isfinite(seconds)) {
                why = "date is not a number";
                return nullptr;
            }
            // libplist writes XML dates in whole seconds (cut toward zero) with
            // the C library's year: outside 1000-9999 the text is not four digits
            // and no reader takes it back, and beyond time_t it is left empty.
            if (format == Format::Xml && (seconds <= kFirstXmlSecond - 1 || seconds >= kLastXmlSecond + 1)) {
                why = "date outside the years 1000 to 9999 has no XML form";
                return nullptr;
            }
            Node node(newDate(seconds));
            if (!node) why = "date cannot be built";
            return node;
        }
        case Value::Kind::Data: {
            const auto& d = *v.asData();
            // The data pointer of an empty vector may be null, so an empty literal stands in for
            // it.
            return Node(plist_new_data(d.empty() ? "" : reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Value::Kind::Array: {
            // The same limit as in reading, so a tree that is written is not too deep to be read
            // back.
            if (depth >= kMaxDepth) {
                why = "nested too deeply";
                return nullptr;
            }
            Node array(plist_new_array());
            for (const auto& item : *v.asArray()) {
                Node child = toNode(item, depth + 1, format, why);
                if (!child) return nullptr;
                // The array takes over the child, so it is released from its Node. Children
                // already attached are freed with the array if a later item fails.
                plist_array_append_item(array.get(), child.release());
            }
            return array;
        }
        case Value::Kind::Dictionary: {
            if (depth >= kMaxDepth) {
                why = "nested too deeply";
                return nullptr;
            }
            Node dict(plist_new_dict());
            // Holds views of the keys in v, which stays unchanged for the whole call.
            std::set<std::string_view> seen;
            for (const auto& [key, item] : *v.asDictionary()) {
                if (!checkText(key, format, "key", why)) return nullptr;
                if (!seen.insert(key).second) {
                    why = "duplicate key " + key;
                    return nullptr;
                }
                Node child = toNode(item, depth + 1, format, why);
                if (!child) return nullptr;
                // The dictionary becomes the owner of the child, as with arrays.
                plist_dict_set_item(dict.get(), key.c_str(), child.release());
            }
            return dict;
        }
    }
    why = "unknown value kind";
    return nullptr;
}

}  // namespace

std::optional<Value> parse(std::string_view bytes, Error* error) {
    // Tested first, so that no scan or copy is made of oversized input.
    if (bytes.size() > kMaxInputBytes) {
        readError(error, "larger than " + std::to_string(kMaxInputBytes) + " bytes");
        return std::nullopt;
    }
    // Must be in place before the scan, since validReal() already uses strtod, and it covers the
    // conversion as well.
    CLocaleScope cLocale;
    const bool binary = bytes.substr(0, 6) == kBinaryMagic.substr(0, 6);
    // The mark is removed only ahead of XML, where the scanner and the parser then both see text
    // that starts at the same byte.
    if (!binary && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);  // UTF-8 byte-order mark
    std::string why;
    // Nothing is converted unless the scan passes: XmlRead leans on its checks of numbers and
    // dates, and libplist on those of offsets and keys.
    const bool safe = binary ? BinaryScan(bytes).run(why) : XmlScan(bytes).run(why);
    if (!safe) {
        readError(error, why);
        return std::nullopt;
    }
    if (!binary) {
        auto value = XmlRead(why).run(bytes);
        // why is shared by the scan and the reader, and holds the reader's reason at this point.
        if (!value) readError(error, why);
        return value;
    }
    // A terminated copy: libplist must never read past the end.
    const std::string copy(bytes);
    plist_t root = nullptr;
    plist_from_bin(copy.c_str(), static_cast<uint32_t>(copy.size()), &root);
    // Takes ownership at once, so the tree is freed on each of the returns below. A null root is
    // simply not freed.
    const Node owner(root);
    if (root == nullptr) {
        readError(error, "malformed binary property list");
        return std::nullopt;
    }
    auto value = toValue(root, 0, why);
    if (!value) readError(error, why);
    return value;
}

std::optional<Value> readFile(const std::filesystem::path& path, Error* error) {
    std::string bytes;
    // The qualification is needed: inside this namespace a plain readFile would find the function
    // being defined. The size limit is passed along to the read itself.
    if (!foundation::readFile(path, bytes, kMaxInputBytes, error)) return std::nullopt;
    return parse(bytes, error);
}

std::optional<std::string> serialize(const Value& v, Format format, Error* error) {
    std::string why;
    // Has to cover the libplist writers below, which format the reals, so it lives until the
    // function returns.
    CLocaleScope cLocale;
    const Node root = toNode(v, 0, format, why);
    if (!root) {
        writeError(error, why);
        return std::nullopt;
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    std::string out;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
        // The length decides and not a terminator, as binary output contains zero bytes.
        if (bytes != nullptr) out.assign(bytes, length);
        // Each writer's buffer goes back through its own free function; the text has already been
        // copied to out.
        plist_to_bin_free(bytes);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
        if (bytes != nullptr) out.assign(bytes, length);
        plist_to_xml_free(bytes);
    }
    // Only asks whether a buffer was ever produced; its contents are not touched after being
    // freed.
    if (bytes == nullptr) {
        writeError(error, "libplist produced no output");
        return std::nullopt;
    }
    // What the reader would refuse is never written.
    if (out.size() > kMaxInputBytes) {
        writeError(error, "larger than the " + std::to_string(kMaxInputBytes) + " bytes a property list may hold");
        return std::nullopt;
    }
    return out;
}

bool writeFile(const std::filesystem::path& path, const Value& v, Format format, Error* error) {
    // The whole output is built first, so a value that cannot be written leaves the file at path
    // alone. In that case error is already set by serialize().
    const auto bytes = serialize(v, format, error);
    return bytes && writeFileAtomically(path, *bytes, error);
}

}  // namespace plist
}  // namespace foundation
