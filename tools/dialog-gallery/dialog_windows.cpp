// The generic dialog window: every dialog id, the save dialog on sample
// pages, the network selections on two scanner models, and the progress
// window in each of its forms.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "dialogs/dlg_main.h"
#include "fakes.h"
#include "gallery.h"
#include "uitest/qt_app.h"

namespace {

using dialogs::Kelvo_DlgMain;

constexpr int kRealLimitMs = 20000;

// The dialog ids the program opens as dialog windows, with the titles it
// gives them. 8106-8113 and 8125-8129 are function and job ids that no
// window is opened for, and no page offers the sub-dialog 3326: shown, they
// held nothing but their buttons.
struct Dialog {
    int id;
    int title;
};
constexpr Dialog kDialogs[] = {
    {3300, 9153}, {3325, 9158}, {3333, 9159}, {3574, 9142}, {3584, 9141}, {3773, 9141}, {8100, 9153},
    {8101, 9017}, {8102, 9139}, {8103, 9139}, {8104, 9139}, {8105, 9139}, {8117, 9153}, {8118, 9153},
    {8119, 9153}, {8120, 9600}, {8121, 9600}, {8122, 9600}, {8123, 9600}, {8124, 9600}, {8130, 9020},
};

std::shared_ptr<Kelvo_DlgMain> Make(gallery::Session& s, int id, int title) {
    auto w = Kelvo_DlgMain::dlgMain();
    w->SetUICID(s.setup().uicid);
    w->setCtrlID(id);
    w->setWindowTitle(title);
    return w;
}

void Close(std::shared_ptr<Kelvo_DlgMain>& w) {
    w->Exit(core::kAnswerCancel);
    uitest::pumpUntil([&] { return w->isClosed(); }, kRealLimitMs);
    w.reset();
    uitest::pump();
}

// A modeless showing (answer 3 at once), pictured, then closed.
void Modeless(gallery::Session& s, const std::string& name, std::shared_ptr<Kelvo_DlgMain> w) {
    const int answer = w->DoModal(nullptr, core::kShowModeless);
    if (answer != core::kAnswerShown || !uitest::pumpUntil([&] { return w->isVisible(); }, kRealLimitMs)) {
        s.fail(name, "not shown (answer " + std::to_string(answer) + ")");
        Close(w);
        return;
    }
    s.shoot(name, w.get(), &w->Items());
    Close(w);
}

void Dialogs(gallery::Session& s) {
    for (const Dialog& d : kDialogs) {
        Modeless(s, std::to_string(d.id), Make(s, d.id, d.title));
    }
}

// The save dialog on three pages of the simulated scanner (a document, a
// photo and three photos), as the program opens it after a scan.
void SaveDialog(gallery::Session& s) {
    std::vector<core::ImageObject> pages;
    const char* const variants[] = {"document", "photo", "photos3"};
    for (int i = 1; i <= 3; ++i) {
        core::ImageObject page;
        page.path = s.setup().fixtures + "/IMG_20261214_000" + std::to_string(i) + ".tif";
        s.setup().driver->addPage(page.path, 2550, 3300, variants[i - 1], i);
        pages.push_back(page);
    }
    auto w = Make(s, 3327, 10240);
    // The pages' facts are read off the GUI thread, as the core reads them.
    Kelvo_DlgMain* raw = w.get();
    auto listed = std::async(std::launch::async, [raw, pages] { return raw->SetFileList(pages); });
    uitest::pumpUntil([&] { return listed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                      kRealLimitMs);
    if (!listed.get()) {
        s.fail("3327", "the sample pages were not taken");
        return;
    }
    const int answer = w->DoModal(nullptr, core::kShowModeless);
    if (answer != core::kAnswerShown) {
        s.fail("3327", "not shown (answer " + std::to_string(answer) + ")");
        Close(w);
        return;
    }
    uitest::pumpUntil([&] { return !w->LoaderRunning(); }, kRealLimitMs);
    s.shoot("3327", w.get(), &w->Items());
    Close(w);
}

// The progress window for one record: run modally from a worker as the
// core runs it, pictured while its job holds, then let end.
void Progress(gallery::Session& s, const std::string& variant, SM_ProgressInfo_struct record) {
    const std::string name = "8114-" + variant;
    s.setup().driver->hold(record);
    auto w = Make(s, core::kDlgProgress, 9153);
    w->setScanID(3301);
    Kelvo_DlgMain* raw = w.get();
    auto answer = std::async(std::launch::async, [raw] { return raw->DoModal(nullptr, core::kShowModal); });
    if (uitest::pumpUntil([&] { return w->ProgressUpdates() >= 1 && w->isVisible(); }, kRealLimitMs))
        s.shoot(name, w.get(), &w->Items());
    else
        s.fail(name, "the progress window did not show the record");
    s.setup().driver->release();
    uitest::pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                      kRealLimitMs);
    w.reset();
    uitest::pump();
}

SM_ProgressInfo_struct Record(uint32_t message, uint32_t bar, uint32_t progress, uint32_t cancel, uint32_t page) {
    SM_ProgressInfo_struct r{};
    r.scanStatusMsg = message;
    r.scanStatusProgressInfo = bar;
    r.progress = progress;
    r.scanStatusCancelButton = cancel;
    r.scanPage = page;
    return r;
}

// Every status a run reports, as the scan road reports it: the bar, Cancel
// and the page as they come with that status; each is named by the text the
// window shows for it.
void ProgressForms(gallery::Session& s) {
    struct Form {
        const char* name;
        uint32_t status, bar, progress, cancel, page;
    } forms[] = {
        {"1-connecting", 1, 2, 0, 1, 0},
        {"2-preparing", 2, 2, 0, 1, 0},
        {"3-recognising", 3, 1, 5000, 1, 1},
        {"4-converting", 4, 1, 6500, 1, 2},
        {"5-warming-up", 5, 2, 0, 1, 0},
        {"6-saving", 6, 1, 3000, 0, 2},
        {"7-making-pdf", 7, 1, 8000, 0, 3},
        {"8-scanning", 8, 1, 4200, 1, 1},
        {"9-sending", 9, 2, 0, 0, 0},
        {"11-finishing", 11, 2, 0, 0, 0},
        {"12-waiting-for-scanner", 12, 2, 0, 1, 0},
    };
    for (const Form& f : forms) Progress(s, f.name, Record(f.status, f.bar, f.progress, f.cancel, f.page));
    for (uint32_t status : {13u, 14u, 15u, 16u}) Progress(s, std::to_string(status), Record(status, 1, 0, 0, 0));
}

// The network selections on two scanner models.
void NetworkDialogs(gallery::Session& s) {
    s.setup().network->add("Vessa NW40", "Vessa NW40 (office)", true, true);
    s.setup().network->add("Vessa NW40", "Vessa NW40 (hall)", false, false);
    s.setup().network->add("Vessa ZA540", "Vessa ZA540 (desk)", false, true);
    Modeless(s, "8115", Make(s, 8115, 9017));
    Modeless(s, "8116", Make(s, 8116, 9020));
}

}  // namespace

GALLERY_WINDOWS("10-dialogs", Dialogs);
GALLERY_WINDOWS("11-save", SaveDialog);
GALLERY_WINDOWS("12-progress", ProgressForms);
GALLERY_WINDOWS("13-network", NetworkDialogs);
