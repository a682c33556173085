// Assembles the frames a SANE backend sends for one page into one 8-bit grey
// or R, G, B image: single-pass grey or colour, three-pass colour (RED, GREEN
// and BLUE frames in any order), lines -1 (read to the end and keep what came),
// depth 1 (packed, most significant bit first, 1 black) and depth 16 (native
// byte order, the high byte kept). Every size the backend gives is untrusted:
// each is checked in 64 bits, against the byte budget, before it is allocated.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagecapture::sane {

struct SanePage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1;        // 1 grey, 3 R, G, B
    std::vector<std::uint8_t> pixels;  // packed rows of width x channels bytes
};

class FrameAssembler {
  public:
    // budget: the most bytes the page may take (0: the imaging layer's budget).
    explicit FrameAssembler(std::uint64_t budget = 0);

    // Starts the next frame with the parameters read after sane_start.
    // Returns 0 or a driver code: invalid parameters (-9954), a page above the
    // budget (-9960), a frame that cannot follow the earlier ones (-9954).
    long beginFrame(const SANE_Parameters& params);
    // Takes the next bytes of the frame. Returns 0 or a driver code (the page
    // grew above the budget).
    long feed(const std::uint8_t* data, std::size_t size);
    // The frame's data has ended. A frame without a single whole line gives
    // -9955; otherwise 0.
    long endFrame();

    // The page has all its frames.
    bool complete() const { return complete_; }
    // Bytes of the page read so far, and expected in all (0 when the backend
    // does not know the number of lines).
    std::uint64_t bytesRead() const { return bytesRead_; }
    std::uint64_t bytesExpected() const { return bytesExpected_; }
    // Width, output channels and whole lines so far of the page.
    std::uint32_t width() const { return width_; }
    std::uint32_t channels() const { return channels_; }
    std::uint64_t linesSoFar() const { return rowsInPage_; }
    // The page, with the lines that came (at most the lines announced). Leaves
    // the assembler empty for the next page.
    SanePage takePage();

  private:
    long emitLine();
    long ensureRows(std::uint64_t rows);
    void reset();

    std::uint64_t budget_;
    int frames_ = 0;
    int seenColours_ = 0;  // bits 0, 1, 2: red, green, blue frames
    bool threePass_ = false;
    bool complete_ = false;
    bool lastFrame_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t channels_ = 1;
    std::int64_t lines_ = -1;  // announced lines of the page, -1 unknown
    int depth_ = 8;
    std::uint32_t samples_ = 1;  // samples per pixel in the current frame
    std::uint32_t offset_ = 0;   // output channel of the current frame's first sample
    std::uint64_t lineBytes_ = 0;
    std::vector<std::uint8_t> line_;
    std::uint64_t lineFill_ = 0;
    std::uint64_t row_ = 0;  // whole lines of the current frame
    std::uint64_t rowsInPage_ = 0;
    std::uint64_t rowsAllocated_ = 0;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t bytesExpected_ = 0;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace imagecapture::sane
