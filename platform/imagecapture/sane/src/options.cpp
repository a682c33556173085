/*
 * Copies the option descriptors of an open SANE handle into objects the program owns, and reads
 * and writes option values by name through them. copyDescriptor checks and copies one descriptor,
 * OptionSet::reload builds the list from those copies, and the getters and setters begin with
 * find. A setter fits the value to the option and passes it with a copy of the descriptor to
 * write, which calls the device, keeps the returned info flags and rebuilds the list when the
 * device asks for it. Until a reload has succeeded no name is found, and a pointer from find lasts
 * only until the next reload.
 */
#include "imagecapture/sane/options.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "raw_enum.h"

namespace imagecapture::sane {

namespace {

// At most limit bytes are looked at, so text with no terminator within the limit is cut there:
// with a limit of 256, a name of 300 characters keeps its first 256. Null gives an empty string.
std::string boundedString(const char* s, std::size_t limit) {
    if (s == nullptr) return {};
    return std::string(s, strnlen(s, limit));
}

// These types hold their value as an array of SANE_Word, so they share the word getters and
// setters.
bool isWordType(SANE_Value_Type t) { return t == SANE_TYPE_BOOL || t == SANE_TYPE_INT || t == SANE_TYPE_FIXED; }

}  // namespace

std::int32_t OptionDescriptor::elements() const {
    // Sizes are in bytes: 16 gives 16 / 4 = 4 elements. The lower bound of 1 keeps every buffer
    // sized by this non-empty, so front() on it is valid.
    return std::max<std::int32_t>(1, size / std::int32_t(sizeof(SANE_Word)));
}

// Fixed options are 16.16 fixed-point numbers: the word 98304 is 98304 / 65536 = 1.5.
double OptionDescriptor::toReal(SANE_Word w) const { return type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w); }

SANE_Word OptionDescriptor::fromReal(double v) const {
    // NaN would pass through the clamp below, and its conversion to an integer is undefined.
    if (!std::isfinite(v)) v = 0;
    const double scaled = type == SANE_TYPE_FIXED ? v * (1 << SANE_FIXED_SCALE_SHIFT) : v;
    // Clamped before the cast, as a double outside 32 bits has no defined conversion. A fixed
    // option given 40000 scales to 2621440000 and ends at 2147483647, just under 32768.
    const double r = std::round(std::clamp(scaled, -2147483648.0, 2147483647.0));
    return static_cast<SANE_Word>(r);
}

// Takes a raw word in the option's own scale and moves it to a nearby value the constraint allows.
// Without a range or a filled word list it comes back unchanged.
SANE_Word OptionDescriptor::constrain(SANE_Word v) const {
    if (constraint == ConstraintKind::Range) {
        // 64 bits, because max - min of two words can need more than 32.
        std::int64_t x = std::clamp<std::int64_t>(v, min, max);
        if (quant > 0) {
            // Rounds to the nearest step counted from min, halves going up. In 4..192 by 2, the
            // value 7 gives (7 - 4 + 1) / 2 = 2 steps, so 8.
            const std::int64_t steps = (x - min + quant / 2) / quant;
            x = min + steps * quant;
            // Rounding up can pass max when the range is no whole number of steps: in 0..10 by 4,
            // the value 10 gives 3 steps, 12, and goes back to 8.
            if (x > max) x -= quant;
        }
        return static_cast<SANE_Word>(x);
    }
    if (constraint == ConstraintKind::WordList && !words.empty()) {
        SANE_Word best = words.front();
        for (SANE_Word w : words) {
            // The strict comparison keeps the earlier entry on a tie: with 10 and 20 in the list,
            // 15 becomes 10.
            if (std::llabs(std::int64_t(w) - v) < std::llabs(std::int64_t(best) - v)) best = w;
        }
        return best;
    }
    return v;
}

