// The state of one scan that several threads share: the status snapshot the
// scan engine polls, the page property it takes, the common state the device
// callbacks fill, and the list of files the driver wrote.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/error.h"
#include "lorrow/export.h"
#include "sm_image_info.h"

class Kelvo_ICAScanParam;
class Kelvo_ICADeviceCommon;

// One snapshot of the device side of a scan.
class LORROW_EXPORT Kelvo_ICAStatus {
  public:
    const foundation::Error& error() const { return error_; }
    void setError(const foundation::Error& e) { error_ = e; }
    std::uint32_t progress() const { return progress_; }
    void setProgress(std::uint32_t v) { progress_ = v; }
    std::uint32_t scanPage() const { return scanPage_; }
    void setScanPage(std::uint32_t v) { scanPage_ = v; }
    std::uint32_t scanStatus() const { return scanStatus_; }
    void setScanStatus(std::uint32_t v) { scanStatus_ = v; }
    std::int32_t scanStatusMsg() const { return scanStatusMsg_; }
    void setScanStatusMsg(std::int32_t v) { scanStatusMsg_ = v; }
    std::int32_t scanStatusProgressInfo() const { return scanStatusProgressInfo_; }
    void setScanStatusProgressInfo(std::int32_t v) { scanStatusProgressInfo_ = v; }
    std::int32_t scanStatusCancelButton() const { return scanStatusCancelButton_; }
    void setScanStatusCancelButton(std::int32_t v) { scanStatusCancelButton_ = v; }
    std::uint64_t detailStatus() const { return detailStatus_; }
    // 0 clears the scan status too; 9 sets it to 0, 6 to 8, 5 to 2; others keep it.
    void setDetailStatus(std::uint64_t v);
    // Derives the message fields from the detail status, the scan's parameters
    // (may be null) and the common state's page count.
    void SetScanStatus(std::uint64_t detailStatus, const Kelvo_ICAScanParam* param, std::uint32_t progress,
                       const Kelvo_ICADeviceCommon& common);
    // The field-by-field copy (detail status last, through its setter).
    Kelvo_ICAStatus copy() const;

  private:
    foundation::Error error_;
    std::uint32_t progress_ = 0;
    std::uint32_t scanPage_ = 0;
    std::uint32_t scanStatus_ = 0;
    std::int32_t scanStatusMsg_ = 0;
    std::int32_t scanStatusProgressInfo_ = 0;
    std::int32_t scanStatusCancelButton_ = 0;
    std::uint64_t detailStatus_ = 0;
};

// One scanned page handed to the scan engine.
class LORROW_EXPORT Kelvo_ICAIMAGEPROPERTY {
  public:
    SM_ImageProperty_Struct imageProperty{};
    std::filesystem::path imageURL;
    std::uint64_t imageType = 0;  // 1 photo, 2 document, 0 no result
    std::uint64_t autoFilmDetect = 0;
    std::uint64_t autoDetect = 0;
    std::uint64_t docAutoDetect = 0;
    bool isAlreadyAutoImageProcess = false;
};

