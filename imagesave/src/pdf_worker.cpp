// The PDF workers: each released page becomes a page of a document, one
// document per page (4325) or one for the whole job (4326) at the first page's
// output name. A document gets a 106-pixel thumbnail of its first page. Raw
// pages come in memory (or as a temporary TIFF when resized); scanned files are
// read by their content, so that a JPEG goes in unchanged whatever its label.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "catch_code.h"
#include "format_codes.h"
#include "image_to_image_xform.h"
#include "imaging/decoder.h"
#include "orb_ids.h"
#include "owned_records.h"
#include "page_files.h"
#include "page_pipeline.h"
#include "pdf_xform.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"
#include "xform_helpers.h"

namespace quenby {

namespace {

constexpr const char* kThumbnailTiff = "%@Ysq_tmpPT%03d.TIF";
constexpr const char* kThumbnailJpeg = "%@Ysq_tmpPT%03d.JPG";
constexpr const char* kResized = "%@Ysq_tmpSZ%03d.TIF";
constexpr std::int16_t kThumbnailBox = 4555;
constexpr std::int16_t kIntermediateCompression = 4462;

constexpr std::uint32_t kThumbnailSide = 106;

// A JPEG's thumbnail is decoded at the largest DCT reduction that keeps at
// least twice the thumbnail's side, for the area scaler to average; 1 when
// the file cannot be read here (the decode then says why).
std::uint32_t ThumbnailDecodeScale(const std::filesystem::path& file) {
    imaging::ImageProperties p;
    if (imaging::ReadProperties(file, &p) != imaging::Error::None) return 1;
    const std::uint32_t side = std::max(p.width, p.height);
    for (const std::uint32_t d : {8u, 4u, 2u}) {
        if (side / d >= 2 * kThumbnailSide) return d;
    }
    return 1;
}

void DeleteNamed(const foundation::WString* path) {
    if (path != nullptr && !path->empty()) ComDeleteFile(path);
}

class PdfJob {
  public:
    PdfJob(SaveModuleCore& core, bool raw) : core_(core), raw_(raw) {}

