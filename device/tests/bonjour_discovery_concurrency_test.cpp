// Bonjour discovery on the scripted directory and the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bonjour/sim_directory.h"
#include "debug_log.h"
#include "dispatch/clock.h"
#include "foundation/notification.h"
#include "foundation/paths.h"
#include "imagecapture/device_thread.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_maker.h"

using namespace std::chrono_literals;

namespace {

// Runs Kelvo_ICABonjour against a scripted service directory and a clock that moves only when
// told, and checks which announced services are recorded, dropped or reported to the delegate.
// Most tests build a Discovery, fill its directory and device list, call startBonjour and then
// step the clock until a condition holds. Before each step the device loop is drained and the
// running waits get time to return to their sleep, so long time-outs can be measured in clock
// steps. The device list and the delegate's log are shared with other threads and are guarded by
// mutexes. The maker filter tests need none of this and call the filter directly.
class NetDevice : public imagecapture::ICDevice {
  public:
    explicit NetDevice(imagecapture::DeviceInfo info) : ICDevice(std::move(info)) {}
    bool hasOpenSession() const override { return false; }
    void requestOpenSession() override {}
    void requestCloseSession() override {}
    void requestEjectOrDisconnect() override {}
    void requestSendMessage(std::uint32_t, std::vector<std::uint8_t>, std::size_t, MessageCompletion) override {}
};

// Without a driver the modulePath stays empty, the state that keeps a resolved service waiting.
// Tests give the device the same name as the service it belongs to.
std::shared_ptr<imagecapture::ICDevice> icaDevice(const std::string& name, bool withDriver) {
    imagecapture::DeviceInfo info;
    info.name = name;
    info.transportType = imagecapture::kTransportTypeTCPIP;
    info.type = imagecapture::kDeviceTypeScanner | imagecapture::kDeviceLocationBonjour;
    if (withDriver) info.modulePath = "/usr/lib/sane/libsane-vessa.so";
    return std::make_shared<NetDevice>(info);
}

// The instance name and the model are separate inputs: "Tavrin Skell lab" can announce the model
// "Tavrin Skell 20". The uuid is the same for every service, so it cannot tell two of them apart.
bonjour::SimServiceSpec service(const std::string& name, const char* ty = "Vessa ZA900",
                                const char* type = "_uscan._tcp.") {
    bonjour::SimServiceSpec s;
    s.name = name;
    s.type = type;
    s.port = 80;
    // TXT values are raw bytes, so ty is copied up to but without its terminating zero; ty must
    // not be null, as strlen reads it.
    s.txt = {{"ty", std::vector<std::uint8_t>(ty, ty + std::strlen(ty))}, {"uuid", {'u', '1'}}};
    s.addresses = {*bonjour::parseAddress("127.0.0.1"), *bonjour::parseAddress("::1")};
    return s;
}

// Logs each change in the order it arrives. Both calls and offDeviceThread are written under m, so
// a test has to hold m to read them.
struct Delegate : Kelvo_ICABonjourDelegate {
    std::mutex m;
    std::vector<int> calls;
    int offDeviceThread = 0;  // calls that came on another thread than the device thread
    void updateBonjourDevice(int what) override {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(what);
        if (!imagecapture::isDeviceThread()) ++offDeviceThread;
    }
};

// The member order matters: members are built from top to bottom and destroyed from bottom to top,
// and the callbacks given out in the constructor reach back into this object.
struct Discovery {
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    // Takes clock, so it must come after it. It also stands before bonjour, so the scoped clock is
    // in place before discovery is created and outlives it.
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<bonjour::SimDirectory> dir = std::make_shared<bonjour::SimDirectory>();
    std::mutex devicesMutex;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> devices;
    // The fixture's pointer is the only owner: one test resets it and checks that the object is
    // gone, so discovery must not keep it alive.
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    // Declared after devicesMutex and devices, so it goes before them; the list callback passed to
    // create uses both through this.
    std::shared_ptr<Kelvo_ICABonjour> bonjour;
    // Counted in the notification callback and read by the test without a lock, hence atomic.
    std::atomic<int> foundBonjour{0};
    // Declared last and so destroyed first, before the counter that its callback increments.
    foundation::ObserverGuard observer;

