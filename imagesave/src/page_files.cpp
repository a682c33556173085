/*
 * Loads a scanned file into an engine image by running the image-to-image transform with memory as
 * its target, and gives page pixels back to whichever side allocated them. The load sets its
 * formats on a clone of the job record, so the caller's record stays as it was. Its steps depend
 * on their order: initialize, prepare, execute, finish, terminate.
 */
#include "page_files.h"

#include <cstdlib>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "imaging/imaging.h"
#include "owned_records.h"
#include "quenby/svm_check.h"
#include "xform_helpers.h"

namespace quenby {

bool IsJpegFile(const foundation::WString* path) {
    return path != nullptr && !path->empty() && imaging::DetectFileFormat(PathOf(*path)) == imaging::Format::Jpeg;
}

std::uint32_t LoadFileToPatImg(const ISM_XFORM_INFO* job, const ICMSTR_CLASS* tempFolder,
                               const foundation::WString& path, PATIMG* page, std::uint32_t decodeScale) {
    ImageToImageXform xform;
    const std::uint32_t rc = CatchCode([&] {
        if (job == nullptr) SVM_CHECK(SVM_ERR_BUSY);
        XformRecord record;
        if (NEW_SM_XFORM_INFO_CLONE(&record.p, job) != 0 || record.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
        // Any file is read by its content; TIFF is the type that takes them all.
        SVM_CHECK(record->SetXformType(kFormatTiff, kFormatMemory));
        ImageRecord image;
        SM_ImageProperty_Struct property{};
        const foundation::WString none;
        if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, &path, &none) != 0 || image.p == nullptr) {
            SVM_CHECK(SVM_ERR_NO_MEMORY);
        }
        SVM_CHECK(xform.Initialize());
        if (tempFolder != nullptr) SVM_CHECK(xform.SetTempFolderPath(tempFolder));
        SVM_CHECK(xform.PrepareFileToPatImgXform(record.p, image.p));
        xform.SetDecodeScale(decodeScale);
        SVM_CHECK(xform.ExecXferFileToPatImg(page));
        SVM_CHECK(xform.FinishFileToPatImgXform());
    });
    // Runs after success and failure alike, because CatchCode turns a failed check into rc instead
    // of leaving the function.
    xform.Terminate();
    return rc;
}

void HeldPage::Free() {
    if (page.buffer != nullptr) {
        if (owner == Owner::Engine) {
            pdf_.FreeDecodedPatImage(&page);
        } else if (owner == Owner::Module) {
            std::free(page.buffer);
        }
    }
    // Clearing both lets the destructor follow an explicit Free without freeing twice. Under
    // Owner::None the pixels are borrowed, as in RawPage, and just the pointer is dropped.
    page.buffer = nullptr;
    owner = Owner::None;
}

}  // namespace quenby
