// The progress window (dialog 8114): its job on the window's serial queue,
// the records coalesced on their way to the GUI thread, the bar and the
// window's visibility by the status message.
#include <QApplication>
#include <QProgressBar>
#include <algorithm>

#include "dialogs/dialog_services.h"
#include "dialogs/dlg_main.h"
#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "ui/toolkit.h"

namespace dialogs {

// offer() drops a record that compares equal here, so a field left out of this comparison would
// never reach the window when it alone changes.
bool SameProgress(const SM_ProgressInfo_struct& a, const SM_ProgressInfo_struct& b) {
    return a.totalImgCount == b.totalImgCount && a.finishedImgCount == b.finishedImgCount && a.done == b.done &&
           a.progress == b.progress && a.scanStatus == b.scanStatus && a.scanStatusMsg == b.scanStatusMsg &&
           a.scanStatusProgressInfo == b.scanStatusProgressInfo &&
           a.scanStatusCancelButton == b.scanStatusCancelButton && a.scanPage == b.scanPage;
}

// Starting from the undefined record makes the first real record count as a change.
ProgressCoalescer::ProgressCoalescer() { core::SetUndefineProgressData(last_); }

// Answers true only when the caller has to post an update. If records with progress 1000, 2000 and
// 3000 arrive before the GUI thread runs, the first answers true, the other two false, and take()
// returns the one with 3000.
bool ProgressCoalescer::offer(const SM_ProgressInfo_struct& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (SameProgress(record, last_)) return false;
    last_ = record;
    if (pending_) return false;  // the pending update applies this one
    pending_ = true;
    return true;
}

// The flag is cleared and the record read under one lock. A record offered later finds no pending
// update and asks for a new post, so the newest one is not left unshown.
SM_ProgressInfo_struct ProgressCoalescer::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
    return last_;
}

QProgressBar* Kelvo_DlgMain::ProgressBar() const { return m_content->findChild<QProgressBar*>(); }

void Kelvo_DlgMain::StartJob() {
    m_nRetCode = 0;
    // SetProgress compares against this record, so resetting it makes the new job's first message
    // and bar kind count as changes.
    core::SetUndefineProgressData(m_oldProgressData);
    m_UseProgressAnimation = false;
    m_progressShown = false;
    m_OperationQueue = dispatch::SerialQueue::create("orbellina.progress");
    std::shared_ptr<Kelvo_DlgMain> self = m_weakSelf.lock();
    std::weak_ptr<Kelvo_DlgMain> weak = self;
    std::shared_ptr<ProgressCoalescer> records = m_progress;
    // The callback holds the window weakly but the coalescer strongly: a late record can still be
    // offered, and its post does nothing once the window is gone.
    core::ProgressCallback callback = [weak, records](SM_ProgressInfo_struct record) {
        if (!records->offer(record)) return;
        ui::postToMainThread([weak] {
            if (auto w = weak.lock()) w->SetProgress();
        });
    };
    // Copied on this thread so that the job doesn't read these window members from the queue's
    // thread.
    const int scanId = m_nScanID, xform = m_nXformType, message = m_nMessageID;
    std::shared_ptr<void> argument = m_pArgument;
    // The job holds the window; its end closes the window with 4 by a post,
    // never waiting for the GUI thread.
    m_OperationQueue->post([self, callback, scanId, xform, message, argument] {
        auto driver = dialogServices()->driver;
        // Without a driver the job still ends with a failure code, so the window closes along the
        // same path.
        const uint32_t code = driver ? driver->RunProgressJob(scanId, argument, xform, message, callback) : 0x90B03;
        self->m_nRetCode = code;
        ui::postToMainThread([self] { self->Exit_mt(core::kAnswerJobEnded); });
    });
}

