// What the benchmarks of the driver's image work share: the real engine bound
// through the driver's table, a settings model that only fills conversion
// records, and the driver's engine bracket at its barest.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cmstr_class.h"
#include "core/driver_port.h"
#include "core/engine_records.h"
#include "core/engine_table.h"
#include "core/model_bridge.h"
#include "foundation/wstring.h"
#include "orb_ids.h"

namespace enginebench {

class BenchDriver : public core::DriverPort {
  public:
    explicit BenchDriver(std::filesystem::path temporaryFolder) : temp_(std::move(temporaryFolder)) {}
    bool Initialize(bool, ui::Window*, int, int) override {
        core::m_EngineMutex.lock();
        const auto e = core::m_ScanEngine.Bound();
        if (e->SCM_InitializeScanModuleL() == 0) return false;
        const foundation::WString text = foundation::WString::fromUtf8Lossless(temp_.string());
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
    uint32_t PendingError() const override { return pending_; }
    void SetPendingError(uint32_t code) override { pending_ = code; }
    void SetLastError(uint32_t) override {}
    bool IsCancel() const override { return false; }
    void ClearCancel() override {}
    bool ConversionAutoImageProcess() const override { return false; }
    bool MergeAutoImageProcess() const override { return false; }
    std::string TemporaryFolder() const override { return temp_.string(); }
    std::vector<core::ImageObject>& ScannedImages() override { return scanned_; }
    void AddStitchOutput(const std::string&) override {}

  private:
    std::filesystem::path temp_;
    uint32_t pending_ = 0;
    std::vector<core::ImageObject> scanned_;
};

// Binds the engine and a settings model whose conversion records get
// input -> output, no resize and no corrections.
template <unsigned Input, unsigned Output>
void BindEngine() {
    static const bool bound = [] {
        core::m_ScanEngine.LoadModule();
        core::UIControllerFunctions t;
        t.GetXFormInfo = [](YSQUC_Context_struct*, ISM_XFORM_INFO* x, uint32_t) -> unsigned {
            x->SetXformType(Input, Output);
            x->SetResizeImage(4553);
            x->SetAdjustSkew(ids::value::kOff);
            x->SetAdjustDocumentDirection(ids::value::kOff);
            return 1;
        };
        core::m_UIControll.LoadModule(t);
        return true;
    }();
    (void)bound;
}

// One run of the engine's raw-line conversion (raw lines -> TIFF, the joins'
// output road) writing `out` of width x height RGB pixels at dpi, every line
// `line`: what a join's output costs without its pieces. False when the run
// did not end.
inline bool WriteLinesAlone(BenchDriver& driver, const std::string& out, std::uint32_t width, std::uint32_t height,
                            double dpi, std::vector<std::uint8_t>& line) {
    const auto e = core::m_ScanEngine.Bound();
    driver.Initialize(false, nullptr, core::kEngineForMerge, 0);
    core::XformRecord xform;
    core::m_UIControll.GetXFromInfo(0, xform.get(), 1);
    xform->SetXformType(4333, 4322);
    e->SCM_SetXformInfoL(xform.get());
    e->SCM_StartXformL();
    SM_ImageProperty_Struct property{width, height, 8, 3, dpi, dpi};
    core::ImageRecord image("", out, &property);
    e->SCM_CreateImageInstanceL(image.get());
    for (std::uint32_t y = 0; y < height; ++y) e->SCM_XferRawDataL(y, 1, line.size(), line.size(), line.data());
    core::OptionRecord option(4750, false);
    e->SCM_ReleaseImageInstanceL(option.get());
    e->SCM_EndXformL();
    const bool done = core::PollUntilDone(*e) == core::PollResult::Done;
    driver.Terminate(nullptr, core::kEngineForMerge, 0);
    return done;
}

// The benchmark loop of WriteLinesAlone: every line a ramp of bytes, the output
// removed after each run.
inline void RunLinesAlone(benchmark::State& state, const std::filesystem::path& folder, std::uint32_t width,
                          std::uint32_t height, double dpi) {
    const std::string out = (folder / "lines.tif").string();
    BenchDriver driver(folder / "temp");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width) * 3);
    for (std::size_t k = 0; k < line.size(); ++k) line[k] = static_cast<std::uint8_t>(k);
    for (auto _ : state) {
        if (!WriteLinesAlone(driver, out, width, height, dpi, line)) state.SkipWithError("run did not end");
        std::filesystem::remove(out);
    }
}

}  // namespace enginebench
