// The stitch layout model: up to four scanned pieces of one document placed on
// a common canvas in 1/600 inch units (the joined image's pixel grid, origin
// top-left, y down). It moves, turns, snaps, stacks and hit-tests them and
// keeps for each the affine map from the piece's cell onto the canvas. It
// draws nothing and includes no toolkit header; the bitmap loader, the locale's
// letter-size question and the layout direction are handed in.
#pragma once

#include <core/stitch_port.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace stitch {

// Rotation codes of a piece.
inline constexpr int kRotate0 = 4750;
inline constexpr int kRotate90 = 4751;
inline constexpr int kRotate180 = 4752;
inline constexpr int kRotate270 = 4753;

// Read orders.
inline constexpr int kLeftToRight = 9148;
inline constexpr int kRightToLeft = 9149;

// Output size ids offered by the window: 9124 (9921 x 7015), 9125
// (8598 x 6070), 9130 (10200 x 6600) and 9131 (10208 x 7016).
inline constexpr int kDefaultOutputMetric = 9124;
inline constexpr int kDefaultOutputLetter = 9130;
inline constexpr int kLargestBaseOutput = 9131;

inline constexpr int kMaxItems = 4;
inline constexpr int kPieceWidth = 5104;   // largest piece across, canvas units
inline constexpr int kPieceHeight = 7016;  // largest piece down
inline constexpr int kOverhang = 600;      // an item may stand out this far
inline constexpr int kNoImageResolution = 300;
inline constexpr int kDefaultDeviceType = 4890;

// A piece's place and the join's view of the window are the core's types.
using core::SMergeItem;
using core::StitchInfo;
using core::StitchPoint;
using core::StitchRect;

// The rectangle of a preset output size (origin 0, 0) in canvas units (the
// core's presets); unknown ids give `fallback`.
StitchRect OutputRect(int id, StitchRect fallback);

struct StitchServices {
    // Loads a scanned file as a 4-byte bitmap: mode 1 reduces by an integer
    // factor to about `size` dpi. Fills width, height, resolution. Null when
    // the file cannot be read.
    std::function<std::unique_ptr<std::uint8_t[]>(const std::string& path, core::ImageInfo& info, int mode, int size)>
        loadRaw;
    std::function<bool()> isLetter;       // the locale uses letter sizes
    std::function<bool()> isRightToLeft;  // the user interface runs right to left
};

class CStitchController {
  public:
    explicit CStitchController(StitchServices services);
    ~CStitchController();
    CStitchController(const CStitchController&) = delete;
    CStitchController& operator=(const CStitchController&) = delete;

    void DeleteAllItems();

    // Canvas and grid.
    void CreateImage(int width, int height);
    int GetItemXNum() const;
    int GetItemYNum() const;
    int GetOutputSize() const;
    int CanvasWidth() const { return width_; }
    int CanvasHeight() const { return height_; }
    int ItemWidth() const { return cellW_; }
    int ItemHeight() const { return cellH_; }

    // Items. SetImage returns the slot or -1.
    int SetImage(const std::string& path, double scale, int uicid);
    void DeleteItem();
    int GetImageCount() const { return count_; }
    bool IsValidItem(int index) const;
    bool IsCancelStich() const;
    SMergeItem* GetItem() { return items_.data(); }
    const SMergeItem* GetItem() const { return items_.data(); }
    const std::string& GetFilePath() const { return filePath_; }
    StitchPoint GetImageSize(int index) const;
    int GetImageResolution() const;

    // Placement.
    void MoveItem(int dx, int dy);
    void RotateItem(int code);
    void AdjustItemInRect(int index);
    static StitchPoint FitDiff(const StitchRect& a, const StitchRect& b, StitchPoint margin);
    StitchRect GetItemRect(int index) const;
    void XformItem(int index);
    void SetInitialPosItem(int index);
    int IndexInRect(int x, int y) const;
    int GetOrientation(int index) const;

    // Stacking.
    int ActiveIndex() const;
    int SetActive(int index);

    // Read order, loupe, device kind.
    int GetDefaultReadOrder() const;
    int GetReadOrder() const { return readOrder_; }
    void SetReadOrder(int order);
    void SetRoupeScale(int scale) { roupe_ = scale; }
    int GetRoupeScale() const { return roupe_; }
    double GetDisplayRoupeScale() const { return roupe_ / 100.0; }
    bool ZoomRoupe(bool zoomIn);
    void SetDeviceType(int type) { deviceType_ = type; }
    int GetDeviceType() const { return deviceType_; }

  private:
    bool InUse(int index) const { return index >= 0 && index < count_; }
    int RightColumnSlot() const;

    StitchServices services_;
    std::array<SMergeItem, kMaxItems> items_{};
    std::array<std::unique_ptr<std::uint8_t[]>, kMaxItems> bitmaps_{};
    int count_ = 0;
    int width_ = 0;
    int height_ = 0;
    int readOrder_ = kLeftToRight;
    int cellW_ = 0;
    int cellH_ = 0;
    int deviceType_ = kDefaultDeviceType;
    int roupe_ = 100;
    std::string filePath_;
};

}  // namespace stitch
