// Waiting for a device's capabilities to appear in the connected-devices list.
#include <chrono>

#include "dispatch/clock.h"
#include "lorrow/connect_device_list.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"

using foundation::Value;

namespace {
// The wait has an end even when no probe will ever write the entry.
constexpr auto kCapabilityWait = std::chrono::seconds(120);
}  // namespace

bool Kelvo_ICABrowse::RequestCapability(const std::string& name, Value* dic) {
    const auto deadline = dispatch::now() + kCapabilityWait;
    for (;;) {
        const bool refreshing = _refresh_status.RefreshList();
        const auto refreshStart = _refresh_status.getRefreshStartTime();
        for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{})) {
            const Value* m = e.find("modelName");
            if (m == nullptr || m->asString() == nullptr || *m->asString() != name) continue;
            if (refreshing) {
                // During a refresh only an entry written by this refresh counts.
                const Value* t = e.find("connectLatest");
                if (t == nullptr || !t->asDate() ||
                    connectlist::wallTime(*t->asDate()) < refreshStart - std::chrono::seconds(1)) {
                    continue;
                }
            }
            if (dic != nullptr) *dic = e;
            return true;
        }
        if (dispatch::now() >= deadline) return false;
        // Woken when a probe stores its result, at least once a second.
        _device_found_signal.waitSignal();
    }
}
