// The stitch window: the pieces' thumbnails in a thumbnail strip, the canvas, a toolbar
// (delete, zoom, turns, help) and the settings panel of coded control rows
// (output size, read order, the two scan buttons, crop, save). Clicks run
// their work on the high-priority global queue; everything that touches a
// widget or the layout model runs on the GUI thread.
#pragma once

#include <QPointer>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "orb_ids.h"
#include "settingsui/thumbnail_strip.h"
#include "settingsui/ui_items.h"
#include "stitch/merge_view.h"
#include "stitch/stitch_controller.h"

namespace stitch {

inline constexpr int kDlgImageMerge = 8108;
inline constexpr int kStitchFunction = ids::page::kStitch;
inline constexpr unsigned kAskDeletePiece = 0x91800;
inline constexpr unsigned kAskDiscardPieces = 0x97E01;

// Control ids of the window.
inline constexpr int kIdCancel = 2;
inline constexpr int kIdSave = 8013;
inline constexpr int kIdScanFirst = 8014;
inline constexpr int kIdScanSecond = 8015;
inline constexpr int kIdCrop = 8016;
inline constexpr int kIdOutputSize = 8017;
inline constexpr int kIdReadOrder = 8018;
inline constexpr int kIdDelete = 8036;
inline constexpr int kIdZoom = 8037;
inline constexpr int kIdRotateHalf = 8039;
inline constexpr int kIdRotateLeft = 8040;
inline constexpr int kIdRotateRight = 8041;
inline constexpr int kIdHelp = 3637;
inline constexpr int kTagCanvas = 1099;
inline constexpr int kTagStrip = ids::control::kPageStrip;

class Kelvo_DlgImageMerge;

// What the window needs of the application core's scan driver.
class StitchScanPort {
  public:
    virtual ~StitchScanPort();
    // Joins (code 1) or discards (code 2) the window's pieces: 1 joined,
    // 2 discarded; anything else is a failed join that keeps every piece.
    virtual int EndStitchScan(int code, Kelvo_DlgImageMerge* window, int uicid) = 0;
    // 1 when another stitch run follows.
    virtual int RequireNextScan(int functionId, int uicid, int extra) = 0;
    // The images of the last scan, and forgetting them.
    virtual std::vector<core::ImageObject> GetScanedImage() = 0;
    virtual void ClearScanedImage() = 0;
    virtual uint32_t GetScanModuleLastError() = 0;
    // A scanned file as a 4-byte bitmap [255, R, G, B] (modes 0 and 1).
    virtual std::unique_ptr<std::uint8_t[]> LoadRawImageData(int uicid, const std::string& path, core::ImageInfo& info,
                                                             int mode, int size) = 0;
    // The settings model's integer values (page, device kind, help).
    virtual int GetValue(int uicid, int itemId) = 0;
    virtual void SetValue(int uicid, int itemId, int value) = 0;
    virtual void LaunchManual(int id, int uicid) = 0;
    virtual void SetUIAction(int uicid, int kind, int ctrlId, int value) = 0;
};

// The view of the settings panel's tab: step lines between the panel's
// controls and dotted leaders beside them.
class Kelvo_ImageMergeSheetView : public QWidget {
  public:
    explicit Kelvo_ImageMergeSheetView(QWidget* parent);
    // Where the guides go (the drawing's geometry, for tests).
    struct Guide {
        std::string image;
        QRectF rect;
    };
    std::vector<Guide> Guides() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QRect FrameOf(int tag) const;
};

class Kelvo_DlgImageMerge : public QWidget, public settingsui::ListHost {
  public:
    explicit Kelvo_DlgImageMerge(std::shared_ptr<StitchScanPort> port);
    ~Kelvo_DlgImageMerge() override;