// Returns false, leaving out untouched, for a null descriptor, an unknown type or a size that does
// not fit the type. A constraint that cannot be used is only dropped, and the option is kept
// without it.
bool copyDescriptor(const SANE_Option_Descriptor* d, int index, OptionDescriptor* out) {
    if (d == nullptr) return false;
    // type and unit are cast back to their enumerations only after a range check; constraint stays
    // an integer, so the switch sends an unknown kind to its default.
    const int type = rawEnum(d->type), unit = rawEnum(d->unit), constraint = rawEnum(d->constraint_type);
    if (type < SANE_TYPE_BOOL || type > SANE_TYPE_GROUP) return false;
    OptionDescriptor o;
    o.index = index;
    o.name = boundedString(d->name, 256);
    o.title = boundedString(d->title, 1024);
    o.desc = boundedString(d->desc, 4096);
    o.type = static_cast<SANE_Value_Type>(type);
    // An unknown unit does not stop the option from being used, so it is kept as unitless.
    o.unit = (unit >= SANE_UNIT_NONE && unit <= SANE_UNIT_MICROSECOND) ? static_cast<SANE_Unit>(unit) : SANE_UNIT_NONE;
    o.cap = d->cap;
    o.size = d->size;
    if (o.type == SANE_TYPE_BUTTON || o.type == SANE_TYPE_GROUP) {
        o.size = 0;
    } else if (isWordType(o.type)) {
        // Sizes 4 and 8 pass, 3 and 6 do not. With 6, elements() would give one word and the
        // buffer for a read would be two bytes short.
        if (o.size < std::int32_t(sizeof(SANE_Word)) || o.size > kMaxOptionSize ||
            o.size % std::int32_t(sizeof(SANE_Word)) != 0) {
            return false;
        }
    } else if (o.size < 1 || o.size > kMaxOptionSize) {  // strings
        return false;
    }
    switch (constraint) {
        case SANE_CONSTRAINT_RANGE:
            // std::clamp in constrain requires min <= max, so an inverted range must not be
            // stored.
            if ((o.type == SANE_TYPE_INT || o.type == SANE_TYPE_FIXED) && d->constraint.range != nullptr &&
                d->constraint.range->min <= d->constraint.range->max) {
                o.constraint = ConstraintKind::Range;
                o.min = d->constraint.range->min;
                o.max = d->constraint.range->max;
                o.quant = std::max<SANE_Word>(0, d->constraint.range->quant);
            }
            break;
        case SANE_CONSTRAINT_WORD_LIST:
            if ((o.type == SANE_TYPE_INT || o.type == SANE_TYPE_FIXED) && d->constraint.word_list != nullptr) {
                // The first word of a SANE word list counts the entries after it: {3, 75, 150,
                // 300} holds three values. It is checked because it sets how far the copy below
                // reads.
                const SANE_Word count = d->constraint.word_list[0];
                if (count >= 0 && count <= kMaxListEntries) {
                    o.constraint = ConstraintKind::WordList;
                    o.words.assign(d->constraint.word_list + 1, d->constraint.word_list + 1 + count);
                }
            }
            break;
        case SANE_CONSTRAINT_STRING_LIST:
            if (o.type == SANE_TYPE_STRING && d->constraint.string_list != nullptr) {
                o.constraint = ConstraintKind::StringList;
                // A string list has no count and ends at a null pointer; kMaxListEntries bounds
                // the walk.
                for (int i = 0; i < kMaxListEntries && d->constraint.string_list[i] != nullptr; ++i) {
                    o.strings.push_back(boundedString(d->constraint.string_list[i], std::size_t(kMaxOptionSize)));
                }
            }
            break;
        default:
            break;
    }
    *out = std::move(o);
    return true;
}

