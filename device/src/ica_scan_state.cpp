/*
 * Keeps the shared state of a scan and turns it into the answer to a status query.
 * Kelvo_ICADeviceCommon holds the error, the page queue and the page URLs already seen, and guards
 * them with separate mutexes. A new error or page also raises a change counter, so a waiter takes
 * changeToken(), looks at the state and then calls waitChange with that token. Kelvo_ICAStatus
 * maps the detail status to a message and falls back on the message of the previous query.
 * Kelvo_ICAFiles tracks page files and deletes them from disk after it has let go of its lock.
 */
#include "lorrow/ica_scan_state.h"

#include <atomic>
#include <system_error>

#include "lorrow/ica_scan_param.h"
#include "scan_record.h"

namespace {
// The message of the previous status query (process-wide).
std::atomic<std::int32_t> g_previousMessage{0};
}  // namespace

// Values other than 0, 5, 6 and 9 leave scanStatus_ as it was: 5 sets it to 2, and a following 7
// keeps that 2.
void Kelvo_ICAStatus::setDetailStatus(std::uint64_t v) {
    if (v == 0) {
        detailStatus_ = 0;
        scanStatus_ = 0;
        return;
    }
    detailStatus_ = v;
    if (v == 9) scanStatus_ = 0;
    if (v == 6) scanStatus_ = 8;
    if (v == 5) scanStatus_ = 2;
}

void Kelvo_ICAStatus::SetScanStatus(std::uint64_t detailStatus, const Kelvo_ICAScanParam* param, std::uint32_t progress,
                                    const Kelvo_ICADeviceCommon& common) {
    progress_ = progress;
    std::int32_t msg = 0;
    // A UION scan knows two messages, 1 for detail 1 and 0 for the rest, so it gets neither
    // progress information nor a cancel button.
    if (param != nullptr && param->isUION()) {
        msg = detailStatus == 1 ? 1 : 0;
    } else {
        switch (detailStatus) {
            case 0:
                msg = 0;
                break;
            case 1:
                msg = 1;
                break;
            case 3:
            case 4:
            case 5:
                msg = 2;
                break;
            case 6:
            case 7:
                msg = 8;
                break;
            case 8:
                msg = 12;
                break;
            case 9:
            case 10:
                msg = 11;
                break;
            default:  // 2 and anything above 10 keep the previous message
                msg = g_previousMessage.load();
                break;
        }
    }
    // Once a page is counted, message 2 becomes 8. Detail 4 with a page count of 2 thus gives
    // message 8, progress information 2 and a cancel button, unless the record is a push
    // multi-page PDF.
    if (msg == 2 && common.scanPage() != 0) msg = 8;
    if (msg == 8) {
        scanStatusProgressInfo_ = 2;
        scanStatusCancelButton_ = 1;
        if (param != nullptr && lorrow::isPushMultiPagePDF(param->scanParam())) scanStatusCancelButton_ = 0;
    } else {
        scanStatusProgressInfo_ = msg == 9 ? 2 : 0;
        scanStatusCancelButton_ = 0;
    }
    scanStatusMsg_ = msg;
    scanPage_ = 0;
    if (param != nullptr && param->isPageDisplay() && (msg == 8 || msg == 9)) {
        // A count of 0 is shown as page 1, since the first page is under way before it is counted.
        scanPage_ = common.scanPage() == 0 ? 1 : common.scanPage();
    }
    // Stored after the step from 2 to 8, so a later detail 2 repeats 8. All status objects share
    // this memory.
    g_previousMessage.store(msg);
}

Kelvo_ICAStatus Kelvo_ICAStatus::copy() const {
    Kelvo_ICAStatus c;
    c.setError(error_);
    c.setProgress(progress_);
    c.setScanPage(scanPage_);
    c.setScanStatus(scanStatus_);
    c.setScanStatusMsg(scanStatusMsg_);
    c.setScanStatusProgressInfo(scanStatusProgressInfo_);
    c.setScanStatusCancelButton(scanStatusCancelButton_);
    // Runs after setScanStatus: for details 0, 5, 6 and 9 scanStatus_ is derived anew, for others
    // the copied value stands.
    c.setDetailStatus(detailStatus_);
    return c;
}

// ---- Kelvo_ICADeviceCommon ----------------------------------------------------------

foundation::Error Kelvo_ICADeviceCommon::error() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
}

void Kelvo_ICADeviceCommon::setError(const foundation::Error& e) {
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        error_ = e;
    }
    // Called with errorMutex_ released, so a woken waiter can read the error at once and the two
    // mutexes are not nested.
    noteChange();
}

bool Kelvo_ICADeviceCommon::hasError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_.isSet();
}

void Kelvo_ICADeviceCommon::addImageProperty(std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> p) {
    // Null is kept out of the list because applyAutoResultToImageProperties dereferences the
    // entries without a test.
    if (!p) return;
    {
        std::lock_guard<std::mutex> lock(propertiesMutex_);
        imageProperties_.push_back(std::move(p));
    }
    noteChange();
}

