// Frames of the network command transport: a big-endian u32 length, at most
// VSXMPU2_MAX_FRAME, then that many bytes. A zero-length frame from the
// scanner means busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "netplugin/vsxmpu2_abi.h"

namespace netplugin {

std::vector<std::uint8_t> encodeFrame(const std::uint8_t* bytes, std::size_t size);

// Reassembles frames from a byte stream that arrives in pieces.
class FrameReader {
  public:
    enum class State { NeedMore, Frame, Malformed };
    // Takes bytes; consumes at most up to the end of the current frame and
    // tells how many it took in *used.
    State feed(const std::uint8_t* data, std::size_t size, std::size_t* used);
    // The frame completed by the last feed that answered Frame; the reader then
    // starts on the next frame.
    std::vector<std::uint8_t> take();
    // Bytes still missing from the current frame (header first).
    std::size_t missing() const;

  private:
    std::uint8_t header_[4] = {};
    std::size_t headerHave_ = 0;
    std::optional<std::uint32_t> length_;
    std::vector<std::uint8_t> body_;
    bool done_ = false;
    bool bad_ = false;
};

}  // namespace netplugin
