// The stitch road end to end, offscreen: the core opens the stitch window
// through the real scan driver, the window's two scan buttons scan the
// simulated flatbed through the real engine, device layer and save module,
// and Save joins the two pieces through the core's join into one JPEG that
// the after-scan road names and places. The file is read back through the
// imaging layer; each half carries its piece's page stamp.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <cmath>
#include <optional>

#include "core/scan_module.h"
#include "core/scan_road_binding.h"
#include "core/stitch_port.h"
#include "coretest/fake_engine.h"
#include "foundation/paths.h"
#include "image_support.h"
#include "imagecapture/sim/page.h"
#include "imaging/decoder.h"
#include "orbtest/paths.h"
#include "scan_support.h"
#include "settings_page/fakes.h"
#include "settingsui/images.h"
#include "settingsui/ui_item_core.h"
#include "stitch/merge_window.h"
#include "stitch/stitch_port_qt.h"
#include "support/road_fixture.h"
#include "uitest/qt_app.h"

namespace {

using core::m_ScanModule;
using stitch::Kelvo_DlgImageMerge;

constexpr int kToken = core::kFirstStartToken;

// The control engine's scan calls go to the core's scan driver, as the
// program binds them.
class ScanModuleDriver final : public settingsui::ScanDriver {
  public:
    int ExecFunction(QWidget*, int functionId, int uicid) override {
        return m_ScanModule.ExecFunction(nullptr, functionId, uicid);
    }
    void SetCallbackUIItem(settingsui::CUIItemCore* item) override {
        m_ScanModule.SetCallbackUIItem([item] { item->InvoleCallbackFunction(); });
    }
    void SetNotSupportScanErrorFlg(bool on) override { m_ScanModule.SetNotSupportScanErrorFlg(on); }
    uint32_t GetScanModuleLastError() override { return m_ScanModule.GetScanModuleLastError(); }
    void UpdateDeviceInfomation(int uicid) override { m_ScanModule.UpdateDeviceInfomation(uicid); }
    void SetUpdateDeviceFlg(bool on) override { m_ScanModule.SetUpdateDeviceFlg(on ? 1 : 0); }
};

// Where piece `item`'s page centre lands in the output, in output pixels.
QPointF PageCentre(const core::SMergeItem& item, const core::StitchRect& crop, double outputDpi) {
    const double r = item.info.resolution > 0 ? item.info.resolution : 75;
    const double x = item.info.width * 600.0 / r / 2, y = item.info.height * 600.0 / r / 2;
    const core::StitchInfo& s = item.stitch;
    const double u = s.m11 * x + s.m12 * y + s.m13 - crop.x, v = s.m21 * x + s.m22 * y + s.m23 - crop.y;
    return {u * outputDpi / 600, v * outputDpi / 600};
}

// The page stamp read from a square of the joined image around `centre`,
// searched a few pixels around it (the page's size rounds to whole pixels).
std::optional<imagecapture::sim::StampValue> StampNear(const imaging::Image& image, QPointF centre, double dpi) {
    const int side = int(std::ceil(2.0 * dpi));  // the stamp and its margin are 1.8 in
    for (int dy = -6; dy <= 6; ++dy) {
        for (int dx = -6; dx <= 6; ++dx) {
            const int x0 = int(std::lround(centre.x())) + dx - side / 2,
                      y0 = int(std::lround(centre.y())) + dy - side / 2;
            if (x0 < 0 || y0 < 0 || x0 + side > int(image.width) || y0 + side > int(image.height)) continue;
            imagecapture::sim::GreyImage grey;
            grey.width = grey.height = std::uint32_t(side);
            grey.pixels.resize(size_t(side) * size_t(side));
            for (int y = 0; y < side; ++y) {
                const std::uint8_t* row = image.Row(std::uint32_t(y0 + y));
                for (int x = 0; x < side; ++x) {
                    const std::uint8_t* p = row + size_t(x0 + x) * 3;
                    grey.pixels[size_t(y) * size_t(side) + size_t(x)] = std::uint8_t((p[0] + p[1] + p[2]) / 3);
                }
            }
            if (auto stamp = imagecapture::sim::readStamp(grey, dpi)) return stamp;
        }
    }
    return std::nullopt;
}

class StitchRoadTest : public scantest::DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        uitest::app();
        settingsui::SetImageFolder(QString::fromUtf8(ORB_SOURCE_DIR) + QStringLiteral("/resources/images"));
        fx.texts->loadEnglish();
        settingsui::Services s = settingsui::services();
        s.driver = std::make_shared<ScanModuleDriver>();
        settingsui::installServices(std::move(s));
        scanners_ = std::make_unique<roadtest::SimulatedScanners>();
        ASSERT_TRUE(scanners_->Start());
        m_ScanModule.LoadModule(engine_.Table());
        // Each piece is one flatbed page in JPEG at 75 dpi.
        model().setScanningParamFill([](ISM_SCAN_PARAM* p) {
            roadtest::RoadScan scan;
            scan.scanType = 4162;
            scan.sheets = 1;
            roadtest::Fill(*p, scan, "IMG");
        });
        // The pieces are read back by their content; the join writes JPEG.
        model().setXFormFiller([](ISM_XFORM_INFO* x, uint32_t kind) {
            if (kind == 2) imagetest::FillXform(x, 4322, 4320);
            if (kind == 1) imagetest::FillXform(x, 4333, 4321);
        });
        model().setString(0x20002, foundation::Paths::resourcesFolder().string());
        model().setValue(0x1001D, 0);
        model().setRequireNext(0);
        UTLP_SaveParam save{};
        save.saveMode = 0;
        save.appList[0] = 0xF001;
        save.appCount = 1;
        save.fallbackApp = 0xF002;
        model().setSaveParam(save);
        model().setString(0xF001, "@Viewer");
        model().setString(0xF002, "@Finder");
        ports_->launchAnswers = {true};
        // The stitch window and the join as the program binds them; the
        // other ports stay the recording ones.
        core::ScanRoadPorts recording = m_ScanModule.Ports();
        core::BindStartupPorts(m_ScanModule);
        core::ScanRoadPorts bound = m_ScanModule.Ports();
        recording.stitchWindow = bound.stitchWindow;
        recording.stitch = bound.stitch;
        m_ScanModule.SetPorts(std::move(recording));
        stitch::InstallStitchWindows();
    }
    void TearDown() override {
        core::SetDlgImageMergeFactory(nullptr);
        core::SetStitchDriver(nullptr);
        settingsui::SetImageFolder({});
        DriverTest::TearDown();
        scanners_.reset();
    }
    QPointer<Kelvo_DlgImageMerge> OpenWindow() {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* m = dynamic_cast<Kelvo_DlgImageMerge*>(t); m && m->isVisible()) return m;
        return nullptr;
    }
    // Clicks a button of the window and waits for its work (a scan runs on
    // the simulated scanner's sped-up clock).
    void Press(const QPointer<Kelvo_DlgImageMerge>& w, int id) {
        auto* b = qobject_cast<QAbstractButton*>(w->control(id));
        ASSERT_TRUE(b && b->isEnabled()) << id;
        b->click();
        ASSERT_TRUE(uitest::pumpUntil([&] { return !w || !w->isClickBusy(); }, 120000)) << id;
    }

    settingspage::Fixture fx;
    std::unique_ptr<roadtest::SimulatedScanners> scanners_;
    coretest::FakeEngine engine_;
};