    Discovery() {
        // Hands out a copy of the list made under the lock, so the caller can walk its own vector
        // while setDevices puts another in place. The devices themselves are shared, not copied.
        bonjour = Kelvo_ICABonjour::create(dir, [this] {
            std::lock_guard<std::mutex> lock(devicesMutex);
            return devices;
        });
        bonjour->setDelegate(delegate);
        auto& centre = foundation::NotificationCenter::defaultCenter();
        observer = foundation::ObserverGuard(
            centre, centre.addObserver(YSQICA_NOTIFICATION_FOUND_BONJOUR, nullptr,
                                       [this](const foundation::Notification&) { ++foundBonjour; }));
    }
    // Stops first, then gives the waits up to 60 s of clock time to end while the members they use
    // still exist. With no wait active the first check already holds and the clock does not move.
    ~Discovery() {
        bonjour->stopBonjour();
        advanceUntil([this] { return bonjour->activeWaits() == 0; }, 60);
    }
    // May be called while discovery runs, as the stop test does. The next call of the list
    // callback sees the new list as a whole, never half of it.
    void setDevices(std::vector<std::shared_ptr<imagecapture::ICDevice>> d) {
        std::lock_guard<std::mutex> lock(devicesMutex);
        devices = std::move(d);
    }
    // Each empty sync returns once the device loop has reached it, so work queued earlier is done
    // by then. Three rounds also cover work that queues more work in its turn.
    static void settle() {
        for (int i = 0; i < 3; ++i) imagecapture::deviceLoop()->sync([] {});
    }
    // Lets every wait that was started reach its sleep: each look waits for
    // one more thread to block on the clock (bounded in real time at 1 ms a look).
    void quiesce() {
        // Asking for one thread more than are blocked now returns as soon as another wait goes to
        // sleep, or after 1 ms. With 2000 looks the loop gives up after about 2 s of real time.
        for (int i = 0; i < 2000 && bonjour->activeWaits() != bonjour->sleepingWaits(); ++i) {
            clock->waitUntilBlocked(clock->blockedCount() + 1, 1ms);
        }
    }
    // Moves the clock in 100 ms steps until pred holds or `limit` seconds passed.
    template <class P>
    bool advanceUntil(P pred, double limit) {
        // The condition is checked before the clock moves, so one that already holds costs no
        // clock time. With a limit of 5 the steps run from 0 to 50, which is 51 checks and at most
        // 5.1 s on the clock.
        for (int step = 0; step <= limit * 10; ++step) {
            settle();
            quiesce();
            if (pred()) return true;
            clock->advance(100ms);
        }
        // A wait woken by the last steps may still be on its way out.
        for (int i = 0; i < 2000 && !pred(); ++i) {
            // The clock stands still in this loop. Waiting for 1 << 20 blocked threads is a count
            // the tests do not reach, so the call serves as a 1 ms pause in real time.
            settle();
            clock->waitUntilBlocked(1 << 20, 1ms);
        }
        // pred is evaluated once more here after many earlier calls, so it must be repeatable and
        // free of side effects.
        return pred();
    }
    // Moves the clock `seconds` in 100 ms steps, each wait back at its sleep
    // before each step and after the last.
    void advanceFor(double seconds) {
        // The strict comparison makes the time exact: 2 seconds give steps 0 to 19, which is 20
        // moves of 100 ms.
        for (int step = 0; step < seconds * 10; ++step) {
            settle();
            quiesce();
            clock->advance(100ms);
        }
        settle();
        quiesce();
    }
    // Returns a copy, so the caller can compare it without holding the lock. It reads through
    // delegate, which must still be set.
    std::vector<int> calls() {
        std::lock_guard<std::mutex> lock(delegate->m);
        return delegate->calls;
    }
};

}  // namespace

TEST(BonjourDiscovery, ThirteenTimeOutsGiveAServiceUpAndOtherErrorsAreNotRetried) {
    Discovery d;
    auto slow = service("Vessa ZA900 slow");
    // Far more time-outs than discovery puts up with, so it is discovery that gives up and not the
    // script that runs out.
    slow.timeouts = 100;
    auto broken = service("Vessa ZA900 broken");
    broken.error = -72003;
    d.dir->add(slow);
    d.dir->add(broken);
    d.bonjour->startBonjour();
    // Read after startBonjour, which loses nothing, since the clock moves only inside the advance
    // calls.
    const auto start = d.clock->now();
    EXPECT_TRUE(d.advanceUntil([&] { return d.dir->resolveCount("Vessa ZA900 slow") == 13; }, 70));
    // Twelve time-outs of 5 s came before the last resolve.
    EXPECT_GE(d.clock->now() - start, 60s);
    // Resolve n starts at (n - 1) * 5 s, so the thirteenth starts at 60 s. The extra second leaves
    // room for the 100 ms steps between checks.
    EXPECT_LE(d.clock->now() - start, 61s);
    // The thirteenth time-out falls at about 65 s; going on to about 80 s would show a fourteenth
    // resolve if there were one.
    d.advanceFor(20);
    EXPECT_EQ(d.dir->resolveCount("Vessa ZA900 slow"), 13);
    EXPECT_EQ(d.dir->resolveCount("Vessa ZA900 broken"), 1);
    EXPECT_TRUE(d.bonjour->getResolvedBonjourDevices().empty());
}

