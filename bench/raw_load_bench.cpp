// A 160-pixel thumbnail of an A4 page at 300 dpi (8-bit grey and 24-bit
// colour TIFF) through the driver's raw load, against the engine's raw
// read-back of the same file alone (every band read, nothing reduced). The
// reduction may add at most a fifth: thumbnail <= 1.2 x read-back. The same
// page loaded at full size (each line copied to 4-byte pixels) is printed
// against the read-back without a target: its time follows how fast the
// machine hands out fresh memory for the page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_targets.h"
#include "core/engine_records.h"
#include "core/raw_image.h"
#include "engine_bench_support.h"
#include "imaging/encoder.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;

const fs::path& Folder() {
    static const fs::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path d =
            fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") / ("raw_load_bench." + std::to_string(::getpid()));
        fs::create_directories(d / "temp");
        return d;
    }();
    return dir;
}

// An A4 page at 300 dpi: a smooth gradient with some texture.
std::string Page(int depth) {
    const fs::path path = Folder() / (depth == 8 ? "grey.tif" : "colour.tif");
    if (fs::exists(path)) return path.string();
    imaging::Image image;
    imaging::AllocateImage(&image, kWidth, kHeight, depth == 8 ? imaging::kGrey8 : imaging::kRgb24);
    image.resolution = {true, 300, 300};
    const uint32_t channels = depth == 8 ? 1 : 3;
    for (uint32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = image.Row(y);
        for (uint32_t x = 0; x < kWidth * channels; ++x)
            row[x] = static_cast<uint8_t>((x / 3 + y / 5 + (x ^ y)) & 0xFF);
    }
    imaging::EncodeOptions options;
    options.format = imaging::Format::Tiff;
    options.resolution = image.resolution;
    imaging::EncodeImage(path, image, options);
    return path.string();
}

// The engine's read-back alone: open, read every line in bands of 22 lines.
void EngineReadBack(benchmark::State& state) {
    enginebench::BindEngine<4322, 4320>();
    const std::string path = Page(static_cast<int>(state.range(0)));
    enginebench::BenchDriver driver(Folder() / "temp");
    const auto e = core::m_ScanEngine.Bound();
    for (auto _ : state) {
        driver.Initialize(false, nullptr, core::kEngineForRawLoad, 0);
        core::XformRecord xform;
        xform->SetXformType(4322, 4333);
        e->SCM_SetXformInfoL(xform.get());
        core::ImageRecord image(path, "", nullptr);
        unsigned char flag = 0;
        if (e->SCM_GetRawDataImageInfoL(image.get(), false, &flag) == 0) state.SkipWithError("read-back refused");
        const SM_ImageProperty_Struct* p = image->RefImageProperty();
        const uint64_t band = core::RawLineBytes(p->bitsPerSample * p->samplesPerPixel, p->width) * 22;
        std::vector<uint8_t> buffer(band);
        signed char last = 0;
        uint64_t total = 0;
        while (last == 0) {
            unsigned got = 0;
            if (e->SCM_GetRawDataL(buffer.data(), static_cast<unsigned>(band), &got, &last) == 0) break;
            total += got;
        }
        benchmark::DoNotOptimize(total);
        driver.Terminate(nullptr, core::kEngineForRawLoad, 0);
    }
}
BENCHMARK(EngineReadBack)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

void Thumbnail(benchmark::State& state) {
    enginebench::BindEngine<4322, 4320>();
    const std::string path = Page(static_cast<int>(state.range(0)));
    enginebench::BenchDriver driver(Folder() / "temp");
    for (auto _ : state) {
        core::ImageInfo info;
        auto raw = core::LoadRawImageData(driver, nullptr, 0, path, info, core::kRawFitSquare, 160, nullptr);
        if (!raw) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(raw.get());
    }
}
BENCHMARK(Thumbnail)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

void FullSize(benchmark::State& state) {
    enginebench::BindEngine<4322, 4320>();
    const std::string path = Page(static_cast<int>(state.range(0)));
    enginebench::BenchDriver driver(Folder() / "temp");
    for (auto _ : state) {
        core::ImageInfo info;
        auto raw = core::LoadRawImageData(driver, nullptr, 0, path, info, core::kRawFactor, 1, nullptr);
        if (!raw) state.SkipWithError("no image");
        benchmark::DoNotOptimize(raw.get());
    }
}
BENCHMARK(FullSize)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    for (const char* depth : {"8", "24"}) {
        const auto read = times.find(std::string("EngineReadBack/") + depth);
        const auto thumb = times.find(std::string("Thumbnail/") + depth);
        if (read == times.end() || thumb == times.end() || read->second <= 0) continue;
        ok = benchtargets::AtMost(std::string("thumbnail / read-back, ") + depth + "-bit", thumb->second / read->second,
                                  1.2) &&
             ok;
        const auto full = times.find(std::string("FullSize/") + depth);
        if (full != times.end()) {
            std::printf("full size / read-back, %s-bit: %.2f\n", depth, full->second / read->second);
        }
    }
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
