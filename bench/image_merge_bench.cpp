// The engine side of the stitch join: four loaded A4 pieces (2 x 2, each
// placed by its matrix, a quarter turn on one of them) composed line by line
// into one output that the engine writes as TIFF, against sending the same
// number of output lines to the engine without composition. The composition
// may at most double the time: join <= 2 x lines alone.
//
// `make bench` (ORB_BENCH_STRICT) uses 600 dpi pieces; the quick ctest run
// uses 100 dpi ones.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_targets.h"
#include "cmstr_class.h"
#include "core/driver_port.h"
#include "core/engine_records.h"
#include "core/engine_table.h"
#include "core/image_join.h"
#include "core/model_bridge.h"
#include "foundation/wstring.h"

namespace fs = std::filesystem;

namespace {

int Dpi() { return benchtargets::Strict() ? 600 : 100; }
uint32_t PieceWidth() { return static_cast<uint32_t>(8.27 * Dpi()); }
uint32_t PieceHeight() { return static_cast<uint32_t>(11.69 * Dpi()); }

const fs::path& Folder() {
    static const fs::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path d = fs::path(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") /
                     ("image_merge_bench." + std::to_string(::getpid()));
        fs::create_directories(d / "temp");
        return d;
    }();
    return dir;
}

void FillXform(YSQUC_Context_struct*, ISM_XFORM_INFO* info, uint32_t) { info->SetXformType(4333, 4322); }

class BenchDriver : public core::DriverPort {
  public:
    bool Initialize(bool, ui::Window*, int, int) override {
        core::m_EngineMutex.lock();
        const auto e = core::m_ScanEngine.Bound();
        if (e->SCM_InitializeScanModuleL() == 0) return false;
        const foundation::WString text = foundation::WString::fromUtf8Lossless((Folder() / "temp").string());
        ICMSTR_CLASS* s = nullptr;
        NEW_CMSTR_CLASS_WSTR_LEN(&s, &text, static_cast<unsigned>(text.length()));
        const bool ok = e->SCM_SetTempFolderPathL(s) != 0;
        DELETE_CMSTR_CLASS(&s);
        return ok;
    }
    void Terminate(ui::Window*, int, int) override {
        core::m_ScanEngine.Bound()->SCM_TerminateScanModuleL();
        core::m_EngineMutex.unlock();
    }
    uint32_t PendingError() const override { return pending; }
    void SetPendingError(uint32_t code) override { pending = code; }
    void SetLastError(uint32_t) override {}
    bool IsCancel() const override { return false; }
    void ClearCancel() override {}
    bool ConversionAutoImageProcess() const override { return false; }
    bool MergeAutoImageProcess() const override { return false; }
    std::string TemporaryFolder() const override { return (Folder() / "temp").string(); }
    std::vector<core::ImageObject>& ScannedImages() override { return scanned; }
    void AddStitchOutput(const std::string&) override {}

    uint32_t pending = 0;
    std::vector<core::ImageObject> scanned;
};

void Bind() {
    static const bool bound = [] {
        core::m_ScanEngine.LoadModule();
        core::UIControllerFunctions t;
        t.GetXFormInfo = &FillXform;
        core::m_UIControll.LoadModule(t);
        return true;
    }();
    (void)bound;
}

// Four loaded pieces of 4 bytes a pixel in a 2 x 2 grid; the last one is
// turned a quarter (its matrix swaps the axes) within its cell.
struct Pieces {
    std::vector<std::vector<uint8_t>> pixels;
    std::vector<core::MergePiece> items;
    core::MergeCrop crop;
};

const Pieces& Loaded() {
    static const Pieces pieces = [] {
        Pieces p;
        const uint32_t w = PieceWidth(), h = PieceHeight();
        const double cw = w * 600.0 / Dpi(), ch = h * 600.0 / Dpi();
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
            for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>((k * 7 + i * 50) & 0xFF);
            p.pixels.push_back(std::move(px));
        }
        for (int i = 0; i < 4; ++i) {
            core::MergePiece m;
            m.info = {24, 32, static_cast<int32_t>(w), static_cast<int32_t>(h), Dpi(), 4750};
            m.pixels = p.pixels[static_cast<size_t>(i)].data();
            m.cornerX[1] = cw;
            m.cornerY[2] = ch;
            m.m[2] = (i % 2) * cw;
            m.m[5] = (i / 2) * ch;
            m.order = i;
            p.items.push_back(m);
        }
        // A quarter turn of the last piece about its cell's corner.
        core::MergePiece& t = p.items[3];
        t.m[0] = 0, t.m[1] = -1, t.m[3] = 1, t.m[4] = 0;
        t.m[2] = cw + ch;
        p.crop = {0, 0, 2 * cw, 2 * ch};
        return p;
    }();
    return pieces;
}

void Join(benchmark::State& state) {
    Bind();
    const Pieces& p = Loaded();
    BenchDriver driver;
    const std::string name = (Folder() / "joined.tif").string();
    for (auto _ : state) {
        if (core::ExecuteImageMerge(driver, nullptr, 0, p.items, p.crop, name, nullptr) != core::MergeResult::Joined) {
            state.SkipWithError("join failed");
        }
        fs::remove(name);
    }
}
BENCHMARK(Join)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same output lines, as they are, through the same engine calls.
void LinesAlone(benchmark::State& state) {
    Bind();
    const uint32_t W = 2 * PieceWidth(), H = 2 * PieceHeight();
    const std::string out = (Folder() / "lines.tif").string();
    const auto e = core::m_ScanEngine.Bound();
    BenchDriver driver;
    std::vector<uint8_t> line(static_cast<size_t>(W) * 3);
    for (size_t k = 0; k < line.size(); ++k) line[k] = static_cast<uint8_t>(k);
    for (auto _ : state) {
        driver.Initialize(false, nullptr, core::kEngineForMerge, 0);
        core::XformRecord xform;
        xform->SetXformType(4333, 4322);
        e->SCM_SetXformInfoL(xform.get());
        e->SCM_StartXformL();
        SM_ImageProperty_Struct property{W, H, 8, 3, static_cast<double>(Dpi()), static_cast<double>(Dpi())};
        core::ImageRecord image("", out, &property);
        e->SCM_CreateImageInstanceL(image.get());
        for (uint32_t y = 0; y < H; ++y) e->SCM_XferRawDataL(y, 1, line.size(), line.size(), line.data());
        core::OptionRecord option(4750, false);
        e->SCM_ReleaseImageInstanceL(option.get());
        e->SCM_EndXformL();
        if (core::PollUntilDone(*e) != core::PollResult::Done) state.SkipWithError("run did not end");
        driver.Terminate(nullptr, core::kEngineForMerge, 0);
        fs::remove(out);
    }
}
BENCHMARK(LinesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto times = benchtargets::RunAll(&argc, argv);
    bool ok = true;
    const auto join = times.find("Join/real_time");
    const auto lines = times.find("LinesAlone/real_time");
    if (join != times.end() && lines != times.end() && lines->second > 0) {
        ok = benchtargets::AtMost("join / lines alone", join->second / lines->second, 2.0);
    }
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return ok ? 0 : 1;
}
