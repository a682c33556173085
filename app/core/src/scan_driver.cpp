/*
 * Keeps one driver for the whole process behind a mutex; a caller gets its own shared reference,
 * so a driver replaced later lives until that reference is dropped.
 */
#include "core/scan_driver.h"

#include <mutex>

namespace core {

ScanDriver::~ScanDriver() = default;

namespace {
std::mutex& driverMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ScanDriver>& driverSlot() {
    static std::shared_ptr<ScanDriver> d;
    return d;
}
}  // namespace

void SetScanDriver(std::shared_ptr<ScanDriver> driver) {
    std::lock_guard<std::mutex> lock(driverMutex());
    driverSlot() = std::move(driver);
}

std::shared_ptr<ScanDriver> GetScanDriver() {
    std::lock_guard<std::mutex> lock(driverMutex());
    return driverSlot();
}

}  // namespace core
