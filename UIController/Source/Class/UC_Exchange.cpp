// The scan holder's setting-code exchanges: a setting value becomes the code of
// the scan-settings record, the "as set on the scanner" placeholders the code
// the scanner-button event carries.
#include "Class/UC_Scan.h"
#include "Header/uc_codes.h"
#include "orb_ids.h"

namespace fennick {

namespace {

// Event bytes.
constexpr size_t kByteDocumentType = 6;
// These are offsets into the event, read through PushByte; a wrong offset would translate another
// setting's byte without any error.
constexpr size_t kByteColour = 7;
constexpr size_t kByteScannerKind = 8;
constexpr size_t kByteSide = 9;
constexpr size_t kBytePaper = 10;
constexpr size_t kByteFormat = 11;
constexpr size_t kByteResolution = 12;
constexpr size_t kByteShowThrough = 13;
constexpr size_t kByteDescreen = 14;
constexpr size_t kByteUsm = 15;
constexpr size_t kByteDirection = 16;
constexpr size_t kByteBinding = 17;
constexpr size_t kByteDuplexOutput = 18;

constexpr uint8_t kDocumentAutomatic = 3;
// Shares its output format code with format byte 3, but also fixes the resolution in
// ExchangeSMCodePScanResolution.
constexpr uint8_t kFormatHighCompressionPdf = 4;

// The record carries codes as signed 16-bit quantities.
int32_t Code16(int32_t value) { return static_cast<int16_t>(value); }

// Serves the document type byte directly and also the scanner kind 1 case. A byte outside 1 to 3
// gives 0, the result these byte tables use for no match.
int32_t DocumentTypeCode(uint8_t type) {
    switch (type) {
        case 1:
            return ids::kind::kDocument;
        case 2:
            return ids::kind::kPhoto;
        case 3:
            return ids::kind::kAuto;
        default:
            return 0;
    }
}

}  // namespace

int32_t UC_Scan::ExchangeSMCodePScanDocumentType(uint8_t type) const { return DocumentTypeCode(type); }

// Byte 0 counts as colour here, while the other byte tables have no case for 0.
int32_t UC_Scan::ExchangeSMCodePScanColorMode(uint8_t colour) const {
    switch (colour) {
        case 0:
        case 1:
            return ids::colour::kColour;
        case 2:
            return ids::colour::kGrey;
        default:
            return 0;
    }
}

// The kind byte picks the table. Kind 1 goes by document type alone and ignores side. Kind 2 looks
// at side only for document 1: side 2 gives kDuplex and any other side gives kFeeder. Document 2
// has a code under kind 1 but gives 0 under kind 2.
int32_t UC_Scan::ExchangeSMCodePScannerType(uint8_t kind, uint8_t side, uint8_t document) const {
    if (kind == 1) {
        return DocumentTypeCode(document);
    }
    if (kind == 2) {
        switch (document) {
            case 1:
                return side == 2 ? ids::kind::kDuplex : ids::kind::kFeeder;
            case 3:
                return ids::kind::kAuto;
            default:
                return 0;
        }
    }
    return 0;
}

int32_t UC_Scan::ExchangeSMCodePScanPaperSize(uint8_t paper) const {
    // The document type is taken from the event, not from the argument, and is tested first: an
    // automatic document gives 4264 whatever the paper byte says.
    if (PushByte(kByteDocumentType) == kDocumentAutomatic) {
        return 4264;
    }
    switch (paper) {
        case 1:
            return ids::paper::kA4;
        case 2:
            return ids::paper::kLetter;
        case 3:
            return ids::paper::kLegal;
        case 4:
            return 4247;
        case 5:
            return 4251;
        case 6:
            return 4249;
        case 7:
        case 8:
            return ids::paper::kBusinessCard;
        case 9:
            return 4253;
        case 10:
            return 4243;
        case 11:
            return ids::paper::kL;
        case 12:
            return ids::paper::k2l;
        case 13:
            return ids::paper::kA5;
        case 14:
            return ids::paper::kPostcard;
        case 15:
            return ids::paper::kB5;
        case 16:
            return ids::paper::kB4;
        case 17:
            return 4269;
        case 18:
            return 4270;
        case 19:
            return 4271;
        case 20:
            return 4272;
        case 21:
            return 4273;
        case 22:
            return 4274;
        default:
            return 0;
    }
}

int32_t UC_Scan::ExchangeSMCodePScanDataFormat(uint8_t format) const {
    // As with paper size, the automatic document type overrides the format byte.
    if (PushByte(kByteDocumentType) == kDocumentAutomatic) {
        return ids::format::kAuto;
    }
    switch (format) {
        case 1:
            return ids::format::kJpeg;
        case 2:
            return ids::format::kTiff;
        case 3:
        case 4:
            return ids::format::kMultiPdf;
        default:
            return 0;
    }
}

int32_t UC_Scan::ExchangeSMCodePScanResolution(uint8_t resolution) const {
    if (PushByte(kByteDocumentType) == kDocumentAutomatic) {
        return 4296;
    }
    // Tested after the automatic case, so the automatic code wins when both apply. Otherwise
    // format byte 4 fixes the result: resolution byte 5 would give 4288 but becomes 4284, the code
    // of resolution byte 3.
    if (PushByte(kByteFormat) == kFormatHighCompressionPdf) {
        return 4284;
    }
    switch (resolution) {
        case 1:
            return 4280;
        case 2:
            return 4282;
        case 3:
            return 4284;
        case 4:
            return 4286;
        case 5:
            return 4288;
        case 6:
            return 4290;
        case 7:
            return 4292;
        // Bytes 8 and 9 break the rising order of the codes, so the code cannot be computed from
        // the byte.
        case 8:
            return 4285;
        case 9:
            return 4283;
        default:
            return 0;
    }
}

// Only the placeholder value consults the event, whether or not pushScanning_ is set. Anything
// else passes through, cut to 16 bits by Code16: 70000 would come out as 4464.
int32_t UC_Scan::ExchangeSMCodeOutFormat(int32_t value) const {
    if (value == ids::format::kScanner) {
        return Code16(ExchangeSMCodePScanDataFormat(PushByte(kByteFormat)));
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeScanType(int32_t value, int32_t page) const {
    // On the kPushButton page the event decides, whatever value is given. Elsewhere the
    // placeholder is translated only on pages 3311 and 3314 and otherwise passes through.
    if ((value == ids::kind::kScanner && (page == 3311 || page == 3314)) ||
        page == static_cast<int32_t>(ids::page::kPushButton)) {
        return Code16(
            ExchangeSMCodePScannerType(PushByte(kByteScannerKind), PushByte(kByteSide), PushByte(kByteDocumentType)));
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeColorMode(int32_t value) const {
    if (value == ids::colour::kScanner) {
        return Code16(ExchangeSMCodePScanColorMode(PushByte(kByteColour)));
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodePaperSize(int32_t value) const {
    if (value == ids::paper::kScanner) {
        return Code16(ExchangeSMCodePScanPaperSize(PushByte(kBytePaper)));
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeResolution(int32_t value) const {
    if (value == kAsOnScannerResolution) {
        return Code16(ExchangeSMCodePScanResolution(PushByte(kByteResolution)));
    }
    return Code16(value);
}

// No placeholder is involved: during a push scan with side support, an event byte of 1 or 2
// overrides any given value. Another byte falls out of the switch and keeps the given value.
int32_t UC_Scan::ExchangeSMCodeScanSide(int32_t value, int32_t support) const {
    if (pushScanning_ && support == kPushSupportSides) {
        switch (PushByte(kByteSide)) {
            case 1:
                return ids::value::kOff;
            case 2:
                return ids::value::kOn;
            default:
                break;
        }
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeDuplexOutPut(int32_t value, int32_t support) const {
    if (pushScanning_ && support == kPushSupportSides) {
        switch (PushByte(kByteDuplexOutput)) {
            case 1:
                return ids::control::kBindingTop;
            case 2:
                return ids::control::kBindingLeft;
            default:
                break;
        }
    }
    return Code16(value);
}

// support is not looked at, so unlike the scan side, the event byte counts in every push scan.
int32_t UC_Scan::ExchangeSMCodeDocDirect(int32_t value, int32_t /*support*/) const {
    if (pushScanning_) {
        switch (PushByte(kByteDirection)) {
            case 1:
                return ids::control::kDuplexLongEdge;
            case 2:
                return ids::control::kDuplexShortEdge;
            default:
                break;
        }
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeDuplexBind(int32_t value, int32_t /*support*/) const {
    if (pushScanning_) {
        switch (PushByte(kByteBinding)) {
            case 1:
                return ids::control::kDuplexFrontFirst;
            case 2:
                return ids::control::kDuplexBackFirst;
            default:
                break;
        }
    }
    return Code16(value);
}

// Common to show-through, descreen and USM, which differ only in the byte they name. In a push
// scan on a page that passes the test, the given value is ignored: byte 2 gives kOn and everything
// else, 0 included, gives kOff, with no fallback as in the side and direction calls.
int32_t UC_Scan::DeviceDependent(int32_t value, int32_t page, size_t byte) const {
    if (pushScanning_ && !IS_NOT_DEVICE_DEPEND_PUSHSCAN(page)) {
        return PushByte(byte) == 2 ? ids::value::kOn : ids::value::kOff;
    }
    return Code16(value);
}

int32_t UC_Scan::ExchangeSMCodeShowThrough(int32_t value, int32_t /*support*/, int32_t page) const {
    return DeviceDependent(value, page, kByteShowThrough);
}

int32_t UC_Scan::ExchangeSMCodeDescreen(int32_t value, int32_t /*support*/, int32_t page) const {
    return DeviceDependent(value, page, kByteDescreen);
}

int32_t UC_Scan::ExchangeSMCodeUsm(int32_t value, int32_t /*support*/, int32_t page) const {
    return DeviceDependent(value, page, kByteUsm);
}

// index is a position in the table, not a brightness: 1 gives -400, 7 gives 400, and both 0 and 4
// give 0. The range check comes first to keep the array read in bounds.
int32_t UC_Scan::ExchangeSMCodeBrightness(int32_t index) const {
    static constexpr int32_t kBrightness[] = {0, -400, -200, -100, 0, 100, 200, 400};
    if (index < 0 || index >= 8) {
        Throw(kErrBadArgument);
    }
    return kBrightness[index];
}

}  // namespace fennick
