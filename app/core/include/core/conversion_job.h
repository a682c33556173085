// The conversion and OCR runs after a scan: the scanned pages (files in the
// temporary folder) become the chosen output files, either all pages joined
// into one output or one output per page. Each output is one run of the scan
// engine, initialised and terminated around it; a page already in the output
// format and upright is moved without the engine. The driver delegates its
// ExecuteXfromFormat and ExecuteOCR to this class.
//
// Runs on a worker; progress goes to the callback on that worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/driver_port.h"
#include "core/file_ops.h"

namespace core {

// Codes of a conversion or OCR run that failed without an engine code of its
// own (also when the engine's run did not end within its bounds).
inline constexpr uint32_t kErrorConversionFailed = 0x9CA04;
inline constexpr uint32_t kErrorOcrFailed = 0x9CA07;

// Limits of a page for searchable PDF and high PDF compression.
inline constexpr int kPageMinDpi = 75;
inline constexpr int kPageMaxDpi = 600;
inline constexpr int kPageMaxSide = 10200;

// A page's properties with unknown values (-1 or 0) filled from its file's
// header; false when they are unknown and the header cannot be read.
bool CompletePageInfo(const std::string& path, ImageInfo& info);
// Whether a page with these properties is within the limits.
bool WithinPageLimits(const ImageInfo& info);

class ConversionJob {
  public:
    explicit ConversionJob(DriverPort& driver, PollBounds bounds = {});

    // Converts the driver's scanned images into the outputs: one output joins
    // every page, several take one page each. Afterwards the driver's scanned
    // list is the output list (each path the name actually written). 0, 1
    // when several outputs were asked for with no page, else the first error.
    uint32_t ExecuteXfromFormat(std::vector<ImageObject>* outputs, int context, unsigned conversion,
                                const ProgressCallback& progress);
    // One output from one or more pages. conversion: the conversion kind the
    // settings model fills the record for.
    uint32_t ExecuteChangeFormat(ui::Window* window, int context, std::vector<ImageObject>& inputs,
                                 const std::string& output, unsigned conversion, const ProgressCallback& progress);

    // The same pair for text recognition.
    uint32_t ExecuteOCR(std::vector<ImageObject>* outputs, int context, const ProgressCallback& progress);
    uint32_t ExecuteOCRCore(ui::Window* window, int context, std::vector<ImageObject>& inputs,
                            const std::string& output, const ProgressCallback& progress);

    // Files that failed runs left behind: pages that were not converted and
    // outputs that could not be placed. A page file is deleted only once its
    // output is in place.
    const std::vector<std::string>& LeftFiles() const { return left_; }

  private:
    // Moves (or copies) a finished output into place under its folder's
    // bookmark; 0 or the copy's code.
    uint32_t PlaceOutput(int context, CopyStage stage, const std::string& from, const std::string& to);
    // Waits for the engine's run to end; false when it failed (the pending
    // error says why; boundCode when it did not end within the bounds) or left
    // no output.
    bool AwaitRun(const ScanEngineFunctions& engine, uint32_t boundCode, const std::string& temporary);
    // The end of a failed run: cancelled when it was started, its code (the
    // pending error, the engine's, else fallback) made the last error.
    uint32_t FailedRun(const ScanEngineFunctions* engine, bool started, uint32_t fallback,
                       const std::string& temporary);

    DriverPort& driver_;
    PollBounds bounds_;
    std::vector<std::string> left_;
};

}  // namespace core
