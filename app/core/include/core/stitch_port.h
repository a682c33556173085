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
#include "core/driver_port.h"
#include "core/image_join.h"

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
// The answer of a join that failed and kept every piece.
inline constexpr int kStitchJoinKept = 3;

struct StitchPoint {
    double x = 0;
    double y = 0;
};

struct StitchRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    double maxX() const { return x + w; }
    double maxY() const { return y + h; }
};

// Where one piece lies: positions in 1/600 inch.
struct StitchInfo {
    // The window's bitmap of the piece, 4 bytes a pixel [255, R, G, B], rows
    // packed, owned by the window's model; null marks an empty slot. The join
    // never reads it: it loads each piece at full size itself.
    std::uint8_t* pImage = nullptr;
    StitchPoint ptSrc[3];  // (0, 0), (cw, 0), (0, ch): one cell
    StitchPoint ptDst[3];  // output places of those corners
    // Piece to output: X = m11*x + m12*y + m13, Y = m21*x + m22*y + m23.
    double m11 = 1, m12 = 0, m13 = 0;
    double m21 = 0, m22 = 1, m23 = 0;
    int32_t nOrder = -1;  // -1 not shown (an emptied slot); higher lies on top
};

// One piece of a stitch.
struct SMergeItem {
    std::string strPath;
    ImageInfo info;
    StitchInfo stitch;
};

// What the join reads of an open stitch window.
class StitchObject {
  public:
    virtual ~StitchObject();
    // The first piece's path (the output is named from it).
    virtual std::string GetFileName() const = 0;
    // Slots in use (an emptied slot stays counted).
    virtual int GetImageCount() const = 0;
    // The slots in use, GetImageCount() of them (copies without bitmaps).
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

// What the stitch window asks of the scan driver: the pieces a scan made and
// their bitmaps, and at the end of a run the join or discard, then the
// next-scan step (function 3306, extra -1).
class StitchDriver {
  public:
    virtual ~StitchDriver();
    // 1 joined (the output is in hand for the completion), 2 discarded, 3 a
    // join that failed (its error shown) and kept every piece; another result
    // is answered unchanged.
    virtual int EndStitchScan(int result, StitchObject* stitch, ui::Window* parent, int uicid) = 0;
    virtual int RequireNextScan(ui::Window* parent, int functionID, int uicid, int extra) = 0;
    // The images of the last scan, and forgetting them.
    virtual std::vector<ImageObject> GetScanedImage() = 0;
    virtual void ClearScanedImage() = 0;
    virtual uint32_t GetScanModuleLastError() = 0;
    // A scanned file as a 4-byte bitmap [255, R, G, B] (raw load modes).
    virtual std::unique_ptr<std::uint8_t[]> LoadRawImageData(int uicid, const std::string& path, ImageInfo& info,
                                                             int mode, int value) = 0;
};
void SetStitchDriver(std::shared_ptr<StitchDriver> driver);
std::shared_ptr<StitchDriver> GetStitchDriver();

// The join of one stitch run as the progress dialog's job (scan id 8125)
// runs it: the placed pieces (emptied slots left out), the output rectangle
// and the name the output is derived from.
struct StitchJob {
    std::vector<MergePiece> pieces;
    MergeCrop crop;
    std::string name;
    // Set by the job: the composition failed and showed its error itself.
    bool shown = false;
};
StitchJob StitchJobOf(const StitchObject& stitch);
// Runs the job on the driver: 0 joined (or failed with its error shown, see
// job.shown), else the code to show.
uint32_t RunStitchJob(DriverPort& driver, int uicid, StitchJob& job, const ProgressCallback& progress);

// Ends a stitch run on the driver. 1 (join): the job runs in a modal progress
// dialog (8114) when a dialog can be made, else on the caller; it answers 1
// when joined. A join that fails keeps every piece: its error is shown once
// and the answer is kStitchJoinKept. 2 (discard): the pieces' files are
// deleted (already missing ones are passed over); answers 2. Another result
// is answered unchanged.
int EndStitchScan(DriverPort& driver, int result, StitchObject* stitch, ui::Window* parent, int uicid);

// The stitch driver of the scan driver: EndStitchScan above, the driver's
// RequireNextScan, scanned list and raw load. Installs it (SetStitchDriver)
// and binds the progress dialog's stitch job among the driver's ports.
class ScanModuleInterface;
void InstallStitchDriver(ScanModuleInterface& module);

// The window keeps itself alive while it is open. Without a factory no window
// can be made (nullptr).
using DlgImageMergeFactory = std::function<std::shared_ptr<DlgImageMerge>()>;
void SetDlgImageMergeFactory(DlgImageMergeFactory factory);
std::shared_ptr<DlgImageMerge> MakeDlgImageMerge();

}  // namespace core
