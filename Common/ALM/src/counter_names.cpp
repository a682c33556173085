#include "ostrel/counter_names.h"

#include <array>
#include <unordered_map>

namespace ostrel {
namespace {

constexpr std::array<std::string_view, kNameTableSize> kNames = {
#define OSTREL_NAME(name) #name,
    YSQALM_COUNTERS(OSTREL_NAME)
#undef OSTREL_NAME
        "None",
    // Never written: "DevID" and counters that the survey does not take.
    "DevID", "BootFromDeviceStage", "DocTypeFilmNega", "DocTypeFilmPosi", "DocTypeFilmAuto", "DocTypeADFDuplex",
    "PaperSize35mmSleeve", "PaperSizeOficio", "PaperSizeFoolScap", "PaperSizeMOficio", "PaperSizeIndianLegal",
    "PaperSizeBOficio", "Resolution800", "Resolution1200", "Resolution1600", "Resolution2400", "Resolution3200",
    "Resolution4800", "Resolution6400", "Resolution9600", "Resolution12800", "ImageProcessAutoDocumentCorrect",
    "ImageProcessCuBS", "DeviceCompression", "OptionSetPassword", "AfterScanAppPhotoshop", "AfterScanAppOffice",
    "AfterScanAppEverNote", "AfterScanAppDropBox", "AfterScanAppBoxSync", "AfterScanAppOneDrive",
    "AfterScanAppAcrobatDC", "ToolHelpAcrobatDCOK", "ToolHelpAcrobatDCCancel", "ToolHelpErrorPage", "EditDlgAddImage",
    "EditDlgDeleteImage", "EditDlgMoveImage", "EditDlgZoomImage"};

// The enumeration and the table come from one list; the excluded names fill the rest.
static_assert(static_cast<std::uint32_t>(YsqALM_CountID::ScanNoCR) + 1 == kCounterCount);
static_assert(kNames[kNoneIndex] == "None");
static_assert(kNames[kNameTableSize - 1] == "EditDlgZoomImage");

}  // namespace

std::string_view tableName(std::size_t index) { return index < kNames.size() ? kNames[index] : std::string_view(); }

std::optional<YsqALM_CountID> counterFromName(std::string_view name) {
    // A file may hold many elements; look names up in a hash rather than the list.
    static const std::unordered_map<std::string_view, YsqALM_CountID> byName = [] {
        std::unordered_map<std::string_view, YsqALM_CountID> map;
        for (std::uint32_t i = 0; i < kCounterCount; ++i) map.emplace(kNames[i], static_cast<YsqALM_CountID>(i));
        return map;
    }();
    const auto it = byName.find(name);
    if (it == byName.end()) return std::nullopt;
    return it->second;
}

bool isExcludedName(std::string_view name) {
    for (std::size_t i = kExcludedFirst; i < kNames.size(); ++i) {
        if (kNames[i] == name) return true;
    }
    return false;
}

}  // namespace ostrel
