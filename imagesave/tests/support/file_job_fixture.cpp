/*
 * Runs file jobs against a fake engine on top of the controller fixture. SetUp starts the module,
 * installs the engine and empties the folders; a test then calls SetFileJob once and AddPage for
 * each page. TearDown goes in reverse, because a worker may still be inside the engine. The
 * engine's hooks run before the fake's own work, which lets a test hold the worker there.
 */
#include "support/file_job_fixture.h"

#include <cstring>

#include "orbtest/sandbox.h"

namespace quenbytest {

namespace fs = std::filesystem;

int TurningEngine::spcorrect(const PATIMG* src, PATIMG* dst, int direction, double angle) {
    // The base fake runs first and its result is returned in each case; pixels are drawn only for
    // a successful 180-degree correction.
    const int rc = FakeEngine::spcorrect(src, dst, direction, angle);
    if (rc < 0 || direction != 180) return rc;
    const std::int32_t w = src->width, h = src->height;
    for (std::int32_t y = 0; y < h; ++y) {
        // Rows are taken from the bottom and pixels from the right: in a 13 x 7 page, target (0,
        // 0) takes source (12, 6). The 64-bit product keeps large offsets from wrapping.
        const std::uint8_t* from = src->buffer + std::uint64_t{src->bytesPerLine} * (h - 1 - y);
        std::uint8_t* to = dst->buffer + std::uint64_t{dst->bytesPerLine} * y;
        for (std::int32_t x = 0; x < w; ++x) {
            const std::int32_t fx = w - 1 - x;
            if (src->type == PATIMG_TYPE_BW) {
                // Bits run from the highest down: at width 10, x = 0 reads bit 9, which is byte 1
                // with mask 0x40. Set bits are only ORed in, so this relies on dst arriving
                // zeroed.
                if (from[fx >> 3] & (0x80 >> (fx & 7))) to[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
            } else {
                const int size = src->type == PATIMG_TYPE_COLOR ? 3 : 1;
                std::memcpy(to + size * x, from + size * fx, size);
            }
        }
    }
    return rc;
}

int TurningEngine::spdetect(const PATIMG* image, int* direction, double* angle) {
    if (onDetect) onDetect();
    return FakeEngine::spdetect(image, direction, angle);
}

int TurningEngine::spprepare(const PATIMG* image, const char* jpegPath, std::uint32_t options,
                             HessomPreparedPage** out) {
    if (onPrepare) onPrepare();
    return FakeEngine::spprepare(image, jpegPath, options, out);
}

void FileJobTest::SetUp() {
    ControllerTest::SetUp();
    scopedEngine_ = std::make_unique<hessom::ScopedEngine>(engine_);
    const fs::path root = orbtest::sandboxRoot() / "filejob";
    // Files left by an earlier test would otherwise mix with this test's results.
    fs::remove_all(root);
    in_ = root / "in";
    work_ = root / "temp";
    out_ = root / "out";
    for (const fs::path& p : {in_, work_, out_}) fs::create_directories(p);
}

void FileJobTest::TearDown() {
    ControllerTest::TearDown();  // ends the worker before the engine goes
    scopedEngine_.reset();
}

void FileJobTest::SetFileJob(std::uint32_t input, std::uint32_t output, std::int16_t resize, std::uint16_t skew,
                             std::uint16_t direction, std::int16_t compression) {
    Xform job = MakeXform(input, output, resize, skew, direction);
    job->SetOCRLanguage(4423);
    job->SetImageCompression(compression);
    ASSERT_EQ(SM_SetXformInformation(job.get()), 1u);
    String folder = MakeString(work_.string());
    ASSERT_EQ(SM_SetTempFolderPath(folder.get()), 1u);
}

void FileJobTest::AddPage(const fs::path& in, const fs::path& out, std::int16_t rotation) {
    Image page = MakePage(in.string(), out.string());
    // The options follow the page: creating the image opens it, and the release call carries its
    // rotation and Exif names.
    Options options = MakeOptions();
    options->SetRotation(rotation);
    const foundation::WString make = W("Vessa"), model = W("Test-01"), software = W("Orbelle");
    options->SetExifMake(&make);
    options->SetExifModel(&model);
    options->SetExifSoftware(&software);
    ASSERT_EQ(SM_CreateImageInstance(page.get()), 1u);
    ASSERT_EQ(SM_ReleaseImageInstance(options.get()), 1u);
}

}  // namespace quenbytest
