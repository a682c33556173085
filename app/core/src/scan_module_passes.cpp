// The scan road's passes: folder, space and number checks, the start window,
// progress, the end of each pass and the next-page question with the joining
// of a manual-duplex run.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "core/messages.h"
#include "core/model_bridge.h"
#include "core/scan_module.h"
#include "core/strings.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "foundation/paths.h"
#include "foundation/wstring.h"
#include "orb_ids.h"
#include "scan_module_internal.h"

namespace core {

namespace fs = std::filesystem;
using scanmodule::DeviceEndKind;
using scanmodule::Engine;
using scanmodule::KindOf;
using scanmodule::SoftEndKind;
using F = ScanEngineFunctions;

namespace {

// The start window's signal: a flag the window's block sets, waited for in
// slices on the process clock.
class StartSignal {
  public:
    // The flag is set under the mutex and the waiter is woken after the lock is released, so it
    // does not wake only to block on the mutex. The flag stays set until a wait takes it, so a
    // signal raised before the worker starts to wait is not lost.
    void makeSignal() {
        {
            std::lock_guard<std::mutex> lock(m_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    // Waits at most `slice` for the flag and takes it.
    bool wait(dispatch::Duration slice) {
        std::unique_lock<std::mutex> lock(m_);
        // One deadline is fixed for the whole slice, so a wake without the flag goes back to
        // waiting for the rest of the slice and does not start a new one.
        const dispatch::SteadyTime deadline = dispatch::now() + slice;
        while (!flag_ && dispatch::clock().waitUntil(cv_, lock, deadline) != std::cv_status::timeout) {
        }
        // Reading also resets the flag, so a later wait needs a new signal. Two signals raised
        // before one wait count as one.
        return std::exchange(flag_, false);
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool flag_ = false;
};

// A stop of the run with a code (0: none of the application's own).
struct Stop {
    uint32_t code = 0;
};

ImageObject Page(const std::string& path) {
    ImageObject o;
    o.path = path;
    return o;
}

bool StartsWithAt(const std::string& s) { return !s.empty() && s.front() == '@'; }

// Whatever gave it (a settings file, a launch option, the record), a prefix
// names files in folders of the run's own: one that could name another
// folder, or no file at all, is refused before anything is scanned. The
// message names it.
void RefuseFileName(ScanModuleInterface& driver, const std::string& prefix) {
    // An empty prefix is let through here; the refusal is only for a name that is given and is not
    // a plain file name.
    if (prefix.empty() || foundation::isPlainFileName(prefix)) return;
    driver.SetFilePrefix(prefix);
    throw Stop{scancode::kBadFileName};
}

std::string Narrow(const foundation::WString* text) { return text != nullptr ? text->toUtf8() : std::string(); }

// The save folder of the settings. The user's standard folders ("@Picture",
// "@Document", ...) may not exist yet in a new account and are made; a folder
// the user chose is never made again once it has gone.
std::string SaveFolder(int uicid) {
    const std::string setting = Text(uicid, m_UIControll.GetValue(uicid, 0x6020000));
    // A setting that cannot be expanded becomes an empty folder, and nothing is created for it.
    const std::string folder = ExpandDirectory(setting).value_or(std::string());
    if (StartsWithAt(setting) && !folder.empty()) {
        // The error_code form reports a failure without throwing. A filesystem exception would
        // pass by the callers' handlers, which catch only Stop, and skip their Terminate.
        std::error_code ec;
        fs::create_directories(folder, ec);
    }
    return folder;
}

int RunDuplexDialog(ui::Window* window, int uicid, int dialogId) {
    std::unique_ptr<DlgMain> dlg = MakeDlgMain();
    // Without a dialog nobody can confirm that the stack was turned, so the question counts as
    // cancelled.
    if (!dlg) return kAnswerCancel;
    dlg->SetUICID(uicid);
    dlg->setCtrlID(dialogId);
    dlg->setWindowTitle(9139);
    dlg->setValue(0);
    // The answer goes back unchanged through RequireNextScan to ScanProcess, where 1 starts the
    // next pass and any other value ends the run.
    return dlg->DoModal(window, kShowModal);
}

}  // namespace

// Returns 0 for a usable folder, else the code of the first test that fails: length, existence,
// write access. Lengths are in bytes, with 13 kept in reserve: a folder of 900 and a name of 111
// make exactly 1024 and pass, while a name of 112 is refused.
int ScanModuleInterface::CheckPath(const std::string& folder, const std::string& name) const {
    if (folder.size() + name.size() + 13 > 1024) return static_cast<int>(scancode::kPathTooLong);
    if (!IsDirectory(folder)) return static_cast<int>(scancode::kFolderMissing);
    if (!IsEnableAccess(folder, false)) return static_cast<int>(scancode::kNotWritable);
    return 0;
}

// The same three tests in the same order as CheckPath, but with the codes of a stitch run. A
// change to the length limit has to be made in both.
int ScanModuleInterface::StitchCheckPath(const std::string& folder, const std::string& name) const {
    if (folder.size() + name.size() + 13 > 1024) return 0x97902;
    if (!IsDirectory(folder)) return 0x97201;
    if (!IsEnableAccess(folder, false)) return 0x9F402;
    return 0;
}

// The answer is stored in the record for each pass. When it is set, ScanProcess ends the run once
// 1000 pages are in hand.
bool ScanModuleInterface::CheckLimitScanNum(int uicid) {
    return m_UIControll.GetValue(uicid, ids::control::kSaveDialog) == ids::value::kOn ||
           record_->GetOriginalFormat() == static_cast<uint32_t>(kFormatMultiPDF);
}

// Adds up the pages of the run wherever they wait: taken in by a pass, held as fronts until their
// backs come, or already joined. Two fronts waiting beside four joined pages count as six. This
// works only while a page stands in one list at a time, so code that moves pages must empty the
// source list.
int ScanModuleInterface::GetScanningPagesNum() const {
    return static_cast<int>(scanned_.size() + frontSides_.size() + stitchItems_.size());
}

// Builds the name from the record's output name, which ScanProcess has set to a path in the
// staging folder, so the result is a full path. The index is padded to at least four digits: 7
// gives "_0007" and 12345 gives "_12345". EndScan removes files and RequireNextScan lists them by
// this name, so it must match the files on disk. A format without an extension gives a name
// without one.
std::string ScanModuleInterface::PageFileName(uint32_t index, uint32_t format) const {
    char number[16];
    std::snprintf(number, sizeof number, "_%04u", index);
    return Narrow(record_->GetOutFileName()) + number + GetExtension(static_cast<int>(format)).value_or("");
}

void ScanModuleInterface::TakeStopError(uint32_t code, int uicid) {
    // The engine's slot speaks for this operation only while the engine is
    // initialised; after a pass's Terminate its error was already reported.
    if (engineInitialised_.load()) TakeEngineError();
    // The first error found is kept: one already pending, then the engine's, then the settings
    // model's, and last the code of the stop itself.
    if (pending_.load() == 0) {
        uint32_t model = 0;
        m_UIControll.GetLastError(uicid, &model);
        pending_ = model;
    }
    // Only codes of the form 0x9xxxx become the run's error. Stop{2}, thrown when the disk space
    // message is answered with 2, and the plain Stop{} add none of their own.
    if (pending_.load() == 0 && (code & 0xFF0000u) == 0x90000u) pending_ = code;
}

// Shows a window from a queue thread while this thread is held in the engine's start call, then
// waits for that window to finish. The flag updateDevice_ ties the two together: it is true for as
// long as the start call runs.
int ScanModuleInterface::RunStartWindow(int uicid) {
    // Both the worker and the window's block own the signal: either may be
    // the last to let it go.
    auto signal = std::make_shared<StartSignal>();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    // Set before the block is posted. If the window's job ran first, UpdateDevice would find the
    // flag false and return at once.
    updateDevice_ = true;
    // The hook is copied so that the block does not need the driver object, which it could outlive
    // when the wait below gives up.
    std::function<void()> between = ports_.startBlockBetween;
    dispatch::globalQueue(dispatch::Priority::High)->post([signal, shown, uicid, between] {
        if (std::unique_ptr<DlgMain> dlg = MakeDlgMain()) {
            dlg->SetUICID(uicid);
            // Id 8126 without an argument is the case in which RunProgressJob waits on
            // updateDevice_; with an argument the same id means a conversion.
            dlg->setScanID(8126);
            dlg->setCtrlID(kDlgProgress);
            dlg->setWindowTitle(9153);
            dlg->setArgument(nullptr);
            dlg->setXFromType(0);
            dlg->setMessageID(1);
            dlg->DoModal(nullptr, kShowModal);
        }
        // Signal before the flag: once the flag is set the worker may go.
        // The block owns its share of the signal, so it may wake the worker
        // once more after the flag whatever the worker did meanwhile.
        signal->makeSignal();
        if (between) between();
        shown->store(true);
        signal->makeSignal();
    });
    const unsigned char started = Engine(&F::SCM_StartScanL, record_);
    // Ends the loop in UpdateDevice, whatever the start call returned.
    updateDevice_ = false;
    // The scan has started; after the bound the run goes on without the flag.
    const dispatch::SteadyTime deadline = dispatch::now() + std::chrono::seconds(scanbound::kStartWindowSeconds);
    while (!shown->load() && dispatch::now() < deadline) signal->wait(std::chrono::seconds(1));
    signal.reset();
    if (ports_.startSignalReleased) ports_.startSignalReleased();
    return started;
}

// Each turn of the loop is one full pass: initialise, read the settings, check folders and
// numbers, start, wait, EndScan, Terminate, then RequireNextScan decides about another turn. A
// check that fails throws Stop, and the handler records the error and terminates the engine. Both
// ways out go through Collect, so pages of earlier passes are kept after an error. Returns 1 when
// no error was recorded, else 2.
int ScanModuleInterface::ScanProcess(ui::Window* window, int functionID, int uicid) {
    // Open preference windows save what is being edited, then reload the
    // settings the scan may change.
    std::size_t preferences = 0;
    // The windows are counted first and acted on after the loop, so that neither the event nor the
    // updates run while the registry's list is being walked.
    for (const OpenWindow& w : WindowRegistry::shared().windows()) {
        if (w.kind == WindowKind::Preferences) ++preferences;
    }
    if (preferences > 0 && ports_.pushScanEvent) ports_.pushScanEvent();
    for (std::size_t i = 0; i < preferences; ++i) m_UIControll.Update(uicid, 3);
    m_UIControll.SetValue(uicid, 0x10007, functionID == 8111 ? ids::page::kStitch : functionID);
    // Reset once for the run and not in the loop: later passes add to pageCount_, and a back-side
    // pass needs the duplexPending_ left by the pass before it.
    pageCount_ = 0;
    duplexPending_ = false;
    ClearScanedImage();
    const std::string staging = StagingFor(uicid);

    try {
        // The bound ends a run whose answers keep asking for one more pass.
        for (int pass = 0; pass < 10000; ++pass) {
            const bool dated = m_UIControll.GetValue(uicid, 0x50020) != ids::value::kOff;
            if (!Initialize(true, window, functionID, uicid)) throw Stop{};
            if (m_UIControll.GetScanningParam(uicid, record_) == 0) throw Stop{};
            FillRecordCopy();
            const uint16_t paper = record_->GetPaperSize();
            if (paper >= 4269 && paper <= 4273) throw Stop{scancode::kPaperRefused};

            const uint16_t largeSize = record_->GetLargeSizeScan();
            // Read before SetOutFileName below replaces the record's name with the full staging
            // path.
            const std::string prefix = Narrow(record_->GetOutFileName());
            RefuseFileName(*this, prefix);
            const std::string stamped = StringAddTimeStamp(prefix, dated);
            const std::string saveFolder = SaveFolder(uicid);

            // Checks the copy target only when the after-document setting is 4100. An empty target
            // or one that starts with "@" is skipped, and a folder that fails stops the run.
            const auto checkCopyFolder = [&] {
                if (m_UIControll.GetValue(uicid, ids::control::kAfterDocument) != 4100) return;
                const std::string target = Text(uicid, m_UIControll.GetValue(uicid, 0x6060000));
                if (target.empty() || StartsWithAt(target)) return;
                if (const int code = CheckPath(target, stamped)) throw Stop{static_cast<uint32_t>(code)};
            };
            // Push-copy needs a printer and does not check the save folder. The other functions
            // must have a usable save folder, and push-send then looks at its second folder
            // instead of the copy target.
            if (functionID == ids::page::kPushCopy) {
                if (!ports_.printerCount || ports_.printerCount() < 1) throw Stop{scancode::kNoPrinter};
                checkCopyFolder();
            } else {
                if (const int code = CheckPath(saveFolder, stamped)) throw Stop{static_cast<uint32_t>(code)};
                if (functionID == ids::page::kPushSend) {
                    const std::string other = Text(uicid, m_UIControll.GetValue(uicid, 0x6090000));
                    // Existence is tested before CheckPath, so a second folder that is missing
                    // does not stop the run; one that exists must be writable and short enough.
                    if (!StartsWithAt(other) && IsDirectory(other)) {
                        if (const int code = CheckPath(other, stamped)) throw Stop{static_cast<uint32_t>(code)};
                    }
                } else {
                    checkCopyFolder();
                }
            }

            const std::string temp = Text(uicid, 0xA0009);
            if (!CheckDiskspace(temp, largeSize == ids::value::kOff ? 1024.0 : 4096.0)) {
                // Only the answer 2 stops here. With any other answer the scan goes on although
                // the space test failed.
                if (ErrorMessageBox(window, scancode::kDiskSpace, uicid) == 2) throw Stop{2};
            }
            const std::string dateFolder = AddDateFolder(saveFolder, dated);
            m_ScanModule.SetFilePrefix(prefix);

            // Numbers above every page of this run, of the temporary folder and
            // of the destination.
            int highest =
                std::max(FindMaxFileNumber(temp, stamped, false), FindMaxFileNumber(dateFolder, stamped, dated));
            // Staging is searched because earlier passes of this run left their pages there. If
            // the first pass wrote 0001 to 0003, highest is 3 and the next pass starts at 4;
            // without this search it could write over them.
            highest = std::max(highest, FindMaxFileNumber(staging, stamped, false));
            // A highest number of 9999 still passes and gives index 10000; from 10000 on the run
            // is refused, except for function 8111.
            if (functionID != 8111 && highest >= 10000) throw Stop{scancode::kNumbersUsedUp};

            const foundation::WString outName =
                foundation::WString::fromUtf8Lossless((fs::path(staging) / stamped).string());
            record_->SetWndHandle(nullptr);
            record_->SetIndex(static_cast<uint32_t>(highest) + 1);
            record_->SetOutFileName(&outName);
            record_->SetTotalScanNum(static_cast<uint32_t>(GetScanningPagesNum()));
            record_->SetLimitedScanNum(CheckLimitScanNum(uicid) ? 1 : 0);

            // These dialogs belong to the start of the run and are not repeated before later
            // passes.
            if (pass == 0) {
                const uint32_t scanType = record_->GetScanType();
                const uint16_t button = record_->GetPullPushButtonType();
                const bool autoKind = (functionID == ids::page::kAuto || functionID == ids::page::kCustom ||
                                       functionID == ids::page::kEmail) &&
                                      scanType == 4170;
                if (autoKind) {
                    if (m_UIControll.GetValue(uicid, 0x5001A) == 5061) RunDialog(window, 8117, 9153, uicid, kShowModal);
                } else if (button == ids::page::kPushPdf || button == 3320 || button == 3321 || button == 3322 ||
                           button == ids::page::kPushCancel) {
                    const int level = m_UIControll.GetValue(uicid, 0x1001D);
                    // Below level 5 no dialog is shown. Level 7 selects 8118, and any other level
                    // from 5 up selects 8119.
                    if (m_UIControll.GetValue(uicid, 0x5001E) == 5091 && level >= 5) {
                        RunDialog(window, level == 7 ? 8118 : 8119, 9153, uicid, kShowModal);
                    }
                    if (button == ids::page::kPushCancel) throw Stop{scancode::kPushCancel};
                }
            }

            RunStartWindow(uicid);

            // Stays false both when the UI mode calls for no window and when the dialog cannot be
            // made, so the worker's own polling covers both cases.
            bool polled = false;
            if (record_->GetUIMode() == ids::value::kOff) {
                if (std::unique_ptr<DlgMain> dlg = MakeDlgMain()) {
                    dlg->SetUICID(uicid);
                    dlg->setScanID(functionID);
                    dlg->setCtrlID(kDlgProgress);
                    dlg->setWindowTitle(9153);
                    dlg->DoModal(window, kShowModal);
                    polled = true;
                }
            }
            // Without a progress window the worker polls by itself.
            if (!polled) WaitForScanning(nullptr, functionID, uicid, nullptr);

            int newPages = 0;
            const int ended = EndScan(window, functionID, uicid, newPages);
            // Comes after EndScan, which still needs the engine for the page numbers and the error
            // code. RequireNextScan works from the record and the page lists, so the engine can be
            // closed while the user is being asked.
            Terminate(window, functionID, uicid);
            if (ended != 1) break;
            if (RequireNextScan(window, functionID, uicid, newPages) != 1) {
                if (ports_.clearPageId) ports_.clearPageId();
                break;
            }
            // Tested after the pages of the pass were taken in: with 999 pages another pass may
            // start, with 1000 the run stops with the page limit error and Collect still keeps the
            // pages.
            if (record_->IsLimitedScanNum() != 0 && GetScanningPagesNum() >= 1000) {
                if (ports_.clearPageId) ports_.clearPageId();
                throw Stop{scancode::kPageLimit};
            }
        }
    } catch (const Stop& stop) {
        // Must run before Terminate, because the engine's own error is asked for only while the
        // engine is initialised.
        TakeStopError(stop.code, uicid);
        Terminate(window, functionID, uicid);
    }
    Collect(functionID);
    return lastError_.load() == 0 ? 1 : 2;
}

// Brings the pages of the run together in scanned_. Joined duplex pages take the place of its
// contents; for function 8111 they stay in stitchItems_.
void ScanModuleInterface::Collect(int functionID) {
    if (functionID != 8111 && !stitchItems_.empty()) {
        scanned_.clear();
        scanned_.reserve(stitchItems_.size());
        for (const std::string& p : stitchItems_) scanned_.push_back(Page(p));
        stitchItems_.clear();
    }
    // Fronts whose back-side pass never came are added at the end, so a cancelled duplex run still
    // delivers them.
    for (const std::string& p : frontSides_) scanned_.push_back(Page(p));
    frontSides_.clear();
    // Replaces the running count of EndScan, which counts the pages inside a multi-page PDF, with
    // the number of entries.
    pageCount_ = static_cast<uint32_t>(scanned_.size());
}

// Asks the engine for the index after the last page and derives the number of new pages: with
// first 4 and next 7 there are three, 4 to 6. Returns 1 when RequireNextScan has something to work
// on, else 2 with the reason pending.
int ScanModuleInterface::EndScan(ui::Window*, int functionID, int, int& newPages) {
    newPages = 0;
    const uint32_t first = record_->GetIndex();
    unsigned int next = first + 1;
    unsigned int format = record_->GetOutFormat();
    unsigned int type = 0;
    unsigned int film = 0;
    recordedKind_ = 0;
    if (Engine(&F::SCM_EndScanL, &next, &format, &type, &film) == 0) {
        unsigned int code = 0;
        Engine(&F::SCM_GetErrorMessageL, &code);
        // An error that is already pending came first and is kept.
        if (pending_.load() == 0) pending_ = code;
        // The kind is the second-lowest byte of the code: 0x90A00 gives 10.
        recordedKind_ = KindOf(code);
        if (!SoftEndKind(recordedKind_) && !DeviceEndKind(recordedKind_) && recordedKind_ != 0x94) {
            // Any other failure discards the whole pass. The files from first up to, but not
            // including, next are removed, and pages of earlier passes stay.
            for (uint32_t i = first; i < next; ++i) scanmodule::RemovePage(PageFileName(i, format));
            return 2;
        }
    }
    imageType_ = type;
    filmDetect_ = film;
    newPages = next > first ? static_cast<int>(next - first) : 0;
    pageCount_ += static_cast<uint32_t>(newPages);
    // Once pages were delivered, kind 12 is treated as 13. RequireNextScan leaves out the front
    // and back count check for 12 but not for 13.
    if (newPages > 0 && recordedKind_ == 12) recordedKind_ = 13;
    // One file holds the pages of a multi-page PDF.
    if (format == static_cast<unsigned int>(kFormatMultiPDF) && next > first) {
        // With first 4 and next 9 the five pages are in file 4, so next becomes 5 and one file is
        // reported. pageCount_ has already taken the five.
        next = first + 1;
        newPages = 1;
    }
    // A page file past the last page is an unfinished one.
    scanmodule::RemovePage(PageFileName(next, format));
    if (next != first) {
        // Stores the format the engine reported, because RequireNextScan builds the page names,
        // and so their extensions, from the record.
        record_->SetOutFormat(format);
        return 1;
    }
    // A pass without new pages still goes on when earlier passes left fronts or joined pages, so
    // that RequireNextScan can join what there is.
    if (functionID != 8111 && (!frontSides_.empty() || !stitchItems_.empty())) {
        record_->SetOutFormat(format);
        return 1;
    }
    // Reached only when there is nothing to deliver. For these four kinds the application's own
    // code replaces the engine's; for other kinds the pending code stays.
    switch (recordedKind_) {
        case 10:
            pending_ = 0x90A00;
            break;
        case 11:
            pending_ = scancode::kCancelled;
            break;
        case 12:
            pending_ = scancode::kNoPageDevice;
            break;
        case 13:
            pending_ = 0x90B01;
            break;
        default:
            break;
    }
    return 2;
}

// Takes the new files into scanned_, joins them with waiting fronts if this was a back-side pass,
// then gives the settings model a phase and acts on its request. Returns 1 for another pass. A
// phase set later wins: 3 after a join, and 4 when the sides were dropped or the pass ended
// softly.
int ScanModuleInterface::RequireNextScan(ui::Window* window, int functionID, int uicid, int newPages) {
    uint32_t phase = functionID == ids::page::kStitch ? 2 : functionID == 8111 ? 1 : 0;
    if (functionID != ids::page::kStitch && newPages > 0) {
        const uint32_t first = record_->GetIndex();
        const uint32_t format = record_->GetOutFormat();
        for (int i = 0; i < newPages; ++i)
            scanned_.push_back(Page(PageFileName(first + static_cast<uint32_t>(i), format)));
    }
    // Set by the previous call: frontSides_ now holds the fronts, and scanned_ the backs that have
    // just arrived.
    if (duplexPending_) {
        phase = 3;
        std::vector<std::string> backs;
        for (const ImageObject& o : scanned_) backs.push_back(o.path);
        std::vector<std::string>& fronts = frontSides_;
        const uint32_t kind = recordedKind_;
        if (kind != 10 && kind != 12 && fronts.size() != backs.size() && kind != 27 && kind != 28) {
            if (ErrorMessageBox(window, scancode::kDuplexMismatch, uicid) == 2) {
                const auto dropped = static_cast<uint32_t>(fronts.size() + backs.size());
                // Held at 0, since the count is unsigned and would wrap if more were taken off
                // than it holds.
                pageCount_ = pageCount_ > dropped ? pageCount_ - dropped : 0;
                for (const std::string& p : fronts) scanmodule::RemovePage(p);
                for (const std::string& p : backs) scanmodule::RemovePage(p);
                fronts.clear();
                backs.clear();
                phase = 4;
            }
        }
        // Fronts in order, each followed by its back; the backs came last-first.
        const size_t x = kind != 0 && fronts.size() > backs.size() ? fronts.size() - backs.size() : 0;
        for (size_t i = 0; i < x; ++i) stitchItems_.push_back(fronts[i]);
        // Runs to the end of the longer list, so surplus pages on either side are kept.
        for (size_t i = 0; i < backs.size() || i < fronts.size(); ++i) {
            if (x + i < fronts.size()) stitchItems_.push_back(fronts[x + i]);
            if (i < backs.size()) stitchItems_.push_back(backs[backs.size() - 1 - i]);
        }
        // The fronts are in stitchItems_ now; left here as well, they would be counted twice and
        // added again by Collect.
        frontSides_.clear();
        duplexPending_ = false;
        ClearScanedImage();
    }
    const bool softEnd = SoftEndKind(recordedKind_) || DeviceEndKind(recordedKind_);
    if (softEnd) phase = 4;
    UTLP_RequireNextParam next{};
    next.size = sizeof next;
    next.request = 0;
    m_UIControll.GetRequireNextParam(uicid, &next, phase);
    // The field is read as signed so that a request with all bits set matches the case -1.
    const auto request = static_cast<int32_t>(next.request);
    // Requests 2 to 5 ask for the other side of the stack. The pages so far become the fronts, and
    // scanned_ is emptied to receive the backs.
    if (request >= 2 && request <= 5) {
        frontSides_.clear();
        frontSides_.reserve(scanned_.size() * 2);
        for (const ImageObject& o : scanned_) frontSides_.push_back(o.path);
        duplexPending_ = true;
        ClearScanedImage();
        // The pass ended early, so no back side is asked for. The fronts stay in frontSides_,
        // where Collect finds them.
        if (softEnd || recordedKind_ == 0x94) return 2;
    }
    switch (request) {
        case -1:
            return 1;
        case 0:
            return 2;
        case 1:
            return ShowScanFinish(window, uicid);
        case 2:
            return RunDuplexDialog(window, uicid, 8104);
        case 3:
            return RunDuplexDialog(window, uicid, 8105);
        case 4:
            return RunDuplexDialog(window, uicid, 8102);
        case 5:
            return RunDuplexDialog(window, uicid, 8103);
        default:
            return 2;
    }
}

}  // namespace core

namespace core {

// Does the checks of a run once and then hands over to the stitch window. When that window was
// opened, the function returns with the calling window still disabled and stitchRun_ still set;
// only a stop undoes both here.
int ScanModuleInterface::StitchScanProcess(ui::Window* window, int functionID, int uicid) {
    scanmodule::OnMain([&] { EnableWindow(window, false); });
    pageCount_ = 0;
    ClearScanedImage();
    stitchItems_.clear();
    stitchRun_ = true;
    uint32_t stopping = 0;
    try {
        m_UIControll.SetValue(uicid, 0x10007, functionID == 8111 ? ids::page::kStitch : functionID);
        const bool dated = m_UIControll.GetValue(uicid, 0x50020) != ids::value::kOff;
        if (m_UIControll.GetScanningParam(uicid, record_) == 0) throw Stop{};
        FillRecordCopy();
        const uint16_t largeSize = record_->GetLargeSizeScan();
        const std::string prefix = Narrow(record_->GetOutFileName());
        RefuseFileName(*this, prefix);
        const std::string stamped = StringAddTimeStamp(prefix, dated);
        const std::string saveFolder = SaveFolder(uicid);
        const std::string temp = scanmodule::TemporaryFolder(uicid);
        if (const int code = StitchCheckPath(saveFolder, stamped)) throw Stop{static_cast<uint32_t>(code)};
        if (!CheckDiskspace(temp, largeSize != ids::value::kOff ? 4096.0 : 1024.0)) {
            if (ErrorMessageBox(window, scancode::kStitchDiskSpace, uicid) == 2) throw Stop{2};
        }
        const std::string dateFolder = AddDateFolder(saveFolder, dated);
        SetFilePrefix(prefix);
        const int highest =
            std::max(FindMaxFileNumber(temp, stamped, false), FindMaxFileNumber(dateFolder, stamped, dated));
        if (functionID != 8111 && highest >= 10000) throw Stop{scancode::kStitchNumbersUsedUp};
        if (m_UIControll.GetValue(uicid, ids::control::kAfterDocument) == 4100) {
            const std::string target = Text(uicid, m_UIControll.GetValue(uicid, 0x6060000));
            if (!target.empty() && !StartsWithAt(target)) {
                if (const int code = StitchCheckPath(target, stamped)) throw Stop{static_cast<uint32_t>(code)};
            }
        }
        // The stitch window's completion ends the run.
        if (ports_.stitchWindow) ports_.stitchWindow(window, uicid);
        return pending_.load() != 0 ? 2 : 0;
    } catch (const Stop& stop) {
        // Only the code is kept, and the clean-up follows outside the handler. The normal way
        // returns from inside the try block and does not reach it.
        stopping = stop.code;
    }
    stitchItems_.clear();
    stitchRun_ = false;
    TakeStopError(stopping, uicid);
    // Read before Terminate, so the result does not depend on what closing the engine does to
    // pending_.
    const bool failed = pending_.load() != 0;
    Terminate(window, functionID, uicid);
    scanmodule::OnMain([&] { EnableWindow(window, true); });
    return failed ? 2 : static_cast<int>(stopping);
}

}  // namespace core
