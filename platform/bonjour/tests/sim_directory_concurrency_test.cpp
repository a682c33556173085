/*
 * Checks the simulated Bonjour directory through the same browser and service classes that
 * applications use, with time under the test's control. A Fixture joins a manual clock, a loop
 * thread, a directory and a Recorder that turns delegate calls into strings. Tests change the
 * directory or advance the clock, call settle() so the loop catches up, then compare what take()
 * returns. The last test works on the directory directly, without loop or clock.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "bonjour/bonjour.h"
#include "bonjour/sim_directory.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"

using namespace std::chrono_literals;

namespace {

struct Recorder : bonjour::NetServiceBrowserDelegate, bonjour::NetServiceDelegate {
    std::mutex m;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<bonjour::NetService>> services;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        // Empties the log as it reads it, so an expectation covers only what happened since the
        // previous take().
        return std::exchange(events, {});
    }
    void didFindService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& s, bool) override {
        add("found " + s->name());
        // Locked only after add() has released the same mutex. Entries stay after a removal, so a
        // service that comes back is listed twice.
        std::lock_guard<std::mutex> lock(m);
        services.push_back(s);
    }
    void didRemoveService(bonjour::NetServiceBrowser&, const std::shared_ptr<bonjour::NetService>& s, bool) override {
        add("removed " + s->name());
    }
    void netServiceDidResolveAddress(bonjour::NetService& s) override {
        const auto r = s.resolved();
        // For scanner("slow") this gives "resolved slow Vessa 8080 2": name, ty, port and number
        // of addresses.
        add("resolved " + s.name() + " " + bonjour::txtValue(r.txt, "ty") + " " + std::to_string(r.port) + " " +
            std::to_string(r.addresses.size()));
    }
    void netServiceDidNotResolve(bonjour::NetService& s, long code) override {
        add("failed " + s.name() + " " + std::to_string(code));
    }
};

struct Fixture {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Declared before the thread so that the loop starts on the manual clock, and destroyed after
    // it so that the real clock returns only once the thread has been joined.
    dispatch::ScopedClock scoped{clock};
    dispatch::RunLoopThread thread{"bonjour-test"};
    std::shared_ptr<bonjour::SimDirectory> dir = std::make_shared<bonjour::SimDirectory>();
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<bonjour::NetServiceBrowser> browser = bonjour::NetServiceBrowser::create(dir, thread.loop());

    Fixture() { browser->setDelegate(rec); }
    // Lets the loop run what was posted and what the clock made due.
    void settle() {
        // One round runs what was queued before it, but those tasks may post more; twenty rounds
        // let such chains run out.
        for (int i = 0; i < 20; ++i) thread.sync([] {});
    }
    // Returns the first match in order of discovery, or null. Tests use the result unchecked, so
    // they must search and settle first.
    std::shared_ptr<bonjour::NetService> service(const std::string& name) {
        std::lock_guard<std::mutex> lock(rec->m);
        for (auto& s : rec->services) {
            if (s->name() == name) return s;
        }
        return nullptr;
    }
};

bonjour::SimServiceSpec scanner(const std::string& name) {
    bonjour::SimServiceSpec s;
    s.name = name;
    s.type = "_uscan._tcp.";
    s.port = 8080;
    s.txt = {{"ty", {'V', 'e', 's', 's', 'a'}}, {"uuid", {'1', '2'}}};
    // The "%1" suffix names the interface, which the resolve test reads back as interfaceIndex 1.
    s.addresses = {*bonjour::parseAddress("127.0.0.1"), *bonjour::parseAddress("::1%1")};
    return s;
}

}  // namespace

TEST(SimDirectory, BrowsersHearServicesOfTheirTypeComeGoAndComeBack) {
    Fixture f;
    f.dir->add(scanner("before"));
    // Searches without the trailing dot that the specs carry; both spellings must match. "before"
    // is already in the directory and must be reported as well.
    f.browser->searchForServicesOfType("_uscan._tcp", "");
    bonjour::SimServiceSpec other = scanner("printer");
    // Another type in the same directory, which this browser must not hear about.
    other.type = "_ipp._tcp.";
    f.dir->add(other);
    f.dir->add(scanner("after"));
    f.settle();
    EXPECT_EQ(f.rec->take(), (std::vector<std::string>{"found before", "found after"}));
    f.dir->remove("before", "_uscan._tcp.");
    f.dir->remove("before", "_uscan._tcp.");  // gone already: nothing more
    f.dir->add(scanner("before"));
    f.settle();
    EXPECT_EQ(f.rec->take(), (std::vector<std::string>{"removed before", "found before"}));
    f.browser->stop();
    // "after" was reported earlier, but the browser has stopped, so its removal must stay silent.
    f.dir->remove("after", "_uscan._tcp.");
    f.settle();
    EXPECT_TRUE(f.rec->take().empty());
}

TEST(SimDirectory, ResolvesTimeOutOnTheClockFailWithTheirCodeOrAnswer) {
    Fixture f;
    auto slow = scanner("slow");
    // The first two resolves go unanswered until their time-out and the third is answered, which
    // makes the count of 3 checked below.
    slow.timeouts = 2;
    auto broken = scanner("broken");
    broken.error = -72003;
    f.dir->add(slow);
    f.dir->add(broken);
    f.browser->searchForServicesOfType("_uscan._tcp.", "");
    f.settle();
    // Drops the "found" entries so that later comparisons see resolve results only.
    f.rec->take();
    for (const char* name : {"slow", "broken"}) f.service(name)->setDelegate(f.rec);
    f.service("broken")->resolveWithTimeout(5.0);
    f.service("slow")->resolveWithTimeout(5.0);
    f.settle();
    // The clock has not moved: a set error is reported at once, while "slow" is still waiting.
    EXPECT_EQ(f.rec->take(), (std::vector<std::string>{"failed broken -72003"}));
    // One millisecond short of the 5.0 s limit nothing may arrive; the next 1 ms makes it 5000 and
    // the failure is due.
    f.clock->advance(4999ms);
    f.settle();
    EXPECT_TRUE(f.rec->take().empty());
    f.clock->advance(1ms);
    f.settle();
    EXPECT_EQ(f.rec->take(), (std::vector<std::string>{"failed slow -72007"}));
    f.service("slow")->resolveWithTimeout(5.0);
    f.clock->advance(5s);
    f.settle();
    f.service("slow")->resolveWithTimeout(5.0);
    f.settle();
    f.clock->advance(10s);  // the answer came first: no time-out after it
    f.settle();
    EXPECT_EQ(f.rec->take(), (std::vector<std::string>{"failed slow -72007", "resolved slow Vessa 8080 2"}));
    EXPECT_EQ(f.dir->resolveCount("slow"), 3);
    const auto r = f.service("slow")->resolved();
    EXPECT_EQ(r.addresses[1].interfaceIndex, 1u);
    EXPECT_EQ(r.addresses[1].family, AF_INET6);
}

TEST(SimDirectory, AStoppedResolveNeverAnswers) {
    Fixture f;
    auto slow = scanner("slow");
    // Without this the resolve could be answered before stop() is called, and the test would prove
    // nothing.
    slow.timeouts = 1;
    f.dir->add(slow);
    f.browser->searchForServicesOfType("_uscan._tcp.", "");
    f.settle();
    f.rec->take();
    f.service("slow")->setDelegate(f.rec);
    f.service("slow")->resolveWithTimeout(5.0);
    f.service("slow")->stop();
    // Goes past the 5 s limit, so a time-out left pending by stop() would show up as a "failed"
    // entry.
    f.clock->advance(6s);
    f.settle();
    EXPECT_TRUE(f.rec->take().empty());
}

TEST(SimDirectory, LoadsTheSimulatorConfigurationsBonjourSections) {
    auto parse = [](const char* xml) { return *foundation::plist::parse(xml); };
    // The second device has no bonjour section, and loading must accept that.
    const char* good = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>devices</key><array>
        <dict><key>name</key><string>Vessa ZA900</string><key>bonjour</key><dict><key>services</key><array><dict>
        <key>name</key><string>Vessa ZA900 lab</string><key>type</key><string>_uscan._tcp.</string>
        <key>port</key><integer>9</integer><key>timeouts</key><integer>13</integer>
        <key>txt</key><dict><key>ty</key><string>Vessa ZA900</string></dict>
        <key>addresses</key><array><string>127.0.0.1</string><string>::1</string></array>
        </dict></array></dict></dict><dict><key>name</key><string>plain</string></dict></array></dict></plist>)";
    bonjour::SimDirectory dir;
    std::string why;
    ASSERT_TRUE(dir.load(parse(good), &why)) << why;
    bool found = false;
    // The result is checked right after this call with no loop turned, so browse must report
    // existing services before it returns. The callback writes to found, which is declared before
    // h and so outlives it.
    auto h = dir.browse("_uscan._tcp", "", [&](const bonjour::Backend::Key& k, bool added) {
        found = added && k.name == "Vessa ZA900 lab";
    });
    EXPECT_TRUE(found);
    // "localhost" is a host name, not a numeric address; load must refuse it and give a reason.
    const char* badAddress = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>devices</key>
        <array><dict><key>bonjour</key><dict><key>services</key><array><dict><key>name</key><string>x</string>
        <key>type</key><string>_uscan._tcp.</string><key>addresses</key><array><string>localhost</string></array>
        </dict></array></dict></dict></array></dict></plist>)";
    bonjour::SimDirectory bad;
    EXPECT_FALSE(bad.load(parse(badAddress), &why));
    EXPECT_FALSE(why.empty());
}