// Gives the bar its measured range back. The flag is cleared even if the layout has no bar, so a
// later busy phase can start again.
void Kelvo_DlgMain::StopAnimation() {
    if (!m_UseProgressAnimation) return;
    if (QProgressBar* bar = ProgressBar()) bar->setRange(0, 10000);
    m_UseProgressAnimation = false;
}

void Kelvo_DlgMain::SetProgressVisible(bool visible) {
    m_progressShown = visible;
    // Before the window is wanted, or after it has closed, only the wish in m_progressShown is
    // recorded.
    if (!m_showWanted || m_closed) return;
    if (visible && !isVisible()) {
        TellShown();
        setWindowModality(Qt::ApplicationModal);
        show();
        raise();
        activateWindow();
    } else if (!visible && isVisible()) {
        // m_closing is raised just for the length of hide(). The window is hidden, not closed, and
        // a later non-zero message shows it again.
        m_closing = true;
        hide();
        m_closing = false;
    }
}

void Kelvo_DlgMain::SetProgress() {
    // Leaving before take() keeps the update pending, so further records post nothing to a closed
    // window.
    if (m_closed) return;
    const dispatch::SteadyTime started = dispatch::now();
    // Adds the elapsed time in its destructor, which also covers the early return when there is no
    // bar.
    struct Timed {
        std::chrono::nanoseconds& total;
        dispatch::SteadyTime from;
        ~Timed() { total += std::chrono::duration_cast<std::chrono::nanoseconds>(dispatch::now() - from); }
    } timed{m_progressTime, started};
    const SM_ProgressInfo_struct n = m_progress->take();
    SM_ProgressInfo_struct& old = m_oldProgressData;
    ++m_nProgressUpdates;
    bool changed = false;
    if (n.scanStatusMsg != old.scanStatusMsg) {
        SetProgressVisible(n.scanStatusMsg != 0);
        old.scanStatusMsg = n.scanStatusMsg;
        changed = true;
    }
    if (n.scanStatusProgressInfo != old.scanStatusProgressInfo) {
        old.scanStatusProgressInfo = n.scanStatusProgressInfo;
        changed = true;
    }
    // Only a new message, bar kind, cancel button state or page rebuilds the layout. Progress
    // going from 2500 to 2600 just moves the bar.
    bool relayout = changed;
    if (n.scanStatusCancelButton != old.scanStatusCancelButton) {
        old.scanStatusCancelButton = n.scanStatusCancelButton;
        old.scanPage = n.scanPage;
        relayout = true;
    } else if (n.scanPage != old.scanPage) {
        old.scanPage = n.scanPage;
        relayout = true;
    }
    // Stored before the relayout, so code that reads m_oldProgressData while the layout is built
    // sees the new record.
    old.progress = n.progress;
    old.totalImgCount = n.totalImgCount;
    old.finishedImgCount = n.finishedImgCount;
    old.done = n.done;
    old.scanStatus = n.scanStatus;
    if (relayout) {
        // The busy bar stops before the new layout is built.
        StopAnimation();
        UpdateUILayout();
        UpdateUI();
        if (old.scanStatusCancelButton == 1)
            if (QWidget* cancel = m_UIItems.GetInstance(9621)) cancel->setFocus(Qt::OtherFocusReason);
    }
    QProgressBar* bar = ProgressBar();
    if (!bar) return;
    // Kind 1 is a measured bar, any other non-zero kind a busy one, and 0 leaves the bar as it is.
    // A progress of 12000 is capped at 10000 before the cast to int.
    if (old.scanStatusProgressInfo == 1) {
        // Hundredths of a percent: 10000 is a full bar.
        bar->setRange(0, 10000);
        bar->setValue(static_cast<int>(std::min<uint32_t>(n.progress, 10000)));
    } else if (old.scanStatusProgressInfo != 0 && !m_UseProgressAnimation) {
        // An empty range is Qt's busy indicator. The flag keeps it from being set again for each
        // record.
        bar->setRange(0, 0);
        m_UseProgressAnimation = true;
    }
}

}  // namespace dialogs
