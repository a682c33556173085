// The platform core's everyday work: reading and atomically rewriting a
// connected-devices list of 100 entries, and converting text between UTF-8
// and UTF-16.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/plist.h"
#include "foundation/wstring.h"

namespace {

using foundation::Value;
namespace plist = foundation::plist;

// 100 entries shaped like the device layer's, each with a full capability set.
Value deviceList() {
    Value::Array entries;
    for (int i = 0; i < 100; ++i) {
        Value caps;
        caps.set("name", "Vessa ZS-" + std::to_string(4000 + i));
        caps.set("locationDescription", "Office");
        caps.set("modulePath", "/usr/lib/orbellina/scanner");
        // The base has twelve digits and i stays below 100, so the last group keeps its twelve
        // digits, up to 100000000099.
        caps.set("UUIDString", "0C1D2E3F-4A5B-4C6D-8E9F-" + std::to_string(100000000000 + i));
        caps.set("transportType", "ICTransportTypeTCPIP");
        caps.set("flatbed_width", 8.5);
        caps.set("flatbed_height", 11.69);
        caps.set("resolution", 75.0);
        caps.set("flatbed_width_pixel", 5100.0);
        caps.set("flatbed_height_pixel", 7016.0);
        caps.set("flatbed_native_resolution", 600.0);
        caps.set("supportsDuplexScanning", true);
        caps.set("adf_width_pixel", 5100.0);
        caps.set("adf_height_pixel", 8400.0);
        caps.set("adf_native_resolution", 600.0);
        caps.set("cr", 0);
        caps.set("push", 124);
        Value entry;
        entry.set("modelName", "Vessa ZS-" + std::to_string(4000 + i));
        entry.set("interface", 2);
        entry.set("connectLatest", foundation::PlistDate{7.2e8 + i});
        // caps is declared inside the loop, so moving from it leaves nothing stale for the next
        // entry.
        entry.set("capabilities", std::move(caps));
        entries.push_back(std::move(entry));
    }
    return Value(std::move(entries));
}

void ParseDeviceList(benchmark::State& state) {
    const auto format = state.range(0) == 0 ? plist::Format::Xml : plist::Format::Binary;
    // Built and serialized once, before the timed loop, so only parse is measured. Each rate is
    // relative to the size of its own format's bytes.
    const std::string bytes = *plist::serialize(deviceList(), format);
    for (auto _ : state) benchmark::DoNotOptimize(plist::parse(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.SetLabel(format == plist::Format::Xml ? "xml" : "binary");
}
// Argument 0 selects XML and 1 binary.
BENCHMARK(ParseDeviceList)->Arg(0)->Arg(1);

void RewriteDeviceListAtomically(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X's in place. The library may call this
    // function several times while it settles the iteration count, and each call gets a fresh
    // folder.
    char folder[] = "/tmp/foundation_bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path file = std::filesystem::path(folder) / "KelvConnectDevicesV3.plist";
    const Value list = deviceList();
    for (auto _ : state) {
        if (!plist::writeFile(file, list)) state.SkipWithError("write failed");
    }
    std::filesystem::remove_all(folder);
}
// Wall-clock time, since waiting on the disk does not show up as CPU time.
BENCHMARK(RewriteDeviceListAtomically)->UseRealTime();

// One copy of the phrase is 37 bytes and holds UTF-8 sequences of one, two, three and four bytes.
// The loop stops at the first size of 4096 or more, which is 111 whole copies or 4107 bytes, so no
// sequence is cut in half.
std::string mixedText() {
    std::string s;
    while (s.size() < 4096) s += "Scan \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 page 0001.jpg ";
    return s;
}

void Utf8ToUtf16(benchmark::State& state) {
    const std::string text = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(foundation::WString::fromUtf8(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(Utf8ToUtf16);

void Utf16ToUtf8(benchmark::State& state) {
    const auto text = *foundation::WString::fromUtf8(mixedText());
    for (auto _ : state) benchmark::DoNotOptimize(text.toUtf8());
    // Two bytes for each unit counted by length(), so the rate is over the UTF-16 input, while
    // Utf8ToUtf16 reports it over UTF-8 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.length() * 2));
}
BENCHMARK(Utf16ToUtf8);

}  // namespace

BENCHMARK_MAIN();
