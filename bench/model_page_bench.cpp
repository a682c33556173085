// The settings model on its production tables, through UIController_* as the
// windows use it: opening each page (the open key, then every property and list
// entry of every control), and one action with the refresh that follows it on
// the document page 3303. Target: a refresh within 20 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "UIController.h"
#include "model_sandbox.h"
#include "orbtest/paths.h"

namespace {

// One started model with a duplex-feeder device, for the whole program.
class Model {
  public:
    Model() {
        if (!sandbox_.ok()) {
            return;
        }
        const std::string& pref = sandbox_.preferences();
        const std::string table = std::string(ORB_TABLE_DIR) + "/VsxUIL01.TBL";
        UIController_Initialize(&h_);
        UIController_SetString(h_, 0x20001, "Viewer", 256);
        UIController_SetString(h_, 0x20007, pref.c_str(), 1024);
        UIController_SetValue(h_, 0x10009, 4670);
        for (uint32_t key : {0x200FFFFu, 0x201FFFFu, 0x202FFFFu, 0x203FFFFu}) {
            UIController_SetValue(h_, key, 0);
        }
        UIController_SetString(h_, 0x2000001, benchsandbox::kModel, 256);
        UIController_SetString(h_, 0x2010001, pref.c_str(), 1024);
        UIController_SetString(h_, 0x2020001, benchsandbox::kModel, 256);
        UIController_SetString(h_, 0x2030001, table.c_str(), 1024);
        ok_ = UIController_Update(h_, 0) == 1 && UIController_Update(h_, 1) == 1;
    }
    ~Model() {
        if (h_) {
            UIController_DeletePreference(h_, nullptr, 0);
            UIController_Terminate(&h_);
        }
    }
    bool ok() const { return ok_; }
    YSQUC_Context_struct* h() { return h_; }

  private:
    benchsandbox::ModelSandbox sandbox_{"model-bench"};
    YSQUC_Context_struct* h_ = nullptr;
    bool ok_ = false;
};

Model& TheModel() {
    static Model model;
    return model;
}

// Reads the open page as the control engine does; the number of values read.
uint32_t ReadPage(YSQUC_Context_struct* h) {
    const uint32_t count = UIController_GetValue(h, 0x1000FFFF);
    uint32_t reads = 1;
    for (uint32_t i = 1; count != 0xFFFFFFFF && i <= count; ++i) {
        for (uint32_t base = 0x1F0F0000; base <= 0x1F5F0000; base += 0x100000) {
            benchmark::DoNotOptimize(UIController_GetValue(h, base + i));
        }
        const uint32_t size = UIController_GetValue(h, 0x1F6F0000 + i);
        reads += 7;
        for (uint32_t n = 0; size != 0xFFFFFFFF && n < size && n < 240; ++n) {
            benchmark::DoNotOptimize(UIController_GetValue(h, 0x100F0000 + (n << 20) + i));
            ++reads;
        }
    }
    return reads;
}

void BM_OpenPage(benchmark::State& state) {
    Model& model = TheModel();
    if (!model.ok()) {
        state.SkipWithError("the model did not start");
        return;
    }
    const int page = static_cast<int>(state.range(0));
    uint32_t reads = 0;
    for (auto _ : state) {
        UIController_SetValue(model.h(), 0x10002, page);
        reads = ReadPage(model.h());
    }
    state.counters["reads"] = reads;
}
BENCHMARK(BM_OpenPage)
    ->Arg(3300)
    ->Arg(3323)
    ->Arg(3301)
    ->Arg(3302)
    ->Arg(3303)
    ->Arg(3305)
    ->Arg(3306)
    ->Arg(3307)
    ->Arg(3336)
    ->Arg(3337)
    ->Arg(3327)
    ->Arg(3341)
    ->Arg(3325)
    ->Arg(3333)
    ->Unit(benchmark::kMillisecond);

// An action on the colour of 3303 and the refresh (open key) that follows.
void BM_ActionWithRefresh(benchmark::State& state) {
    Model& model = TheModel();
    if (!model.ok()) {
        state.SkipWithError("the model did not start");
        return;
    }
    UIController_SetValue(model.h(), 0x10002, 3303);
    UIController_GetValue(model.h(), 0x1000FFFF);
    int colour = 4220;
    for (auto _ : state) {
        colour = colour == 4220 ? 4221 : 4220;
        UIController_SetUIAction(model.h(), 0, 3573, colour);
        benchmark::DoNotOptimize(UIController_GetValue(model.h(), 0x1000FFFF));
    }
}
BENCHMARK(BM_ActionWithRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
