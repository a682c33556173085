/*
 * Prepares a whole application start for tests: a delegate on top of the fake driver with one
 * device, a counter of quit requests, and builders for the events that a start receives. Setup and
 * teardown both reset the core's page id, which outlives a fixture.
 */
#include "coretest/start_fixture.h"

#include <filesystem>

#include "core/interface.h"
#include "foundation/paths.h"

namespace coretest {

std::vector<uint8_t> PushEventBytes(uint8_t page) {
    std::vector<uint8_t> bytes(20, 0);
    // The page number sits in the last of the 20 bytes; the others stay zero.
    bytes[19] = page;
    return bytes;
}

KELVAGENT_ButtonInfo ButtonRecord(const std::string& bonjourName, std::vector<uint8_t> eventData) {
    return KELVAGENT_ButtonInfo::initWithAppName(KELVOAGENT_MPPS_VAL_APP_NAME, KELVOAGENT_MPPS_VAL_CONNECTION_LAN,
                                                 "Vessa A", std::move(eventData), KELVOAGENT_MPPS_VAL_FILEID, "1.0",
                                                 bonjourName, "20260101120000");
}

appleevents::AppleEvent ArgumentsEvent(const std::vector<std::string>& arguments) {
    namespace ae = appleevents;
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    // The arguments keep their order; with none, an empty list is still attached.
    ae::Descriptor list = ae::Descriptor::list();
    for (const std::string& a : arguments) list.insertDescriptor(ae::Descriptor::utf8(a));
    e.setParamDescriptor(list, ae::keyAEPropData);
    return e;
}

StartFixture::StartFixture() {
    std::filesystem::create_directories(foundation::Paths::preferencesFolder());
    core::m_pageID = 0;
    core::SetRequestQuitHook([this] { ++quits; });
    driver->setDevices({"Vessa A"});
    // Made last, so the device list and the quit hook are in place when its constructor runs.
    app = std::make_unique<core::AppDelegate>(main);
}

StartFixture::~StartFixture() {
    app->WaitIdle(std::chrono::seconds(10));
    app->WillTerminate();
    app->EndOrbelle(core::kSecondStartToken);
    app.reset();
    // The hook captures this fixture, so it must go before the fixture does; clearing it after the
    // app is destroyed still counts quits asked for during shutdown.
    core::SetRequestQuitHook(nullptr);
    core::WindowRegistry::shared().clear();
    core::m_pageID = 0;
}

}  // namespace coretest