TEST(BonjourDiscovery, MakerFilterAcceptsOnlyTheMakersModelStrings) {
    // The pairs mark the edges of the pattern: blanks before the maker and before the number pass,
    // while a missing number, other case or a missing blank after the maker do not. A lone X
    // passes after "ZuvScan " but not after "ZuvLite ".
    const std::pair<const char*, bool> table[] = {
        {"Vessa ZA540", true},      {"  Vessa ZA 540", true}, {"Vessa ZM1", true},
        {"Vessa ZX-10", true},      {"ZuvScan 3000", true},   {"ZuvScan X", true},
        {"ZuvLite 5", true},        {"Vessa ZZ540", false},   {"Vessa ZA", false},
        {"Vessa ZAx1", false},      {"Vessa ZX-", false},     {"Vessa ZY-10", false},
        {"Tavrin Skell 20", false}, {"vessa ZA540", false},   {"VessaZA540", false},
        {"ZuvLite X", false},       {"ZuvScanX", false},      {"", false},
    };
    for (const auto& [model, accepted] : table) EXPECT_EQ(Kelvo_ICABonjour::isVessa(model), accepted) << model;
    // Without its table the filter accepts nothing.
    EXPECT_FALSE(MakerModelFilter::load("/nonexistent/MakerModelFilter.plist").accepts("Vessa ZA540"));
}

TEST(BonjourDiscovery, AMissingOrUnreadableFilterTableRejectsAllAndSaysSoInTheDebugLog) {
    namespace fs = std::filesystem;
    const fs::path dir = foundation::Paths::sharedUsersFolder() / "filter-tables";
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the filter opens it.
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    struct Case {
        const char* what;
        fs::path file;
        bool accepts;
    };
    // The files are written while this array is being initialised, so they all exist before the
    // loop starts; only absent.plist is never written. The table without a maker is well-formed
    // XML and a dictionary, yet it must be reported like the unreadable ones.
    const Case cases[] = {
        {"missing", dir / "absent.plist", false},
        {"not a property list", write("garbage.plist", "maker=Vessa\n"), false},
        {"an array, not a dictionary", write("array.plist", head + "<array><string>Vessa</string></array></plist>"),
         false},
        {"no maker",
         write("nomaker.plist", head + "<dict><key>series</key><array><string>ZA</string></array></dict>"
                                       "</plist>"),
         false},
        {"whole",
         write("whole.plist", head + "<dict><key>maker</key><string>Vessa</string><key>series</key>"
                                     "<array><string>ZA</string></array></dict></plist>"),
         true},
    };
    const auto logName = foundation::WString::fromUtf8Lossless("filter-test.txt");
    // The log has to be open before the first load, or the messages compared below would have
    // nowhere to go.
    ASSERT_EQ(DebugLogInitialize(&logName, 0), 1);
    const fs::path logFile = foundation::Paths::sharedUsersFolder() / "filter-test.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows from case to case, so its size before the load marks where this case's own
        // text begins. A log file that does not exist yet counts as size 0.
        const auto before = fs::exists(logFile) ? fs::file_size(logFile) : 0;
        EXPECT_EQ(MakerModelFilter::load(c.file).accepts("Vessa ZA540"), c.accepts);
        std::ifstream in(logFile);
        std::stringstream all;
        all << in.rdbuf();
        const std::string added = all.str().substr(before);
        if (c.accepts) {
            EXPECT_EQ(added, "");
        } else {
            // The whole added text is compared, so a second message or a missing line end fails as
            // well.
            EXPECT_EQ(added, "device layer: the table " + c.file.string() + " cannot be read\n");
        }
    }
    DebugLogTerminate();
}

