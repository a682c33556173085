// The stitch window: empty, and with two scanned pieces placed, left to right
// and right to left.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gallery.h"
#include "settingsui/seams.h"
#include "stitch/merge_window.h"
#include "uitest/qt_app.h"

namespace {

// Two fixed pieces as a scan of the flatbed would give them: white pages with
// a coloured bar and grey lines, A4 at 75 dpi.
class SamplePieces final : public stitch::StitchScanPort {
  public:
    explicit SamplePieces(std::string folder) : folder_(std::move(folder)) {}
    int EndStitchScan(int code, stitch::Kelvo_DlgImageMerge*, int) override { return code == 1 ? 0 : code; }
    int RequireNextScan(int, int, int) override { return 0; }
    std::vector<core::ImageObject> GetScanedImage() override {
        std::lock_guard lock(m_);
        return scanned_;
    }
    void ClearScanedImage() override {
        std::lock_guard lock(m_);
        scanned_.clear();
    }
    uint32_t GetScanModuleLastError() override { return 0; }
    std::unique_ptr<std::uint8_t[]> LoadRawImageData(int, const std::string& path, core::ImageInfo& info, int mode,
                                                     int size) override {
        const bool thumbnail = mode == 0;
        const int w = thumbnail ? size : 620, h = thumbnail ? size : 877;
        const int second = path.find("second") != std::string::npos ? 1 : 0;
        auto px = std::make_unique<std::uint8_t[]>(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
                std::uint8_t r = 255, g = 255, b = 255;
                const int band = y * 40 / h;
                if (band == 3 && x > w / 10 && x < w * 9 / 10) {
                    r = second ? 40 : 220;
                    g = 90;
                    b = second ? 220 : 40;
                } else if (band > 5 && band < 38 && band % 2 == 0 && x > w / 10 && x < w * (6 + (band % 3)) / 10) {
                    r = g = b = 90;
                }
                p[0] = 255;
                p[1] = r;
                p[2] = g;
                p[3] = b;
            }
        }
        info.fileDepth = 24;
        info.dataDepth = 32;
        info.width = w;
        info.height = h;
        info.resolution = thumbnail ? size : 75;
        return px;
    }
    // Settings values go to the model, as the program's port sends them.
    int GetValue(int uicid, int itemId) override {
        auto bridge = settingsui::services().bridge;
        return bridge ? bridge->GetValue(uicid, itemId) : 0;
    }
    void SetValue(int uicid, int itemId, int value) override {
        if (auto bridge = settingsui::services().bridge) bridge->SetValue(uicid, itemId, value);
    }
    void LaunchManual(int, int) override {}
    void SetUIAction(int, int, int, int) override {}

    void scan(std::vector<std::string> names) {
        std::lock_guard lock(m_);
        scanned_.clear();
        for (const std::string& n : names) scanned_.push_back({folder_ + "/" + n, {}});
    }

  private:
    std::mutex m_;
    std::string folder_;
    std::vector<core::ImageObject> scanned_;
};

void Stitch(gallery::Session& s) {
    // The scan buttons reach no scanner here: the pieces come from the port.
    const settingsui::Services saved = settingsui::services();
    settingsui::Services noScans = saved;
    noScans.driver = nullptr;
    settingsui::installServices(noScans);
    for (const bool rtl : {false, true}) {
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        const std::string direction = rtl ? "-rtl" : "";
        auto port = std::make_shared<SamplePieces>(s.setup().fixtures);
        auto* w = new stitch::Kelvo_DlgImageMerge(port);
        QPointer<stitch::Kelvo_DlgImageMerge> window(w);
        w->SetUICID(s.setup().uicid);
        w->setCtrlID(stitch::kDlgImageMerge);
        w->setWindowTitle(9134);
        if (w->DoModal(nullptr, 2) != 3 || !uitest::pumpUntil([&] { return window && window->isVisible(); }, 20000)) {
            s.fail("8108" + direction, "the stitch window was not shown");
        } else {
            // The window takes most of the screen; the pictures show it at its
            // smallest, the size of an 800 x 600 screen.
            w->resize(w->minimumSize());
            uitest::pump();
            s.shoot("8108-empty" + direction, w);
            // One scan gives both pieces, as a scan of two pages would.
            port->scan({"first.tif", "second.tif"});
            auto* scanButton = qobject_cast<QAbstractButton*>(w->control(stitch::kIdScanFirst));
            if (scanButton) scanButton->click();
            uitest::pumpUntil([&] { return !window || !window->isClickBusy(); }, 20000);
            uitest::pump();
            if (window && window->controller() && window->controller()->IsValidItem(1))
                s.shoot("8108-two-pieces" + direction, w);
            else
                s.fail("8108-two-pieces" + direction, "the two pieces were not placed");
        }
        delete window.data();
        uitest::pump();
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    settingsui::installServices(saved);
}

}  // namespace

GALLERY_WINDOWS("30-stitch", Stitch);
