// The engine's JPEG road: the header probe, the pass-through decision and the
// page and header reads of a file, under a small size cap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    PATIMG out{};
    if (HessomF_spJPEGdecode(path.c_str(), 1, &out) == 0 && out.buffer != nullptr) std::abort();
    if (HessomF_spJPEGdecode(path.c_str(), 0, &out) == 0) HessomF_spfreeimage(&out);
    const std::string pdf = dir + "/out.pdf";
    if (HessomC_exopen(pdf.c_str(), 0, 4) == 0) {
        HessomC_addimage(path.c_str());
        HessomC_exclose(nullptr);
    }
    return 0;
}