    void SetUICID(int uicid);
    void setCtrlID(int dialogId);
    void setWindowTitle(int stringId) { m_nWindowTitle = stringId; }
    // Runs on a global queue after the window has closed.
    void setFunction(std::function<void(QWidget* parent, int uicid)> completion) { m_function = std::move(completion); }
    // Mode 2 shows the window modeless and answers 3; 1 runs it modally.
    int DoModal(QWidget* parent, int mode);
    bool ShouldCloseWindow() { return Exit(kIdCancel); }
    // Deletes the window (later, on the GUI thread) once no click's work runs
    // on it: that work reads the window off the GUI thread until it ends.
    void DeleteWhenIdle();
    // The window's minimum size and its first frame on a screen whose
    // available area is given: 0.8 of its width and 11/12 of its height, at
    // least 800 x 600 or the whole area where that is smaller, centred in it.
    static QSize MinimumSizeFor(const QRect& available);
    static QRect InitialFrame(const QRect& available);

    // Read by the join.
    std::string GetFileName() const;
    int GetImageCount() const;
    const SMergeItem* GetItem() const;
    std::optional<StitchRect> GetCrop();

    // ListHost.
    Kind kind() const override { return Kind::Other; }
    void UpdateUILayout() override;
    void UpdateUI() override;
    void ResizeContent(int width, int height) override;

    bool Exit(int code);
    void OnClicked(int id);
    void OnSelendOK(int id, int value);
    void SetActive(int slot);

    CStitchController* controller() const { return m_pStitchController.get(); }
    Kelvo_CustomMergeView* canvas() const { return m_pView; }
    settingsui::Kelvo_CustomListView* strip() const { return m_pStrip; }
    QTabWidget* panel() const { return m_pPanel; }
    Kelvo_ImageMergeSheetView* sheet() const { return m_pSheet; }
    settingsui::CUIItems& list() { return m_UIItems; }
    QWidget* control(int id) const;
    // Toolbar items in order; separators have no object name.
    const std::vector<QWidget*>& toolbar() const { return m_toolbar; }
    bool isClickBusy() const { return m_bIsClicked; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

  private:
    struct Loaded {
        std::string path;
        std::unique_ptr<std::uint8_t[]> bitmap;
        core::ImageInfo info;
        QImage thumbnail;
    };
    struct ScanResult {
        bool cancelled = false;
        std::vector<Loaded> images;
    };

    void BuildViews();
    void setToolButton(int id, int imageId);
    void LayoutFrames();
    void setCtrlAction();
    void OnClickedThread(int id);
    // On the GUI thread when a click's work has ended.
    void ClickEnded();
    // Exit's steps before and after the join or discard; Save runs the join
    // on a worker between them.
    bool ReadyToExit(int code);
    bool EndExit(int code, int result, bool next);
    void Save();
    ScanResult CollectScan();
    void EndScanImage(ScanResult result);
    void RefreshStrip();
    // The strip lists the filled slots in slot order.
    int StripPosition(int slot) const;
    class StripSource;
    void Delete();
    void Rotate(int id);
    double BackingScale() const;
    bool RightToLeft() const;
    std::string Text(int id) const;

    std::shared_ptr<StitchScanPort> m_port;
    settingsui::CUIItems m_UIItems;
    std::unique_ptr<CStitchController> m_pStitchController;
    Kelvo_CustomMergeView* m_pView = nullptr;
    settingsui::Kelvo_CustomListView* m_pStrip = nullptr;
    std::shared_ptr<StripSource> m_stripSource;
    QTabWidget* m_pPanel = nullptr;
    Kelvo_ImageMergeSheetView* m_pSheet = nullptr;
    QWidget* m_pCancel = nullptr;
    std::vector<QWidget*> m_toolbar;
    // Thumbnails by slot; the strip shows those of filled slots.
    std::array<std::shared_ptr<settingsui::Kelvo_DftImageObject>, kMaxItems> m_ImageObjectList;
    // A piece loaded off the GUI thread, handed to the model's loader.
    std::unique_ptr<std::uint8_t[]> m_pending;
    core::ImageInfo m_pendingInfo;
    QPointer<QWidget> m_pParent;
    int m_bIsSheetDialog = 2;
    int m_nCtrlID = 0;
    int m_nOrgPage = 0;
    int m_nWindowTitle = 9134;
    int m_nButtonCount = 0;
    int m_nPanelWiden = 0;
    int m_registration = 0;  // in the core's window registry
    std::function<void(QWidget*, int)> m_function;
    std::atomic<bool> m_bIsClicked{false};
    bool m_bJoining = false;  // a join runs on a worker
    bool m_bDeleteWhenIdle = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace stitch
