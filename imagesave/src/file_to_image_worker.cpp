// The file-to-image worker: the job of scanned files whose output is an image
// file. For each released image, in order: the turn its rotation code asks
// for, skew and orientation correction through the engine, the resize, the
// final conversion and the Exif block; then the slot is released and counted.
#include "catch_code.h"
#include "image_to_image_xform.h"
#include "orb_ids.h"
#include "owned_records.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

// The slot number fills the three digits, which keeps the rotated files of different slots apart.
constexpr const char* kRotatedName = "%@Ysq_tmpRT%03d.TIF";

bool IsScannedFileInput(std::uint32_t input) {
    return input == kFormatJpeg || input == kFormatTiff || input == kFormatLargeTiff;
}

}  // namespace

// Returns 0 once NextPage yields no more pages, or the code of the first failure. A failure raised
// by SVM_CHECK leaves the loop at once, so that page is neither released nor counted here and
// later pages are not started. Between the steps the slot's temporary file name carries the page:
// rotation replaces it, and the correction step reads it back.
std::uint32_t SaveModuleCore::XformThreadFileToImage() {
    return CatchCode([&] {
        XformRecord job;
        // Works on its own copy of the conversion record, which the steps below clone again before
        // changing its types.
        if (CloneXformInfo(&job.p) != 0 || job.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        const std::uint32_t input = job->GetXformInputType();
        const std::uint32_t output = job->GetXformOutputType();
        if (output == kFormatSinglePdf || output == kFormatMultiPdf || input == kFormatRawLines)
            SVM_CHECK(SVM_ERR_MODE);
        // Another input would be counted as done with no output written.
        if (!IsScannedFileInput(input)) SVM_CHECK(SVM_ERR_MODE);
        const bool skew = job->GetAdjustSkew() == ids::value::kOn;
        const bool direction = job->GetAdjustDocumentDirection() == ids::value::kOn;
        const bool resize = job->GetResizeImage() != static_cast<std::int16_t>(kResizeNone);

        for (std::uint32_t slot = 0; NextPage(&slot);) {
            // Declared inside the loop so that each page starts with an empty record and takes the
            // options of its own slot.
            OptionRecord options;
            const ISM_OPTION_INFO* slotOptions = RefOptionInfo(slot);
            if (slotOptions == nullptr || NEW_SM_OPTION_INFO_CLONE(&options.p, slotOptions) != 0 ||
                options.p == nullptr) {
                SVM_CHECK(SVM_ERR_NO_MEMORY);
            }
            const bool rotate = options->GetRotation() != static_cast<std::int16_t>(kRotationNone);
            const bool untouched = !rotate && !skew && !direction;
            // Both flags need a page that no earlier step has touched, because rotation writes a
            // TIFF. They differ in the resize: an unturned, uncorrected JPEG that is resized has
            // keepJpegInput 1 but jpegInput 0.
            const std::int8_t keepJpegInput = untouched ? 1 : 0;
            const std::int8_t jpegInput = input == kFormatJpeg && untouched && !resize ? 1 : 0;
            // The scanned file is never deleted; each intermediate once consumed.
            std::int8_t deleteFlag = 0;

            if (rotate) {
                foundation::WString turned;
                SVM_CHECK(MakeTempName(kRotatedName, slot, &turned));
                const foundation::WString* scanned = GetTmpFileName(slot);
                if (scanned == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
                ImageRecord image;
                SM_ImageProperty_Struct property{};
                if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, scanned, &turned) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
                XformRecord record;
                if (NEW_SM_XFORM_INFO_CLONE(&record.p, job.p) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
                // Changes only the clone; the job's own types are needed again by the later steps
                // and pages.
                SVM_CHECK(record->SetXformType(input, kFormatTiff));
                ImageToImageXform xform;
                // The inner catch holds the failure back until Terminate has run; the code is
                // raised again right after it.
                const std::uint32_t rc = CatchCode([&] {
                    SVM_CHECK(xform.Initialize());
                    SVM_CHECK(xform.PrepareImageRotation(record.p, image.p, options.p));
                    SVM_CHECK(xform.ExecImageRotation());
                    SVM_CHECK(xform.FinishImageRotation());
                });
                xform.Terminate();
                SVM_CHECK(rc);
                // The slot is switched to the turned file only after the rotation has finished.
                // From here on its file is an intermediate, hence the delete flag.
                SVM_CHECK(SetSlotTmpFileName(slot, turned));
                deleteFlag = 1;
            }
            if (skew || direction) {
                const foundation::WString* file = GetTmpFileName(slot);
                if (file == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
                ImageRecord image;
                SM_ImageProperty_Struct property{};
                // The output path is empty because this conversion goes to memory.
                const foundation::WString none;
                if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, file, &none) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
                XformRecord record;
                if (NEW_SM_XFORM_INFO_CLONE(&record.p, job.p) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
                // After a rotation the slot's file is a TIFF, whatever the scan was.
                SVM_CHECK(record->SetXformType(rotate ? kFormatTiff : input, kFormatMemory));
                // Must come before the transfer below, which writes into the slot's image.
                SVM_CHECK(AllocateSaveModuleMemory(slot, 3));
                ImageToImageXform xform;
                const std::uint32_t rc = CatchCode([&] {
                    SVM_CHECK(xform.Initialize());
                    SVM_CHECK(xform.PrepareFileToPatImgXform(record.p, image.p));
                    SVM_CHECK(xform.ExecXferFileToPatImg(RefPatImg2(slot)));
                    SVM_CHECK(xform.FinishFileToPatImgXform());
                });
                xform.Terminate();
                SVM_CHECK(rc);
                // Without a rotation the flag is still 0 here, since the slot's file is then the
                // scan itself.
                SVM_CHECK(XformPatToPatWithAdjustSkewWELK(slot, job.p, deleteFlag));
                deleteFlag = 1;
            }
            if (resize) {
                SVM_CHECK(XformTiffToImageWithResize(slot, job.p, deleteFlag, keepJpegInput));
                deleteFlag = 1;
            }
            // A resize already ends the work for other outputs. Exif output needs this conversion
            // in both cases, because the Exif step comes after it.
            if (!resize || output == kFormatJpegExif) {
                SVM_CHECK(XformTiffToFinalImage(slot, job.p, deleteFlag, jpegInput));
                if (output == kFormatJpegExif) deleteFlag = 1;
            }
            if (output == kFormatJpegExif) SVM_CHECK(XformColorJpegToExif(slot, job.p, deleteFlag));
            // Reached only when all steps for the page have succeeded, so the finished count
            // covers complete pages only.
            ReleaseSlot(slot);
            IncrementFinishedImgCount();
        }
    });
}

}  // namespace quenby
