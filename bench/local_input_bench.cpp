// Reading local input of many keys: a property list holding one dictionary
// and an Apple event holding one record, from small up to the size each reader
// accepts. The cost must grow with the input, not with its square
// (SetComplexity reports the fit; a search per key made the largest cases
// take 80 s and 16 s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "appleevents/codec.h"
#include "appleevents/descriptor.h"
#include "foundation/plist.h"

namespace {

// "<plist><dict>" of `keys` keys, each "<key>k<n></key><true/>".
std::string DictionaryOf(std::int64_t keys) {
    std::string xml = "<plist><dict>";
    for (std::int64_t i = 0; i < keys; ++i) xml += "<key>k" + std::to_string(i) + "</key><true/>";
    return xml + "</dict></plist>";
}

void PlistDictionary(benchmark::State& state) {
    const std::string xml = DictionaryOf(state.range(0));
    if (xml.size() > foundation::plist::kMaxInputBytes) state.SkipWithError("over the size limit");
    for (auto _ : state) benchmark::DoNotOptimize(foundation::plist::parse(xml));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
    state.SetComplexityN(state.range(0));
}
// 160,000 keys come near the 4 MiB limit.
BENCHMARK(PlistDictionary)->RangeMultiplier(4)->Range(2500, 160000)->Unit(benchmark::kMillisecond)->Complexity();

// The largest list a reader accepts, as the fuzz target's seed holds it: one
// dictionary of numbered keys with integer values up to 64 bytes short of
// 4 MiB. It must be read in well under a second (2.1 s of CPU time when
// libplist read the XML).
void PlistAtTheLimit(benchmark::State& state) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (std::int64_t i = 0;; ++i) {
        std::string entry = "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
        if (xml.size() + entry.size() + 64 > foundation::plist::kMaxInputBytes) break;
        xml += entry;
    }
    xml += "</dict></plist>";
    for (auto _ : state) {
        const auto value = foundation::plist::parse(xml);
        if (!value) state.SkipWithError("refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(PlistAtTheLimit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void PutU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A record descriptor of `keys` boolean fields.
std::vector<std::uint8_t> RecordOf(std::int64_t keys) {
    std::vector<std::uint8_t> fields;
    for (std::int64_t i = 0; i < keys; ++i) {
        PutU32(fields, 0x10000000u + static_cast<std::uint32_t>(i));
        PutU32(fields, appleevents::typeBoolean);
        PutU32(fields, 1);
        fields.push_back(1);
    }
    std::vector<std::uint8_t> record;
    PutU32(record, appleevents::typeAERecord);
    PutU32(record, static_cast<std::uint32_t>(fields.size()));
    record.insert(record.end(), fields.begin(), fields.end());
    return record;
}

void AppleEventRecord(benchmark::State& state) {
    const std::vector<std::uint8_t> record = RecordOf(state.range(0));
    if (record.size() > appleevents::kMaxMessageBytes) state.SkipWithError("over the size limit");
    for (auto _ : state) benchmark::DoNotOptimize(appleevents::decodeDescriptor(record.data(), record.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
    state.SetComplexityN(state.range(0));
}
// 80,000 keys come near the 1 MiB limit.
BENCHMARK(AppleEventRecord)->RangeMultiplier(4)->Range(1250, 80000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