// The old descriptors go first, so a failed reload leaves an empty set, and pointers from an
// earlier find must not be used afterwards.
bool OptionSet::reload() {
    options_.clear();
    if (api_ == nullptr || handle_ == nullptr) return false;
    const SANE_Option_Descriptor* first = api_->getOptionDescriptor(handle_, 0);
    // Option 0 holds the number of options. It must be one integer word, since the device writes
    // its value straight into count.
    if (first == nullptr || first->type != SANE_TYPE_INT || first->size != sizeof(SANE_Word)) return false;
    SANE_Word count = 0;
    if (api_->controlOption(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return false;
    // The count includes option 0 itself, so 1 means there is nothing more to list.
    count = std::clamp<SANE_Word>(count, 1, kMaxOptions);
    for (int i = 1; i < count; ++i) {
        OptionDescriptor o;
        // A refused descriptor leaves a gap, so an option's place in options_ can differ from its
        // SANE number; calls to the device must use its index.
        if (copyDescriptor(api_->getOptionDescriptor(handle_, i), i, &o)) options_.push_back(std::move(o));
    }
    return true;
}

// The first option of that name wins. Groups are passed over as they hold no value, and unnamed
// options cannot be found.
const OptionDescriptor* OptionSet::find(const std::string& name) const {
    if (name.empty()) return nullptr;
    for (const auto& o : options_) {
        if (o.name == name && o.type != SANE_TYPE_GROUP) return &o;
    }
    return nullptr;
}

std::optional<std::vector<SANE_Word>> OptionSet::words(const std::string& name) const {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->readable() || !isWordType(o->type)) return std::nullopt;
    // The SANE call is given no buffer length, so the buffer has to cover the option's full size.
    std::vector<SANE_Word> v(static_cast<std::size_t>(o->elements()), 0);
    if (api_->controlOption(handle_, o->index, SANE_ACTION_GET_VALUE, v.data(), nullptr) != SANE_STATUS_GOOD) {
        return std::nullopt;
    }
    return v;
}

// Gives the first element only. words looks the name up again but does not reload, so o is still
// valid after it.
std::optional<double> OptionSet::number(const std::string& name) const {
    const OptionDescriptor* o = find(name);
    auto v = words(name);
    if (!v || o == nullptr || !o->isNumber()) return std::nullopt;
    return o->toReal(v->front());
}

std::optional<bool> OptionSet::boolean(const std::string& name) const {
    const OptionDescriptor* o = find(name);
    auto v = words(name);
    if (!v || o == nullptr || o->type != SANE_TYPE_BOOL) return std::nullopt;
    return v->front() != SANE_FALSE;
}

std::optional<std::string> OptionSet::string(const std::string& name) const {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->readable() || o->type != SANE_TYPE_STRING) return std::nullopt;
    // The extra byte, zeroed again after the read, ends the string even when the device fills all
    // of size without a terminator.
    std::vector<char> buf(static_cast<std::size_t>(o->size) + 1, '\0');
    if (api_->controlOption(handle_, o->index, SANE_ACTION_GET_VALUE, buf.data(), nullptr) != SANE_STATUS_GOOD) {
        return std::nullopt;
    }
    buf.back() = '\0';
    return std::string(buf.data());
}

// The setters end here. value must cover the option's size, or be null for a button, and o must be
// the caller's own copy, because the reload below destroys the descriptors in options_.
SANE_Status OptionSet::write(const OptionDescriptor& o, void* value) {
    SANE_Int info = 0;
    const int index = o.index;
    const SANE_Status status = api_->controlOption(handle_, index, SANE_ACTION_SET_VALUE, value, &info);
    lastInfo_ = status == SANE_STATUS_GOOD ? info : 0;
    if (status != SANE_STATUS_GOOD) return status;
    if ((info & SANE_INFO_INEXACT) != 0) {
        // The device took a value of its own: read it back.
        api_->controlOption(handle_, index, SANE_ACTION_GET_VALUE, value, nullptr);
    }
    // Setting one option can change the limits of others or make them active, so the whole list is
    // read again.
    if ((info & (SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS)) != 0) {
        ++reloads_;
        reload();
    }
    return SANE_STATUS_GOOD;
}

SANE_Status OptionSet::setNumber(const std::string& name, double value) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->writable() || !o->isNumber()) return SANE_STATUS_UNSUPPORTED;
    std::vector<SANE_Word> v(static_cast<std::size_t>(o->elements()), o->constrain(o->fromReal(value)));
    const OptionDescriptor copy = *o;  // a reload replaces the descriptors
    return write(copy, v.data());
}

