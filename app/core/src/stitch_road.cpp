// The end of a stitch run: the join of the stitch window's pieces in the
// progress dialog's job, the discard, and the stitch driver the window talks
// to, over the scan driver.
#include <filesystem>
#include <system_error>

#include "core/file_ops.h"
#include "core/image_join.h"
#include "core/messages.h"
#include "core/raw_image.h"
#include "core/scan_module.h"
#include "core/stitch_port.h"

namespace core {

namespace {

// The ids the progress dialog gets for a join. 9153 is also the title id that ReadStringData
// answers with a fixed text.
constexpr int kStitchJobId = 8125;
constexpr int kStitchProgressTitle = 9153;

// Deletes the files of every slot; a file already gone is passed over.
void DeletePieces(const StitchObject& stitch) {
    // Held for the whole loop, so one operations object serves every piece even if another is
    // installed meanwhile.
    const std::shared_ptr<FileOperations> ops = FileOps();
    for (const SMergeItem& item : stitch.GetItem()) {
        std::error_code ec;
        // With an error code passed in, exists() answers false on a failed lookup instead of
        // throwing, so one unreadable path cannot stop the remaining deletions.
        if (!item.strPath.empty() && std::filesystem::exists(item.strPath, ec)) ops->Remove(item.strPath);
    }
}

// Adapts the scan module to the port the stitch window uses. It holds only a reference, so the
// module must outlive every holder of this driver.
class ScanModuleStitchDriver final : public StitchDriver {
  public:
    explicit ScanModuleStitchDriver(ScanModuleInterface& module) : m_(module) {}
    int EndStitchScan(int result, StitchObject* stitch, ui::Window* parent, int uicid) override {
        // The core:: qualifier is needed: plain name lookup would stop at this member, whose
        // parameters do not fit the call.
        return core::EndStitchScan(m_, result, stitch, parent, uicid);
    }
    int RequireNextScan(ui::Window* parent, int functionID, int uicid, int extra) override {
        return m_.RequireNextScan(parent, functionID, uicid, extra);
    }
    std::vector<ImageObject> GetScanedImage() override {
        // The module gives a pointer to its own list. The caller gets a copy, and an empty list
        // for null, so its pages survive a later ClearScanedImage().
        const std::vector<ImageObject>* list = m_.GetScanedImage();
        return list ? *list : std::vector<ImageObject>{};
    }
    void ClearScanedImage() override { m_.ClearScanedImage(); }
    uint32_t GetScanModuleLastError() override { return m_.GetScanModuleLastError(); }
    std::unique_ptr<std::uint8_t[]> LoadRawImageData(int uicid, const std::string& path, ImageInfo& info, int mode,
                                                     int value) override {
        return core::LoadRawImageData(m_, nullptr, uicid, path, info, mode, value, nullptr);
    }

  private:
    ScanModuleInterface& m_;
};

}  // namespace

// Takes a snapshot by value, so the run no longer needs the stitch object. Pieces stay in slot
// order; nOrder travels along as piece.order and is not used for sorting here.
StitchJob StitchJobOf(const StitchObject& stitch) {
    StitchJob job;
    job.name = stitch.GetFileName();
    const StitchRect crop = stitch.GetCrop();
    job.crop = {crop.x, crop.y, crop.w, crop.h};
    for (const SMergeItem& item : stitch.GetItem()) {
        // An emptied slot keeps its place in the window but has no piece.
        if (item.stitch.nOrder < 0 || item.strPath.empty()) continue;
        MergePiece piece;
        piece.path = item.strPath;
        piece.info = item.info;
        for (int i = 0; i < 3; ++i) {
            piece.cornerX[i] = item.stitch.ptSrc[i].x;
            piece.cornerY[i] = item.stitch.ptSrc[i].y;
        }
        const StitchInfo& s = item.stitch;
        // Row by row: m[0] to m[2] are m11, m12, m13, and m[3] starts the second row with m21.
        const double m[6] = {s.m11, s.m12, s.m13, s.m21, s.m22, s.m23};
        std::copy(std::begin(m), std::end(m), std::begin(piece.m));
        piece.order = s.nOrder;
        job.pieces.push_back(std::move(piece));
    }
    return job;
}

uint32_t RunStitchJob(DriverPort& driver, int uicid, StitchJob& job, const ProgressCallback& progress) {
    // Reached when every slot was emptied.
    if (job.pieces.empty()) return kErrorJoinFailed;
    // The join gets the address of job.shown to report through; EndStitchScan reads it once the
    // run is over.
    return ExecuteImageStitch(driver, uicid, job.pieces, job.crop, job.name, progress, {}, &job.shown);
}

// Returns kStitchJoin only when the join gave code 0 and shown stayed false. Other joins give
// kStitchJoinKept, a discard deletes the pieces first, and an unrelated result passes through
// unchanged.
int EndStitchScan(DriverPort& driver, int result, StitchObject* stitch, ui::Window* parent, int uicid) {
    if (result == kStitchDiscard) {
        if (stitch) DeletePieces(*stitch);
        return kStitchDiscard;
    }
    if (result != kStitchJoin) return result;
    if (!stitch) return kStitchJoinKept;
    // Shared, because the dialog takes it as an untyped argument while this function still reads
    // job->shown after the dialog closes.
    auto job = std::make_shared<StitchJob>(StitchJobOf(*stitch));
    uint32_t code = 0;
    if (std::unique_ptr<DlgMain> dlg = MakeDlgMain()) {
        dlg->SetUICID(uicid);
        dlg->setScanID(kStitchJobId);
        dlg->setCtrlID(kDlgProgress);
        dlg->setWindowTitle(kStitchProgressTitle);
        dlg->setArgument(job);
        dlg->DoModal(parent, kShowModal);
        code = dlg->RetCode();
    } else {
        // Without a dialog the same job runs directly in this call, with no progress reports.
        code = RunStitchJob(driver, uicid, *job, nullptr);
    }
    if (code == 0 && !job->shown) return kStitchJoin;
    // A failed join is no discard: every piece stays for another try.
    if (code != 0) ErrorMessageBox(parent, code, uicid);
    return kStitchJoinKept;
}

void InstallStitchDriver(ScanModuleInterface& module) {
    // Read, change one entry and write back, so the module's other ports stay as they were.
    ScanRoadPorts ports = module.Ports();
    ports.stitch = [&module](int uicid, std::shared_ptr<void> argument, const ProgressCallback& progress) {
        if (!argument) return kErrorJoinFailed;
        // The cast is unchecked: the argument must be a StitchJob, as EndStitchScan passes it.
        return RunStitchJob(module, uicid, *static_cast<StitchJob*>(argument.get()), progress);
    };
    module.SetPorts(std::move(ports));
    SetStitchDriver(std::make_shared<ScanModuleStitchDriver>(module));
}

}  // namespace core
