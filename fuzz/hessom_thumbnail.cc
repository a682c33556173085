// A document's thumbnail from arbitrary bytes, then the document completed.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "hessom/hessom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/hessom-thumb-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    // A blank page of 16 rows of 16 bytes, one byte per gray pixel; static storage makes it zero.
    static unsigned char pixels[16 * 16];
    PATIMG page{};
    page.buffer = pixels;
    page.bytesPerLine = 16;
    page.width = page.height = 16;
    page.xResolution = page.yResolution = 72;
    page.type = PATIMG_TYPE_GRAY;
    const std::string pdf = dir + "/thumb.pdf";
    if (HessomC_exopen(pdf.c_str(), 0, 4) != 0) return 0;
    // The result is ignored: whether the thumbnail is taken or refused, the open document must
    // still accept a page and close.
    HessomC_PDFthumbnail(data, static_cast<std::uint32_t>(size), 106, 106, 1, 1);
    HessomC_spmake(&page, nullptr);
    HessomC_exclose(nullptr);
    return 0;
}
