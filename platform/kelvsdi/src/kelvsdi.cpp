/*
 * Decides which KelvSDI a caller gets, one from the installed factory or else the built-in
 * converter, and holds the process-wide byte budget, 2 GiB until set.
 */
#include "kelvsdi/kelvsdi.h"

#include <atomic>
#include <mutex>

#include "converter.h"

namespace {

std::mutex g_mutex;
std::function<std::unique_ptr<KelvSDI>()>& factory() {
    static auto* f = new std::function<std::unique_ptr<KelvSDI>()>();
    return *f;
}
std::atomic<std::uint64_t> g_budget{std::uint64_t(2) << 30};

}  // namespace

KelvSDI::~KelvSDI() = default;

std::unique_ptr<KelvSDI> KelvSDI::create() {
    // The factory is copied under the lock and called after its release, so it may itself call
    // setFactory without deadlock.
    std::function<std::unique_ptr<KelvSDI>()> f;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        f = factory();
    }
    if (f) return f();
    return kelvsdi::makeConverter();
}

void KelvSDI::setFactory(std::function<std::unique_ptr<KelvSDI>()> f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    factory() = std::move(f);
}

std::uint64_t KelvSDI::byteBudget() { return g_budget.load(); }
void KelvSDI::setByteBudget(std::uint64_t bytes) { g_budget.store(bytes); }
