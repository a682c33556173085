// What the gallery puts behind the dialog windows' seams: a driver whose
// progress job sends one record and holds until the picture is taken, whose
// pages are fixed sample pages, a network selection of fixed scanners, and a
// desktop without a default mail program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialogs/dialog_services.h"
#include "lorrow/nw_records.h"
#include "workspace/workspace.h"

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

    // Sample pages by path: width and height in pixels at 300 dpi, and what
    // the simulated scanner draws on them ("document", "photo", "photos3").
    void addPage(const std::string& path, int width, int height, const std::string& variant = "document",
                 int sheet = 1);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    SM_ProgressInfo_struct record_{};
    bool held_ = false;
    struct Page {
        core::ImageInfo info;
        std::string variant;
        int sheet = 1;
    };
    std::map<std::string, Page> pages_;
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

// The desktop's workspace, but with no default mail program: the windows
// that name the mailer show the same on every machine, and no desktop query
// (xdg-mime and the programs it starts) runs for each such window.
class NoMailerWorkspace final : public workspace::Workspace {
  public:
    NoMailerWorkspace() : desktop_(workspace::makeDesktop()) {}
    bool openFiles(const std::vector<std::filesystem::path>& files) override { return desktop_->openFiles(files); }
    bool revealFiles(const std::vector<std::filesystem::path>& files) override { return desktop_->revealFiles(files); }
    bool mailFiles(const std::vector<std::filesystem::path>& files) override { return desktop_->mailFiles(files); }
    std::string defaultMailer() override { return {}; }
    bool openUrl(const std::string& url) override { return desktop_->openUrl(url); }
    std::vector<workspace::DesktopEntry> applications() override { return desktop_->applications(); }
    bool launch(const workspace::Application& app, const std::vector<std::string>& args,
                const std::vector<std::filesystem::path>& files) override {
        return desktop_->launch(app, args, files);
    }

  private:
    std::shared_ptr<workspace::Workspace> desktop_;
};

}  // namespace gallery
