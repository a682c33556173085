// The agent's Bonjour directory on the scripted directory backend.
#include "agent/directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "bonjour/sim_directory.h"
#include "dispatch/queue.h"
#include "support.h"

using namespace agenttest;

namespace {

// Drives the agent's directory through a simulated Bonjour backend, with no real network. Each
// test builds a Fixture, adds or removes services on the simulator, and reads the result back
// through the directory's lookups by name. Results can arrive later on the dispatch queue, so the
// tests poll with eventually for a change and use an empty sync on the queue to let work already
// queued finish.
bonjour::SimServiceSpec spec(const std::string& name, const std::string& type, std::vector<bonjour::Address> addresses,
                             bonjour::TXTRecord txt = {}) {
    bonjour::SimServiceSpec s;
    s.name = name;
    s.type = type;
    s.hostName = "scanner.local.";
    s.port = 80;
    s.addresses = std::move(addresses);
    s.txt = std::move(txt);
    return s;
}

bonjour::Address v4(const char* a) { return {AF_INET, a, 0}; }
// The index becomes the zone after the percent sign in the directory's text: 3 gives "fe80::7%3",
// and 0 is still written, as "::1%0".
bonjour::Address v6(const char* a, std::uint32_t index) { return {AF_INET6, a, index}; }

// Members initialise in declaration order, so sim and queue must stay above dir, whose initialiser
// uses both.
struct Fixture {
    std::shared_ptr<bonjour::SimDirectory> sim = std::make_shared<bonjour::SimDirectory>();
    std::shared_ptr<dispatch::SerialQueue> queue = dispatch::SerialQueue::create("directory-test");
    std::shared_ptr<agent::KELVAGENT_Bonjour> dir = agent::KELVAGENT_Bonjour::create(sim, queue);
    std::atomic<int> updates{0};
    Fixture() {
        // Set before browsing starts, so that the first update is counted. The handler captures
        // this, so the Fixture must stay where it was built.
        dir->setUpdateHandler([this] { ++updates; });
        dir->startBrowse();
    }
    ~Fixture() { dir->stopBrowse(); }
};

}  // namespace

TEST(ScannerDirectory, OneNameUnderBothTypesIsOneDeviceUntilBothTypesRemoveIt) {
    Fixture f;
    const bonjour::TXTRecord txt = {{"uuid", {'A', '-', '1'}}};
    f.sim->add(spec("Vessa ZA540 lab", "_uscan._tcp.", {v4("192.0.2.7"), v6("fe80::7", 3)}, txt));
    f.sim->add(spec("Vessa ZA540 lab", "_uscans._tcp.", {v4("192.0.2.7")}, txt));
    ASSERT_TRUE(eventually([&] { return f.dir->bonjourDeviceFromBonjourName("Vessa ZA540 lab").has_value(); }));
    ASSERT_TRUE(eventually([&] { return f.updates == 1; }));
    const auto d = *f.dir->bonjourDeviceFromBonjourName("Vessa ZA540 lab");
    EXPECT_EQ(d.ipAddress, "192.0.2.7");
    EXPECT_EQ(d.ipAddressV6, "fe80::7%3");
    EXPECT_EQ(d.uuid, "A-1");  // the key in another case
    // The second type's sighting of the same name does not start another resolve.
    EXPECT_EQ(f.sim->resolveCount("Vessa ZA540 lab"), 1);
    EXPECT_EQ(f.dir->devices().size(), 1u);

    f.sim->remove("Vessa ZA540 lab", "_uscan._tcp.");
    // Lets queued work run first; otherwise the next check could pass merely because the removal
    // had not been handled yet.
    f.queue->sync([] {});
    EXPECT_TRUE(f.dir->ipAddressForBonjourName("Vessa ZA540 lab"));
    f.sim->remove("Vessa ZA540 lab", "_uscans._tcp.");
    EXPECT_TRUE(eventually([&] { return !f.dir->bonjourDeviceFromBonjourName("Vessa ZA540 lab"); }));
}

TEST(ScannerDirectory, ASecondResolveReplacesTheAddressesAndNoUuidStaysNull) {
    Fixture f;
    f.sim->add(spec("S", "_uscan._tcp.", {v4("192.0.2.9")}));
    ASSERT_TRUE(eventually([&] { return f.dir->ipAddressForBonjourName("S").has_value(); }));
    EXPECT_FALSE(f.dir->bonjourDeviceFromBonjourName("S")->uuid);

    // The same name resolves again with only an IPv6 address.
    f.sim->add(spec("S", "_uscan._tcp.", {v6("::1", 0)}));
    // Resolves by hand with the directory as delegate, so the new answer reaches it without
    // relying on the browse to report a known name again.
    auto service = std::make_shared<bonjour::NetService>(f.sim, f.queue, "S", "_uscan._tcp.", "local.");
    service->setDelegate(std::weak_ptr<bonjour::NetServiceDelegate>(f.dir));
    service->resolveWithTimeout(5.0);
    ASSERT_TRUE(
        eventually([&] { return f.dir->ipAddressV6ForBonjourName("S") == std::optional<std::string>("::1%0"); }));
    EXPECT_FALSE(f.dir->ipAddressForBonjourName("S"));
    // Still 1 from the first resolve: changed addresses on a known name do not call the handler.
    EXPECT_EQ(f.updates, 1);
}

TEST(ScannerDirectory, LookupsFromPollerThreadsRunBesideAddsAndRemoves) {
    Fixture f;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                for (int n = 0; n < 5; ++n) {
                    const std::string name = "S" + std::to_string(n);
                    (void)f.dir->ipAddressForBonjourName(name);
                    (void)f.dir->ipAddressV6ForBonjourName(name);
                    (void)f.dir->bonjourDeviceFromBonjourName(name);
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        for (int n = 0; n < 5; ++n) f.sim->add(spec("S" + std::to_string(n), "_uscan._tcp.", {v4("192.0.2.1")}));
        for (int n = 0; n < 5; ++n) f.sim->remove("S" + std::to_string(n), "_uscan._tcp.");
    }
    f.queue->sync([] {});
    done = true;
    // The readers use f and done by reference, so they must end before either is destroyed.
    for (auto& t : readers) t.join();
    EXPECT_TRUE(eventually([&] { return f.dir->devices().empty(); }));
}
