// The SANE frame assembler fed random parameters and bytes: frames of any
// format, depth, width, stride and length, cut into pieces of any size, under
// a small byte budget.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagecapture/sane/frame.h"

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t u32() {
        std::uint32_t v = 0;
        const std::size_t k = n < 4 ? n : 4;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    imagecapture::sane::FrameAssembler a(std::uint64_t{1} << 22);
    for (int frame = 0; frame < 4 && r.n > 0; ++frame) {
        SANE_Parameters p{};
        // Any integer, also outside the enumeration, as a backend may send it.
        const std::uint32_t format = r.u32() % 4 == 0 ? r.u32() : r.u32() % 6;
        std::memcpy(&p.format, &format, sizeof format);
        p.last_frame = static_cast<SANE_Bool>(r.u32() & 1);
        p.pixels_per_line = static_cast<SANE_Int>(r.u32() % 5000) - 2;
        p.bytes_per_line = static_cast<SANE_Int>(r.u32() % 20000) - 2;
        p.lines = static_cast<SANE_Int>(r.u32() % 3000) - 2;
        const int depths[4] = {1, 8, 16, 3};
        p.depth = depths[r.u32() % 4];
        if (a.beginFrame(p) != 0) break;
        while (r.n > 0) {
            const std::size_t piece = 1 + r.u32() % 4096;
            const std::size_t take = piece < r.n ? piece : r.n;
            if (a.feed(r.p, take) != 0) return 0;
            r.p += take;
            r.n -= take;
            if (piece % 7 == 0) break;
        }
        if (a.endFrame() != 0) break;
        if (a.complete()) {
            const auto page = a.takePage();
            if (page.pixels.size() != std::size_t(page.width) * page.height * page.channels) __builtin_trap();
            break;
        }
    }
    return 0;
}
