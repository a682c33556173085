// A device's SANE options: copies of every descriptor, read defensively (a
// backend's counts, sizes and lists are not trusted), and the reads and writes
// of values with INEXACT and RELOAD handled.
#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imagecapture/sane/api.h"

namespace imagecapture::sane {

enum class ConstraintKind { None, Range, WordList, StringList };

struct OptionDescriptor {
    int index = 0;
    std::string name;
    std::string title;
    std::string desc;
    SANE_Value_Type type = SANE_TYPE_INT;
    SANE_Unit unit = SANE_UNIT_NONE;
    std::int32_t size = 0;
    std::int32_t cap = 0;
    ConstraintKind constraint = ConstraintKind::None;
    SANE_Word min = 0, max = 0, quant = 0;  // Range
    std::vector<SANE_Word> words;           // WordList, without the count
    std::vector<std::string> strings;       // StringList

    bool active() const { return (cap & SANE_CAP_INACTIVE) == 0; }
    // Active and soft-selectable: the only options ever written.
    bool writable() const { return active() && (cap & SANE_CAP_SOFT_SELECT) != 0; }
    bool readable() const { return active() && (cap & SANE_CAP_SOFT_DETECT) != 0; }
    bool isNumber() const { return type == SANE_TYPE_INT || type == SANE_TYPE_FIXED; }
    // Elements of a number or boolean option (at least 1).
    std::int32_t elements() const;
    // A value of the option's type as a real (FIXED unfixed).
    double toReal(SANE_Word w) const;
    SANE_Word fromReal(double v) const;
    // The range or list values as reals; empty for other constraints.
    double rangeMin() const { return toReal(min); }
    double rangeMax() const { return toReal(max); }
    // The value nearest to v that the constraint allows (clamped and
    // quantised for a range, the nearest word for a list).
    SANE_Word constrain(SANE_Word v) const;
};

// Largest counts taken from a backend.
inline constexpr int kMaxOptions = 1024;
inline constexpr int kMaxListEntries = 4096;
inline constexpr std::int32_t kMaxOptionSize = 1 << 16;

class OptionSet {
  public:
    OptionSet() = default;
    OptionSet(const SaneApi* api, SANE_Handle handle) : api_(api), handle_(handle) {}

    // Reads every descriptor again. Returns false when option 0 is unusable.
    bool reload();
    const std::vector<OptionDescriptor>& descriptors() const { return options_; }
    const OptionDescriptor* find(const std::string& name) const;

    // Values. Reads fail (nullopt) for inactive options and on errors.
    std::optional<std::vector<SANE_Word>> words(const std::string& name) const;
    std::optional<double> number(const std::string& name) const;  // first element, FIXED unfixed
    std::optional<bool> boolean(const std::string& name) const;
    std::optional<std::string> string(const std::string& name) const;

    // Writes. Only active, soft-selectable options are written; the value is
    // brought inside the constraint first. On INEXACT the value is read back;
    // on RELOAD_OPTIONS or RELOAD_PARAMS the descriptors are read again.
    // Returns the status (UNSUPPORTED for an option that may not be written).
    SANE_Status setNumber(const std::string& name, double value);
    SANE_Status setBoolean(const std::string& name, bool value);
    SANE_Status setString(const std::string& name, const std::string& value);
    // Every element of a number or boolean option, each brought inside the
    // constraint (a short list is filled up with its last value).
    SANE_Status setWords(const std::string& name, std::vector<SANE_Word> values);
    // From text ("yes"/"no", numbers, strings), as option presets give them.
    SANE_Status setFromText(const std::string& name, const std::string& text);
    // Pressing a button option.
    SANE_Status press(const std::string& name);

    // What the last write reported: INEXACT, a reload. For tests.
    SANE_Int lastInfo() const { return lastInfo_; }
    int reloads() const { return reloads_; }

  private:
    SANE_Status write(const OptionDescriptor& o, void* value);

    const SaneApi* api_ = nullptr;
    SANE_Handle handle_ = nullptr;
    std::vector<OptionDescriptor> options_;
    SANE_Int lastInfo_ = 0;
    int reloads_ = 0;
};

// Copies one descriptor, bounded; false for a null or unusable one.
bool copyDescriptor(const SANE_Option_Descriptor* d, int index, OptionDescriptor* out);

}  // namespace imagecapture::sane
