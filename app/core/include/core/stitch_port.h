// The stitch window as the application core opens it and as the driver reads
// it, without a toolkit. The stitch window implements it on Qt; tests install a
// recording fake. An open window registers itself in the window registry
// (WindowKind::Stitch).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dialogs.h"

namespace ui {
class Window;
}

namespace core {

inline constexpr int kDlgStitch = 8108;
inline constexpr int kStitchTitle = 9134;
inline constexpr int kStitchMaxItems = 4;

// Results the window passes to EndStitchScan.
inline constexpr int kStitchJoin = 1;
inline constexpr int kStitchDiscard = 2;

struct StitchPoint {
    double x = 0;
    double y = 0;
};
struct StitchRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One piece of a stitch: positions in 1/600 inch.
struct SMergeItem {
    std::string strPath;
    ImageInfo info;
    // Pixels of the loaded piece, or of the join's copy; empty for a slot
    // without a bitmap.
    std::shared_ptr<std::vector<uint8_t>> pImage;
    StitchPoint ptSrc[3];
    StitchPoint ptDst[3];
    // Piece pixels to output: X = m11*x + m12*y + m13, Y = m21*x + m22*y + m23.
    double m11 = 1, m12 = 0, m13 = 0, m21 = 0, m22 = 1, m23 = 0;
    int32_t nOrder = -1;  // -1 not shown; higher lies on top
};

// What the join reads of an open stitch window.
class StitchObject {
  public:
    virtual ~StitchObject();
    // The first piece's path (the output is named from it).
    virtual std::string GetFileName() const = 0;
    // Slots in use (an emptied slot stays counted).
    virtual int GetImageCount() const = 0;
    // The slots in use, GetImageCount() of them.
    virtual std::vector<SMergeItem> GetItem() const = 0;
    // The output rectangle; a zero rectangle without a canvas.
    virtual StitchRect GetCrop() const = 0;
};

class DlgImageMerge : public StitchObject {
  public:
    ~DlgImageMerge() override;
    virtual void SetUICID(int token) = 0;
    virtual void setCtrlID(int dialogId) = 0;
    virtual void setWindowTitle(int stringId) = 0;
    // Called with the parent window and the token on a worker after the
    // window closed.
    virtual void setFunction(std::function<void(ui::Window* parent, int token)> completion) = 0;
    // Mode 2 (modeless) shows the window and answers at once.
    virtual int DoModal(ui::Window* parent, int showMode) = 0;
    // Tries to close the window as a cancel; whether it closed.
    virtual bool ShouldCloseWindow() = 0;
};

// What the stitch window calls when the user ends a run: the driver's join or
// discard, then the next-scan step (function 3306, extra -1).
class StitchDriver {
  public:
    virtual ~StitchDriver();
    virtual int EndStitchScan(int result, StitchObject* stitch, ui::Window* parent, int uicid) = 0;
    virtual int RequireNextScan(ui::Window* parent, int functionID, int uicid, int extra) = 0;
};
void SetStitchDriver(std::shared_ptr<StitchDriver> driver);
std::shared_ptr<StitchDriver> GetStitchDriver();

// The window keeps itself alive while it is open. Without a factory no window
// can be made (nullptr).
using DlgImageMergeFactory = std::function<std::shared_ptr<DlgImageMerge>()>;
void SetDlgImageMergeFactory(DlgImageMergeFactory factory);
std::shared_ptr<DlgImageMerge> MakeDlgImageMerge();

}  // namespace core
