/*
 * Turns a payload into a frame, four length bytes with the high byte first and then the payload,
 * and rebuilds such frames from a stream cut at arbitrary points. FrameReader keeps its progress
 * between calls and stops at the end of one frame. The caller takes that frame, then feeds the
 * bytes that feed did not count in *used.
 */
#include "netplugin/frame.h"

#include <algorithm>

namespace netplugin {

std::vector<std::uint8_t> encodeFrame(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size + 4);
    const auto n = static_cast<std::uint32_t>(size);
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), bytes, bytes + size);
    return out;
}

FrameReader::State FrameReader::feed(const std::uint8_t* data, std::size_t size, std::size_t* used) {
    std::size_t at = 0;
    if (bad_) {
        *used = 0;
        return State::Malformed;
    }
    if (done_) {
        *used = 0;
        return State::Frame;
    }
    while (headerHave_ < 4 && at < size) header_[headerHave_++] = data[at++];
    // Tests whether a length is stored, not its value, so a frame of length 0 still completes
    // below. Header bytes 00 00 01 2C give 256 + 44 = 300.
    if (headerHave_ == 4 && !length_) {
        const std::uint32_t n = (std::uint32_t(header_[0]) << 24) | (std::uint32_t(header_[1]) << 16) |
                                (std::uint32_t(header_[2]) << 8) | std::uint32_t(header_[3]);
        if (n > VSXMPU2_MAX_FRAME) {
            bad_ = true;
            *used = at;
            return State::Malformed;
        }
        length_ = n;
        body_.reserve(n);
    }
    if (length_) {
        const std::size_t want = *length_ - body_.size();
        const std::size_t take = std::min(want, size - at);
        body_.insert(body_.end(), data + at, data + at + take);
        at += take;
        if (body_.size() == *length_) done_ = true;
    }
    *used = at;
    return done_ ? State::Frame : State::NeedMore;
}

std::vector<std::uint8_t> FrameReader::take() {
    std::vector<std::uint8_t> out = std::move(body_);
    body_.clear();
    headerHave_ = 0;
    length_.reset();
    done_ = false;
    return out;
}

// Until the header is complete this counts header bytes alone: 4 on a fresh reader, 1 after three
// bytes.
std::size_t FrameReader::missing() const {
    if (!length_) return 4 - headerHave_;
    return *length_ - body_.size();
}

}  // namespace netplugin
