/*
 * Keeps the counters and the four texts of one usage-log handle in memory, from opening to
 * release. Initialize clears the object, fills the product name, version and scanner texts and
 * makes the zeroed counters; the counting methods then raise those counters through CountUp, which
 * holds the index and range checks. Initialize has to come first, because until then the handler
 * is disabled and holds no counters. Terminate and the destructor both go through Clear, which
 * drops the counts without writing them, so Write has to run before either.
 */
#include "ostrel/alm_handler.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "dispatch/clock.h"
#include "ostrel/counter_names.h"
#include "ostrel/usage_xml.h"

using foundation::WString;

namespace {

constexpr unsigned int kProductNameUnits = 32;
constexpr unsigned int kVersionUnits = 16;
constexpr unsigned int kScannersUnits = 32;

// The field must be null afterwards, since keepText makes a new object only for a null field.
void release(ICMSTR_CLASS*& s) {
    if (s != nullptr) DELETE_CMSTR_CLASS(&s);
}

std::string utf8Of(const ICMSTR_CLASS* s) {
    const WString* text = s != nullptr ? s->ComGetWString() : nullptr;
    return text != nullptr ? text->toUtf8() : std::string();
}

bool eraseFirst(std::u16string& text, std::u16string_view what) {
    const std::size_t at = text.find(what);
    if (at == std::u16string::npos) return false;
    text.erase(at, what.size());
    return true;
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The searched
// text must not be empty, or it would match at every position and the loop would not end.
void replaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
    for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Keeps at most `units` UTF-16 units of text in `field`, making the object when needed.
bool keepText(ICMSTR_CLASS*& field, const WString& text, unsigned int units) {
    if (field == nullptr && NEW_CMSTR_CLASS_LEN(&field, units) != CM_OK) return false;
    return field->ComWStrncpy(&text, units) == CM_OK;
}

}  // namespace

YsqALM_Handler::YsqALM_Handler() = default;

YsqALM_Handler::~YsqALM_Handler() { Clear(); }

void YsqALM_Handler::Clear() {
    release(productName_);
    release(firstTime_);
    release(version_);
    release(scanners_);
    counters_.clear();
    counters_.shrink_to_fit();
    count_ = 0;
    enabled_ = false;
    newFile_ = true;
    openedAt_ = 0;
    surveyLogPath_.clear();
}

bool YsqALM_Handler::Initialize(const char* /*unused1*/, const char* /*unused2*/, const char* version,
                                std::uint32_t count, const char* scanners) {
    Clear();
    openedAt_ = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    // A false return from here on leaves the handler partly filled; YsqALM_Initialize then drops
    // the object instead of handing it out.
    enabled_ = true;

    WString product = WString::fromUtf8Lossless(ostrel::kProductName);
    AdjustProductName(product);
    if (!keepText(productName_, product, kProductNameUnits)) return false;

    if (version == nullptr) return false;
    const std::optional<WString> wideVersion = WString::fromUtf8(version);
    if (!wideVersion || !keepText(version_, *wideVersion, kVersionUnits)) return false;

    // Only the named counters exist.
    if (count > ostrel::kCounterCount) return false;
    counters_.assign(count, 0);
    count_ = count;

    if (scanners == nullptr) return false;
    const std::optional<WString> wideScanners = WString::fromUtf8(scanners);
    return wideScanners && keepText(scanners_, *wideScanners, kScannersUnits);
}

void YsqALM_Handler::CountUp(YsqALM_CountID id) { CountUp(id, 1); }

void YsqALM_Handler::CountUp(YsqALM_CountID id, std::uint32_t n) {
    const auto index = static_cast<std::size_t>(id);
    if (!enabled_ || index >= count_) return;
    // The sum is formed in 64 bits, so a large n cannot wrap before the cut: 65,530 plus 10 gives
    // 65,540, which is stored as 65,535.
    const std::uint64_t sum = std::uint64_t{counters_[index]} + n;
    counters_[index] = static_cast<std::uint16_t>(std::min<std::uint64_t>(sum, 0xFFFF));
}

bool YsqALM_Handler::CountUpBootData(const YsqALM_BootData& data) {
    using enum YsqALM_CountID;
    if (!enabled_) return false;
    // Skipping concerns the launch source alone; the help and prompt tallies below are added
    // either way. A source that is not valid UTF-8 counts nothing, while a null one counts as a
    // start by the user.
    if (data.skipLaunchSource == 0) {
        if (data.launchSource == nullptr) {
            CountUp(BootByUser);
        } else if (const std::optional<WString> source = WString::fromUtf8(data.launchSource)) {
            // Each test that holds counts; exact, case-sensitive comparisons.
            if (*source == WString::fromUtf8Lossless("DeviceStage")) CountUp(BootFromDeviceStage);
            if (source->matchesLike(WString::fromUtf8Lossless("Fhw_*"))) CountUp(BootFromFhw);
            if (*source == WString::fromUtf8Lossless("Pqm")) CountUp(BootFromPqm);
            if (*source == WString::fromUtf8Lossless("Pqt")) CountUp(BootFromPqt);
            if (*source == WString::fromUtf8Lossless("User")) CountUp(BootByUser);
        }
    }
    CountUp(ToolHelpMain, data.helpMain);
    CountUp(ToolHelpScan, data.helpScan);
    CountUp(ToolHelpStitch, data.helpStitch);
    CountUp(ToolHelpSpecial, data.helpSpecial);
    CountUp(ToolHelpAcrobatDCOK, data.pdfPromptAccepted);
    CountUp(ToolHelpAcrobatDCCancel, data.pdfPromptCancelled);
    CountUp(ToolHelpErrorPage, data.helpErrorPage);
    return true;
}

unsigned char YsqALM_Handler::Terminate() {
    Clear();
    return 1;
}

void YsqALM_Handler::AdjustProductName(WString& name) {
    std::u16string& units = name.units();
    // The order matters: "Mark II" is shortened only if "Pelloran " was found and removed. "Vessa
    // Pelloran X Mark II Network" becomes "X Mark II Network", then "X II Network", then "X II".
    eraseFirst(units, u"Vessa ");
    if (eraseFirst(units, u"Pelloran ")) replaceAll(units, u"Mark II", u"II");
    replaceAll(units, u" Network", u"");
}

bool YsqALM_Handler::KeepFirstTime(const std::string& text) {
    const std::optional<WString> wide = WString::fromUtf8(text);
    return wide && keepText(firstTime_, *wide, ostrel::kFirstTimeUnits);
}

std::uint16_t YsqALM_Handler::counter(YsqALM_CountID id) const {
    const auto index = static_cast<std::size_t>(id);
    // After Clear the vector is empty, so any id reads as 0.
    return index < counters_.size() ? counters_[index] : 0;
}

std::string YsqALM_Handler::productName() const { return utf8Of(productName_); }
std::string YsqALM_Handler::firstTime() const { return utf8Of(firstTime_); }
std::string YsqALM_Handler::version() const { return utf8Of(version_); }
std::string YsqALM_Handler::scanners() const { return utf8Of(scanners_); }
