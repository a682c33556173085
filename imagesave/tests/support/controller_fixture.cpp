/*
 * Builds the records that tests hand to the SM_* calls, and drives the module singleton through
 * one test at a time. A ControllerTest installs its clock and initialises the module, SetJob then
 * keeps a job, and EndAndWait ends it and polls until the worker reports done. Worker bodies and
 * raw writers are process-wide overrides on the core, so TearDown puts defaults back before the
 * next test. Creation functions answer 0 on success, while the SM_* calls checked here answer 1.
 */
#include "support/controller_fixture.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "orbtest/sandbox.h"

namespace quenbytest {

foundation::WString W(const std::string& utf8) { return foundation::WString::fromUtf8Lossless(utf8); }

// Test-01 and Orbelle are also the model and software that the scaling test expects exiftool to
// read from a written JPEG, so both places must change together.
Xform MakeXform(std::uint32_t input, std::uint32_t output, std::int16_t resize, std::uint16_t skew,
                std::uint16_t direction) {
    Xform x;
    EXPECT_EQ(NEW_SM_XFORM_INFO(&x.p), 0u);
    x->SetXformType(input, output);
    x->SetResizeImage(resize);
    x->SetAdjustSkew(skew);
    x->SetAdjustDocumentDirection(direction);
    const foundation::WString device = W("Test-01");
    const foundation::WString software = W("Orbelle");
    x->SetDeviceName(&device);
    x->SetSoftwareName(&software);
    return x;
}

Image MakePage(const std::string& in, const std::string& out, SM_ImageProperty_Struct property) {
    Image page;
    const foundation::WString inPath = W(in);
    const foundation::WString outPath = W(out);
    EXPECT_EQ(NEW_SM_IMAGE_INFO_PARAM(&page.p, &property, &inPath, &outPath), 0u);
    return page;
}

Image MakeRawPage(const std::string& out, std::uint32_t width, std::uint32_t height, std::uint32_t samplesPerPixel) {
    // The input path is empty because the pixels of a raw page arrive through FeedRawLines, not
    // from a file.
    return MakePage("", out, SM_ImageProperty_Struct{width, height, 8, samplesPerPixel, 300.0, 300.0});
}

Options MakeOptions() {
    Options o;
    EXPECT_EQ(NEW_SM_OPTION_INFO(&o.p), 0u);
    o->SetRotation(static_cast<std::int16_t>(quenby::kRotationNone));
    return o;
}

unsigned int FeedRawLines(std::uint32_t width, std::uint32_t height, std::uint32_t samplesPerPixel) {
    // Widening before the multiplication keeps the row size from wrapping at 32 bits; 100 pixels
    // of 3 samples give 300 bytes.
    const std::uint64_t row = std::uint64_t{width} * samplesPerPixel;
    std::vector<std::uint8_t> lines(row * height);
    return SM_XferRawData(0, height, row, lines.size(), lines.data());
}

String MakeString(const std::string& utf8) {
    String s;
    EXPECT_EQ(NEW_CMSTR_CLASS_STR_LEN(&s.p, utf8.c_str(), 4096), 0u);
    return s;
}

// The call's own result, 1, is separate from the code it delivers; a code of 0 means that no error
// is kept.
std::uint32_t KeptError() {
    std::uint32_t code = 0;
    EXPECT_EQ(SM_GetErrorMessage(&code), 1u);
    return code;
}

void ControllerTest::SetUp() {
    // The clock goes in before the module starts, so that initialisation already runs on manual
    // time.
    scope_ = std::make_unique<dispatch::ScopedClock>(clock_);
    ASSERT_EQ(SM_InitializeSaveModule(), 1u);
    ASSERT_EQ(KeptError(), 0u);
    temp_ = orbtest::sandboxRoot() / "work";
    std::filesystem::create_directories(temp_);
}

void ControllerTest::TearDown() {
    // Workers of the tests leave at the end flag, which initialisation sets first.
    EXPECT_EQ(core().Initialize(), 0u);
    core().SetPageWorkWidthForTest(0);
    // This loop starts at 0 and hands over empty functions, so no test body, with its captured
    // pointers, stays installed.
    for (int mode = 0; mode < static_cast<int>(quenby::XformMode::Count); ++mode) {
        core().SetWorkerBodyForTest(static_cast<quenby::XformMode>(mode), {});
    }
    // Replaces writers a test may have installed, such as a RecordingWriter.
    core().SetRawWritersForTest(quenby::MakeImageWriter(), quenby::MakeLargeTiffWriter());
    core().SetPageBudget(quenby::kDefaultPageBudget);
    // The clock goes last, after the core has been ended and reset under it.
    scope_.reset();
}

void ControllerTest::SetJob(std::uint32_t input, std::uint32_t output, std::int16_t resize, std::uint16_t skew,
                            std::uint16_t direction) {
    // Owned deletes the record and the folder string when this returns, so they exist just for the
    // two SM_* calls.
    Xform job = MakeXform(input, output, resize, skew, direction);
    ASSERT_EQ(SM_SetXformInformation(job.get()), 1u);
    String folder = MakeString(temp_.string());
    ASSERT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
}

// Starts at 1, so the mode with value 0 keeps the body it had.
void ControllerTest::SetWorker(quenby::SaveModuleCore::WorkerBody body) {
    for (int mode = 1; mode < static_cast<int>(quenby::XformMode::Count); ++mode) {
        core().SetWorkerBodyForTest(static_cast<quenby::XformMode>(mode), body);
    }
}

unsigned int ControllerTest::PollUntilDone(SM_ProgressInfo_struct* info) {
    // The limit uses the real steady clock, since a manual clock would not move while this loop
    // spins. After a timeout info->done is still not 1, so the caller has to check it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned int rc = 1;
    do {
        rc = SM_GetProgressInfo(info);
        if (info->done == 1) break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < limit);
    return rc;
}

std::uint32_t ControllerTest::EndAndWait(unsigned int (*end)()) {
    // The result of end is ignored because a refusal is expected once an error is kept; the
    // polling and the kept error decide the outcome.
    end();
    SM_ProgressInfo_struct info{};
    PollUntilDone(&info);
    EXPECT_EQ(info.done, 1);
    return KeptError();
}

void Gate::Open() {
    {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // its test and its sleep. Nothing closes the gate again, so later waits pass at once.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait as well as spurious wake-ups.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
}

// Both pointers are captured as they are, so the counter and the gate must outlive the worker.
quenby::SaveModuleCore::WorkerBody DrainingWorker(std::atomic<int>* taken, Gate* before) {
    return [taken, before](quenby::SaveModuleCore& core) -> std::uint32_t {
        for (;;) {
            std::uint32_t slot = 0;
            switch (core.AwaitWork(&slot)) {
                case quenby::WorkerWake::Error:
                    return core.GetErrorMessage();
                case quenby::WorkerWake::End:
                    return 0;
                case quenby::WorkerWake::Page:
                    // A gate that stays shut ends the worker with an error instead of a hang; the
                    // page's slot is then neither released nor counted.
                    if (before != nullptr && !before->Wait()) return quenby::SVM_ERR_RANGE;
                    if (taken != nullptr) ++*taken;
                    // The slot is released before the page is counted, so a finished count implies
                    // a free slot.
                    core.ReleaseSlot(slot);
                    core.IncrementFinishedImgCount();
                    break;
            }
        }
    };
}

// Returns a copy made under the lock, so a test can compare it while the controller's threads
// still log.
std::vector<std::string> WriterLog::Calls() {
    std::lock_guard lock(mutex);
    return calls;
}

namespace {

// Shares ownership of the log with the test, which can read it after the writer has been
// destroyed.
class Recorder final : public quenby::RawPageWriter {
  public:
    Recorder(std::shared_ptr<WriterLog> log, std::uint32_t finishResult, std::function<void()> onFinish)
        : log_(std::move(log)), finishResult_(finishResult), onFinish_(std::move(onFinish)) {}

    std::uint32_t Initialize() override { return Log("Initialize"); }
    std::uint32_t SetTempFolderPath(const ICMSTR_CLASS*) override { return Log("SetTempFolderPath"); }
    std::uint32_t PrepareRawDataXform(const ISM_XFORM_INFO* xform, const ISM_IMAGE_INFO* image) override {
        // Locks once for all three lists instead of calling Log, which would lock the same
        // non-recursive mutex again.
        std::lock_guard lock(log_->mutex);
        log_->calls.push_back("Prepare");
        log_->preparedTypes.push_back(xform->GetXformType());
        output_ = image->GetOutFilePath()->toUtf8();
        log_->preparedPaths.push_back(output_);
        return 0;
    }
    std::uint32_t ExecXferRawData(std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint8_t*) override {
        return Log("Exec");
    }
    std::uint32_t FinishRawDataXform() override {
        Log("Finish");
        // The temporary stream closes at the end of this statement, so onFinish finds a complete
        // file. No lock is held by then, so the callback may read the log.
        std::ofstream(output_) << "page";
        if (onFinish_) onFinish_();
        return finishResult_;
    }
    std::uint32_t StopXferRawData() override { return Log("Stop"); }
    std::uint32_t Terminate() override { return Log("Terminate"); }

  private:
    std::uint32_t Log(const char* call) {
        std::lock_guard lock(log_->mutex);
        log_->calls.push_back(call);
        return 0;
    }

    std::shared_ptr<WriterLog> log_;
    std::uint32_t finishResult_;
    std::function<void()> onFinish_;
    std::string output_;
};

}  // namespace

std::unique_ptr<quenby::RawPageWriter> RecordingWriter(std::shared_ptr<WriterLog> log, std::uint32_t finishResult,
                                                       std::function<void()> onFinish) {
    return std::make_unique<Recorder>(std::move(log), finishResult, std::move(onFinish));
}

}  // namespace quenbytest
