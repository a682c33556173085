/*
 * Holds the one installed set of services and replaces it as a whole. installServices publishes a
 * new constant copy, and svc::current hands out a shared snapshot that stays alive for its holder
 * even if another set is installed meanwhile.
 */
#include "services.h"

#include <atomic>

#include "settingsui/metrics.h"

namespace settingsui {

SettingsBridge::~SettingsBridge() = default;
AppServices::~AppServices() = default;
MessageHost::~MessageHost() = default;
WindowRegistry::~WindowRegistry() = default;
ScanDriver::~ScanDriver() = default;
DialogPort::~DialogPort() = default;
DeviceBrowser::~DeviceBrowser() = default;
FolderChooser::~FolderChooser() = default;
ControlMakers::~ControlMakers() = default;

namespace {
std::shared_ptr<const Services>& slot() {
    // Starts as a default-made set, so current() is not null even before anything is installed.
    static std::shared_ptr<const Services> s = std::make_shared<const Services>();
    return s;
}
}  // namespace

void installServices(Services services) {
    std::atomic_store(&slot(), std::shared_ptr<const Services>(std::make_shared<const Services>(std::move(services))));
}

Services services() { return *svc::current(); }

std::mutex& flatbedMutex() {
    static std::mutex m;
    return m;
}

namespace svc {
std::shared_ptr<const Services> current() { return std::atomic_load(&slot()); }
}  // namespace svc

}  // namespace settingsui
