// The connected-devices list changed from several threads under the
// cross-process lock, and the wait for a device's entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "dispatch/clock.h"
#include "foundation/atomic_file.h"
#include "lorrow/connect_device_list.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_utility.h"

using foundation::Value;
using namespace std::chrono_literals;

namespace {

Kelvo_ConnectDevice entry(const std::string& model, std::int64_t interface, int cr) {
    Value caps{Value::Dictionary{}};
    caps.set("cr", cr);
    return Kelvo_ConnectDevice::initWithModelName(model, interface, connectlist::now(), caps);
}

std::vector<std::pair<std::string, std::int64_t>> listed() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{})) {
        out.emplace_back(*e.find("modelName")->asString(), *e.find("interface")->asInteger());
    }
    return out;
}

}  // namespace

TEST(ConnectDeviceList, TwoThreadsAddingEntriesLoseNone) {
    std::filesystem::remove(Kelvo_ICAUtility::connectDevicePlistURL());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 15; ++i)
                ASSERT_TRUE(connectlist::store(entry("M" + std::to_string(t * 100 + i), 0, 0)));
        });
    }
    for (auto& th : threads) th.join();
    const auto all = listed();
    EXPECT_EQ(all.size(), 30u);
    const std::set<std::pair<std::string, std::int64_t>> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 30u);
}

TEST(ConnectDeviceList, AnEntryIsReplacedByModelAndInterfaceAndOnlyWhenComplete) {
    std::filesystem::remove(Kelvo_ICAUtility::connectDevicePlistURL());
    ASSERT_TRUE(connectlist::store(entry("Vessa ZA540", 0, 1)));
    ASSERT_TRUE(connectlist::store(entry("Vessa ZA540 lab", 2, 0)));
    ASSERT_TRUE(connectlist::store(entry("Vessa ZA540", 2, 0)));  // the same model over the network: a second entry
    ASSERT_TRUE(connectlist::store(entry("Vessa ZA540", 0, 0)));  // replaces the USB one, at the end
    const std::vector<std::pair<std::string, std::int64_t>> expect = {
        {"Vessa ZA540 lab", 2}, {"Vessa ZA540", 2}, {"Vessa ZA540", 0}};
    EXPECT_EQ(listed(), expect);
    EXPECT_EQ(*Kelvo_ICAUtility::readConnectDevicePlist()->back().find("capabilities")->find("cr")->asInteger(), 0);
    auto noCaps = entry("Vessa ZA999", 0, 0);
    noCaps.capabilities.reset();
    EXPECT_FALSE(connectlist::store(noCaps));
    EXPECT_EQ(listed(), expect);
}

// A list that cannot be read is kept aside, never replaced by a list of the
// one entry the update adds: every other registered scanner stays on disk.
TEST(ConnectDeviceList, AListThatCannotBeReadIsKeptAside) {
    const std::filesystem::path file = Kelvo_ICAUtility::connectDevicePlistURL();
    const std::filesystem::path folder = file.parent_path();
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"corrupt", "<plist><array><dict><key>modelName</key><string>Vessa ZA540"},
        {"not a list", "<plist><dict/></plist>"},
        {"oversized", "<plist><array>" + std::string(foundation::plist::kMaxInputBytes, ' ') + "</array></plist>"},
    };
    for (const auto& [what, bytes] : damaged) {
        std::filesystem::remove(file);
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().filename().string().find(".damaged-") != std::string::npos) std::filesystem::remove(e.path());
        }
        ASSERT_TRUE(foundation::writeFileAtomically(file, bytes));
        ASSERT_TRUE(connectlist::store(entry("Vessa ZA120", 0, 0))) << what;
        EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::int64_t>>{{"Vessa ZA120", 0}})) << what;
        std::vector<std::filesystem::path> aside;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0) {
                aside.push_back(e.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u) << what;
        std::string kept;
        ASSERT_TRUE(foundation::readFile(aside[0], kept, SIZE_MAX));
        EXPECT_EQ(kept, bytes) << what;
    }
}

TEST(ConnectDeviceList, TheWaitForAnEntryEndsAfterTwoMinutesAndIgnoresEntriesFromBeforeARefresh) {
    std::filesystem::remove(Kelvo_ICAUtility::connectDevicePlistURL());
    ::setenv("ORBELLINA_BONJOUR", "sim", 1);  // the refresh's discovery stays inside the test
    // A clock 100 times faster than real time: the wait's two minutes pass in 1.2 s.
    auto clock = std::make_shared<dispatch::ScaledClock>(100.0);
    dispatch::ScopedClock scoped(clock);
    auto& browser = Kelvo_ICABrowse::sharedInstance();
    auto request = [&](Value* dic) {
        const auto start = clock->now();
        const bool found = browser.RequestCapability("Vessa ZA540", dic);
        return std::make_pair(found, clock->now() - start);
    };
    Value dic;
    auto [found, took] = request(&dic);
    EXPECT_FALSE(found);
    EXPECT_GE(took, 120s);

    ASSERT_TRUE(connectlist::store(entry("Vessa ZA540", 0, 0)));
    std::tie(found, took) = request(&dic);
    EXPECT_TRUE(found);    // no refresh: any entry counts
    EXPECT_LT(took, 10s);  // at once (a scaled clock moves on while the machine is busy)
    EXPECT_EQ(*dic.find("modelName")->asString(), "Vessa ZA540");

    // Written before this refresh: it counts only once the refresh has ended
    // (with nothing to probe, as soon as the backends' looks are done).
    dispatch::sleepFor(10s);
    browser.RefreshList_Start();
    std::tie(found, took) = request(&dic);
    EXPECT_TRUE(found);
    EXPECT_FALSE(browser.refreshStatus().RefreshList());
    EXPECT_LT(took, 120s);
    browser.RefreshList_Stop();
}
