/*
 * Runs images through imaging::Decoder from end to end and builds the independent results that
 * tests hold them against. Both DecodeAll overloads open a decoder of their own and pass it with
 * the outcome to Drain, which folds a failed open or a failed read into the same Decoded. Djpeg
 * runs the outside tool into a fixed file name under Work, so a later call overwrites the earlier
 * output and calls must not overlap in one sandbox.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "imagefixtures/tools.h"
#include "orbtest/sandbox.h"

namespace imagingtest {

std::filesystem::path Work() {
    const std::filesystem::path path = orbtest::sandboxRoot() / "imaging";
    std::filesystem::create_directories(path);
    return path;
}

namespace {

Decoded Drain(imaging::Decoder& decoder, bool opened) {
    Decoded d;
    if (!opened) {
        d.error = decoder.error();
        d.message = decoder.message();
        return d;
    }
    d.properties = decoder.properties();
    d.rows.resize(decoder.rowBytes() * d.properties.height);
    for (std::uint32_t y = 0; y < d.properties.height; ++y) {
        // The buffer already has its full size, so after a failure part way rows still has the
        // full length; check error before using it.
        if (!decoder.ReadRows(d.rows.data() + decoder.rowBytes() * y, 1)) {
            d.error = decoder.error();
            d.message = decoder.message();
            return d;
        }
    }
    return d;
}

}  // namespace

Decoded DecodeAll(const std::filesystem::path& path, const imaging::DecodeOptions& options) {
    imaging::Decoder decoder;
    const bool opened = decoder.Open(path, options);
    return Drain(decoder, opened);
}

Decoded DecodeAll(const Bytes& bytes, const imaging::DecodeOptions& options) {
    imaging::Decoder decoder;
    const bool opened = decoder.OpenMemory(bytes.data(), bytes.size(), options);
    return Drain(decoder, opened);
}

Reference Djpeg(const std::filesystem::path& jpeg, int scale) {
    Reference r;
    const std::filesystem::path out = Work() / "djpeg.pnm";
    const auto result = imagefixtures::RunTool("djpeg -pnm -scale 1/" + std::to_string(scale) + " -outfile " +
                                               imagefixtures::Quote(out) + " " + imagefixtures::Quote(jpeg));
    if (result.status != 0) {
        ADD_FAILURE() << "djpeg failed: " << result.output;
        return r;
    }
    const Bytes pnm = imagefixtures::ReadBytes(out);
    // "P5" or "P6", width, height, maximum, one white-space byte, samples.
    std::size_t at = 0;
    // Reads the next decimal field and leaves at on the byte after its last digit; gives 0 when no
    // digit follows.
    auto number = [&]() -> std::uint32_t {
        while (at < pnm.size() && std::isspace(pnm[at])) ++at;
        std::uint32_t v = 0;
        while (at < pnm.size() && std::isdigit(pnm[at])) v = v * 10 + (pnm[at++] - '0');
        return v;
    };
    if (pnm.size() < 3 || pnm[0] != 'P' || (pnm[1] != '5' && pnm[1] != '6')) {
        ADD_FAILURE() << "djpeg wrote no PNM";
        return r;
    }
    r.channels = pnm[1] == '5' ? 1 : 3;
    at = 2;
    r.width = number();
    r.height = number();
    number();
    // Just one byte is skipped, not a run of white space: the first sample may itself be a value
    // such as 0x20 and would be lost.
    ++at;
    r.pixels.assign(pnm.begin() + static_cast<std::ptrdiff_t>(at), pnm.end());
    return r;
}

int MaxDifference(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    // The samples are promoted to int before the subtraction, so 10 - 250 counts as 240 instead of
    // wrapping.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

imagefixtures::Pixels FlattenedByHand(const imagefixtures::Pixels& pixels, bool premultiplied) {
    imagefixtures::Pixels out = pixels;
    out.samples = pixels.samples - 1;
    out.data.assign(out.RowBytes() * out.height, 0);
    const std::uint32_t m = pixels.bits == 16 ? 65535 : 255;
    const std::uint32_t n = pixels.bits;
    const std::uint32_t bytes = pixels.bits / 8;
    auto load = [&](const std::uint8_t* p) -> std::uint32_t { return bytes == 2 ? p[0] | (p[1] << 8) : p[0]; };
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
        for (std::uint32_t x = 0; x < pixels.width; ++x) {
            const std::uint8_t* in = pixels.Row(y) + std::size_t{x} * pixels.samples * bytes;
            std::uint8_t* o = out.Row(y) + std::size_t{x} * out.samples * bytes;
            const std::uint32_t a = load(in + out.samples * bytes);
            for (std::uint32_t c = 0; c < out.samples; ++c) {
                const std::uint64_t v = load(in + c * bytes);
                std::uint64_t r;
                if (premultiplied) {
                    // Colour already holds its alpha share, so only white's share is added: v 100
                    // with a 128 gives 100 + 127 = 227. The minimum covers a colour sample larger
                    // than its alpha.
                    r = std::min<std::uint64_t>(m, v + (m - a));
                } else {
                    // Full alpha is a case of its own because the shift would turn v 255 into
                    // 65025 >> 8 = 254. In between, 8-bit v 100 with a 128 gives (12800 + 127 *
                    // 256) >> 8 = 177.
                    r = a == m ? v : a == 0 ? m : (v * a + std::uint64_t{m - a} * (m + 1)) >> n;
                }
                o[c * bytes] = static_cast<std::uint8_t>(r);
                if (bytes == 2) o[c * bytes + 1] = static_cast<std::uint8_t>(r >> 8);
            }
        }
    }
    return out;
}

}  // namespace imagingtest
