#include "lorrow/connect_device_list.h"

#include <chrono>

#include "cmlock_class.h"
#include "dispatch/clock.h"
#include "foundation/wstring.h"
#include "lorrow/ica_utility.h"

namespace connectlist {

namespace {
// Seconds from the Unix epoch to the property-list epoch (2001-01-01).
constexpr double kPlistEpoch = 978307200.0;
}  // namespace

foundation::PlistDate now() {
    return foundation::PlistDate{std::chrono::duration<double>(dispatch::wallNow().time_since_epoch()).count() -
                                 kPlistEpoch};
}

dispatch::WallTime wallTime(foundation::PlistDate date) {
    return dispatch::WallTime(std::chrono::duration_cast<dispatch::WallTime::duration>(
        std::chrono::duration<double>(date.seconds + kPlistEpoch)));
}

bool modify(const std::function<void(foundation::Value::Array&)>& change) {
    const auto file = Kelvo_ICAUtility::connectDevicePlistURL();
    if (file.empty()) return false;
    const auto folder = foundation::WString::fromUtf8Lossless(file.parent_path().string());
    const auto lockName = foundation::WString::fromUtf8Lossless(YSQICA_DEVICE_LIST_LOCK);
    ICMLOCK_CLASS* lock = nullptr;
    if (NEW_CMLOCK_CLASS(&lock, &folder, &lockName) != 0 || lock == nullptr) return false;
    if (lock->ComLock(kLockWaitMs) != 0) {
        DELETE_CMLOCK_CLASS(&lock);
        return false;
    }
    foundation::Value::Array list = Kelvo_ICAUtility::readConnectDevicePlist().value_or(foundation::Value::Array{});
    change(list);
    const bool written = foundation::plist::writeFile(file, foundation::Value(std::move(list)));
    lock->ComUnLock();
    DELETE_CMLOCK_CLASS(&lock);
    return written;
}

bool store(const Kelvo_ConnectDevice& entry) {
    if (!entry.isComplete()) return false;
    return modify([&entry](foundation::Value::Array& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            const auto old = Kelvo_ConnectDevice::initWithDictionary(&*it);
            if (old && old->modelName == entry.modelName && old->interface == entry.interface) {
                list.erase(it);
                break;
            }
        }
        list.push_back(entry.dictionaryRepresentation());
    });
}

}  // namespace connectlist