    std::uint32_t Run() {
        const std::uint32_t rc = CatchCode([&] {
            SVM_CHECK(pdf_.Initialize(core_.RefHessomDictionaryFolderPath(), 0));
            if (core_.CloneXformInfo(&job_.p) != 0 || job_.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
            output_ = job_->GetXformOutputType();
            resize_ = job_->GetResizeImage() != static_cast<std::int16_t>(kResizeNone);
            Loop();
        });
        DrainPipeline();
        if (rc != 0) {
            // The document holds the pages added so far; an open one without a
            // page leaves no file.
            if (documentOpen_) pdf_.FinishPDFXform();
            documentOpen_ = false;
            if (current_ < kSlotCount) RemoveWorkFiles(current_);
            if (raw_) RemoveQueuedRawFiles();
        }
        pdf_.Close();
        return rc;
    }

  private:
    // Pages whose engine work is heavy (text, orientation, skew) in one
    // document are worked on side by side.
    bool Pipelined() const { return PixelWork() && !raw_ && !resize_ && output_ == kFormatMultiPdf; }

    // A page on its way into the document.
    struct PipelinePage {
        std::uint32_t slot = 0;
        std::uint32_t n = 0;
        PreparedXfer xfer;
    };

    // The helper's part of a page: its file read, corrected, recognised and
    // encoded. Nothing more starts once the job stops.
    std::uint32_t WorkOn(PipelinePage& page, const std::atomic<bool>& stop) {
        return CatchCode([&] {
            auto check = [&] {
                if (stop.load() || Cancelled()) SVM_CHECK(SVM_ERR_CANCELLED);
            };
            check();
            const std::uint32_t slot = page.slot;
            const std::uint16_t tag = RotationTag(slot);
            const foundation::WString* file = core_.GetTmpFileName(slot);
            if (file == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
            if (IsJpegFile(file)) {
                SVM_CHECK(pdf_.PrepareXferJpegData(core_.RefTmpFileName(slot), page.n, tag, &page.xfer));
                return;
            }
            const foundation::WString scanned = *file;
            core_.ReleasePatImg(slot);
            SVM_CHECK(core_.AllocateSaveModuleMemory(slot, 3));
            SVM_CHECK(LoadFileToPatImg(job_.p, core_.RefTempFolderPath(), scanned, core_.RefPatImg2(slot)));
            check();
            SVM_CHECK(pdf_.PrepareXferPatImgData(core_.RefPatImg(slot), page.n, tag, &page.xfer));
        });
    }

    // The pipelined loop: pages are started while there is room, and added in
    // page order; progress counts the pages added.
    void PipelinedLoop() {
        std::uint32_t started = 0;
        for (;;) {
            if (Cancelled()) {
                StopAllForCancel();
                return;
            }
            SVM_CHECK(core_.GetErrorMessage());
            const std::uint32_t total = core_.GetTotalImgCount();
            while (started < total && (!pipeline_ || !pipeline_->Full())) {
                const std::uint32_t slot = started % kSlotCount;
                if (started == 0) {
                    const PATIMG* record = core_.RefPatImg(slot);
                    if (record == nullptr) SVM_CHECK(SVM_ERR_BUSY);
                    current_ = slot;
                    OpenDocument(slot, *record);
                    if (!FileThumbnail(slot)) return;  // cancelled
                    current_ = kSlotCount;
                    // Colour at worst: a page is decoded to three bytes a pixel.
                    const std::uint64_t bytes = std::uint64_t{3} * static_cast<std::uint32_t>(record->width) *
                                                static_cast<std::uint32_t>(record->height);
                    pipeline_ = std::make_unique<PagePipeline>(core_.PageWorkWidthFor(bytes));
                }
                waiting_.push_back(std::make_unique<PipelinePage>());
                PipelinePage& page = *waiting_.back();
                page.slot = slot;
                page.n = started;
                pipeline_->Start([this, &page] { return WorkOn(page, stop_); });
                pagesTaken_ = ++started;
            }
            if (!waiting_.empty()) {
                const std::uint32_t code = pipeline_->TakeOldest();
                std::unique_ptr<PipelinePage> page = std::move(waiting_.front());
                waiting_.pop_front();
                current_ = page->slot;
                if (code != 0 || Cancelled()) pdf_.DiscardXfer(&page->xfer);
                if (Cancelled()) {
                    StopForCancel(page->slot);
                    StopAllForCancel();
                    return;
                }
                SVM_CHECK(code);
                SVM_CHECK(pdf_.CommitXfer(&page->xfer));
                core_.ReleaseSlot(page->slot);
                current_ = kSlotCount;
                core_.IncrementFinishedImgCount();
                continue;
            }
            std::uint32_t slot = 0;
            switch (core_.AwaitWork(&slot)) {
                case WorkerWake::Error:
                case WorkerWake::Page:
                    continue;
                case WorkerWake::End:
                    if (started > 0 && documentOpen_) {
                        documentOpen_ = false;
                        SVM_CHECK(pdf_.FinishPDFXform());
                    }
                    return;
            }
        }
    }

    // However the loop ends, the pages still being worked on stop before
    // their next step and are dropped with their slots' records.
    void DrainPipeline() {
        stop_ = true;
        for (; !waiting_.empty(); waiting_.pop_front()) {
            pipeline_->TakeOldest();
            const std::uint32_t slot = waiting_.front()->slot;
            pdf_.DiscardXfer(&waiting_.front()->xfer);
            core_.ReleasePatImg(slot);
            core_.ReleaseTmpFileName(slot);
            RemoveWorkFiles(slot);
        }
    }

    // A cancel: the pages being worked on are dropped, and the document keeps
    // the pages added so far.
    void StopAllForCancel() {
        DrainPipeline();
        if (documentOpen_) pdf_.FinishPDFXform();
        documentOpen_ = false;
    }

    void Loop() {
        if (Pipelined()) {
            PipelinedLoop();
            return;
        }
        for (;;) {
            std::uint32_t slot = 0;
            switch (core_.AwaitWork(&slot)) {
                case WorkerWake::Error:
                    SVM_CHECK(core_.GetErrorMessage());
                    return;
                case WorkerWake::End:
                    if (output_ == kFormatMultiPdf && pagesTaken_ > 0 && documentOpen_) {
                        documentOpen_ = false;
                        SVM_CHECK(pdf_.FinishPDFXform());
                    }
                    return;
                case WorkerWake::Page:
                    break;
            }
            const std::uint32_t n = core_.GetFinishedImgCount();
            current_ = slot;
            const bool open = output_ == kFormatSinglePdf || pagesTaken_ == 0;
            ++pagesTaken_;
            if (raw_) {
                RawPage(n, slot, open);
            } else if (!FilePage(n, slot, open)) {
                return;  // cancelled
            }
            core_.ReleaseSlot(slot);
            current_ = kSlotCount;
            core_.IncrementFinishedImgCount();
        }
    }

    std::uint16_t RotationTag(std::uint32_t slot) {
        const ISM_OPTION_INFO* options = core_.RefOptionInfo(slot);
        if (options == nullptr) SVM_CHECK(SVM_ERR_NULL_PATIMG);
        return static_cast<std::uint16_t>(options->GetRotation());
    }

    void RawPage(std::uint32_t n, std::uint32_t slot, bool open) {
        const std::uint16_t tag = RotationTag(slot);
        // A resized page arrives as the temporary TIFF, and is loaded resized.
        if (resize_) SVM_CHECK(core_.XformImageToPatWithResize(slot, job_.p, 1));
        const PATIMG* page = core_.RefPatImg(slot);
        if (page == nullptr) SVM_CHECK(SVM_ERR_RANGE);
        if (open) {
            OpenDocument(slot, *page);
            HeldPage source(pdf_);
            source.page = *page;  // the slot's own: not freed here
            Thumbnail(slot, source);
        }
        SVM_CHECK(pdf_.ExecXferPatImgData(page, n, tag));
        FinishSinglePage();
        if (resize_) DeleteNamed(core_.GetTmpFileName(slot));
    }

    // False when a cancel stopped the job.
    bool FilePage(std::uint32_t n, std::uint32_t slot, bool open) {
        if (Cancelled()) return StopForCancel(slot);
        if (open) {
            const PATIMG* record = core_.RefPatImg(slot);
            if (record == nullptr) SVM_CHECK(SVM_ERR_BUSY);
            OpenDocument(slot, *record);
            if (!FileThumbnail(slot)) return false;
        }
        const std::uint16_t tag = RotationTag(slot);
        if (resize_) SVM_CHECK(core_.XformImageToPatWithResize(slot, job_.p, 0));
        const bool jpeg = !resize_ && IsJpegFile(core_.GetTmpFileName(slot));
        // A plain portrait TIFF goes to the engine as a file, its rows encoded as they are read.
        PATIMG fields{};
        const bool rows = !jpeg && !resize_ && !PixelWork() && core_.GetTmpFileName(slot) != nullptr &&
                          PlainTiff(*core_.GetTmpFileName(slot), false, &fields) && fields.height >= fields.width;
        if (!jpeg && !resize_ && !rows) {
            const foundation::WString* file = core_.GetTmpFileName(slot);
            if (file == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
            const foundation::WString scanned = *file;
            core_.ReleasePatImg(slot);
            SVM_CHECK(core_.AllocateSaveModuleMemory(slot, 3));
            SVM_CHECK(LoadFileToPatImg(job_.p, core_.RefTempFolderPath(), scanned, core_.RefPatImg2(slot)));
        }
        if (Cancelled()) return StopForCancel(slot);
        if (jpeg) {
            SVM_CHECK(pdf_.ExecXferJpegData(core_.RefTmpFileName(slot), n, tag));
        } else if (rows) {
            SVM_CHECK(pdf_.ExecXferRowsFile(core_.RefTmpFileName(slot), fields, n, tag));
        } else {
            SVM_CHECK(pdf_.ExecXferPatImgData(core_.RefPatImg(slot), n, tag));
        }
        FinishSinglePage();
        return true;
    }

    void FinishSinglePage() {
        if (output_ != kFormatSinglePdf) return;
        documentOpen_ = false;
        SVM_CHECK(pdf_.FinishPDFXform());
    }

    bool Cancelled() const { return !raw_ && core_.GetErrorMessage() == SVM_ERR_CANCELLED; }

    // Stops at once: the document keeps the pages added so far (one without a
    // page leaves no file) and the current page's files go. The cancel code
    // stays the job's error.
    bool StopForCancel(std::uint32_t slot) {
        if (documentOpen_) pdf_.FinishPDFXform();
        documentOpen_ = false;
        core_.ReleasePatImg(slot);
        core_.ReleaseTmpFileName(slot);
        RemoveWorkFiles(slot);
        return false;
    }

    // The document of the slot's page: its size (as resized) and resolution
    // from the page record, the slot's output name.
    void OpenDocument(std::uint32_t slot, const PATIMG& record) {
        SM_ImageProperty_Struct property{};
        property.width = static_cast<std::uint32_t>(record.width);
        property.height = static_cast<std::uint32_t>(record.height);
        if (resize_) {
            SVM_CHECK(CalcResizeRect(static_cast<std::uint16_t>(job_->GetResizeImage()), property.width,
                                     property.height, &property.width, &property.height));
        }
        property.xResolution = record.xResolution;
        property.yResolution = record.yResolution;
        if (!StorePatImgSamples(record.type, &property) && raw_) SVM_CHECK(SVM_ERR_ARGUMENT);
        const foundation::WString* out = core_.GetOutFileName(slot);
        if (out == nullptr) SVM_CHECK(SVM_ERR_ARGUMENT);
        ImageRecord image;
        const foundation::WString none;
        if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, &none, out) != 0 || image.p == nullptr) {
            SVM_CHECK(SVM_ERR_NO_MEMORY);
        }
        SVM_CHECK(pdf_.PreparePDFXform(job_.p, image.p));
        documentOpen_ = true;
    }

    // The thumbnail of a scanned file: the file decoded (a JPEG by the
    // engine, any other through the imaging layer). When orientation is not
    // looked at, a JPEG is decoded reduced through DCT scaling and a plain
    // TIFF is scaled from its rows as they are read: neither is held whole.
    bool FileThumbnail(std::uint32_t slot) {
        const foundation::WString* file = core_.GetTmpFileName(slot);
        if (file == nullptr || file->empty()) SVM_CHECK(SVM_ERR_ARGUMENT);
        HeldPage source(pdf_);
        const bool jpeg = IsJpegFile(file);
        if (jpeg && job_->GetAdjustDocumentDirection() != ids::value::kOn) {
            source.owner = HeldPage::Owner::Module;
            SVM_CHECK(LoadFileToPatImg(job_.p, core_.RefTempFolderPath(), *file, &source.page,
                                       ThumbnailDecodeScale(PathOf(*file))));
        } else if (jpeg) {
            source.owner = HeldPage::Owner::Engine;
            SVM_CHECK(pdf_.DecodeJpegFile(core_.RefTmpFileName(slot), &source.page));
        } else if (PATIMG header{};
                   job_->GetAdjustDocumentDirection() != ids::value::kOn && PlainTiff(*file, true, &header)) {
            if (Cancelled()) return StopForCancel(slot);
            ScaledThumbnail(slot, *file, header, 0);
            return true;
        } else {
            source.owner = HeldPage::Owner::Module;
            SVM_CHECK(LoadFileToPatImg(job_.p, core_.RefTempFolderPath(), *file, &source.page));
        }
        return Thumbnail(slot, source);
    }

    // An upright single-image TIFF of 8-bit grey or colour rows (or 1-bit
    // ones when `bilevel`) at a known whole resolution: its rows, read as they
    // come, give what its engine image would, whose fields (no pixels) are
    // put in *header.
    static bool PlainTiff(const foundation::WString& file, bool bilevel, PATIMG* header) {
        imaging::ImageProperties p;
        if (imaging::ReadProperties(PathOf(file), &p) != imaging::Error::None) return false;
        const bool rows =
            p.rows == imaging::kGrey8 || p.rows == imaging::kRgb24 || (bilevel && p.rows == imaging::kBilevel);
        const imaging::Resolution& dpi = p.resolution;
        if (p.format != imaging::Format::Tiff || p.imageCount != 1 || !rows || p.hasAlpha || p.fromCmyk ||
            p.orientation != 1 || !dpi.known || dpi.x != WholeDpiRounded(dpi.x) || dpi.y != WholeDpiRounded(dpi.y)) {
            return false;
        }
        *header = PATIMG{};
        header->width = static_cast<std::int32_t>(p.width);
        header->height = static_cast<std::int32_t>(p.height);
        header->xResolution = WholeDpiRounded(dpi.x);
        header->yResolution = WholeDpiRounded(dpi.y);
        header->type = p.rows == imaging::kRgb24   ? PATIMG_TYPE_COLOR
                       : p.rows == imaging::kGrey8 ? PATIMG_TYPE_GRAY
                                                   : PATIMG_TYPE_BW;
        return true;
    }

    // Pixel work on the page (text, skew, orientation) needs its engine image.
    bool PixelWork() const {
        return job_->GetSearchablePDF() == static_cast<std::int16_t>(ids::value::kOn) ||
               job_->GetAdjustSkew() == ids::value::kOn || job_->GetAdjustDocumentDirection() == ids::value::kOn;
    }

    // The page (turned upright when orientation is corrected) written as
    // TIFF for ScaledThumbnail.
    bool Thumbnail(std::uint32_t slot, HeldPage& source) {
        HeldPage corrected(pdf_);
        signed char made = 0;
        if (job_->GetAdjustDocumentDirection() == ids::value::kOn) {
            corrected.owner = HeldPage::Owner::Engine;
            SVM_CHECK(pdf_.ExecWELKforThumbnail(&source.page, &corrected.page, &made));
            if (made) source.Free();
        }
        PATIMG& shown = made ? corrected.page : source.page;
        if (Cancelled()) return StopForCancel(slot);

        foundation::WString tiff;
        SVM_CHECK(core_.MakeTempName(kThumbnailTiff, slot, &tiff));
        const foundation::WString none;
        {
            XformRecord record;
            if (NEW_SM_XFORM_INFO_CLONE(&record.p, job_.p) != 0 || record.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
            SVM_CHECK(record->SetXformType(kFormatMemory, kFormatTiff));
            ImageRecord image;
            SM_ImageProperty_Struct property{};
            if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, &none, &tiff) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
            Convert([&](ImageToImageXform& x) {
                SVM_CHECK(x.PreparePatImgToTiffXform(record.p, image.p));
                SVM_CHECK(x.ExecXferPatImgToTiffXform(&shown));
                SVM_CHECK(x.FinishPatImgToTiffXform());
            });
        }
        source.Free();  // the scanned page's pixels are not needed again
        ScaledThumbnail(slot, tiff, shown, made);
        ComDeleteFile(&tiff);
        return true;
    }

    // The TIFF scaled into the 106 x 106 box as JPEG and handed to the
    // document with the page's fields (`made`: the page is the engine's
    // corrected copy, freed with the hand-over).
    void ScaledThumbnail(std::uint32_t slot, const foundation::WString& tiff, PATIMG& shown, signed char made) {
        foundation::WString jpeg;
        SVM_CHECK(core_.MakeTempName(kThumbnailJpeg, slot, &jpeg));
        const foundation::WString none;
        {
            XformRecord record;
            if (NEW_SM_XFORM_INFO(&record.p) != 0 || record.p == nullptr) SVM_CHECK(SVM_ERR_NO_MEMORY);
            SVM_CHECK(record->SetXformType(kFormatTiff, kFormatJpeg));
            SVM_CHECK(record->SetResizeImage(kThumbnailBox));
            SVM_CHECK(record->SetImageCompression(kIntermediateCompression));
            ImageRecord image;
            SM_ImageProperty_Struct property{};
            if (NEW_SM_IMAGE_INFO_PARAM(&image.p, &property, &tiff, &jpeg) != 0) SVM_CHECK(SVM_ERR_NO_MEMORY);
            Convert([&](ImageToImageXform& x) {
                x.SetEngineProfiles(true);
                SVM_CHECK(x.PrepareScaleChange(record.p, image.p));
                SVM_CHECK(x.ExecScaleChange());
                SVM_CHECK(x.FinishScaleChange());
            });
        }
        PathString jpegPath;
        if (NEW_CMSTR_CLASS_LEN(&jpegPath.p, kPathCapacity) != 0 || jpegPath->ComWStrcpy(&jpeg) != 0) {
            SVM_CHECK(SVM_ERR_NO_MEMORY);
        }
        // The corrected copy is freed with the hand-over.
        SVM_CHECK(pdf_.SetThumbnail(&shown, jpegPath.p, made));
        ComDeleteFile(&jpeg);
    }

    template <class F>
    void Convert(F&& steps) {
        ImageToImageXform x;
        const std::uint32_t rc = CatchCode([&] {
            SVM_CHECK(x.Initialize());
            SVM_CHECK(x.SetTempFolderPath(core_.RefTempFolderPath()));
            steps(x);
        });
        x.Terminate();
        SVM_CHECK(rc);
    }

    // The thumbnail files and the resized page of a slot; never the scanned file.
    void RemoveWorkFiles(std::uint32_t slot) const {
        for (const char* format : {kThumbnailTiff, kThumbnailJpeg, kResized}) {
            foundation::WString name;
            if (core_.MakeTempName(format, slot, &name) == 0) ComDeleteFile(&name);
        }
    }

    // Every temporary file of a raw job is the module's.
    void RemoveQueuedRawFiles() const {
        const std::uint32_t total = core_.GetTotalImgCount();
        for (std::uint32_t n = core_.GetFinishedImgCount(); n != total; ++n) {
            const std::uint32_t slot = n % kSlotCount;
            DeleteNamed(core_.GetTmpFileName(slot));
            core_.RemoveSlotIntermediates(slot);
        }
    }

    SaveModuleCore& core_;
    const bool raw_;
    PDFXform pdf_;
    XformRecord job_;
    std::uint32_t output_ = 0;
    bool resize_ = false;
    bool documentOpen_ = false;
    std::uint32_t pagesTaken_ = 0;
    std::uint32_t current_ = kSlotCount;
    // The pipelined loop's pages: started and not yet added, in page order.
    std::atomic<bool> stop_{false};
    std::deque<std::unique_ptr<PipelinePage>> waiting_;
    std::unique_ptr<PagePipeline> pipeline_;
};

}  // namespace

std::uint32_t SaveModuleCore::XformThreadRawToPDF() { return PdfJob(*this, true).Run(); }

std::uint32_t SaveModuleCore::XformThreadJpegToPDF() { return PdfJob(*this, false).Run(); }

}  // namespace quenby
