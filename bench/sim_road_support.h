// What the benchmarks of the whole scan road share: a home of their own, the
// simulated feeder scanner registered, found and made instant, the medians of
// their repetitions, and a failure that fails the program.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/plist.h"
#include "imagecapture/sim/device_set.h"
#include "imagecapture/sim/simulator.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"
#include "lorrow/nw_records.h"

namespace roadbench {

namespace fs = std::filesystem;

inline constexpr int kPages = 10;
inline constexpr const char* kScanner = "Vessa ZA120";
inline constexpr const char* kModel = "Vessa ZA120 USB";

// The benchmark's own home and folders.
inline fs::path& Root() {
    static fs::path root;
    return root;
}

// Seconds per iteration of each run (one entry per repetition).
inline std::map<std::string, std::vector<double>>& Seconds() {
    static std::map<std::string, std::vector<double>> seconds;
    return seconds;
}

// The median of a run's repetitions; nullopt when it did not run.
inline std::optional<double> Median(const std::string& key) {
    const auto found = Seconds().find(key);
    if (found == Seconds().end() || found->second.empty()) return std::nullopt;
    std::vector<double> v = found->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A run that failed fails the program, so that the brief run in ctest shows it.
inline bool& Failed() {
    static bool failed = false;
    return failed;
}
inline void Fail(benchmark::State& state, const std::string& why) {
    Failed() = true;
    state.SkipWithError(why.c_str());
}

inline void SetVar(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

// A home of its own below TMPDIR (or /tmp), so that nothing of the user's is
// read or written, with the given sub-folders.
inline bool MakeSandbox(const char* name, std::initializer_list<const char*> folders) {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return false;
    Root() = root;
    for (const char* sub : {"home", "run", "tmp"}) fs::create_directories(Root() / sub);
    for (const char* sub : folders) fs::create_directories(Root() / sub);
    fs::permissions(Root() / "run", fs::perms::owner_all, fs::perm_options::replace);
    SetVar("HOME", Root() / "home");
    SetVar("XDG_CONFIG_HOME", Root() / "home/.config");
    SetVar("XDG_DATA_HOME", Root() / "home/.local/share");
    SetVar("XDG_STATE_HOME", Root() / "home/.local/state");
    SetVar("XDG_RUNTIME_DIR", Root() / "run");
    SetVar("XDG_CACHE_HOME", Root() / "home/.cache");
    SetVar("TMPDIR", Root() / "tmp");
    ::setenv("ORBELLINA_SCANNER_BACKEND", "sim", 1);
    ::setenv("ORBELLINA_USB", "sim", 1);
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);
    ::unsetenv("ORBELLINA_SIMSCANNER");
    ::unsetenv("ORBELLINA_CLOCK_SCALE");
    return true;
}

inline bool Listed() {
    const auto devices = Kelvo_ICABrowse::sharedInstance().GetICDevices();
    return devices && std::any_of(devices->begin(), devices->end(),
                                  [](const auto& d) { return d->modelName && *d->modelName == kModel; });
}

// JPEG pages from the scanner, or raw TIFF ones; each page drawn once.
inline void SetRawPages(bool raw) {
    imagecapture::sim::SimScript script;
    script.keepRenderedPages = true;
    script.rawPages = raw;
    imagecapture::sim::Simulator::shared().setScript(kScanner, script);
}

// The feeder scanner registered, found, instant and loaded with ten sheets.
inline bool PrepareScanner() {
    namespace sim = imagecapture::sim;
    using namespace std::chrono_literals;
    foundation::Value::Array entries;
    for (const auto& d : sim::builtInDeviceSet().devices) {
        foundation::Value caps{foundation::Value::Dictionary{}};
        caps.set("name", d.info.name);
        caps.set("transportType", d.info.transportType);
        caps.set("modulePath", d.info.modulePath);
        entries.push_back(
            Kelvo_ConnectDevice::initWithModelName(d.info.name + " USB", 0, foundation::PlistDate{725846400}, caps)
                .dictionaryRepresentation());
    }
    if (!foundation::plist::writeFile(Kelvo_ICAUtility::connectDevicePlistURL(), foundation::Value(entries))) {
        return false;
    }
    Kelvo_ICABrowse::sharedInstance().startBrowse();
    if (!dispatch::waitFor(Listed, 30s)) return false;
    sim::SimTiming instant;
    instant.appear = instant.open = instant.ready = instant.warmUp = instant.close = instant.select = 0;
    instant.message = instant.pageOverhead = 0;
    instant.pixelRate = 1e15;
    sim::Simulator::shared().setTiming(kScanner, instant);
    SetRawPages(false);
    sim::Simulator::shared().setFeederLoad(kScanner, kPages, false);
    return true;
}

inline void ClearFolder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace roadbench
