// What the gallery puts behind the dialog windows' seams: a driver whose
// progress job sends one record and holds until the picture is taken, whose
// pages are fixed sample pages, and a network selection of fixed scanners.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "dialogs/dialog_services.h"
#include "lorrow/nw_records.h"

namespace gallery {

class FakeDriver final : public dialogs::DialogDriver {
  public:
    // The next progress job sends `record` and then waits for release().
    void hold(const SM_ProgressInfo_struct& record);
    void release();

    uint32_t RunProgressJob(int scanId, std::shared_ptr<void> argument, int xformType, int messageId,
                            const core::ProgressCallback& callback) override;
    void CancelScan() override {}
    void SFSMultiPageExit() override {}
    void SFSMultiPageScan() override {}
    void SetCancel() override {}
    bool IsCancel() override { return false; }
    void ClearCancel() override {}
    uint32_t GetRawImageInfo(int uicid, const std::string& path, core::ImageObject& out) override;
    std::unique_ptr<uint8_t[]> LoadThumbnail(int uicid, const std::string& path, core::ImageInfo& info,
                                              int size) override;
    void SetFilePrefix(std::optional<std::string>) override {}
    std::string GetBonjourName() override { return {}; }

    // Sample pages by path: width and height in pixels.
    void addPage(const std::string& path, int width, int height);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    SM_ProgressInfo_struct record_{};
    bool held_ = false;
    std::map<std::string, core::ImageInfo> pages_;
};

class FakeNetwork final : public dialogs::NetworkSelection {
  public:
    void add(const std::string& model, const std::string& bonjourName, bool pull, bool push);
    std::optional<Kelvo_ICANWSelect> Read() override;
    void Save(const Kelvo_ICANWSelect&) override {}
    void SetNWScanAgent(int) override {}
    void SetBonjourDelegate(std::function<void(int)>) override {}

  private:
    std::mutex m_;
    Kelvo_ICANWSelect stored_;
};

}  // namespace gallery
