// The OCR worker: the run's saved page files become one searchable document at
// the first page's output path. Each page is read by its content: a JPEG is
// decoded by the engine (which then embeds the file itself), any other file is
// loaded through the imaging layer.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "owned_records.h"
#include "page_files.h"
#include "page_pipeline.h"
#include "pdf_xform.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

constexpr std::uint32_t kOcrOutputEmpty = 0xAF500;

// The image property of a page record.
SM_ImageProperty_Struct PropertyOf(const PATIMG& page) {
    SM_ImageProperty_Struct p{};
    p.width = static_cast<std::uint32_t>(page.width);
    p.height = static_cast<std::uint32_t>(page.height);
    p.xResolution = page.xResolution;
    p.yResolution = page.yResolution;
    StorePatImgSamples(page.type, &p);
    return p;
}

// A page on its way into the document: worked on by a helper thread,
// added by the worker in page order.
struct OcrPage {
    explicit OcrPage(PDFXform& pdf) : decoded(pdf) {}
    std::uint32_t slot = 0;
    HeldPage decoded;  // a JPEG page, decoded by the engine
    PreparedXfer xfer;
};

// Bytes of a page record's pixels as the engine holds them.
std::uint64_t PageBytes(const PATIMG& page) {
    const std::uint64_t perPixel = page.type == PATIMG_TYPE_COLOR ? 3 : 1;
    return static_cast<std::uint64_t>(std::max(page.width, 0)) * static_cast<std::uint64_t>(std::max(page.height, 0)) *
           perPixel;
}

}  // namespace

// Pages are read and recognised on up to PageWorkWidthFor helper threads at
// once; the worker adds them to the document in page order and counts each
// page once it is in.
std::uint32_t SaveModuleCore::XformThreadOCR() {
    PDFXform pdf;
    bool open = false;
    std::uint32_t started = 0;
    std::string output;
    std::deque<std::unique_ptr<OcrPage>> pages;  // started, not yet added
    std::unique_ptr<PagePipeline> pipeline;

    // The helper's part: the file read into an engine image and made ready.
    // Nothing starts once an error (a cancel included) is stored.
    auto work = [this, &pdf](OcrPage& page) -> std::uint32_t {
        return CatchCode([&] {
            SVM_CHECK(GetErrorMessage());
            const std::uint32_t slot = page.slot;
            const foundation::WString* file = GetTmpFileName(slot);
            if (file == nullptr || file->empty()) SVM_CHECK(SVM_ERR_ARGUMENT);
            if (IsJpegFile(file)) {
                page.decoded.owner = HeldPage::Owner::Engine;
                SVM_CHECK(pdf.DecodeJpegFile(RefTmpFileName(slot), &page.decoded.page));
                // The file's own resolution, 300 dpi when it records none.
                int x = 300, y = 300;
                SVM_CHECK(ImageToImageXform::GetResolutionImageIO(RefTmpFileName(slot), x, y));
                page.decoded.page.xResolution = x;
                page.decoded.page.yResolution = y;
                SVM_CHECK(pdf.PrepareXferPatImgDataOCR(&page.decoded.page, &page.xfer));
            } else {
                const foundation::WString name = *file;
                ReleasePatImg(slot);
                SVM_CHECK(AllocateSaveModuleMemory(slot, 3));
                XformRecord job;
                if (NEW_SM_XFORM_INFO(&job.p) != 0 || job.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
                SVM_CHECK(LoadFileToPatImg(job.p, RefTempFolderPath(), name, RefPatImg2(slot)));
                SVM_CHECK(pdf.PrepareXferPatImgDataOCR(RefPatImg(slot), &page.xfer));
            }
        });
    };

    const std::uint32_t rc = CatchCode([&] {
        SVM_CHECK(pdf.Initialize(RefHessomDictionaryFolderPath(), 1));
        for (;;) {
            SVM_CHECK(GetErrorMessage());
            const std::uint32_t total = GetTotalImgCount();
            while (started < total && (!pipeline || !pipeline->Full())) {
                const std::uint32_t slot = started % kSlotCount;
                if (started == 0) {
                    const PATIMG* record = RefPatImg(slot);
                    if (record == nullptr) SVM_CHECK(SVM_ERR_BUSY);
                    const foundation::WString* out = GetOutFileName(slot);
                    const foundation::WString none;
                    const SM_ImageProperty_Struct property = PropertyOf(*record);
                    ImageRecord image;
                    if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, &none, out != nullptr ? out : &none) != 0 ||
                        image.p == nullptr) {
                        SVM_CHECK(SVM_ERR_NO_MEMORY);
                    }
                    SVM_CHECK(pdf.PrepareOCR(GetOCRInputFormat(), GetOCRLanguage(), image.p));
                    open = true;
                    output = out != nullptr ? out->toUtf8() : std::string();
                    // Colour at worst: a page is decoded to three bytes a pixel.
                    PATIMG colour = *record;
                    colour.type = PATIMG_TYPE_COLOR;
                    pipeline = std::make_unique<PagePipeline>(PageWorkWidthFor(PageBytes(colour)));
                }
                pages.push_back(std::make_unique<OcrPage>(pdf));
                OcrPage& page = *pages.back();
                page.slot = slot;
                pipeline->Start([&work, &page] { return work(page); });
                ++started;
            }
            if (!pages.empty()) {
                const std::uint32_t code = pipeline->TakeOldest();
                std::unique_ptr<OcrPage> page = std::move(pages.front());
                pages.pop_front();
                if (code != 0) {
                    pdf.DiscardXfer(&page->xfer);
                    SVM_CHECK(code);
                }
                SVM_CHECK(pdf.CommitXfer(&page->xfer));
                page->decoded.Free();
                ReleaseSlot(page->slot);
                IncrementFinishedImgCount();
                continue;
            }
            std::uint32_t slot = 0;
            if (!NextPage(&slot)) break;
        }
        if (started == 0) return;  // nothing to write, nothing wrong
        open = false;
        SVM_CHECK(pdf.FinishOCR());
        // An engine that wrote nothing has not made the document.
        struct stat st {};
        if (::stat(output.c_str(), &st) != 0 || st.st_size == 0) {
            if (!output.empty()) ::unlink(output.c_str());
            SVM_CHECK(kOcrOutputEmpty);
        }
    });
    // A failure waits for the pages still being worked on (each stops before
    // its next step once the error is stored) and drops them.
    if (rc != 0) SetErrorMessage(rc);
    while (!pages.empty()) {
        pipeline->TakeOldest();
        pdf.DiscardXfer(&pages.front()->xfer);
        pages.pop_front();
    }
    if (open) pdf.FinishOCR();
    pdf.Close();
    return rc;
}

}  // namespace quenby
