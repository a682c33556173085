// The OCR worker: the run's saved page files become one searchable document at
// the first page's output path. Each page is read by its content: a JPEG is
// decoded by the engine (which then embeds the file itself), any other file is
// loaded through the imaging layer.
#include <sys/stat.h>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "owned_records.h"
#include "page_files.h"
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

}  // namespace

std::uint32_t SaveModuleCore::XformThreadOCR() {
    PDFXform pdf;
    bool open = false;
    std::uint32_t pagesTaken = 0;
    std::string output;
    const std::uint32_t rc = CatchCode([&] {
        SVM_CHECK(pdf.Initialize(RefHessomDictionaryFolderPath(), 1));
        for (std::uint32_t slot = 0; NextPage(&slot);) {
            if (pagesTaken++ == 0) {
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
            }
            const foundation::WString* file = GetTmpFileName(slot);
            if (file == nullptr || file->empty()) SVM_CHECK(SVM_ERR_ARGUMENT);
            if (IsJpegFile(file)) {
                HeldPage decoded(pdf);
                decoded.owner = HeldPage::Owner::Engine;
                SVM_CHECK(pdf.DecodeJpegFile(RefTmpFileName(slot), &decoded.page));
                // The file's own resolution, 300 dpi when it records none.
                int x = 300, y = 300;
                SVM_CHECK(ImageToImageXform::GetResolutionImageIO(RefTmpFileName(slot), x, y));
                decoded.page.xResolution = x;
                decoded.page.yResolution = y;
                SVM_CHECK(pdf.ExecXferPatImgDataOCR(&decoded.page));
            } else {
                const foundation::WString page = *file;
                ReleasePatImg(slot);
                SVM_CHECK(AllocateSaveModuleMemory(slot, 3));
                XformRecord job;
                if (NEW_SM_XFORM_INFO(&job.p) != 0 || job.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
                SVM_CHECK(LoadFileToPatImg(job.p, RefTempFolderPath(), page, RefPatImg2(slot)));
                SVM_CHECK(pdf.ExecXferPatImgDataOCR(RefPatImg(slot)));
            }
            ReleaseSlot(slot);
            IncrementFinishedImgCount();
        }
        if (pagesTaken == 0) return;  // nothing to write, nothing wrong
        open = false;
        SVM_CHECK(pdf.FinishOCR());
        // An engine that wrote nothing has not made the document.
        struct stat st{};
        if (::stat(output.c_str(), &st) != 0 || st.st_size == 0) {
            if (!output.empty()) ::unlink(output.c_str());
            SVM_CHECK(kOcrOutputEmpty);
        }
    });
    if (open) pdf.FinishOCR();
    pdf.Close();
    return rc;
}

}  // namespace quenby
