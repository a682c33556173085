/*
 * Keeps one SANE device open, lists its options with their values, passes changes to its OptionSet
 * and scans a page into memory. open comes first: it gets the handle and fills the option set the
 * other methods work on. scanPage then runs the start and read cycle and hands the bytes to a
 * FrameAssembler. cancel may arrive from another thread during a scan, so the mutex keeps handle_
 * from being taken away while cancel is using it.
 */
#include "imagecapture/sane/panel_session.h"

#include <sane/saneopts.h>

#include <algorithm>

#include "dispatch/clock.h"
#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"

namespace imagecapture::sane {

namespace {

constexpr SANE_Int kReadChunk = 64 * 1024;

}  // namespace

PanelSession::PanelSession(const SaneApi* api, std::string saneName) : api_(api), saneName_(std::move(saneName)) {}

PanelSession::~PanelSession() { close(); }

SANE_Status PanelSession::open() {
    if (api_ == nullptr) return SANE_STATUS_IO_ERROR;
    // A second open keeps the present handle and options.
    if (handle_ != nullptr) return SANE_STATUS_GOOD;
    SANE_Handle handle = nullptr;
    const SANE_Status status = api_->open(saneName_.c_str(), &handle);
    if (status != SANE_STATUS_GOOD) return status;
    // A null handle_ means closed throughout this class, so success without a handle has to count
    // as a failure.
    if (handle == nullptr) return SANE_STATUS_IO_ERROR;
    {
        std::lock_guard<std::mutex> lock(m_);
        handle_ = handle;
    }
    options_ = OptionSet(api_, handle_);
    // A device whose options cannot be read is closed again, so the caller has nothing to undo
    // after a failed open.
    if (!options_.reload()) {
        close();
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

// The handle is taken out under the lock and closed outside it. A running cancel finishes first
// and a later one finds null; a second close finds null too and closes nothing.
void PanelSession::close() {
    SANE_Handle handle;
    {
        std::lock_guard<std::mutex> lock(m_);
        handle = handle_;
        handle_ = nullptr;
    }
    if (handle != nullptr) api_->close(handle);
    options_ = OptionSet();
}

// Forgets the handle without closing it, so a later close or the destructor makes no call to the
// device.
void PanelSession::abandon() {
    std::lock_guard<std::mutex> lock(m_);
    handle_ = nullptr;
}

// SANE lists a group entry ahead of its members, so the last group title seen is carried on to
// each option after it.
std::vector<PanelOption> PanelSession::options() const {
    std::vector<PanelOption> out;
    std::string group;
    for (const auto& d : options_.descriptors()) {
        PanelOption o;
        o.descriptor = d;
        if (d.type == SANE_TYPE_GROUP) {
            group = d.title;
            o.group = group;
            out.push_back(std::move(o));
            continue;
        }
        o.group = group;
        if (d.type == SANE_TYPE_STRING) {
            // hasValue is set only when the read worked, which tells an empty text from one that
            // could not be read.
            if (auto v = options_.string(d.name)) {
                o.text = *v;
                o.hasValue = true;
            }
        } else if (d.type != SANE_TYPE_BUTTON) {
            if (auto v = options_.words(d.name)) {
                o.words = *v;
                o.hasValue = true;
            }
        }
        out.push_back(std::move(o));
    }
    return out;
}

SANE_Status PanelSession::setWords(const std::string& name, std::vector<SANE_Word> values, SANE_Int* info) {
    const SANE_Status s = options_.setWords(name, std::move(values));
    if (info != nullptr) *info = options_.lastInfo();
    return s;
}

SANE_Status PanelSession::setText(const std::string& name, const std::string& text, SANE_Int* info) {
    const SANE_Status s = options_.setString(name, text);
    if (info != nullptr) *info = options_.lastInfo();
    return s;
}

SANE_Status PanelSession::press(const std::string& name, SANE_Int* info) {
    const SANE_Status s = options_.press(name);
    if (info != nullptr) *info = options_.lastInfo();
    return s;
}

void PanelSession::cancel() {
    // Set before the lock is taken, so scanPage sees it at its next check whatever state the
    // handle is in.
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(m_);
    // sane_cancel may be called while the worker is in sane_read.
    if (handle_ != nullptr) api_->cancel(handle_);
}

// Returns 0 with the page filled in, or a code with the page left as it was. dpi stays 0 when
// neither resolution option can be read.
long PanelSession::scanPage(SanePage* page, double* dpi, const std::function<void(int percent)>& progress) {
    if (handle_ == nullptr) return kSaneInvalid;
    *dpi = 0;
    for (const char* name : {SANE_NAME_SCAN_RESOLUTION, SANE_NAME_SCAN_X_RESOLUTION}) {
        if (auto v = options_.number(name)) {
            *dpi = *v;
            break;
        }
    }
    FrameAssembler frames;
    std::vector<SANE_Byte> buffer(static_cast<std::size_t>(kReadChunk));
    int lastPercent = -1;
    // Starts one frame and returns 0 once its parameters are accepted; it runs again for each
    // further frame of the page.
    auto start = [&]() -> long {
        // Retried every second while the lamp warms up, for at most a minute.
        const auto deadline = dispatch::now() + kWarmUpLimit;
        for (;;) {
            if (cancelled_) return kSaneCancelled;
            const SANE_Status status = api_->start(handle_);
            if (status == SANE_STATUS_GOOD) break;
            if (status != kStatusWarmingUp) return saneDriverCode(status);
            if (dispatch::now() >= deadline) return kSaneWarmUpTimedOut;
            dispatch::sleepFor(kWarmUpRetry);
        }
        SANE_Parameters p{};
        // Asked after the start, because before it SANE parameters are only an estimate.
        const SANE_Status status = api_->getParameters(handle_, &p);
        if (status != SANE_STATUS_GOOD) return saneDriverCode(status);
        return frames.beginFrame(p);
    };
    long code = start();
    while (code == 0) {
        if (cancelled_) {
            code = kSaneCancelled;
            break;
        }
        SANE_Int length = 0;
        const SANE_Status status = api_->read(handle_, buffer.data(), kReadChunk, &length);
        if (status == SANE_STATUS_GOOD) {
            // length becomes the byte count taken from buffer, so it must not exceed what was
            // asked for.
            if (length < 0 || length > kReadChunk) {
                code = kSaneInvalid;
            } else {
                code = frames.feed(buffer.data(), std::size_t(length));
            }
            if (code == 0 && progress && frames.bytesExpected() > 0) {
                // Held at 99 while data still comes: 150 of 200 bytes gives 75, and 200 of 200
                // gives 99. Nothing is reported when the expected size is 0, and a repeated
                // percentage is not sent again.
                const int percent =
                    static_cast<int>(std::min<std::uint64_t>(99, frames.bytesRead() * 100 / frames.bytesExpected()));
                if (percent != lastPercent) progress(lastPercent = percent);
            }
            continue;
        }
        // Checked ahead of the other statuses, since a cancelled read may end with EOF or an error
        // and must still count as cancelled.
        if (cancelled_ || status == SANE_STATUS_CANCELLED) {
            code = kSaneCancelled;
            break;
        }
        if (status != SANE_STATUS_EOF) {
            code = saneDriverCode(status);
            break;
        }
        // EOF ends a frame, not always the page: only complete() tells whether another start is
        // needed.
        if ((code = frames.endFrame()) != 0 || frames.complete()) break;
        code = start();  // the next frame of a three-pass page
    }
    api_->cancel(handle_);  // also after success: the scan is over
    if (code == 0) *page = frames.takePage();
    return code;
}

}  // namespace imagecapture::sane