std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> Kelvo_ICADeviceCommon::imageProperties() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return imageProperties_;
}

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICADeviceCommon::firstImageProperty() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return imageProperties_.empty() ? nullptr : imageProperties_.front();
}

std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> Kelvo_ICADeviceCommon::takeFirstImageProperty() {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (imageProperties_.empty()) return nullptr;
    auto p = imageProperties_.front();
    imageProperties_.erase(imageProperties_.begin());
    return p;
}

std::size_t Kelvo_ICADeviceCommon::imagePropertyCount() const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return imageProperties_.size();
}

void Kelvo_ICADeviceCommon::applyAutoResultToImageProperties() {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    for (auto it = imageProperties_.rbegin(); it != imageProperties_.rend(); ++it) {
        // The list shares its objects with the copies imageProperties() hands out, so holders of a
        // queued page see the new results too.
        auto& p = **it;
        p.isAlreadyAutoImageProcess = isAlreadyAutoImageProcess();
        p.imageType = imageType();
        p.autoFilmDetect = autoFilmDetect();
        p.autoDetect = autoDetect();
        p.docAutoDetect = docAutoDetect();
    }
}

bool Kelvo_ICADeviceCommon::hasAlreadyComeDitScanToURL(const std::filesystem::path& url) {
    if (url.empty()) return false;
    // The normal form makes "/t/a/../p.tiff" and "/t/p.tiff" one page. Search and insertion share
    // one lock, so of two threads with the same URL one gets false.
    const std::string s = url.lexically_normal().string();
    std::lock_guard<std::mutex> lock(urlsMutex_);
    for (const auto& u : didScanToURLs_) {
        if (u == s) return true;
    }
    didScanToURLs_.push_back(s);
    return false;
}

void Kelvo_ICADeviceCommon::resetParameter() {
    setProgress(0);
    setIsAlreadyAutoImageProcess(false);
    setImageType(0);
    setAutoFilmDetect(0);
    setAutoDetect(0);
    setDocAutoDetect(0);
    setIsPageCountDone(false);
    setScanPage(0);
    {
        std::lock_guard<std::mutex> lock(propertiesMutex_);
        imageProperties_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(urlsMutex_);
        didScanToURLs_.clear();
    }
    setIsCanceled(false);
    // A reset scan starts at detail 1, which SetScanStatus reports as message 1, not at 0.
    setDetailStatus(1);
    setIsCommingFU(false);
    setTargetUsbLocationID(0);
    // Comes last: setError raises the change counter, and a waiter it wakes finds the other fields
    // reset.
    setError({});
}

std::uint64_t Kelvo_ICADeviceCommon::changeToken() const {
    std::lock_guard<std::mutex> lock(changeMutex_);
    return changes_;
}

void Kelvo_ICADeviceCommon::noteChange() {
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        // Raised under the mutex that waitChange holds while it compares, so no change slips in
        // between its test and its sleep.
        ++changes_;
    }
    changed_.notify_all();
}

void Kelvo_ICADeviceCommon::waitChange(std::uint64_t token, dispatch::SteadyTime deadline) const {
    std::unique_lock<std::mutex> lock(changeMutex_);
    dispatch::waitUntil(changed_, lock, deadline, [&] { return changes_ != token; });
}

// ---- Kelvo_ICAFiles ----------------------------------------------------------------------

Kelvo_ICAFiles::~Kelvo_ICAFiles() { removeAllFiles(); }

void Kelvo_ICAFiles::addFile(const Kelvo_ICAFile& file) {
    if (file.url.empty()) return;
    std::lock_guard<std::mutex> lock(m_);
    files_.push_back(file);
}

void Kelvo_ICAFiles::removeAllFiles() {
    std::vector<Kelvo_ICAFile> files;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The list is emptied first and the disk work done without the lock. Saved files are
        // deleted as well.
        files.swap(files_);
    }
    for (const auto& f : files) {
        std::error_code ec;
        std::filesystem::remove(f.url, ec);
    }
}

void Kelvo_ICAFiles::removeNotSaveFiles() {
    std::vector<std::filesystem::path> doomed;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The entries stay in the list after their files are gone, so files() still names them.
        for (const auto& f : files_) {
            if (!f.isSave) doomed.push_back(f.url);
        }
    }
    for (const auto& p : doomed) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
}

bool Kelvo_ICAFiles::hasSaveFile() const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& f : files_) {
        if (f.isSave) return true;
    }
    return false;
}

void Kelvo_ICAFiles::resetParameters() {
    std::lock_guard<std::mutex> lock(m_);
    // Forgets the entries but leaves their files on disk, where the destructor no longer reaches
    // them.
    files_.clear();
}

std::vector<Kelvo_ICAFile> Kelvo_ICAFiles::files() const {
    std::lock_guard<std::mutex> lock(m_);
    return files_;
}
