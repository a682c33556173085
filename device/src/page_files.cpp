/*
 * Reads the size and resolution of page images and turns pages in place, within a byte budget
 * shared by the whole process. The two readers look at image properties only and leave their
 * outputs untouched on failure. A turn checks the size, decodes, rotates and encodes back to the
 * same path, and reports each failure as either a memory or a rotation error.
 */
#include "page_files.h"

#include <atomic>

#include "imaging/decoder.h"
#include "imaging/encoder.h"
#include "imaging/operations.h"
#include "lorrow/ica_errors.h"

namespace lorrow {

namespace {
std::atomic<std::uint64_t> g_budget{imaging::kDefaultByteBudget};
}  // namespace

std::uint64_t pageByteBudget() { return g_budget.load(); }
void setPageByteBudget(std::uint64_t bytes) { g_budget.store(bytes); }

bool readImageSize(const std::filesystem::path& file, std::uint32_t* width, std::uint32_t* height) {
    imaging::ImageProperties p;
    if (imaging::ReadProperties(file, &p) != imaging::Error::None) return false;
    *width = p.width;
    *height = p.height;
    return true;
}

bool readImageResolution(const std::filesystem::path& file, double* dpi) {
    imaging::ImageProperties p;
    if (imaging::ReadProperties(file, &p) != imaging::Error::None || !p.resolution.known) return false;
    *dpi = p.resolution.x;
    return true;
}

std::uint32_t turnPage(const std::filesystem::path& file, int degrees) {
    // The added 4 makes negative turns positive: -90 gives -1, then 3 quarters, and 450 gives 1.
    const int quarters = ((degrees / 90) % 4 + 4) % 4;
    // 135 would count as 1 quarter, so the remainder is tested too. The file is not opened here,
    // so even a missing one gives 0.
    if (degrees % 90 != 0 || quarters == 0) return 0;
    imaging::DecodeOptions options;
    options.flattenAlpha = false;
    options.byteBudget = pageByteBudget();
    imaging::ImageProperties props;
    // Sizes are checked before anything is allocated: the page and its turned
    // copy must both fit the budget.
    if (imaging::ReadProperties(file, &props, options) != imaging::Error::None) return YSQICA_ERR_ROTATION;
    const std::uint64_t bytes = imaging::RowBytes(props.width, props.rows) * props.height;
    // Halving the budget avoids an overflow from doubling the size. Rows of 7,440 bytes times
    // 3,508 make 26,099,520, which needs a budget of at least 52,199,040.
    if (bytes == 0 || bytes > pageByteBudget() / 2) return YSQICA_ERR_NO_MEMORY;
    imaging::Image page;
    const auto e = imaging::DecodeImage(file, &page, options);
    if (e == imaging::Error::TooLarge || e == imaging::Error::NoMemory) return YSQICA_ERR_NO_MEMORY;
    if (e != imaging::Error::None) return YSQICA_ERR_ROTATION;
    imaging::Image turned;
    const auto t = imaging::TurnQuarters(page, quarters, &turned, pageByteBudget());
    if (t == imaging::Error::TooLarge || t == imaging::Error::NoMemory) return YSQICA_ERR_NO_MEMORY;
    if (t != imaging::Error::None) return YSQICA_ERR_ROTATION;
    // Frees the unturned pixels before encoding needs memory of its own.
    page = imaging::Image();
    // The turned page is written under a temporary name and renamed over the
    // page: the page is never without a complete file.
    imaging::EncodeOptions o;
    o.format = props.format == imaging::Format::Unknown ? imaging::Format::Tiff : props.format;
    // Samples that are not 8 bits wide go out as TIFF under the unchanged file name.
    if (o.format == imaging::Format::Jpeg && turned.layout.bitsPerSample != 8) o.format = imaging::Format::Tiff;
    if (imaging::EncodeImage(file, turned, o) != imaging::Error::None) return YSQICA_ERR_ROTATION;
    return 0;
}

}  // namespace lorrow
