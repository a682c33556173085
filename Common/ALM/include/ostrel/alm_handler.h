// The object behind a usage-log handle: the counters of one event, read from
// the counter file when the handle opens and written back when it closes.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ALMModule.h"
#include "cmstr_class.h"
#include "foundation/wstring.h"
#include "ostrel/export.h"

namespace ostrel {

// The product whose counters this log keeps, and what the survey calls it.
inline constexpr const char* kProductName = "Duvu";
inline constexpr const char* kApplicationNamePrefix = "Orbelle";
// The application group whose container holds the survey plug-in.
inline constexpr const char* kSurveyGroup = "Q7MWD4LR8T.Zuv.common";

}  // namespace ostrel

class OSTREL_EXPORT YsqALM_Handler {
  public:
    YsqALM_Handler();
    ~YsqALM_Handler();
    YsqALM_Handler(const YsqALM_Handler&) = delete;
    YsqALM_Handler& operator=(const YsqALM_Handler&) = delete;

    // Opens the handler: the time now, the product name, the version (at most
    // 16 UTF-16 units), `count` zeroed counters and the scanner names (at most
    // 32). False for a nil or non-UTF-8 version or scanner text. The first two
    // texts are not read.
    bool Initialize(const char* unused1, const char* unused2, const char* version, std::uint32_t count,
                    const char* scanners);
    // Adds 1 to a counter, staying at 65,535; ids beyond the counters are ignored.
    void CountUp(YsqALM_CountID id);
    // Adds n, staying at 65,535.
    void CountUp(YsqALM_CountID id, std::uint32_t n);
    // Counts one start; true unless the handler is closed.
    bool CountUpBootData(const YsqALM_BootData& data);
    // Counts one scan job (see YsqALM_CountUpScanData).
    bool CountUpScanData(const ISM_SCAN_PARAM* scanParam, const YsqALM_ScanExtraData* extra,
                         const ISM_XFORM_INFO* xform);
    // Reads the counter file: true for a missing file (all counters 0) or one
    // that could be read, false (counters untouched) otherwise.
    bool Read();
    // Writes the counter file and hands it to the survey plug-in; false when
    // either failed (a failed hand-over leaves the file written).
    bool Write();
    // Frees the strings and the counters and closes the handler.
    unsigned char Terminate();

    // Removes "Vessa ", "Pelloran " (then "Mark II" becomes "II") and " Network"
    // from a product name.
    static void AdjustProductName(foundation::WString& name);
    // The counter file of a product: <Preferences>/Vessa/Orbellina/ZuvScanner/ALMData/Ysq<product>_info.XML.
    static std::filesystem::path CounterFilePath(const std::string& product);
    // <container>/Library/Application Support/Wfd/ALM and the plug-in module.
    static std::filesystem::path SurveyLogFolder();
    static std::filesystem::path SurveyPlugInModule();

    bool enabled() const { return enabled_; }
    bool isNewFile() const { return newFile_; }
    std::uint32_t count() const { return count_; }
    std::uint16_t counter(YsqALM_CountID id) const;
    std::string productName() const;
    std::string firstTime() const;
    std::string version() const;
    std::string scanners() const;
    std::time_t openedAt() const { return openedAt_; }
    // The survey-log path formed by the last write (not used further).
    const std::filesystem::path& surveyLogPath() const { return surveyLogPath_; }

  private:
    bool WriteFile();
    bool HandOver();
    bool CountScanSettings(const ISM_SCAN_PARAM& p, const YsqALM_ScanExtraData& e, const ISM_XFORM_INFO* x);
    bool KeepFirstTime(const std::string& text);
    void Clear();

    ICMSTR_CLASS* productName_ = nullptr;  // 32 units
    ICMSTR_CLASS* firstTime_ = nullptr;    // 16 units
    ICMSTR_CLASS* version_ = nullptr;      // 16 units
    ICMSTR_CLASS* scanners_ = nullptr;     // 32 units
    std::vector<std::uint16_t> counters_;
    std::uint32_t count_ = 0;
    bool enabled_ = false;
    bool newFile_ = true;
    std::time_t openedAt_ = 0;
    std::filesystem::path surveyLogPath_;
};
