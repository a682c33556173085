// Value types of the image-capture layer.
#pragma once

#include <cstdint>
#include <string>

namespace imagecapture {

enum class FunctionalUnitType : int {
    Flatbed = 0,
    PositiveTransparency = 1,
    NegativeTransparency = 2,
    DocumentFeeder = 3,
};

// Unscoped, unlike FunctionalUnitType, so its values convert implicitly to the plain int fields
// that hold them, such as CallLogEntry::pixelDataType.
enum PixelDataType : int { kPixelBW = 0, kPixelGray = 1, kPixelRGB = 2 };

enum MeasurementUnit : int { kUnitInches = 0, kUnitPixels = 5 };

enum class TransferMode : int { FileBased = 0, MemoryBased = 1 };

// Device type bits (browser mask and device type).
enum : std::uint32_t {
    // Type bits sit in the low byte and location bits start at 0x100, so one mask can carry both:
    // a local scanner is 0x2 | 0x100 = 0x102.
    kDeviceTypeCamera = 0x1,
    kDeviceTypeScanner = 0x2,
    kDeviceLocationLocal = 0x100,
    kDeviceLocationShared = 0x200,
    kDeviceLocationBonjour = 0x400,
};

inline constexpr const char* kTransportTypeUSB = "ICTransportTypeUSB";
inline constexpr const char* kTransportTypeTCPIP = "ICTransportTypeTCPIP";

inline constexpr const char* kDocumentUTIJPEG = "public.jpeg";
inline constexpr const char* kDocumentUTITIFF = "public.tiff";

// Status notices of didReceiveStatusInformation.
inline constexpr const char* kScannerStatusWarmingUp = "ICScannerStatusWarmingUp";
inline constexpr const char* kScannerStatusWarmUpDone = "ICScannerStatusWarmUpDone";

// Feature types of vendor features.
enum class FeatureType : int { Enumeration = 0, Range = 1, Boolean = 2, Template = 3 };

struct Size {
    double width = 0;
    double height = 0;
    // Compares the doubles exactly, so sizes that differ only by rounding are unequal.
    bool operator==(const Size&) const = default;
};

// The default, all zeros, is an empty area, which applyUnitSettings takes as the whole glass.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// A four-character vendor message code ('mged').
constexpr std::uint32_t fourCC(const char (&s)[5]) {
    // The first character lands in the top byte: 'mged' gives 0x6D676564. Going through uint8_t
    // keeps a negative char from sign-extending over the other bytes.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

}  // namespace imagecapture
