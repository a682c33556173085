// Shared pieces of the save-module tests: owned records, a fixture that runs
// every test on a manual clock with a fresh module, test worker bodies and a
// raw-page writer that records what the controller asks of it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "orb_ids.h"
#include "quenby/save_module.h"
#include "quenby/svm_check.h"
#include "save_module_core.h"

namespace quenbytest {

// A record made by its NEW_ function and destroyed by its DELETE_ function.
template <class Interface, unsigned int (*Delete)(Interface**)>
struct Owned {
    Interface* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~Owned() {
        if (p != nullptr) Delete(&p);
    }
    Interface* operator->() const { return p; }
    Interface* get() const { return p; }
};

using Xform = Owned<ISM_XFORM_INFO, DELETE_SM_XFORM_INFO>;
using Image = Owned<ISM_IMAGE_INFO, DELETE_SM_IMAGE_INFO>;
using Options = Owned<ISM_OPTION_INFO, DELETE_SM_OPTION_INFO>;
using String = Owned<ICMSTR_CLASS, DELETE_CMSTR_CLASS>;

foundation::WString W(const std::string& utf8);

// A conversion record of type (input, output) with the given resize code and
// corrections (4080 on, 4081 off).
Xform MakeXform(std::uint32_t input, std::uint32_t output, std::int16_t resize = quenby::kResizeNone,
                std::uint16_t skew = ids::value::kOff, std::uint16_t direction = ids::value::kOff);
// A page with the given geometry and paths.
Image MakePage(const std::string& in, const std::string& out, SM_ImageProperty_Struct property = {});
// A raw page of w x h pixels, 8-bit grey, 300 dpi, written to out.
Image MakeRawPage(const std::string& out, std::uint32_t width = 100, std::uint32_t height = 100,
                  std::uint32_t samplesPerPixel = 1);
Options MakeOptions();
// Hands every line of the current raw page (8-bit samples, zero) to the module
// through SM_XferRawData; returns its result.
unsigned int FeedRawLines(std::uint32_t width, std::uint32_t height, std::uint32_t samplesPerPixel = 1);
String MakeString(const std::string& utf8);

std::uint32_t KeptError();

// Every test: a manual clock and a fresh module (SM_InitializeSaveModule). At
// the end the module is initialised again, which ends and collects the worker.
class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    quenby::SaveModuleCore& core() { return quenby::SaveModuleCore::Instance(); }
    // Keeps the job's record and sets the temporary folder (a fresh folder in the sandbox).
    void SetJob(std::uint32_t input, std::uint32_t output, std::int16_t resize = quenby::kResizeNone,
                std::uint16_t skew = ids::value::kOff, std::uint16_t direction = ids::value::kOff);
    // Installs body as the worker of every mode.
    void SetWorker(quenby::SaveModuleCore::WorkerBody body);
    // Polls SM_GetProgressInfo until done (bounded in real time); returns its last result.
    unsigned int PollUntilDone(SM_ProgressInfo_struct* info);
    // Ends the job or run (SM_EndXform, or SM_EndOCR), which is refused once an
    // error is kept, and waits until its worker is done; the kept error.
    std::uint32_t EndAndWait(unsigned int (*end)() = SM_EndXform);

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    std::filesystem::path temp_;

  private:
    std::unique_ptr<dispatch::ScopedClock> scope_;
};

// A gate a test opens for a waiting worker.
class Gate {
  public:
    void Open();
    // Waits in real time (bounded) until opened; false when it never was.
    bool Wait();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A worker body that finishes every queued page (releases its slot, counts it)
// and leaves at the end flag; with `before` set, each page first waits at it.
// Pages taken are counted in `taken`.
quenby::SaveModuleCore::WorkerBody DrainingWorker(std::atomic<int>* taken = nullptr, Gate* before = nullptr);

// What the controller asked of a raw-page writer.
struct WriterLog {
    std::mutex mutex;
    std::vector<std::string> calls;            // "Prepare", "Finish", "Stop", ...
    std::vector<std::uint32_t> preparedTypes;  // transform type given to Prepare
    std::vector<std::string> preparedPaths;    // output path given to Prepare
    std::vector<std::string> Calls();
};

// A raw-page writer that logs. Finish creates the prepared output file (as a
// finished page would be), runs onFinish and returns finishResult.
std::unique_ptr<quenby::RawPageWriter> RecordingWriter(std::shared_ptr<WriterLog> log, std::uint32_t finishResult = 0,
                                                       std::function<void()> onFinish = {});

}  // namespace quenbytest