// The scan under way; one for the life of the browser. Scalars are atomic; the
// error and the two lists each have their own lock.
class LORROW_EXPORT Kelvo_ICADeviceCommon {
  public:
#define LORROW_COMMON_SCALAR(Type, name, Setter) \
    Type name() const { return name##_.load(); } \
    void Setter(Type v) { name##_.store(v); }
// A field the scan's waits look at: setting it wakes them.
#define LORROW_COMMON_WATCHED(Type, name, Setter) \
    Type name() const { return name##_.load(); }  \
    void Setter(Type v) {                         \
        name##_.store(v);                         \
        noteChange();                             \
    }
    LORROW_COMMON_SCALAR(std::uint32_t, progress, setProgress)
    LORROW_COMMON_SCALAR(bool, isAlreadyAutoImageProcess, setIsAlreadyAutoImageProcess)
    LORROW_COMMON_SCALAR(std::uint64_t, imageType, setImageType)
    LORROW_COMMON_SCALAR(std::uint64_t, autoFilmDetect, setAutoFilmDetect)
    LORROW_COMMON_SCALAR(std::uint64_t, autoDetect, setAutoDetect)
    LORROW_COMMON_SCALAR(std::uint64_t, docAutoDetect, setDocAutoDetect)
    LORROW_COMMON_SCALAR(bool, isPageCountDone, setIsPageCountDone)
    LORROW_COMMON_SCALAR(std::uint32_t, scanPage, setScanPage)
    LORROW_COMMON_WATCHED(bool, isCanceled, setIsCanceled)
    LORROW_COMMON_WATCHED(std::uint64_t, detailStatus, setDetailStatus)
    LORROW_COMMON_WATCHED(bool, isCommingFU, setIsCommingFU)
    LORROW_COMMON_SCALAR(bool, isAlreadyGetDSNames, setIsAlreadyGetDSNames)
    LORROW_COMMON_SCALAR(std::int32_t, targetUsbLocationID, setTargetUsbLocationID)
    LORROW_COMMON_SCALAR(bool, isOpenAnyDevice, setIsOpenAnyDevice)
    LORROW_COMMON_SCALAR(std::uint32_t, receive_pages, setReceive_pages)
    LORROW_COMMON_SCALAR(bool, request_fu_flatbed, setRequest_fu_flatbed)
    LORROW_COMMON_SCALAR(bool, request_fu_adf, setRequest_fu_adf)
#undef LORROW_COMMON_WATCHED
#undef LORROW_COMMON_SCALAR

    // A copy of the kept error (empty when none).
    foundation::Error error() const;
    void setError(const foundation::Error& e);
    bool hasError() const;

    // Pages of this request, in arrival order.
    void addImageProperty(std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> p);
    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> imageProperties() const;
    std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> firstImageProperty() const;
    // Removes and answers the first page, or null.
    std::shared_ptr<Kelvo_ICAIMAGEPROPERTY> takeFirstImageProperty();
    std::size_t imagePropertyCount() const;
    // Copies the automatic results into every stored page, newest first.
    void applyAutoResultToImageProperties();

    // False for a new URL (which is remembered), true for one seen before.
    bool hasAlreadyComeDitScanToURL(const std::filesystem::path& url);

    // Resets the fields of a new scan (detail status 1).
    void resetParameter();

    // The waits of a scan (for a page, the status, the unit) wake on every
    // change they look at: a page, the kept error, the detail status, a
    // cancel, the unit's answer, and whatever noteChange() is told of. Take
    // the token before looking; waitChange returns once a change came after
    // it, or at the deadline.
    std::uint64_t changeToken() const;
    void noteChange();
    void waitChange(std::uint64_t token, dispatch::SteadyTime deadline) const;

  private:
    std::atomic<std::uint32_t> progress_{0};
    std::atomic<bool> isAlreadyAutoImageProcess_{false};
    std::atomic<std::uint64_t> imageType_{0};
    std::atomic<std::uint64_t> autoFilmDetect_{0};
    std::atomic<std::uint64_t> autoDetect_{0};
    std::atomic<std::uint64_t> docAutoDetect_{0};
    std::atomic<bool> isPageCountDone_{false};
    std::atomic<std::uint32_t> scanPage_{0};
    std::atomic<bool> isCanceled_{false};
    std::atomic<std::uint64_t> detailStatus_{0};
    std::atomic<bool> isCommingFU_{false};
    std::atomic<bool> isAlreadyGetDSNames_{false};
    std::atomic<std::int32_t> targetUsbLocationID_{0};
    std::atomic<bool> isOpenAnyDevice_{false};
    std::atomic<std::uint32_t> receive_pages_{0};
    std::atomic<bool> request_fu_flatbed_{false};
    std::atomic<bool> request_fu_adf_{false};

    mutable std::mutex errorMutex_;
    foundation::Error error_;
    mutable std::mutex propertiesMutex_;
    std::vector<std::shared_ptr<Kelvo_ICAIMAGEPROPERTY>> imageProperties_;
    mutable std::mutex urlsMutex_;
    std::vector<std::string> didScanToURLs_;
    mutable std::mutex changeMutex_;
    mutable std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

// One file written by the driver, and whether it is kept.
struct LORROW_EXPORT Kelvo_ICAFile {
    std::filesystem::path url;
    bool isSave = true;
};

class LORROW_EXPORT Kelvo_ICAFiles {
  public:
    ~Kelvo_ICAFiles();
    void addFile(const Kelvo_ICAFile& file);
    // Deletes every listed file from disk (errors ignored) and empties the list.
    void removeAllFiles();
    // Deletes the files not to be kept; the list stays.
    void removeNotSaveFiles();
    bool hasSaveFile() const;
    void resetParameters();
    std::vector<Kelvo_ICAFile> files() const;

  private:
    mutable std::mutex m_;
    std::vector<Kelvo_ICAFile> files_;
};
