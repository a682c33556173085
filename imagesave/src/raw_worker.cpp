// The raw-to-image worker: raw pages whose lines went straight into their
// output are only counted; the others are finished here by the per-image
// steps (correction of the page in memory, resize of the temporary TIFF, the
// final conversion and the Exif block).
#include "catch_code.h"
#include "orb_ids.h"
#include "owned_records.h"
#include "pdf_xform.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

// Every name the module gives a slot's intermediate files.
constexpr const char* kIntermediateNames[] = {
    "%@Ysq_tmpTF%03d.TIF", "%@Ysq_tmpEX%03d.JPG", "%@Ysq_tmpRD%03d.TIF", "%@Ysq_tmpSZ%03d.TIF",
    "%@Ysq_tmpTN%03d.JPG", "%@Ysq_tmpRT%03d.TIF", "%@Ysq_tmpPT%03d.TIF", "%@Ysq_tmpPT%03d.JPG",
};

}  // namespace

void SaveModuleCore::RemoveSlotIntermediates(std::uint32_t slot) const {
    for (const char* format : kIntermediateNames) {
        foundation::WString name;
        if (MakeTempName(format, slot, &name) == 0) ComDeleteFile(&name);
    }
}

std::uint32_t SaveModuleCore::XformThreadRawToImage() {
    PDFXform pdf;  // the steps open their own; this one is only closed
    std::uint32_t current = kSlotCount;
    const std::uint32_t rc = CatchCode([&] {
        XformRecord job;
        if (CloneXformInfo(&job.p) != 0 || job.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        const std::uint32_t output = job->GetXformOutputType();
        if (output == kFormatSinglePdf || output == kFormatMultiPdf || job->GetXformInputType() != kFormatRawLines) {
            SVM_CHECK(SVM_ERR_MODE);
        }
        const bool correct =
            job->GetAdjustSkew() == ids::value::kOn || job->GetAdjustDocumentDirection() == ids::value::kOn;
        const bool resize = job->GetResizeImage() != static_cast<std::int16_t>(kResizeNone);
        const bool untouched = !correct && !resize;
        // Lines that went straight into the output leave nothing to do.
        const bool completeOnRelease = untouched && output != kFormatJpegExif;
        const bool finalConversion = !untouched && (output == kFormatJpegExif || !resize);

        for (std::uint32_t slot = 0; NextPage(&slot);) {
            current = slot;
            if (!completeOnRelease) {
                // The raw page's temporary file (TIFF or JPEG) is the module's own.
                bool temporary = GetTmpFileName(slot) != nullptr;
                if (correct) {
                    SVM_CHECK(XformPatToPatWithAdjustSkewWELK(slot, job.p, 0));
                    temporary = true;
                }
                if (resize) {
                    SVM_CHECK(XformTiffToImageWithResize(slot, job.p, 1, 0));
                    temporary = output == kFormatJpegExif;
                }
                if (finalConversion) SVM_CHECK(XformTiffToFinalImage(slot, job.p, temporary ? 1 : 0, 0));
                if (output == kFormatJpegExif) SVM_CHECK(XformColorJpegToExif(slot, job.p, 1));
            }
            ReleaseSlot(slot);
            current = kSlotCount;
            IncrementFinishedImgCount();
        }
    });
    if (rc != 0) {
        // Nothing of the failed page or of the queued pages stays in the
        // temporary folder: every temporary file of a raw job is the module's.
        const std::uint32_t total = GetTotalImgCount();
        for (std::uint32_t n = GetFinishedImgCount(); n != total; ++n) {
            const std::uint32_t slot = n % kSlotCount;
            const foundation::WString* name = GetTmpFileName(slot);
            if (name != nullptr && !name->empty()) ComDeleteFile(name);
            RemoveSlotIntermediates(slot);
        }
        if (current < kSlotCount) RemoveSlotIntermediates(current);
    }
    pdf.Close();
    return rc;
}

}  // namespace quenby
