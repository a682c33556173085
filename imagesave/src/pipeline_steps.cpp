// The per-image steps of the workers. Each builds its own short-lived records
// and conversion object, runs one Prepare / Exec / Finish triple and leaves its
// result in the slot: the temporary name names the file the next step reads,
// or the page record holds the page.
#include "catch_code.h"
#include "image_to_image_xform.h"
#include "owned_records.h"
#include "pdf_xform.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenby {

namespace {

// %@ takes the temporary folder and %03d the slot, so slot 7 gives a name ending in
// Ysq_tmpRD007.TIF. Only the folder and the slot vary, so a second run on the same slot arrives at
// the same path.
constexpr const char* kCorrectedName = "%@Ysq_tmpRD%03d.TIF";
constexpr const char* kResizedName = "%@Ysq_tmpSZ%03d.TIF";
constexpr const char* kExifInputName = "%@Ysq_tmpEX%03d.JPG";
// The Exif JPEG's thumbnail, made by the final conversion on its way.
constexpr const char* kThumbnailName = "%@Ysq_tmpTN%03d.JPG";
// Set on both resized TIFFs in place of the compression cloned from the job, because that one
// belongs to the final output and not to a file between two steps.
constexpr std::int16_t kIntermediateCompression = 4462;

// A new image record with the given paths and an empty property.
void NewImage(ImageRecord* record, const foundation::WString& in, const foundation::WString& out) {
    // Value-initialised, so no field reaches the new record with an indeterminate value.
    SM_ImageProperty_Struct property{};
    if (NEW_SM_IMAGE_INFO_PARAM(&record->p, &property, &in, &out) != 0 || record->p == nullptr) {
        SVM_CHECK(SVM_ERR_NO_MEMORY);
    }
}

// A clone of the job's record (none: 0xACA04) with another transform type.
void CloneJob(XformRecord* record, const ISM_XFORM_INFO* job, std::uint32_t input, std::uint32_t output) {
    if (job == nullptr) SVM_CHECK(SVM_ERR_BUSY);
    if (NEW_SM_XFORM_INFO_CLONE(&record->p, job) != 0 || record->p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
    // Only the clone gets the new type. The job's own record keeps its input and output formats,
    // which the steps read to choose their path.
    SVM_CHECK(record->p->SetXformType(input, output));
}

// The conversion object of one step, terminated on every exit.
struct StepXform {
    ImageToImageXform xform;
    explicit StepXform(const ICMSTR_CLASS* tempFolder) {
        SVM_CHECK(xform.Initialize());
        if (tempFolder != nullptr) SVM_CHECK(xform.SetTempFolderPath(tempFolder));
    }
    // The steps create this object in an inner block, so it runs at that block's closing brace,
    // before the consumed input is deleted or the slot's page is released.
    ~StepXform() { xform.Terminate(); }
    ImageToImageXform* operator->() { return &xform; }
};

// The slot's temporary file, which the step reads: none 0xACA02.
foundation::WString InputOf(SaveModuleCore& core, std::uint32_t slot) {
    const foundation::WString* name = core.GetTmpFileName(slot);
    if (name == nullptr || name->empty()) SVM_CHECK(SVM_ERR_ARGUMENT);
    // Returned by value: the step later stores a new name in the slot, and the input path must not
    // change with it.
    return *name;
}

}  // namespace

// Reports failure through its return code rather than by leaving the caller, so callers wrap it in
// SVM_CHECK. On failure the output string is left untouched.
std::uint32_t SaveModuleCore::MakeTempName(const char* format, std::uint32_t slot, foundation::WString* out) const {
    const foundation::WString* folder = GetTempFolderPath();
    if (folder == nullptr || folder->empty()) return SVM_ERR_NOT_WRITABLE;
    PathString name;
    if (NEW_CMSTR_CLASS_LEN(&name.p, kPathCapacity) != 0) return SVM_ERR_NO_MEMORY;
    const foundation::WString pattern = foundation::WString::fromUtf8Lossless(format);
    // The arguments must follow the order of the pattern, folder first and slot second. The cast
    // gives %03d the int it expects; three digits are a minimum width, so slot 5 prints as 005.
    if (const std::uint32_t rc = name->ComWSprintf(&pattern, folder, static_cast<int>(slot)); rc != 0) return rc;
    *out = *name->ComGetWString();
    return 0;
}

std::uint32_t SaveModuleCore::SetSlotTmpFileName(std::uint32_t slot, const foundation::WString& path) {
    // Must come before the array access below; slot numbers run from 0 to kSlotCount - 1.
    if (slot >= kSlotCount) return SVM_ERR_RANGE;
    // The name holder is made on first use, by allocation kind 2, and later calls overwrite its
    // text.
    if (tmpNames_[slot] == nullptr) {
        if (const std::uint32_t rc = AllocateSaveModuleMemory(slot, 2); rc != 0) return rc;
    }
    return tmpNames_[slot]->ComWStrcpy(&path);
}

// Deletes the file the slot names at the moment of the call. A step must therefore call it before
// SetSlotTmpFileName; the other way round it would delete the step's own result. A zero flag keeps
// the file, and a failed deletion is not reported.
void SaveModuleCore::DeleteConsumedTemp(std::uint32_t slot, std::int8_t deleteFlag) {
    if (deleteFlag == 0) return;
    const foundation::WString* name = GetTmpFileName(slot);
    if (name != nullptr && !name->empty()) ComDeleteFile(name);
}

// Straightens the slot's in-memory page and writes it to a temporary TIFF. On success the slot
// holds no page any more and its temporary name leads to that TIFF, so the next step has to read a
// file.
std::uint32_t SaveModuleCore::XformPatToPatWithAdjustSkewWELK(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                              std::int8_t deleteFlag) {
    // The adapter and the corrected image live outside the lambda so that the cleanup after it can
    // reach them even when a check fails halfway.
    PDFXform pdf;
    PATIMG corrected{};
    const std::uint32_t rc = CatchCode([&] {
        if (xform == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const PATIMG* page = RefPatImg(slot);
        if (page == nullptr) SVM_CHECK(SVM_ERR_NULL_PATIMG);
        ImageRecord image;
        // Detection and correction work on pixels in memory, so the image record starts without
        // paths; the output path is set further down, before the TIFF is written.
        const foundation::WString none;
        NewImage(&image, none, none);
        XformRecord detect;
        // A fresh record rather than a clone: the detection gets just the direction, skew and
        // language settings of the job, with memory as both input and output.
        if (NEW_SM_XFORM_INFO(&detect.p) != 0 || detect.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        SVM_CHECK(detect->SetXformType(kFormatMemory, kFormatMemory));
        SVM_CHECK(detect->SetAdjustDocumentDirection(xform->GetAdjustDocumentDirection()));
        SVM_CHECK(detect->SetAdjustSkew(xform->GetAdjustSkew()));
        SVM_CHECK(detect->SetOCRLanguage(xform->GetOCRLanguage()));

        SVM_CHECK(pdf.Initialize(RefHessomDictionaryFolderPath(), 0));
        SVM_CHECK(pdf.PrepareAdjustSkewAndWELK(detect.p, image.p));
        signed char made = 0;
        // made tells whether the corrected image is to be used. If it stays 0, the original page
        // is written below, so the TIFF exists either way.
        SVM_CHECK(pdf.ExecAdjustSkewAndWELK(page, &corrected, &made));

        foundation::WString output;
        SVM_CHECK(MakeTempName(kCorrectedName, slot, &output));
        SVM_CHECK(image->SetOutFilePath(&output));
        XformRecord write;
        // The writing uses a clone of the full job, not the small detection record, so the job's
        // other settings reach the TIFF.
        CloneJob(&write, xform, kFormatMemory, kFormatTiff);
        {
            StepXform step(RefTempFolderPath());
            SVM_CHECK(step->PreparePatImgToTiffXform(write.p, image.p));
            SVM_CHECK(step->ExecXferPatImgToTiffXform(made != 0 ? &corrected : page));
            SVM_CHECK(step->FinishPatImgToTiffXform());
        }
        // page points at the slot's image and may be what the TIFF was written from, so it can go
        // only now. A failure before this point leaves the page and the old temporary file in
        // place.
        ReleasePatImg(slot);
        DeleteConsumedTemp(slot, deleteFlag);
        SVM_CHECK(SetSlotTmpFileName(slot, output));
    });
    // The engine's pixels go on every exit; the adapter is closed.
    pdf.FinishAdjustSkewAndWELK(&corrected);
    // The results of this cleanup are dropped; the caller gets the code of the step itself.
    pdf.Close();
    return rc;
}

// Scales the slot's file. With Exif output the result is a TIFF for the next step and the slot is
// renamed to it; with another output the scaled image goes straight to the final path.
std::uint32_t SaveModuleCore::XformTiffToImageWithResize(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                         std::int8_t deleteFlag, std::int8_t keepJpegInput) {
    return CatchCode([&] {
        if (xform == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        // This choice decides the input type used below: raw lines count as TIFF, a JPEG counts as
        // TIFF when keepJpegInput is 0 and as JPEG when it is 1, and other types pass unchanged.
        const std::uint32_t input = xform->GetXformInputType();
        const std::uint32_t output = xform->GetXformOutputType();
        // An intermediate or raw page is a TIFF; the scanned JPEG stays one.
        const std::uint32_t used =
            input == kFormatRawLines || (input == kFormatJpeg && keepJpegInput == 0) ? kFormatTiff : input;
        const foundation::WString in = InputOf(*this, slot);
        foundation::WString out;
        XformRecord job;
        if (output == kFormatJpegExif) {
            SVM_CHECK(MakeTempName(kResizedName, slot, &out));
            CloneJob(&job, xform, used, kFormatTiff);
            SVM_CHECK(job->SetImageCompression(kIntermediateCompression));
        } else {
            const foundation::WString* name = GetOutFileName(slot);
            if (name == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
            out = *name;
            CloneJob(&job, xform, used, output);
        }
        ImageRecord image;
        NewImage(&image, in, out);
        {
            StepXform step(RefTempFolderPath());
            SVM_CHECK(step->PrepareScaleChange(job.p, image.p));
            SVM_CHECK(step->ExecScaleChange());
            SVM_CHECK(step->FinishScaleChange());
        }
        DeleteConsumedTemp(slot, deleteFlag);
        // Comes after the deletion, which still needs the old name, and applies only when another
        // step has to read the result.
        if (output == kFormatJpegExif) SVM_CHECK(SetSlotTmpFileName(slot, out));
    });
}

// Converts the slot's file to the output format. For Exif output that is not yet the final file: a
// JPEG and a thumbnail go to the temporary folder, and XformColorJpegToExif builds the final file
// from them.
std::uint32_t SaveModuleCore::XformTiffToFinalImage(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                    std::int8_t deleteFlag, std::int8_t jpegInput) {
    return CatchCode([&] {
        if (xform == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const std::uint32_t input = xform->GetXformInputType();
        const std::uint32_t output = xform->GetXformOutputType();
        const foundation::WString in = InputOf(*this, slot);
        foundation::WString out, thumbnail;
        if (output == kFormatJpegExif) {
            SVM_CHECK(MakeTempName(kExifInputName, slot, &out));
            // The slot does not store this path. XformColorJpegToExif finds the thumbnail by
            // building the name again from the same pattern and slot, so both places must use the
            // same constant.
            SVM_CHECK(MakeTempName(kThumbnailName, slot, &thumbnail));
        } else {
            const foundation::WString* name = GetOutFileName(slot);
            if (name == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
            out = *name;
        }
        // The large-TIFF road only for the scanned large TIFF itself: an
        // intermediate that replaced it is an ordinary TIFF (both roads read
        // any TIFF, by its content).
        const bool largeTiff = jpegInput == 0 && input == kFormatLargeTiff && deleteFlag == 0;
        XformRecord job;
        // With jpegInput 0 and a large-TIFF job, deleteFlag 0 selects the large-TIFF type and
        // deleteFlag 1 the ordinary TIFF type. A nonzero jpegInput wins over both.
        CloneJob(&job, xform, jpegInput != 0 ? kFormatJpeg : largeTiff ? kFormatLargeTiff : kFormatTiff, output);
        ImageRecord image;
        NewImage(&image, in, out);
        {
            StepXform step(RefTempFolderPath());
            step->SetThumbnailOutput(thumbnail);
            if (largeTiff) {
                SVM_CHECK(step->PrepareLTiffXform(job.p, image.p));
                SVM_CHECK(step->ExecXferLTiffData());
                SVM_CHECK(step->FinishLTiffXform());
            } else {
                SVM_CHECK(step->PrepareFileDataXform(job.p, image.p));
                SVM_CHECK(step->ExecXferFileData());
                SVM_CHECK(step->FinishFileDataXform());
            }
        }
        DeleteConsumedTemp(slot, deleteFlag);
        if (output == kFormatJpegExif) SVM_CHECK(SetSlotTmpFileName(slot, out));
    });
}

// Last step of the Exif path: reads the JPEG named by the slot and writes the slot's final output
// file, adding the Exif data and the thumbnail prepared earlier.
std::uint32_t SaveModuleCore::XformColorJpegToExif(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                   std::int8_t deleteFlag) {
    return CatchCode([&] {
        if (xform == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const foundation::WString in = InputOf(*this, slot);
        const foundation::WString* out = GetOutFileName(slot);
        if (out == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        XformRecord job;
        CloneJob(&job, xform, kFormatJpeg, kFormatJpegExif);
        const ISM_OPTION_INFO* slotOptions = RefOptionInfo(slot);
        if (slotOptions == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        OptionRecord options;
        // MakeExifInfo below is given this clone, so the slot's own option record is not the one
        // it works on.
        if (NEW_SM_OPTION_INFO_CLONE(&options.p, slotOptions) != 0 || options.p == nullptr) {
            SVM_CHECK(SVM_ERR_NO_MEMORY);
        }
        SVM_CHECK(MakeExifInfo(xform, options.p));
        ImageRecord image;
        NewImage(&image, in, *out);
        foundation::WString thumbnail;
        SVM_CHECK(MakeTempName(kThumbnailName, slot, &thumbnail));
        {
            StepXform step(RefTempFolderPath());
            step->SetPreparedThumbnail(thumbnail);
            SVM_CHECK(step->PrepareExifImgXform(job.p, image.p, options.p));
            SVM_CHECK(step->ExecXferExifImg());
            SVM_CHECK(step->FinishExifImgXform());
        }
        DeleteConsumedTemp(slot, deleteFlag);
    });
}

// Works in two stages: the slot's file is scaled into a temporary TIFF, then that TIFF is read
// back into a new in-memory page for the slot.
std::uint32_t SaveModuleCore::XformImageToPatWithResize(std::uint32_t slot, const ISM_XFORM_INFO* xform,
                                                        std::int8_t deleteFlag) {
    return CatchCode([&] {
        if (xform == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        const std::uint32_t input = xform->GetXformInputType();
        const foundation::WString in = InputOf(*this, slot);
        foundation::WString resized;
        SVM_CHECK(MakeTempName(kResizedName, slot, &resized));
        {
            XformRecord job;
            CloneJob(&job, xform, input == kFormatRawLines ? kFormatTiff : input, kFormatTiff);
            SVM_CHECK(job->SetImageCompression(kIntermediateCompression));
            ImageRecord image;
            NewImage(&image, in, resized);
            StepXform step(RefTempFolderPath());
            SVM_CHECK(step->PrepareScaleChange(job.p, image.p));
            SVM_CHECK(step->ExecScaleChange());
            SVM_CHECK(step->FinishScaleChange());
        }
        DeleteConsumedTemp(slot, deleteFlag);
        // The slot takes the new name before the second stage begins, so if reading back fails it
        // names the resized file, not the input that may just have been deleted.
        SVM_CHECK(SetSlotTmpFileName(slot, resized));

        {
            XformRecord job;
            CloneJob(&job, xform, kFormatTiff, kFormatMemory);
            ImageRecord image;
            NewImage(&image, resized, foundation::WString());
            // The old page is released first, then allocation kind 3 provides the image that
            // RefPatImg2 hands to the reader below.
            ReleasePatImg(slot);
            SVM_CHECK(AllocateSaveModuleMemory(slot, 3));
            StepXform step(RefTempFolderPath());
            SVM_CHECK(step->PrepareFileToPatImgXform(job.p, image.p));
            SVM_CHECK(step->ExecXferFileToPatImg(RefPatImg2(slot)));
            SVM_CHECK(step->FinishFileToPatImgXform());
        }
        // The page now lives in memory; its file goes whatever the flag says.
        ComDeleteFile(&resized);
    });
}

}  // namespace quenby
