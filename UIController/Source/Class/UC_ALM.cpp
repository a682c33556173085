/*
 * Gathers usage facts in two records and passes them to the log in short open, count and close
 * cycles. Initialize makes the records and keeps the four texts; the setters and counters write
 * into a record and do nothing while it is absent. The records hold raw pointers to strings owned
 * by this object, so a string is stored before its pointer is taken and must outlive the count.
 * CountUpBootData keeps its record, while CountUpScanData starts a fresh one and then stays off
 * until InitParameter.
 */
#include "Class/UC_ALM.h"

namespace fennick {

void UC_ALM::Initialize(std::optional<std::string> text1, std::optional<std::string> text2,
                        std::optional<std::string> version, std::optional<std::string> devices) {
    if (!boot_) {
        boot_ = std::make_unique<YsqALM_BootData>();
    }
    if (!scan_) {
        scan_ = std::make_unique<YsqALM_ScanExtraData>();
    }
    // An absent text leaves the stored one alone, so a repeated Initialize can replace some of the
    // four and keeps the facts gathered so far.
    if (text1) texts_[0] = std::move(text1);
    if (text2) texts_[1] = std::move(text2);
    if (version) texts_[2] = std::move(version);
    if (devices) texts_[3] = std::move(devices);
}

void UC_ALM::Terminate() {
    // The records go before the strings they point to.
    boot_.reset();
    scan_.reset();
    for (auto& text : texts_) {
        text.reset();
    }
    version_.reset();
    launchSource_.reset();
    openAppName_.reset();
}

void UC_ALM::SetVersion(const std::string& version) {
    if (boot_) {
        version_ = version;
        // The pointer comes from the member, because the caller's string may be gone when the
        // record is counted.
        boot_->version = version_->c_str();
    }
}

void UC_ALM::SetLaunchApp(const std::string& source) {
    if (!boot_) {
        return;
    }
    if (source.empty()) {
        launchSource_.reset();
        boot_->launchSource = nullptr;
    } else {
        launchSource_ = source;
        boot_->launchSource = launchSource_->c_str();
    }
}

void UC_ALM::SetScannedPage(uint32_t pages) {
    if (scan_) scan_->pageCount = pages;
}
void UC_ALM::SetImageType(uint32_t type) {
    if (scan_) scan_->imageType = type;
}
void UC_ALM::SetSelectOpenApp(uint32_t app) {
    if (scan_) scan_->afterScanAction = app;
}
void UC_ALM::SetRotateImage(uint8_t rotated) {
    if (scan_) scan_->rotated = rotated;
}

void UC_ALM::SetOpenAppName(const std::string& name) {
    if (scan_) {
        openAppName_ = name;
        scan_->applicationName = openAppName_->c_str();
    }
}

void UC_ALM::IncrementHelpMain() {
    if (boot_) ++boot_->helpMain;
}
void UC_ALM::IncrementHelpScan() {
    if (boot_) ++boot_->helpScan;
}
void UC_ALM::IncrementHelpStitch() {
    if (boot_) ++boot_->helpStitch;
}
void UC_ALM::IncrementHelpSpecial() {
    if (boot_) ++boot_->helpSpecial;
}
void UC_ALM::IncrementHelpAcrobatDCOK() {
    if (boot_) ++boot_->pdfPromptAccepted;
}
void UC_ALM::IncrementHelpAcrobatDCCalcel() {
    if (boot_) ++boot_->pdfPromptCancelled;
}
void UC_ALM::IncrementHelpErrorPage() {
    if (boot_) ++boot_->helpErrorPage;
}
void UC_ALM::IncrementSetPassword() {
    if (scan_) ++scan_->passwordSet;
}
void UC_ALM::IncrementPageMove() {
    if (scan_) ++scan_->imageMoved;
}
void UC_ALM::IncrementDispZoomImage() {
    if (scan_) ++scan_->zoomUsed;
}
void UC_ALM::IncrementAddImage() {
    if (scan_) ++scan_->imageAdded;
}
void UC_ALM::IncrementDeleteImage() {
    if (scan_) ++scan_->imageDeleted;
}

void UC_ALM::CountUpBootData(uint8_t startFlag) {
    if (!boot_) {
        return;
    }
    boot_->skipLaunchSource = startFlag;
    void* handle = nullptr;
    YsqALM_Initialize(&handle, Text(texts_[0]), Text(texts_[1]), Text(texts_[2]), Text(texts_[3]));
    YsqALM_CountUpBootData(handle, boot_.get());
    YsqALM_Terminate(&handle);
}

void UC_ALM::CountUpScanData(const ISM_SCAN_PARAM* scanParam, const ISM_XFORM_INFO* xform) {
    if (counted_ || !scan_) {
        return;
    }
    void* handle = nullptr;
    YsqALM_Initialize(&handle, Text(texts_[0]), Text(texts_[1]), Text(texts_[2]), Text(texts_[3]));
    YsqALM_CountUpScanData(handle, scanParam, scan_.get(), xform);
    YsqALM_Terminate(&handle);
    *scan_ = YsqALM_ScanExtraData{};
    // Released only after the record that pointed to it has been replaced.
    openAppName_.reset();
    counted_ = true;
}

}  // namespace fennick
