// Arbitrary bytes as a page's text-only PDF: grafted onto a page of a
// document, which is then written.
#define POINTERHOLDER_TRANSITION 4
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../platform/hessom/src/pdf_document.h"
#include "hessom/hessom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process; each input then opens the same text.pdf path again.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/hessom-text-fuzz-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    std::unique_ptr<hessom::PdfDocument> doc;
    if (hessom::PdfDocument::Open(dir + "/text.pdf", &doc) != 0) return 0;
    hessom::TextLayer layer;
    const int r = doc->GraftTextLayer(std::string(reinterpret_cast<const char*>(data), size), &layer);
    // Refusing the bytes is a valid answer, but only with the recognition error.
    if (r != 0 && r != HESSOM_E_RECOGNITION) __builtin_trap();
    hessom::ImageStream image;
    image.width = image.height = 2;
    const unsigned char pixels[4] = {0, 255, 255, 0};
    // The page is added whether or not the graft worked, so a document that refused a layer must
    // still be written. Its 2 x 2 image takes four bytes, one per pixel.
    doc->AddPage(image, std::string_view(reinterpret_cast<const char*>(pixels), 4), 72, 72, 0,
                 r == 0 ? &layer : nullptr);
    doc->Close("", "");
    return 0;
}
