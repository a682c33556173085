// The scan session: one per process. It holds the job of the current scan,
// the session work folder and the folders this process made.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "scan_job.h"

namespace pardew {

// The device facade bound now (null when none).
std::shared_ptr<ScanDeviceFacade> BoundDeviceFacade();

class ICAHandler {
  public:
    // Made on first use, never destroyed (threads may still read it at exit).
    static ICAHandler& Instance();

    std::shared_ptr<ScanJob> Job() const;

    // A fresh idle job: error 0, the sequence ended. A scan still running must
    // have been ended first (EndLiveScan).
    void ResetICA();
    // Ends a scan whose thread still runs: marks its end, cancels its device and
    // joins it within the bound. 0 or 0xBCA01.
    std::uint32_t EndLiveScan();
    // A job for a new scan with a clone of the settings.
    std::uint32_t Initialize(const ISM_SCAN_PARAM* settings, std::uint32_t firstIndex);
    std::uint32_t StartScan() { return Job()->StartScan(); }
    std::uint32_t EndScan() { return Job()->EndScan(); }
    void Finalize(unsigned int* nextIndex, unsigned int* outFormat, unsigned int* documentKind,
                  unsigned int* reserved) {
        Job()->Finalize(nextIndex, outFormat, documentKind, reserved);
    }

    // The session work folder, ending in "/" (empty before the first).
    foundation::WString GetTempFolderPath() const;
    void SetTempFolderPath(const foundation::WString& folder);
    // Makes the first free "ORBELLE" + two digits below parent (0700) and
    // keeps it as the session work folder; returns its code.
    std::uint32_t MakeWorkFolder(const foundation::WString& parent, foundation::WString* made);
    // Removes every work folder this process made, and forgets the session's.
    std::uint32_t RemoveWorkFolders();

    // Names of the attached scanners; each in a zeroed buffer of at least 64
    // bytes, never cut.
    std::uint32_t GetDeviceList(char*** list, unsigned int* count);

  private:
    ICAHandler();

    mutable std::mutex m_;
    std::shared_ptr<ScanJob> job_;
    foundation::WString workFolder_;
    std::vector<foundation::WString> madeFolders_;
};

}  // namespace pardew
