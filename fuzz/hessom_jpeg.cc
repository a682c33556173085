// The engine's JPEG road: the header probe, the pass-through decision, the
// header and pixel reads of a file, and the page added as it stands, re-encoded
// at high compression, decoded for skew correction and added back from its
// decoded pixels, under a small size cap. A TIFF or PNG input takes the road
// of a page encoded from an image file's rows (its seeds rows_*).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "hessom/hessom.h"
#include "hessom/jpeg_probe.h"

namespace hessom {
void SetPageByteBudget(std::uint64_t bytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        hessom::SetPageByteBudget(std::uint64_t{1} << 22);
        char tmpl[] = "/tmp/hessom-jpeg-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    hessom::JpegInfo info;
    hessom::ProbeJpeg(data, size, &info);
    const std::string path = dir + "/page.jpg";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    PATIMG header{};
    if (HessomF_spJPEGdecode(path.c_str(), 1, &header) == 0 && header.buffer != nullptr) std::abort();
    PATIMG decoded{};
    const bool pixels = HessomF_spJPEGdecode(path.c_str(), 0, &decoded) == 0;
    const std::string pdf = dir + "/out.pdf";
    for (const auto& [kind, options] :
         {std::pair{0, 0u}, std::pair{2, 0u}, std::pair{0, std::uint32_t{HESSOM_OPT_SKEW}}}) {
        HessomC_exmodeset(kind, 2, 0);
        if (HessomC_exopen(pdf.c_str(), options, 4) != 0) continue;
        HessomC_addimage(path.c_str());
        if (pixels) HessomC_spmake(&decoded, nullptr);
        HessomC_exclose(nullptr);
    }
    if (pixels) HessomF_spfreeimage(&decoded);
    return 0;
}
