// The scan holder's own state: the owned record, the stored event and its
// checked byte reads, the flags and the copy and output-resolution values.
#include <utility>

#include "Class/UC_Scan.h"
#include "Header/uc_codes.h"
#include "foundation/error.h"
#include "orb_ids.h"
#include "sm_scan_param.h"

namespace fennick {

// Holds what one scan leaves behind for the records built after it: an owned clone of the
// scan-settings record and the raw bytes of a scanner-button event. SavePushEvent must run before
// the byte readers mean anything: it fills the buffer and sets the push flag, and the page, PDF
// and e-mail queries then decode single bytes through PushByte. The copy-scaling and resolution
// setters are independent of the event and turn list values into plain numbers.
UC_Scan::~UC_Scan() {
    if (scanParam_) {
        // The return code is dropped here, unlike in SetScanningParam, because a throw leaving a
        // destructor would end the program.
        DELETE_SM_SCAN_PARAM(&scanParam_);
    }
}

void UC_Scan::Initialize() { pushEvent_.reserve(32); }

void UC_Scan::InitParameter() {
    hugeImage_ = false;
    dftHPDF_ = false;
    askNextPage_ = false;
    autoFilmDetect_ = 0;
}

void UC_Scan::SetScanningParam(const ISM_SCAN_PARAM* param) {
    if (scanParam_) {
        foundation::check(DELETE_SM_SCAN_PARAM(&scanParam_));
    }
    ISM_SCAN_PARAM* clone = nullptr;
    foundation::check(NEW_SM_SCAN_PARAM_CLONE(&clone, param));
    // Stored only after the clone has succeeded, so a failed clone's pointer never becomes the
    // owned record.
    scanParam_ = clone;
}

void UC_Scan::SavePushEvent(const uint8_t* bytes, uint32_t count) {
    if ((bytes == nullptr && count != 0) || count > kPushEventMaxSize) {
        Throw(kErrBadArgument);
    }
    pushEvent_.insert(pushEvent_.end(), bytes, bytes + count);
    pushScanning_ = true;
}

uint8_t UC_Scan::PushByte(size_t index) const {
    // A truncated event is refused whole: a byte it holds may still belong to
    // a different layout than the one read here.
    if (pushEvent_.size() < kPushEventMinSize || index >= pushEvent_.size()) {
        Throw(kErrBadArgument);
    }
    return pushEvent_[index];
}

uint32_t UC_Scan::GetPushScanPageID() const {
    // Tested before PushByte, which would throw on the empty buffer; an ordinary scan thus gets
    // page 0 instead of an error.
    if (!pushScanning_) {
        return 0;
    }
    switch (PushByte(19)) {
        case 0:
            return ids::page::kPushButton;
        case 1:
            return ids::page::kPushCopy;
        case 2:
            return ids::page::kPushAutomatic;
        case 3:
            return ids::page::kPushSend;
        case 4:
        case 5:
            return ids::page::kPushPdf;
        case 6:
            return ids::page::kPushCancel;
        default:
            return 0;
    }
}

// Throws when no whole event is stored, so ask only during a push scan.
bool UC_Scan::GetHCPDF() const { return PushByte(11) == 4; }

bool UC_Scan::IsAttachToEmail() const { return PushByte(5) == 2; }

void UC_Scan::SetCopyScaling(int32_t value, uint32_t custom) {
    switch (value) {
        case 4500:
            copyScaling_ = 25;
            break;
        case 4501:
            copyScaling_ = 47;
            break;
        case 4502:
            copyScaling_ = 70;
            break;
        case 4503:
            copyScaling_ = 86;
            break;
        case 4505:
            copyScaling_ = 115;
            break;
        case 4506:
            copyScaling_ = 141;
            break;
        case 4507:
            copyScaling_ = 200;
            break;
        case 4508:
            copyScaling_ = 400;
            break;
        case 4509:
            copyScaling_ = -1;
            break;
        case 4510:
            copyScaling_ = static_cast<int32_t>(custom);
            break;
        // 4504 has no case of its own and lands here with unknown values, giving 100 percent.
        default:
            copyScaling_ = 100;
            break;
    }
}

void UC_Scan::SetOutputDPI(int32_t value, uint32_t custom) {
    switch (value) {
        case 5250:
            outputDpi_ = 0;
            break;
        case 5251:
            outputDpi_ = custom;
            break;
        default:
            outputDpi_ = 300;
            break;
    }
}

}  // namespace fennick
