// Peak resident memory of orbscan scanning 1200-dpi colour A4 pages
// (9921 x 14031, 3 bytes a pixel: 417.6 MB raw) from the simulated scanners'
// JPEG pages, timing instant, in a fresh home: from the feeder, one page to
// JPEG with Exif and two pages to one multi-page PDF (the second page's
// intake overlapping the first page's saving), at most 1.2 raw pages; from
// the flatbed, whose pages take no whole-page step anywhere, one page to each,
// at most 0.4 raw pages. The peak is the child's own (wait4's ru_maxrss, which
// carries across orbscan's re-exec of itself). The program prints each peak
// against its limit and, under ORB_BENCH_STRICT, exits non-zero above it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "foundation/plist.h"
#include "orbtest/paths.h"
#include "sim_config.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRawPageBytes = 9921.0 * 14031.0 * 3.0;

fs::path& Root() {
    static fs::path root;
    return root;
}

// The built-in device set with every scanner instant and the feeder scanner's
// feeder taking 1200 dpi.
bool WriteDeviceSet(const fs::path& file) {
    std::string why;
    const std::optional<std::string> text = orbscan::CurrentDeviceSet(&why);
    std::optional<foundation::Value> root = text ? foundation::plist::parse(*text) : std::nullopt;
    if (!root || root->find("devices") == nullptr || root->find("devices")->asArray() == nullptr) return false;
    foundation::Value timing{foundation::Value::Dictionary{}};
    for (const char* key : {"appear", "open", "ready", "warmUp", "close", "select", "message", "pageOverhead"}) {
        timing.set(key, 0.0);
    }
    timing.set("pixelRate", 1e12);
    foundation::Value::Array devices = *root->find("devices")->asArray();
    for (foundation::Value& device : devices) {
        device.set("timing", timing);
        if (*device.find("name")->asString() != "Vessa ZA120") continue;
        foundation::Value::Array units = *device.find("units")->asArray();
        for (foundation::Value& unit : units) {
            foundation::Value::Array resolutions = *unit.find("resolutions")->asArray();
            resolutions.emplace_back(std::int64_t{1200});
            unit.set("resolutions", resolutions);
        }
        device.set("units", units);
    }
    root->set("devices", devices);
    return foundation::plist::writeFile(file, *root);
}

struct Run {
    int code = -1;
    long peakKiB = 0;
};

// orbscan in a fresh home under Root(), its output thrown away.
Run RunOrbscan(const std::string& name, const fs::path& deviceSet, const std::vector<std::string>& args) {
    const fs::path home = Root() / name;
    std::error_code ec;
    fs::remove_all(home, ec);
    for (const char* sub : {"home", "run", "tmp", "cache", "dest"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "HOME=" + (home / "home").string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "XDG_CACHE_HOME=" + (home / "cache").string(),
                                          "TMPDIR=" + (home / "tmp").string(),
                                          "TZ=UTC",
                                          "ORBELLINA_USB=sim",
                                          "ORBELLINA_BONJOUR=sim",
                                          "ORBELLINA_SCANNER_BACKEND=sim",
                                          "ORBELLINA_SIMSCANNER=" + deviceSet.string()};
    std::vector<std::string> argv = {
        ORBSCAN, "--dest", (home / "dest").string(), "--resolution", "1200", "--colour", "color", "--paper", "a4"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Run run;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKiB = usage.ru_maxrss;
    return run;
}

std::size_t FilesIn(const fs::path& folder, const std::string& extension) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == extension ? 1 : 0;
    return n;
}

// Each case's peak in raw pages and its limit.
std::map<std::string, std::pair<double, double>>& Ratios() {
    static std::map<std::string, std::pair<double, double>> ratios;
    return ratios;
}
bool& Failed() {
    static bool failed = false;
    return failed;
}

struct Case {
    const char* name;
    std::vector<std::string> args;  // beside --dest, --resolution, --colour and --paper
    const char* extension;
    double limit;  // raw pages
};

void PeakMemory(benchmark::State& state, const Case& c) {
    const fs::path set = Root() / "devices.plist";
    Run run;
    for (auto _ : state) {
        run = RunOrbscan(c.name, set, c.args);
    }
    const fs::path home = Root() / c.name;
    if (run.code != 0 || FilesIn(home / "dest", c.extension) != 1) {
        Failed() = true;
        state.SkipWithError(
            ("orbscan failed with " + std::to_string(run.code) + ", see " + (home / "stderr.txt").string()).c_str());
        return;
    }
    const double ratio = static_cast<double>(run.peakKiB) * 1024.0 / kRawPageBytes;
    state.counters["peak_MB"] = static_cast<double>(run.peakKiB) * 1024.0 / 1e6;
    state.counters["raw_pages"] = ratio;
    Ratios()[c.name] = {ratio, c.limit};
    std::error_code ec;
    fs::remove_all(home, ec);
}

const Case kCases[] = {
    {"jpeg", {"--format", "jpg", "--pages", "1"}, ".jpg", 1.2},
    {"multipage_pdf", {"--format", "mpdf", "--pages", "2"}, ".pdf", 1.2},
    {"flatbed_jpeg", {"--device", "Vessa ZA210 USB", "--source", "flatbed", "--format", "jpg"}, ".jpg", 0.4},
    {"flatbed_multipage_pdf", {"--device", "Vessa ZA210 USB", "--source", "flatbed", "--format", "mpdf"}, ".pdf", 0.4},
};

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/orb-orbscan-memory-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return 1;
    Root() = root;
    if (!WriteDeviceSet(Root() / "devices.plist")) {
        std::fprintf(stderr, "the simulator's device set cannot be written\n");
        return 1;
    }
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(c.name, PeakMemory, c)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    }
    benchtargets::RunAll(&argc, argv);
    bool ok = !Failed();
    for (const auto& [name, peak] : Ratios()) {
        ok = benchtargets::AtMost("peak / raw page, " + name, peak.first, peak.second) && ok;
    }
    std::error_code ec;
    if (ok) fs::remove_all(Root(), ec);
    return ok ? 0 : 1;
}
