// The SANE backend of the image-capture layer: SANE devices as image-capture
// scanner devices.
//
// One worker thread makes every SANE call: sane_init once, on first use;
// sane_exit at process end, after every handle is closed. The device list is
// asked in two looks: a local one (sane_get_devices for local devices only,
// quick) and a whole one (network backends too, which may take seconds).
// Browsing starts with a local look followed by the whole one; every
// kPollInterval while browsing and no scan runs there is a local look; a
// refresh() (and a further sink's start) takes a local look unless one is
// queued, running or ended within kSharedLook, and a whole look unless one is
// queued or running; an I/O error takes a whole look. So the whole list is
// asked once at the start and shared by every reader that comes while it is
// asked. A look's difference from the list
// gives the add and remove reports; a local look removes only local devices
// (those a local look listed, and those whose SANE names are not a network
// backend's).
// Answers reach the device thread as the image-capture callbacks. cancelScan
// may come from any thread: it calls sane_cancel at once and marks the scan
// cancelled. A backend whose cancelled read does not return within
// kStallGrace is stuck: the scan completes as cancelled all the same, and
// requests fail at once as busy until the worker is free again.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/clock.h"
#include "imagecapture/browser.h"
#include "imagecapture/sane/api.h"

namespace imagecapture::sane {

inline constexpr dispatch::Duration kPollInterval = std::chrono::seconds(10);
inline constexpr dispatch::Duration kSharedLook = std::chrono::seconds(2);
inline constexpr dispatch::Duration kStallGrace = std::chrono::seconds(5);
inline constexpr dispatch::Duration kWarmUpRetry = std::chrono::seconds(1);
inline constexpr dispatch::Duration kWarmUpLimit = std::chrono::seconds(60);

// SANE option name and value text, applied in order after each open.
using OptionPresets = std::vector<std::pair<std::string, std::string>>;

struct SaneCore;

class SaneBackend final : public Backend {
  public:
    // The process's backend on libsane.
    static std::shared_ptr<SaneBackend> shared();
    // Makes the process's backend on these functions instead of libsane's (a
    // stand-in, for tests of the layers above). Only before the first
    // shared(): false once the process's backend exists.
    static bool useApiForShared(std::shared_ptr<const SaneApi> api);
    // A backend of its own on the given functions (a stand-in in tests).
    static std::shared_ptr<SaneBackend> create(std::shared_ptr<const SaneApi> api);
    ~SaneBackend() override;

    std::string name() const override { return "sane"; }
    void startBrowsing(const std::shared_ptr<BackendSink>& sink) override;
    void stopBrowsing(const std::shared_ptr<BackendSink>& sink) override;

    // A device-list refresh: the looks above.
    void refresh() override;
    // On the device thread, after the reports, once the local looks queued or
    // running have ended and either a device is listed or no whole look is
    // under way (at once when that holds already): a refresh that found
    // local devices does not wait for the network backends, one that found
    // none does.
    void whenLookDone(std::function<void()> fn) override;
    // The same once the local looks have ended, whatever they found.
    void whenLocalLookDone(std::function<void()> fn);
    // Calls fn on the device thread once the first look (a local one) has
    // ended, with the number of devices it found (at once when it has).
    void whenFirstPollDone(std::function<void(std::size_t devices)> fn);
    // Presets for the device of that SANE name; an empty name: every device.
    void setPresets(const std::string& saneName, OptionPresets presets);
    // The listed devices, in the order they came.
    std::vector<std::shared_ptr<ICScannerDevice>> devices() const;
    // True while the worker is blocked in a cancelled call.
    bool stuck() const;
    // Queues fn on the worker, to run after sane_init with the backend's
    // functions (null when sane_init failed): the driver panel's own session
    // makes its SANE calls there. It queues behind a stuck worker too (a
    // caller that must not wait asks stuck() first). False when the backend
    // has ended: fn never runs.
    bool runOnWorker(std::function<void(const SaneApi* api)> fn);
    // The SANE call of the running runOnWorker task was cancelled: unless
    // the task ends within kStallGrace, the worker counts as stuck (stuck(),
    // and the devices' requests fail at once as busy) until it does.
    void watchCancelledTask();
    // Closes every handle, calls sane_exit when sane_init ran and ends the
    // worker. Runs at process end for the shared backend; a stuck worker is
    // left alone.
    void shutdown();

  private:
    explicit SaneBackend(std::shared_ptr<SaneCore> core);
    std::shared_ptr<SaneCore> core_;
};

// The backends of a choice: Sim the simulated one; Sane the SANE one; All
// both; Auto the SANE devices, with the simulated set joining for the rest of
// the session when SANE's first poll finds none.
std::vector<std::shared_ptr<Backend>> backendsForChoice(BackendChoice choice, std::shared_ptr<SaneBackend> sane,
                                                        std::shared_ptr<Backend> sim);

}  // namespace imagecapture::sane
