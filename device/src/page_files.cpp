#include "page_files.h"

#include <atomic>

#include "lorrow/ica_errors.h"

namespace lorrow {

namespace {
std::atomic<std::uint64_t> g_budget{std::uint64_t(2) << 30};
}  // namespace

std::uint64_t pageByteBudget() { return g_budget.load(); }
void setPageByteBudget(std::uint64_t bytes) { g_budget.store(bytes); }

// Reading and turning page files needs the imaging layer's codecs; until it is
// in the build, no page can be read or turned (the page is left as it is).
bool readImageSize(const std::filesystem::path&, std::uint32_t*, std::uint32_t*) { return false; }
bool readImageResolution(const std::filesystem::path&, double*) { return false; }
std::uint32_t turnPage(const std::filesystem::path&, int degrees) {
    return degrees % 360 == 0 ? 0u : static_cast<std::uint32_t>(YSQICA_ERR_ROTATION);
}

}  // namespace lorrow
