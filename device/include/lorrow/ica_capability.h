// The capability probe: opens a session on a new scanner, selects the flatbed
// and the document feeder in turn to read their sizes and resolutions, makes a
// 32 x 32 test scan where a network driver may render its images itself (the
// "cr" key), asks whether the scanner can push scans, closes the session and
// tells its delegate the capabilities. Before a local scanner's test scan it
// tells its delegate the units read so far, so that the scanner can be listed
// without waiting for the scan (a warming-up lamp takes seconds). It is the device's
// delegate while it runs; every ending path sets `finish`, which holds once
// the units told before the test scan have reached the delegate too.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/plist.h"
#include "imagecapture/device.h"
#include "lorrow/export.h"
#include "lorrow/ica_signal.h"

class ysqica_capability;

class LORROW_EXPORT ysqica_capability_delegate {
  public:
    virtual ~ysqica_capability_delegate();
    // On a global queue, when the probe ended without an error.
    virtual void GotCapability(ysqica_capability& probe) = 0;
    // On a global queue, when the probe has read every unit and starts its
    // test scan: GetDic has no "cr" or "push" yet. It may come after
    // GotCapability on a busy machine (see capabilityTold).
    virtual void GotUnits(ysqica_capability& probe);
};

class LORROW_EXPORT ysqica_capability : public imagecapture::ICDeviceDelegate,
                                        public std::enable_shared_from_this<ysqica_capability> {
  public:
    // The push check of a device (Bonjour name, device) answering a push type, or false.
    using PushCheck =
        std::function<bool(const std::string& bonjourName, const imagecapture::ICDevice& device, int* pushType)>;
    static constexpr const char* kEmulatorDriverPath = "/Library/Image Capture/Devices/Vessa ZuvScannerX.app";

    static std::shared_ptr<ysqica_capability> initWith(std::string model, std::int64_t interface);
    ~ysqica_capability() override;

    void setDelegate(std::weak_ptr<ysqica_capability_delegate> d);
    // The push check (Kelvo_PushSupport unless a test sets another).
    void setPushCheck(PushCheck check);
    void GetCapability(const std::shared_ptr<imagecapture::ICScannerDevice>& device);

    const std::string& GetModel() const { return model_; }
    std::int64_t GetInterface() const { return interface_; }
    foundation::Value GetDic() const;
    std::shared_ptr<imagecapture::ICScannerDevice> device() const;
    bool cancel() const { return cancel_.load(); }
    // Cancelling also stops a test scan under way.
    void setCancel(bool on);
    // The probe has ended and told its delegate all it will: a probe whose
    // test scan ended (or failed) while GotUnits still runs has not finished.
    bool finish() const { return finish_.load() && tellingUnits_.load() == 0; }
    // The units are being told (GotUnits, from the start of the test scan):
    // only the test scan's findings are left.
    bool listed() const { return listed_.load(); }
    // GotUnits is due or running.
    bool tellingUnits() const { return tellingUnits_.load() != 0; }
    // GotCapability has been called or is about to be.
    bool capabilityTold() const { return told_.load(); }
    // The folder of the test scan (a private work folder), once made.
    std::filesystem::path testScanFolder() const;

    static bool isICAEmulatorDriver(const imagecapture::ICDevice& device);
    // A device reached through the SANE backend (module path "sane:<backend>"):
    // its options give every capability, so it gets no test scan, and a
    // feeder-only scanner needs no flatbed.
    static bool isSaneDriver(const imagecapture::ICDevice& device);
    // 129 for "Type1", 130 for "Type2", 255 for "NotSupported" in the bracketed
    // list of the device's Bonjour service name; 1 when nothing is found.
    static int getPushTypeICAEmulatorDriver(const imagecapture::ICDevice& device);
    // The document name of the test scan: letters, digits, '-' and '_' of the
    // device's name and location, never a separator, a leading dot or "..".
    static std::string testScanName(const imagecapture::ICDevice& device);

    // Device callbacks (device thread).
    void didOpenSession(const std::shared_ptr<imagecapture::ICDevice>& device, const foundation::Error& error) override;
    void deviceDidBecomeReady(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didSelectFunctionalUnit(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                                 const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit,
                                 const foundation::Error& error) override;
    void didScanToURL(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                      const std::filesystem::path& url) override;
    void didCompleteScan(const std::shared_ptr<imagecapture::ICScannerDevice>& scanner,
                         const foundation::Error& error) override;
    void didCloseSession(const std::shared_ptr<imagecapture::ICDevice>& device,
                         const foundation::Error& error) override;
    void didRemoveDevice(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void deviceDidChangeName(const std::shared_ptr<imagecapture::ICDevice>& device) override;
    void didEncounterError(const std::shared_ptr<imagecapture::ICDevice>& device,
                           const foundation::Error& error) override;

    Kelvo_ICASignal _cap_signal;

  private:
    ysqica_capability(std::string model, std::int64_t interface);
    bool mine(const std::shared_ptr<imagecapture::ICDevice>& device) const;
    // A SANE scanner with a feeder and no flatbed, its feeder recorded.
    bool feederOnlySane() const;
    bool set_delegate();
    void clear_delegate();
    void requestOpenSession();
    void requestSelect(imagecapture::FunctionalUnitType type);
    void requestCloseSession();
    void GetCRFlag();
    void requestScan();
    void tellUnits();
    void testStep(const std::shared_ptr<imagecapture::ICScannerFunctionalUnit>& unit);
    void broadcast();
    void retryOpen();

    mutable std::recursive_mutex m_;
    std::string model_;
    std::int64_t interface_;
    std::weak_ptr<ysqica_capability_delegate> delegate_;
    PushCheck pushCheck_;
    std::shared_ptr<imagecapture::ICScannerDevice> device_;
    foundation::Value dic_;
    bool haveDic_ = false;
    bool requestOpen_ = false, opened_ = false, ready_ = false, requestClose_ = false, closeStarted_ = false;
    bool closed_ = false, removed_ = false, requestFlatbed_ = false, requestFeeder_ = false;
    bool flatbedDone_ = false, feederDone_ = false, illegal_ = false, cannotRequest_ = false;
    bool requestScan_ = false, gotFile_ = false;
    int openRetries_ = 0;
    int crFlag_ = -1;
    foundation::Error openError_, closeError_, selectError_, scanError_;
    std::filesystem::path scanFolder_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finish_{false};
    std::atomic<bool> listed_{false};
    std::atomic<bool> told_{false};
    std::atomic<int> tellingUnits_{0};
};

// Waits until every capability probe a device-list refresh started has ended
// (a refresh may end while probes still take their test scans, their findings
// following); false when `seconds` of clock passed first.
LORROW_EXPORT bool waitCapabilityProbes(double seconds);

// How long a cancelled probe is given to end (a test scan stops at once).
inline constexpr double kProbeCancelBound = 5;

// What a program does before it ends: waits up to `seconds` of clock for the
// probes as waitCapabilityProbes does, then cancels those still running (their
// test scans too) and waits up to kProbeCancelBound for them, so that their
// work folders are removed. False when a probe is still running after that.
LORROW_EXPORT bool endCapabilityProbes(double seconds);

// Removes the probes' work folders left by processes that have ended (a
// program killed during a test scan).
LORROW_EXPORT void collectDeadProbeFolders();
