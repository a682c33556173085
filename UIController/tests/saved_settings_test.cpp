// Reading another folder's saved device settings and merging a store of them
// into the live ones, on a controller driven directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Class/UC_UIController.h"
#include "orb_ids.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;

constexpr uint32_t kHost = 0x20001;
constexpr uint32_t kLocale = 0x10009;        // a scalar
constexpr uint32_t kInterfaces = 0x1050000;  // a list
constexpr uint32_t kMethods = 0x1040000;     // a list the live store lacks

class SavedSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        c_.Initialize();
        c_.UIIDInfo_SetString(kUIIDPrefFolder, PrefFolder().string(), 1024, 0, UIID_TYPE_STRING, -1);
    }
    void Live(const std::string& host) {
        c_.UIIDInfo_SetString(kHost, host, 256, 0, UIID_TYPE_STRING, -1);
        c_.UIIDInfo_SetValue(kLocale, 4670, UIID_TYPE_VALUE);
        c_.UIIDInfo_DelValueAll(kInterfaces);
        c_.UIIDInfo_SetValue(kInterfaces, 4720, UIID_TYPE_VALUE_ARRAY);
        c_.UIIDInfo_SetValue(kInterfaces, 4721, UIID_TYPE_VALUE_ARRAY);
    }
    // A saved main store: the host string, an empty interface list and a
    // method list; no locale.
    static StoreMap Saved() {
        auto saved = std::make_unique<UC_UIIDInfo>();
        saved->SetString(kHost, "Saved", 256, 0, UIID_TYPE_STRING, -1);
        saved->SetValueNum(kInterfaces, 0);
        saved->SetValue(kMethods, 7, UIID_TYPE_VALUE_ARRAY);
        StoreMap stores;
        stores[ids::page::kStore] = std::move(saved);
        return stores;
    }

    UC_UIController c_;
};

TEST_F(SavedSettings, AFolderWithoutADeviceFileGivesNothing) {
    const std::filesystem::path empty = PrefFolder() / "empty-model";
    std::filesystem::create_directories(empty);
    StoreMap stores;
    PageMap pages;
    EXPECT_FALSE(c_.GetDevUserSettings(empty.string(), &stores, &pages));
    EXPECT_TRUE(stores.empty());
    EXPECT_TRUE(pages.empty());
}

TEST_F(SavedSettings, MergeReplacesListedKeysAndKeepsTheHostGivenAtLaunch) {
    struct Case {
        const char* host;
        const char* hostAfter;
    };
    const Case cases[] = {
        {"Fhw_Scan", "Fhw_Scan"},  // the launch's host name wins
        {"Pqm", "Saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Live(c.host);
        c_.SetPageID(3301);
        StoreMap saved = Saved();
        EXPECT_TRUE(c_.MergeUIIDInfo(saved));
        EXPECT_EQ(c_.MainString(kHost), c.hostAfter);
        EXPECT_EQ(c_.UIIDInfo_GetValueNum(kInterfaces), kAbsent);  // an empty saved list removes the key
        EXPECT_EQ(c_.UIIDInfo_GetValue(kLocale, 0), 4670u);        // absent from the saved store: kept
        EXPECT_EQ(c_.UIIDInfo_GetValue(kMethods, 0), 7u);
        EXPECT_EQ(c_.GetPageID(), 3301);  // the page before the merge
    }
}

TEST_F(SavedSettings, MergeWithoutACurrentPageMergesNothing) {
    Live("Pqm");
    StoreMap saved = Saved();
    ASSERT_EQ(c_.GetPageID(), 0);
    EXPECT_FALSE(c_.MergeUIIDInfo(saved));
    EXPECT_EQ(c_.MainString(kHost), "Pqm");
    EXPECT_EQ(c_.UIIDInfo_GetValueNum(kInterfaces), 2u);
}

}  // namespace
}  // namespace fennick
