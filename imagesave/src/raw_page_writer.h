// The writers a raw page is streamed into: the image writer (JPEG, TIFF, PNG
// through the imaging layer) and the large-TIFF writer. The job controller
// drives both through this one interface, so that it does not depend on how
// each writer is built and tests can watch what it asks of them.
#pragma once

#include <cstdint>
#include <memory>

#include "cmstr_class.h"
#include "sm_image_info.h"
#include "sm_xform_info.h"

namespace quenby {

class RawPageWriter {
  public:
    virtual ~RawPageWriter() = default;
    // Drops what the last page left and makes the writer ready for the next.
    virtual std::uint32_t Initialize() = 0;
    virtual std::uint32_t SetTempFolderPath(const ICMSTR_CLASS* folder) = 0;
    // Opens the image record's output path for the lines of one page.
    virtual std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) = 0;
    // Takes lineCount lines from firstLine on, lineStride bytes apart.
    virtual std::uint32_t ExecXferRawData(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t lineStride,
                                          std::uint64_t dataSize, std::uint8_t* data) = 0;
    // Completes the file once every line has arrived.
    virtual std::uint32_t FinishRawDataXform() = 0;
    // Abandons the page; no file is left.
    virtual std::uint32_t StopXferRawData() = 0;
    virtual std::uint32_t Terminate() = 0;
};

// The writers the controller owns until a test replaces them.
std::unique_ptr<RawPageWriter> MakeImageWriter();
std::unique_ptr<RawPageWriter> MakeLargeTiffWriter();

}  // namespace quenby
