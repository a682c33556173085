/*
 * Recovers a JPEG's quality from its bytes and turns pixels with plain index arithmetic, so that
 * tests have expected values that do not come from the code under test. The two checks are
 * independent and keep no state.
 */
#include "support/image_checks.h"

#include <algorithm>

namespace quenbytest {

namespace {

// The luminance table of the JPEG standard (Annex K), in natural order, and
// the zigzag order in which DQT stores it.
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Maps a stored position to its natural index: position 2 holds index 8, the first entry of the
// second row, which is 12 in the table above.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

int JpegQuality(const std::filesystem::path& jpeg) {
    const std::vector<std::uint8_t> bytes = imagefixtures::ReadBytes(jpeg);
    // The first DQT segment's first table (8-bit precision), walking the
    // header's segments (an Exif thumbnail has tables of its own).
    std::size_t i = 2;
    // Starts after the two-byte start marker and stops at 0xDA, where the scan data begins and
    // segments can no longer be walked.
    while (i + 4 <= bytes.size() && bytes[i] == 0xFF && bytes[i + 1] != 0xDA) {
        const std::size_t length = (std::size_t{bytes[i + 2]} << 8) | bytes[i + 3];
        if (bytes[i + 1] != 0xDB) {
            // The length counts its own two bytes but not the marker's two, hence the extra 2.
            i += 2 + length;
            continue;
        }
        // The high half of this byte is the precision, where 0 means 8-bit entries; 64 of them
        // must still fit in the file.
        if (i + 5 + 64 > bytes.size() || (bytes[i + 4] >> 4) != 0) return 0;
        const std::uint8_t* table = bytes.data() + i + 5;
        for (int q = 1; q <= 100; ++q) {
            // Quality 75 gives scale 50, so the first entry 16 becomes (16 * 50 + 50) / 100 = 8.
            // Quality 100 gives scale 0, and the clamp raises each entry to 1.
            const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
            bool same = true;
            for (int k = 0; k < 64 && same; ++k) {
                const int v = std::clamp((kLuminance[kZigzag[k]] * scale + 50) / 100, 1, 255);
                same = table[k] == v;
            }
            if (same) return q;
        }
        return 0;
    }
    return 0;
}

imagefixtures::Pixels TurnedByHand(const imagefixtures::Pixels& p, int quarterTurns) {
    // Brings negative counts into 0 to 3: -1 becomes 3.
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const bool odd = turns % 2 == 1;
    imagefixtures::Pixels out =
        imagefixtures::Solid(odd ? p.height : p.width, odd ? p.width : p.height, p.bits, p.samples, 0);
    const std::uint32_t size = p.bits == 1 ? 0 : p.samples * p.bits / 8;
    for (std::uint32_t ty = 0; ty < out.height; ++ty) {
        for (std::uint32_t tx = 0; tx < out.width; ++tx) {
            // Works backwards from each target pixel to its source. For one clockwise turn of a
            // 100 x 50 picture, target (0, 0) takes source (0, 49), the bottom left corner.
            std::uint32_t x = tx, y = ty;
            if (turns == 1) x = ty, y = p.height - 1 - tx;
            if (turns == 2) x = p.width - 1 - tx, y = p.height - 1 - ty;
            if (turns == 3) x = p.width - 1 - ty, y = tx;
            if (p.bits == 1) {
                const bool set = p.Row(y)[x >> 3] & (0x80 >> (x & 7));
                if (set) out.Row(ty)[tx >> 3] |= static_cast<std::uint8_t>(0x80 >> (tx & 7));
            } else {
                // Copies whole pixels, so 16-bit RGB moves 6 bytes at a time and its byte order
                // stays as it was.
                std::copy_n(p.Row(y) + size * x, size, out.Row(ty) + size * tx);
            }
        }
    }
    return out;
}

}  // namespace quenbytest
