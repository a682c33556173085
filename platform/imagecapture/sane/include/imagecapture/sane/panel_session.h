// The driver panel's own session on a SANE device: the handle it opens, every
// option as the panel shows it (descriptor, group and value), the writes it
// makes (INEXACT read back, RELOAD read again) and one page read into memory.
// Every method but cancel() runs on the SANE worker (SaneBackend::runOnWorker).
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "imagecapture/sane/api.h"
#include "imagecapture/sane/frame.h"
#include "imagecapture/sane/options.h"

namespace imagecapture::sane {

struct PanelOption {
    OptionDescriptor descriptor;
    std::string group;             // title of the group it belongs to; empty before the first group
    bool hasValue = false;         // false for unreadable or inactive options, groups and buttons
    std::vector<SANE_Word> words;  // BOOL, INT and FIXED values, one per element
    std::string text;              // STRING value
};

class PanelSession {
  public:
    PanelSession(const SaneApi* api, std::string saneName);
    ~PanelSession();
    PanelSession(const PanelSession&) = delete;
    PanelSession& operator=(const PanelSession&) = delete;

    // sane_open and the first read of the descriptors; sane_open's status.
    SANE_Status open();
    void close();
    // Forgets the handle without closing it: after sane_exit it is gone
    // already. Any thread.
    void abandon();
    bool isOpen() const { return handle_ != nullptr; }

    // Every option but option 0, in the device's order, groups included.
    std::vector<PanelOption> options() const;
    // Writes; the status, and in *info what the device reported.
    SANE_Status setWords(const std::string& name, std::vector<SANE_Word> values, SANE_Int* info = nullptr);
    SANE_Status setText(const std::string& name, const std::string& text, SANE_Int* info = nullptr);
    SANE_Status press(const std::string& name, SANE_Int* info = nullptr);

    // Reads one page (all its frames) into memory, then ends the scan with
    // sane_cancel. 0, or a driver code (cancelled: -9924). progress, when
    // given, hears each whole-percent change of the bytes read (0-99) where
    // the page's length is known.
    long scanPage(SanePage* page, double* dpi, const std::function<void(int percent)>& progress = {});
    // From any thread: ends a running scanPage, or the next one at its start
    // when none runs, until clearCancel().
    void cancel();
    void clearCancel() { cancelled_ = false; }

  private:
    const SaneApi* api_;
    std::string saneName_;
    SANE_Handle handle_ = nullptr;
    OptionSet options_;
    std::mutex m_;  // guards handle_ against cancel()
    std::atomic<bool> cancelled_{false};
};

}  // namespace imagecapture::sane
