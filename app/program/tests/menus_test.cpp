// The menus: every tag with a text of its own, the application's name filled
// in, and the three actions the program handles itself.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/strings.h"
#include "orbellina/menus.h"
#include "orbtest/paths.h"

namespace ob = orbellina;

namespace {

// Builds the menus once from the strings in the source tree, then checks that one result: titles
// and tags first, then the actions looked up by tag.
TEST(Menus, TitlesAreReadByIdWithTheNameFilledInAndOurActionsBound) {
    core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources" / "strings");
    std::string called;
    // Each callback leaves its own name in `called`, so the loop below can tell which one ran.
    ob::MenuActions actions{[&] { called = "about"; }, [&] { called = "preferences"; }, [&] { called = "quit"; }};
    const auto menus = ob::applicationMenus(actions, 123456);
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].title, "Orbellina");
    std::set<int> tags;
    for (const auto& m : menus) {
        EXPECT_FALSE(m.title.empty());
        for (const auto& i : m.items) {
            tags.insert(i.tag);
            EXPECT_FALSE(i.title.empty()) << i.tag;
            EXPECT_EQ(i.title.find('%'), std::string::npos) << i.title;
        }
    }
    // Comparing whole sets fails on a missing tag as well as an unexpected one, so a new menu item
    // must be added here.
    EXPECT_EQ(tags, (std::set<int>{1000, 1001, 1002, 1003, 1004, 1005, 2000, 2001, 2002, 2003, 2004, 3000, 3001, 3002}));
    EXPECT_EQ(menus[0].items[0].title, "About Orbellina");
    EXPECT_EQ(menus[0].items[5].title, "Quit Orbellina");
    for (const auto& [tag, name] : {std::pair{1000, "about"}, {1001, "preferences"}, {1005, "quit"}}) {
        auto action = ob::menuAction(menus, tag);
        ASSERT_TRUE(action) << tag;
        action();
        EXPECT_EQ(called, name);
    }
    // Tag 2000 is in the menus and 4242 is not, yet both lookups must come back empty.
    EXPECT_FALSE(ob::menuAction(menus, 2000)) << "cut is the toolkit's own";
    EXPECT_FALSE(ob::menuAction(menus, 4242));
    // Keeps the folder set above from carrying over into later tests of the same process.
    core::SetStringsFolder({});
}

}  // namespace