TEST(BonjourDiscovery, EachOfTheThreeScannerServiceTypesIsBrowsedAndNoOther) {
    struct Case {
        const char* name;
        const char* type;
        bool browsed;
    };
    const Case cases[] = {
        {"Vessa ZA901 scanner", "_scanner._tcp.", true},
        {"Vessa ZA902 uscan", "_uscan._tcp", true},  // the same type without its trailing dot
        {"Vessa ZA903 uscans", "_uscans._tcp.", true},
        {"Vessa ZA904 ipp", "_ipp._tcp.", false},
        {"Vessa ZA905 udp", "_uscan._udp.", false},
        {"Vessa ZA906 http", "_http._tcp.", false},
    };
    Discovery d;
    std::vector<std::shared_ptr<imagecapture::ICDevice>> devices;
    for (const Case& c : cases) {
        // Each service gets a device with a driver, even those of the wrong type, so only the
        // service type can keep one from being recorded.
        devices.push_back(icaDevice(c.name, true));
        d.dir->add(service(c.name, "Vessa ZA900", c.type));
    }
    d.setDevices(devices);
    d.bonjour->startBonjour();
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->getBonjourDevices().size() == 3; }, 5));
    // The size was 3 at one moment; two more seconds give a wrongly browsed service time to show
    // up as a fourth.
    d.advanceFor(2);
    std::vector<std::string> recorded;
    for (const auto& b : d.bonjour->getBonjourDevices()) recorded.push_back(b->bonjourName);
    // The order of recording is not part of the check, so the names are sorted. The cases are
    // already listed in ascending order, so expected needs no sort.
    std::sort(recorded.begin(), recorded.end());
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // A count of 0 shows that a service of another type was not even resolved, rather than
        // resolved and then discarded.
        EXPECT_EQ(d.dir->resolveCount(c.name), c.browsed ? 1 : 0) << c.type;
        if (c.browsed) expected.push_back(c.name);
    }
    EXPECT_EQ(recorded, expected);
    EXPECT_EQ(d.bonjour->getServices().size(), 3u);
}

TEST(BonjourDiscovery, AScannerAnnouncedUnderTwoTypesIsRecordedOnce) {
    Discovery d;
    d.setDevices({icaDevice("Vessa ZA900 lab", true)});
    d.dir->add(service("Vessa ZA900 lab", "Vessa ZA900", "_uscan._tcp."));
    d.dir->add(service("Vessa ZA900 lab", "Vessa ZA900", "_uscans._tcp."));
    d.bonjour->startBonjour();
    // The count goes by name and so adds up both types. Waiting for 2 first makes sure the second
    // announcement has been handled before the records are counted.
    ASSERT_TRUE(d.advanceUntil([&] { return d.dir->resolveCount("Vessa ZA900 lab") == 2; }, 5));
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->getBonjourDevices().size() == 1; }, 5));
    d.advanceFor(2);
    EXPECT_EQ(d.bonjour->getBonjourDevices().size(), 1u);
    EXPECT_EQ(d.bonjour->getResolvedBonjourDevices().size(), 1u);
    EXPECT_EQ(d.foundBonjour.load(), 1);
}

TEST(BonjourDiscovery, AServiceIsRecordedOnceItsDeviceHasADriverAndOnlyOnce) {
    Discovery d;
    d.setDevices({icaDevice("Vessa ZA900 lab", true)});
    d.dir->add(service("Vessa ZA900 lab"));
    d.bonjour->startBonjour();
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->getBonjourDevices().size() == 1; }, 5));
    const auto dev = d.bonjour->getBonjourDevices()[0];
    // The model comes from the service name: the TXT entry ty holds only "Vessa ZA900", without
    // "lab".
    EXPECT_EQ(dev->model, "Vessa ZA900 lab");
    EXPECT_EQ(dev->uuid, "u1");
    EXPECT_EQ(d.foundBonjour.load(), 1);
    // Gone and back under the same name: resolved again, but not recorded again.
    d.dir->remove("Vessa ZA900 lab", "_uscan._tcp.");
    // The directory keeps counting resolves by name across the removal, so the count of 2 below
    // stands for one resolve before it and one after.
    d.dir->add(service("Vessa ZA900 lab"));
    d.advanceUntil([&] { return d.dir->resolveCount("Vessa ZA900 lab") == 2; }, 5);
    d.advanceFor(2);
    EXPECT_EQ(d.bonjour->getResolvedBonjourDevices().size(), 1u);
    EXPECT_EQ(d.foundBonjour.load(), 1);
    EXPECT_TRUE(d.bonjour->getBonjourDevices().empty());  // removed with the service, not re-added
}

