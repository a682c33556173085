// The stored print settings ("printer.dat" in the preferences folder): our
// own XML property list of the printer, the paper and the scaling factor. It
// is read defensively: a missing or damaged file, or a value out of range,
// gives the defaults (paper by the locale).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace print {

struct PrintSettings {
    std::string printerName;    // "" the default printer
    std::string pageSizeId;     // "A4", "Letter", ... or "Custom"
    double paperWidth = 595.0;  // points
    double paperHeight = 842.0;
    bool landscape = false;
    double scale = 1.0;  // scaling factor, 0.01 .. 10
    bool operator==(const PrintSettings&) const = default;
};

// A4, or Letter where the locale's paper is 216 mm wide.
PrintSettings DefaultPrintSettings();

std::filesystem::path PrintSettingsFile();
// Parses the file's bytes; nullopt for anything but a well-formed settings list.
std::optional<PrintSettings> ParsePrintSettings(std::string_view bytes);
std::string SerializePrintSettings(const PrintSettings& settings);
// The stored settings, or the defaults.
PrintSettings LoadPrintSettings();
// Atomic write.
bool SavePrintSettings(const PrintSettings& settings);

}  // namespace print