SANE_Status OptionSet::setBoolean(const std::string& name, bool value) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->writable() || o->type != SANE_TYPE_BOOL) return SANE_STATUS_UNSUPPORTED;
    std::vector<SANE_Word> v(static_cast<std::size_t>(o->elements()), value ? SANE_TRUE : SANE_FALSE);
    const OptionDescriptor copy = *o;
    return write(copy, v.data());
}

// Values are raw words, so a fixed option expects them already scaled. Extra values are cut and
// missing ones repeat the last: {5} for three elements writes 5, 5, 5. An empty list is refused,
// having no last value to repeat.
SANE_Status OptionSet::setWords(const std::string& name, std::vector<SANE_Word> values) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->writable() || !isWordType(o->type) || values.empty()) return SANE_STATUS_UNSUPPORTED;
    values.resize(static_cast<std::size_t>(o->elements()), values.back());
    for (auto& v : values) v = o->type == SANE_TYPE_BOOL ? (v != SANE_FALSE ? SANE_TRUE : SANE_FALSE) : o->constrain(v);
    const OptionDescriptor copy = *o;
    return write(copy, values.data());
}

SANE_Status OptionSet::setString(const std::string& name, const std::string& value) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->writable() || o->type != SANE_TYPE_STRING) return SANE_STATUS_UNSUPPORTED;
    std::string chosen = value;
    if (o->constraint == ConstraintKind::StringList) {
        // An exact match goes first, so a list with names that differ only in case gives the one
        // asked for. The device gets its own spelling in either case.
        auto exact = std::find(o->strings.begin(), o->strings.end(), value);
        if (exact == o->strings.end()) {
            exact = std::find_if(o->strings.begin(), o->strings.end(),
                                 [&](const std::string& s) { return strcasecmp(s.c_str(), value.c_str()) == 0; });
        }
        if (exact == o->strings.end()) return SANE_STATUS_INVAL;
        chosen = *exact;
    }
    // The size of a SANE string counts its terminator: size 5 takes "Gray" but not "Color", which
    // needs 6.
    if (chosen.size() + 1 > std::size_t(o->size)) return SANE_STATUS_INVAL;
    // Zero-filled to the full size, which terminates the text and leaves room for write to read a
    // value back.
    std::vector<char> buf(static_cast<std::size_t>(o->size), '\0');
    std::memcpy(buf.data(), chosen.data(), chosen.size());
    const OptionDescriptor copy = *o;
    return write(copy, buf.data());
}

SANE_Status OptionSet::press(const std::string& name) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr || !o->writable() || o->type != SANE_TYPE_BUTTON) return SANE_STATUS_UNSUPPORTED;
    const OptionDescriptor copy = *o;
    // A button has no value, so the write itself is the action.
    return write(copy, nullptr);
}

// Parses the text by the option's type and leaves it to the typed setter to check that the option
// is writable.
SANE_Status OptionSet::setFromText(const std::string& name, const std::string& text) {
    const OptionDescriptor* o = find(name);
    if (o == nullptr) return SANE_STATUS_UNSUPPORTED;
    switch (o->type) {
        case SANE_TYPE_BOOL: {
            const char* t = text.c_str();
            if (!strcasecmp(t, "yes") || !strcasecmp(t, "true") || !strcasecmp(t, "on") || text == "1") {
                return setBoolean(name, true);
            }
            if (!strcasecmp(t, "no") || !strcasecmp(t, "false") || !strcasecmp(t, "off") || text == "0") {
                return setBoolean(name, false);
            }
            return SANE_STATUS_INVAL;
        }
        case SANE_TYPE_INT:
        case SANE_TYPE_FIXED: {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The whole text must be a number: "300dpi" stops at the d. strtod also accepts "inf"
            // and "nan", which fromReal would otherwise turn into 0.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return SANE_STATUS_INVAL;
            return setNumber(name, v);
        }
        case SANE_TYPE_STRING:
            return setString(name, text);
        case SANE_TYPE_BUTTON:
            return press(name);
        default:
            return SANE_STATUS_UNSUPPORTED;
    }
}

}  // namespace imagecapture::sane
