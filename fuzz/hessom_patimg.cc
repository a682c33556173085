// Engine images with fields from the input over a buffer of exactly the size
// they describe: making a page, measuring skew and correcting.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hessom/hessom.h"

namespace hessom {
// Declared by hand, so the parameter type must match the engine's definition for the program to
// link.
void SetPageByteBudget(std::uint64_t bytes);
}

namespace {
// Reads the next value in host byte order. With too few bytes left it gives zero and consumes
// nothing, so one last byte is passed over by a 16-bit field and still taken by the 8-bit one.
template <class T>
T Take(const std::uint8_t*& p, std::size_t& left) {
    T v{};
    if (left >= sizeof v) {
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        left -= sizeof v;
    }
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        hessom::SetPageByteBudget(std::uint64_t{1} << 20);
        char tmpl[] = "/tmp/hessom-patimg-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    const std::uint8_t* p = data;
    std::size_t left = size;
    PATIMG img{};
    img.bytesPerLine = Take<std::uint16_t>(p, left);
    img.width = Take<std::int16_t>(p, left);
    img.height = Take<std::int16_t>(p, left);
    img.xResolution = Take<std::int16_t>(p, left);
    img.yResolution = Take<std::int16_t>(p, left);
    const std::uint8_t kind = Take<std::uint8_t>(p, left);
    // Kinds such as 3 or 7 go through as the type itself, so the engine also meets types outside
    // the usual three.
    img.type = kind % 4 == 0   ? PATIMG_TYPE_BW
               : kind % 4 == 1 ? PATIMG_TYPE_GRAY
               : kind % 4 == 2 ? PATIMG_TYPE_COLOR
                               : kind;
    const int direction = Take<std::int16_t>(p, left);
    const double angle = Take<std::int8_t>(p, left) / 1000.0;
    // The buffer holds exactly what the fields describe (bounded).
    const std::int64_t bytes = std::int64_t{img.bytesPerLine} * (img.height > 0 ? img.height : 0);
    // The fields allow up to 65535 x 32767 bytes, hence the 64-bit product and the skip above 1
    // MiB.
    if (bytes > (1 << 20)) return 0;
    // At least one byte, so the buffer is not null when the height is zero or negative.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(bytes > 0 ? bytes : 1));
    // The rest of the input repeats to fill the pixels.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = left > 0 ? p[i % left] : 0;
    img.buffer = pixels.data();

    const std::string pdf = dir + "/page.pdf";
    if (HessomC_exopen(pdf.c_str(), 0x2, 4) == 0) {
        HessomC_spmake(&img, nullptr);
        HessomC_exclose(nullptr);
    }
    double measured = 0;
    HessomD_spdetect(&img, nullptr, &measured);
    PATIMG out{};
    // Only out is the engine's to free, and only after success; img's pixels belong to the vector.
    if (HessomF_spcorrect(&img, &out, direction, angle) == 0) HessomF_spfreeimage(&out);
    return 0;
}