TEST(BonjourDiscovery, WithoutADriverPathTheServiceIsDroppedAfterThirtySeconds) {
    Discovery d;
    d.setDevices({icaDevice("Vessa ZA900 lab", false)});
    d.dir->add(service("Vessa ZA900 lab"));
    d.bonjour->startBonjour();
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->activeWaits() == 1; }, 5));
    // Read as soon as the wait is seen and before the clock moves again; a later start would make
    // the measured time shorter than the 30 s asked for below.
    const auto start = d.clock->now();
    // The limit leaves 10 s beyond the expected 30 s.
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->activeWaits() == 0; }, 40));
    EXPECT_GE(d.clock->now() - start, 30s);
    EXPECT_TRUE(d.bonjour->getBonjourDevices().empty());
}

TEST(BonjourDiscovery, RemovalTellsTheDelegateBeforeAndAfterOnlyForRecordedDevices) {
    Discovery d;
    d.setDevices({icaDevice("Vessa ZA900 lab", true), icaDevice("Tavrin Skell lab", true)});
    d.dir->add(service("Vessa ZA900 lab"));
    // This one has a device with a driver too; only its model keeps it out, since the maker filter
    // rejects "Tavrin Skell 20".
    d.dir->add(service("Tavrin Skell lab", "Tavrin Skell 20"));
    d.bonjour->startBonjour();
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->getBonjourDevices().size() == 1; }, 5));
    d.dir->remove("Tavrin Skell lab", "_uscan._tcp.");
    // Draining the device loop is enough here, as a removal needs no clock time to get through.
    d.settle();
    EXPECT_TRUE(d.calls().empty());
    d.dir->remove("Vessa ZA900 lab", "_uscan._tcp.");
    d.settle();
    // Change 1 comes before the removal and 2 after it. The exact list also shows that the earlier
    // removal of the unrecorded service left nothing behind.
    EXPECT_EQ(d.calls(), (std::vector<int>{1, 2}));
    {
        std::lock_guard<std::mutex> lock(d.delegate->m);
        EXPECT_EQ(d.delegate->offDeviceThread, 0);  // the directory's events reach the device thread
    }
    EXPECT_TRUE(d.bonjour->getBonjourDevices().empty());
    EXPECT_EQ(d.bonjour->getServices().size(), 0u);
}

// The main window knows three changes; any other value is not passed on, and
// nothing is sent once the delegate is gone.
TEST(BonjourDiscovery, OnlyChangesZeroOneAndTwoReachTheDelegate) {
    Discovery d;
    // Discovery is not started, and the calls are read without draining the loop, so each change
    // must reach the delegate before updateBonjour returns. The largest value would turn into -1
    // if it were converted to int instead of being held back.
    for (const unsigned what : {0u, 1u, 2u, 3u, 7u, 0xFFFFFFFFu}) d.bonjour->updateBonjour(what);
    EXPECT_EQ(d.calls(), (std::vector<int>{0, 1, 2}));
    std::weak_ptr<Delegate> gone = d.delegate;
    d.delegate.reset();
    ASSERT_TRUE(gone.expired());
    // Nothing is left to record this call, so the check is that it returns. d.calls() cannot be
    // used from here on, since it reads through the pointer that was reset.
    d.bonjour->updateBonjour(0);
}

TEST(BonjourDiscovery, AStopWhileWaitingAddsNothing) {
    Discovery d;
    d.setDevices({icaDevice("Vessa ZA900 lab", false)});
    d.dir->add(service("Vessa ZA900 lab"));
    d.bonjour->startBonjour();
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->activeWaits() == 1; }, 5));
    d.bonjour->stopBonjour();
    // The driver appears only after the stop. In the other order the wait could find it and record
    // the device in the normal way.
    d.setDevices({icaDevice("Vessa ZA900 lab", true)});
    // The 5 s limit is well below the 30 s a wait lasts without a driver, so passing shows that
    // the stop ended it and not its time-out.
    ASSERT_TRUE(d.advanceUntil([&] { return d.bonjour->activeWaits() == 0; }, 5));
    EXPECT_TRUE(d.bonjour->getBonjourDevices().empty());
    EXPECT_FALSE(d.bonjour->isSearching());
}
