/*
 * Runs page work on std::async threads and hands back the results first in, first out. Start does
 * not enforce the width, so the caller tests Full first and makes room with TakeOldest. The queue
 * has no lock and must stay with one thread.
 */
#include "page_pipeline.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "catch_code.h"

namespace quenby {

PagePipeline::PagePipeline(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

PagePipeline::~PagePipeline() {
    while (!running_.empty()) TakeOldest();
}

void PagePipeline::Start(std::function<std::uint32_t()> work) {
    auto guarded = [work = std::move(work)] {
        std::uint32_t code = 0;
        const std::uint32_t thrown = CatchCode([&] { code = work(); });
        return thrown != 0 ? thrown : code;
    };
    try {
        running_.push_back(std::async(std::launch::async, guarded));
    } catch (const std::system_error&) {
        // The work runs here at once, and its code goes into a ready future, so TakeOldest still
        // returns it in its turn.
        std::promise<std::uint32_t> done;
        done.set_value(guarded());
        running_.push_back(done.get_future());
    }
}

std::uint32_t PagePipeline::TakeOldest() {
    if (running_.empty()) return 0;
    std::future<std::uint32_t> oldest = std::move(running_.front());
    running_.pop_front();
    return oldest.get();
}

std::size_t PageWorkWidth(std::uint64_t pageBytes, std::uint64_t budgetLeft) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cores = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        cores = std::max(1u, std::thread::hardware_concurrency());
    }
    // With 100 MB left, 20 MB pages give 100 / 40 = 2 at once. The floor of 1 avoids dividing by
    // zero when pageBytes is 0.
    const std::uint64_t perPage = std::max<std::uint64_t>(2 * pageBytes, 1);
    const std::uint64_t fits = budgetLeft / perPage;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(fits, cores)), 1, cores);
}

}  // namespace quenby