TEST_F(StitchRoadTest, TwoFlatbedScansJoinIntoOneJpegWithEachPiecesStampInItsHalf) {
    ASSERT_EQ(m_ScanModule.ExecFunction(nullptr, 3306, kToken), 0);
    QPointer<Kelvo_DlgImageMerge> w = OpenWindow();
    ASSERT_TRUE(w);
    Press(w, stitch::kIdScanFirst);
    Press(w, stitch::kIdScanSecond);
    ASSERT_TRUE(w->controller()->IsValidItem(0) && w->controller()->IsValidItem(1));
    ASSERT_TRUE(w->control(stitch::kIdSave)->isEnabled());
    // The pieces as the join will take them, and the crop (off: the whole
    // output).
    std::vector<core::SMergeItem> items(w->GetItem(), w->GetItem() + 2);
    const core::StitchRect crop = *w->GetCrop();
    ASSERT_GT(crop.w, 0);
    ASSERT_GT(crop.h, 0);
    std::vector<std::string> pieces{items[0].strPath, items[1].strPath};
    Press(w, stitch::kIdSave);
    // The window closed; its completion ends the run, which names and places
    // the joined file.
    ASSERT_TRUE(uitest::pumpUntil([&] { return w.isNull() && !m_ScanModule.IsScanning(); }, 120000));
    std::vector<std::string> saved;
    for (const std::string& name : roadtest::Names(save_))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") saved.push_back(name);
    ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(roadtest::Names(save_));
    for (const std::string& piece : pieces) EXPECT_FALSE(std::filesystem::exists(piece)) << piece;
    imaging::Image joined;
    ASSERT_EQ(imaging::DecodeImage(save_ / saved[0], &joined), imaging::Error::None);
    if (const char* dir = std::getenv("ORB_TEST_ARTIFACTS"); dir && *dir)
        std::filesystem::copy_file(save_ / saved[0], std::filesystem::path(dir) / "stitch-road-joined.jpg",
                                   std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(joined.layout, imaging::kRgb24);
    const double dpi = items[0].info.resolution;
    EXPECT_NEAR(joined.width, crop.w * dpi / 600, 1);
    EXPECT_NEAR(joined.height, crop.h * dpi / 600, 1);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QPointF centre = PageCentre(items[size_t(i)], crop, dpi);
        // Each piece's page lies in its own half.
        EXPECT_EQ(centre.x() < joined.width / 2.0, i == 0);
        const auto stamp = StampNear(joined, centre, dpi);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->page, 1);
        EXPECT_FALSE(stamp->back);
    }
}

}  // namespace
