#include "sanetest/harness.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "dispatch/clock.h"
#include "imagecapture/functional_unit.h"

namespace sanetest {

namespace fs = std::filesystem;

// sane-backends' test device leaks its 64 KiB read buffer when a scan is
// cancelled in the middle of a page (its reader thread gives up on the closed
// pipe without freeing it). The leak is the library's, so LeakSanitizer is told
// to pass over it; the module is kept loaded after sane_exit, so that the leak
// can be told by the module's name.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}

// sane_cancel may be called while sane_read runs on another thread, as the
// SANE standard allows and the backend does; the test device then closes the
// pipe its read is reading from, unguarded. That race is the library's own, so
// ThreadSanitizer is told to pass over races inside the test device's module.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libsane-test.so\n";
}

fs::path useTestDeviceConfig(const std::string& extraTestConf) {
    static void* keptLoaded = ::dlopen(ORB_SANE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)keptLoaded;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") / "sane-config";
    fs::create_directories(dir);
    std::ofstream(dir / "dll.conf") << "test\n";
    // The stock file and the built-in default stop at 200 mm, which would cut
    // an A4 page short.
    std::ofstream(dir / "test.conf") << "number_of_devices 2\ngeometry_max 300.0\n" << extraTestConf;
    ::setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
    return dir;
}

void Recorder::deviceAdded(const std::shared_ptr<ICDevice>& d, bool moreComing) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (std::find(devices_.begin(), devices_.end(), d) != devices_.end()) return;
        devices_.push_back(d);
    }
    add({"add", d->name(), moreComing ? 1 : 0});
}

void Recorder::deviceRemoved(const std::shared_ptr<ICDevice>& d, bool moreGoing) {
    {
        std::lock_guard<std::mutex> lock(m_);
        devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
    }
    add({"remove", d->name(), moreGoing ? 1 : 0});
}

void Recorder::didSelectFunctionalUnit(const std::shared_ptr<ICScannerDevice>&,
                                       const std::shared_ptr<ICScannerFunctionalUnit>& u, const Error& e) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (u) unit_ = u;
    }
    add({"unit", u ? functionalUnitTypeName(u->type()) : "none", e.code, e.message});
}

void Recorder::observe(const std::shared_ptr<ICScannerFunctionalUnit>& unit) {
    std::weak_ptr<Recorder> weak = weak_from_this();
    unit->addProgressObserver([weak](double percent) {
        if (auto self = weak.lock()) self->add({"progress", std::to_string(percent)});
    });
}

void Recorder::add(Event e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
}

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
}

std::vector<Event> Recorder::events(const std::string& what) const {
    std::vector<Event> out;
    for (const auto& e : events()) {
        if (e.what == what) out.push_back(e);
    }
    return out;
}

std::vector<std::shared_ptr<ICDevice>> Recorder::devices() const {
    std::lock_guard<std::mutex> lock(m_);
    return devices_;
}

std::shared_ptr<ICScannerFunctionalUnit> Recorder::unit() const {
    std::lock_guard<std::mutex> lock(m_);
    return unit_;
}

bool Recorder::waitFor(const std::string& what, std::size_t n, double seconds) const {
    std::unique_lock<std::mutex> lock(m_);
    auto counted = [&] {
        return std::size_t(
                   std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.what == what; })) >= n;
    };
    // On the process clock, which these tests leave real: a SANE backend runs threads of its own.
    return dispatch::waitUntil(
        cv_, lock,
        dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)),
        counted);
}

}  // namespace sanetest
