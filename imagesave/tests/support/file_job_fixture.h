// The fixture of file jobs: fresh input, temporary and output folders, a job
// kept through SM_*, pages created and released, and the engine replaced by a
// recording fake whose correction really turns a page by 180 degrees.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "hessom/fake_engine.h"
#include "orb_ids.h"
#include "support/controller_fixture.h"

namespace quenbytest {

// The recording fake, but a 180-degree correction turns the pixels, and a test
// may hold the worker inside the detection or a page's preparation.
class TurningEngine : public hessom::FakeEngine {
  public:
    int spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) override;
    int spdetect(const PATIMG* image, int* direction, double* angle) override;
    int spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options, HessomPreparedPage** out) override;
    std::function<void()> onDetect;
    std::function<void()> onPrepare;  // runs on the thread that prepares the page
};

class FileJobTest : public ControllerTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Keeps the job's record (with an OCR language the engine takes) and the
    // temporary folder.
    void SetFileJob(std::uint32_t input, std::uint32_t output, std::int16_t resize = quenby::kResizeNone,
                    std::uint16_t skew = ids::value::kOff, std::uint16_t direction = ids::value::kOff,
                    std::int16_t compression = 4461);
    // Creates and releases one page of the job.
    void AddPage(const std::filesystem::path& in, const std::filesystem::path& out,
                 std::int16_t rotation = quenby::kRotationNone);

    std::filesystem::path in_, work_, out_;
    TurningEngine engine_;

  private:
    std::unique_ptr<hessom::ScopedEngine> scopedEngine_;
};

}  // namespace quenbytest
