// The JPEG header probe: frame, density and the pass-through decision, over
// small crafted headers.
#include "hessom/jpeg_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hessom/hessom.h"

namespace hessom {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length field is big-endian and counts its own two bytes but not the marker, so the 15-byte
// body of a three-component frame is written with length 17. Only 16 bits are stored, which limits
// a body to 65533 bytes.
void Segment(Bytes& b, std::uint8_t marker, const Bytes& body) {
    const std::size_t len = body.size() + 2;
    b.insert(b.end(), {0xFF, marker, std::uint8_t(len >> 8), std::uint8_t(len & 0xFF)});
    b.insert(b.end(), body.begin(), body.end());
}

// Writes the identifier with its closing zero, version 1.2, the unit, both densities big-endian
// and an empty 0 x 0 thumbnail. Unit 1 means dots per inch, 2 dots per centimetre, and 0 makes the
// two densities a mere aspect ratio.
Bytes Jfif(int units, int x, int y) {
    return {'J',
            'F',
            'I',
            'F',
            0,
            1,
            2,
            std::uint8_t(units),
            std::uint8_t(x >> 8),
            std::uint8_t(x),
            std::uint8_t(y >> 8),
            std::uint8_t(y),
            0,
            0};
}

// The frame header stores height before width, the reverse of the parameter order here.
Bytes Frame(int precision, int w, int h, int components) {
    Bytes f{std::uint8_t(precision), std::uint8_t(h >> 8), std::uint8_t(h),
            std::uint8_t(w >> 8),    std::uint8_t(w),      std::uint8_t(components)};
    // Three bytes per component: an id counted from 1, 1 x 1 sampling and quantization table 0.
    for (int i = 0; i < components; ++i) f.insert(f.end(), {std::uint8_t(i + 1), 0x11, 0});
    return f;
}

// Exif with X and Y resolution as rationals and a resolution unit.
Bytes Exif(bool little, std::uint32_t xNum, std::uint32_t yNum, std::uint16_t unit) {
    // The TIFF block is built apart from its "Exif" prefix because the offsets inside it count
    // from its own first byte.
    Bytes t;
    auto u16 = [&](std::uint16_t v) {
        if (little)
            t.insert(t.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else
            t.insert(t.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto u32 = [&](std::uint32_t v) {
        if (little)
            t.insert(t.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
        else
            t.insert(t.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    const std::uint8_t order = little ? 'I' : 'M';
    t.insert(t.end(), {order, order});
    u16(42);
    u32(8);
    u16(3);  // entries
    // The rationals follow the 8-byte header, the entry count, three 12-byte entries and the
    // next-directory offset: 8 + 2 + 36 + 4 = 50. X resolution is therefore at 50 and Y at 58;
    // adding an entry moves both.
    const std::uint32_t data = 8 + 2 + 3 * 12 + 4;
    u16(0x011A);
    u16(5);
    u32(1);
    u32(data);
    u16(0x011B);
    u16(5);
    u32(1);
    u32(data + 8);
    u16(0x0128);
    u16(3);
    u32(1);
    // A 16-bit value fills the first two bytes of the four-byte value field in either byte order,
    // so the padding comes after it. Writing it as one 32-bit number would misplace it in the
    // big-endian form.
    u16(unit);
    u16(0);
    u32(0);
    u32(xNum);
    u32(1);
    u32(yNum);
    u32(1);
    Bytes e{'E', 'x', 'i', 'f', 0, 0};
    for (std::uint8_t v : t) e.push_back(v);
    return e;
}

// Refused inputs give only the first three fields, since the loop compares the rest only when the
// expected result is 0.
struct Header {
    std::string name;
    Bytes bytes;
    int result;
    int width = 0, height = 0, components = 0;
    double xDpi = 0, yDpi = 0;
    bool passThrough = false, inverted = false;
};

// Segments keep the given order and may repeat, which is how the two-frame case is made. The six
// closing bytes are a scan header with an empty body and the end marker, so there is no
// entropy-coded data.
Bytes Jpeg(std::initializer_list<std::pair<std::uint8_t, Bytes>> segments) {
    Bytes b{0xFF, 0xD8};
    for (const auto& [m, body] : segments) Segment(b, m, body);
    b.insert(b.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
    return b;
}

// A JPEG whose last `cut` bytes are dropped and `pad` zero bytes added.
Bytes Ending(Bytes b, std::size_t cut, std::size_t pad) {
    // The cut comes before the padding and must not exceed the size. A cut of 2 on a Jpeg() result
    // removes exactly the end marker.
    b.resize(b.size() - cut);
    b.insert(b.end(), pad, 0);
    return b;
}

TEST(JpegProbeTest, ReadsFrameDensityAndPassThrough) {
    const Bytes adobe{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
    const Bytes plain = Jpeg({{0xC0, Frame(8, 7, 9, 3)}});
    // Expected densities are in dots per inch: 118 per centimetre is 118 * 2.54 = 299.72, and 100
    // is 254. Cases without a usable density expect 300. A file that must be re-encoded still
    // expects result 0, with only passThrough false.
    const std::vector<Header> cases = {
        {"jfif dpi", Jpeg({{0xE0, Jfif(1, 200, 200)}, {0xC0, Frame(8, 1654, 2339, 3)}}), 0, 1654, 2339, 3, 200, 200,
         true, false},
        {"jfif dots per cm", Jpeg({{0xE0, Jfif(2, 118, 118)}, {0xC0, Frame(8, 10, 20, 1)}}), 0, 10, 20, 1, 299.72,
         299.72, true, false},
        {"aspect only falls to 300", Jpeg({{0xE0, Jfif(0, 1, 1)}, {0xC2, Frame(8, 10, 20, 3)}}), 0, 10, 20, 3, 300, 300,
         true, false},
        {"exif little-endian", Jpeg({{0xE1, Exif(true, 150, 160, 2)}, {0xC0, Frame(8, 5, 6, 3)}}), 0, 5, 6, 3, 150, 160,
         true, false},
        {"exif big-endian in cm", Jpeg({{0xE1, Exif(false, 100, 100, 3)}, {0xC0, Frame(8, 5, 6, 3)}}), 0, 5, 6, 3, 254,
         254, true, false},
        {"jfif wins over exif",
         Jpeg({{0xE0, Jfif(1, 72, 72)}, {0xE1, Exif(true, 150, 150, 2)}, {0xC0, Frame(8, 5, 6, 3)}}), 0, 5, 6, 3, 72,
         72, true, false},
        {"adobe cmyk", Jpeg({{0xEE, adobe}, {0xC0, Frame(8, 7, 9, 4)}}), 0, 7, 9, 4, 300, 300, true, true},
        {"12-bit is re-encoded", Jpeg({{0xC1, Frame(12, 7, 9, 3)}}), 0, 7, 9, 3, 300, 300, false, false},
        {"arithmetic is re-encoded", Jpeg({{0xC9, Frame(8, 7, 9, 3)}}), 0, 7, 9, 3, 300, 300, false, false},
        {"lossless is re-encoded", Jpeg({{0xC3, Frame(8, 7, 9, 1)}}), 0, 7, 9, 1, 300, 300, false, false},
        {"zero padding after the end", Ending(plain, 0, 5), 0, 7, 9, 3, 300, 300, true, false},
        {"scan cut short is re-encoded", Ending(plain, 2, 0), 0, 7, 9, 3, 300, 300, false, false},
        {"no scan is re-encoded",
         Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 9, 0, 7, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xD9}, 0, 7,
         9, 3, 300, 300, false, false},
        {"two components", Jpeg({{0xC0, Frame(8, 7, 9, 2)}}), HESSOM_E_MALFORMED},
        {"zero width", Jpeg({{0xC0, Frame(8, 0, 9, 3)}}), HESSOM_E_MALFORMED},
        {"no frame", Jpeg({{0xE0, Jfif(1, 72, 72)}}), HESSOM_E_MALFORMED},
        {"two frames", Jpeg({{0xC0, Frame(8, 7, 9, 3)}, {0xC0, Frame(8, 7, 9, 3)}}), HESSOM_E_MALFORMED},
        {"not a jpeg", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, HESSOM_E_MALFORMED},
    };
    for (const Header& c : cases) {
        SCOPED_TRACE(c.name);
        JpegInfo info;
        // A wrong result ends the whole test here, because the fields below would mean nothing; a
        // wrong field lets the remaining cases run.
        ASSERT_EQ(ProbeJpeg(c.bytes.data(), c.bytes.size(), &info), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.components, c.components);
        EXPECT_NEAR(info.xDpi, c.xDpi, 1e-9);
        EXPECT_NEAR(info.yDpi, c.yDpi, 1e-9);
        EXPECT_EQ(info.passThrough, c.passThrough);
        EXPECT_EQ(info.invertedCmyk, c.inverted);
    }
}

// Every cut of a valid header is refused or read within its bounds (ASan
// watches the reads), and never yields a frame it did not contain.
TEST(JpegProbeTest, TruncatedHeadersStayInBounds) {
    const Bytes full = Jpeg({{0xE0, Jfif(1, 200, 200)}, {0xE1, Exif(true, 150, 160, 2)}, {0xC0, Frame(8, 33, 44, 3)}});
    std::size_t frameEnd = 0;
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        // Asks for a capacity equal to the size, so that a read past the cut leaves the allocation
        // and ASan can report it.
        part.shrink_to_fit();
        JpegInfo info;
        if (ProbeJpeg(part.data(), part.size(), &info) == 0) {
            EXPECT_EQ(info.width, 33);
            // Keeps the shortest prefix that was accepted.
            if (frameEnd == 0) frameEnd = cut;
        }
    }
    // The full header has 121 bytes and its frame segment ends at 115, so success at 113 bytes or
    // fewer fails here. So does no success at all, which leaves frameEnd at 0.
    EXPECT_GT(frameEnd, full.size() - 8);  // only once the whole frame header is there
    // A segment length running past the end.
    Bytes bad{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 'J'};
    JpegInfo info;
    // The segment claims 0xFFF0 = 65520 bytes, but only one byte of its body exists.
    EXPECT_EQ(ProbeJpeg(bad.data(), bad.size(), &info), HESSOM_E_MALFORMED);
}

}  // namespace
}  // namespace hessom
