// The stitch join: the pieces of a stitch run placed, turned and cropped into
// one output file that the scan engine writes from raw lines. Pieces stream
// from their files row by row as the output needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/driver_port.h"

namespace core {

// The join's codes: a piece did not load; the composition failed without an
// error code of its own (also when the engine's run did not end within its
// bounds).
inline constexpr uint32_t kErrorPieceNotLoaded = 0x9CA01;
inline constexpr uint32_t kErrorJoinFailed = 0x9CA02;

// One piece: its file, its loaded pixels (4 bytes a pixel when its data depth
// is 32, else packed at that depth) or none (then its rows are read from the
// file, at that depth), three corner points that bound it in its own frame and
// the placement matrix, both in 1/600 inch. Its pixels are 1/resolution inch.
struct MergePiece {
    std::string path;
    ImageInfo info;  // source depth, data depth, width, height, resolution
    const uint8_t* pixels = nullptr;
    double cornerX[3] = {0, 0, 0};
    double cornerY[3] = {0, 0, 0};
    // The piece to the output, in 1/600 inch: X = m[0]*u + m[1]*v + m[2],
    // Y = m[3]*u + m[4]*v + m[5] for the point (u, v) of the piece, also in 1/600 inch.
    double m[6] = {1, 0, 0, 0, 1, 0};
    int32_t order = 0;  // a higher order lies on top; a tie goes to the later piece
};

// The output rectangle in 1/600 inch.
struct MergeCrop {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class MergeResult {
    Joined,    // the output was written and handed to the driver
    Reported,  // failed with an error that Terminate has shown
    Failed,    // failed without an error code
};

// Composes the pieces into name's folder and stem with the extension of the
// conversion record's output type, at the highest resolution of the pieces;
// each piece is scaled from its own. On success the pieces' files (other than
// the output) are deleted and the output goes to driver.AddStitchOutput.
MergeResult ExecuteImageMerge(DriverPort& driver, ui::Window* window, int uicid, const std::vector<MergePiece>& pieces,
                              const MergeCrop& crop, const std::string& name, const ProgressCallback& progress,
                              const PollBounds& bounds = {});

// Joins the pieces: each file the imaging layer reads streams into the
// output; any other is loaded whole through the engine's read-back first.
// Answers 0, kErrorPieceNotLoaded, or
// kErrorJoinFailed when the composition failed without a code of its own. A
// failure the composition reported itself answers 0 as well (its message was
// shown), sets *shown when given, and leaves the pieces' files in place.
uint32_t ExecuteImageStitch(DriverPort& driver, int uicid, const std::vector<MergePiece>& pieces, const MergeCrop& crop,
                            const std::string& name, const ProgressCallback& progress, const PollBounds& bounds = {},
                            bool* shown = nullptr);

}  // namespace core
