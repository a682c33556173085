// The menus: every tag with a text of its own, the application's name filled
// in, the three actions the caller gives, and the keys of a Linux desktop.
#include "core/menus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/strings.h"
#include "orbtest/paths.h"

namespace {

TEST(Menus, TitlesAreReadByIdWithTheNameFilledInAndTheCallersActionsBound) {
    core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources" / "strings");
    // Each action overwrites this one string through its reference capture, so after a call it
    // names the action that ran last.
    std::string called;
    core::MenuActions actions{[&] { called = "about"; }, [&] { called = "preferences"; }, [&] { called = "quit"; }};
    const auto menus = core::ApplicationMenus(actions, 123456);
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].title, "Orbellina");
    EXPECT_EQ(menus[1].title, "Edit");
    EXPECT_EQ(menus[2].title, "Window");
    // Sorted containers make the comparisons below independent of the order in which the menus
    // list their items.
    std::set<int> tags;
    std::map<int, std::string> keys;
    for (const auto& m : menus) {
        for (const auto& i : m.items) {
            tags.insert(i.tag);
            if (!i.shortcut.empty()) keys[i.tag] = i.shortcut;
            EXPECT_FALSE(i.title.empty()) << i.tag;
            // A percent sign left in a title would be a placeholder that never got its value.
            EXPECT_EQ(i.title.find('%'), std::string::npos) << i.title;
        }
    }
    // Hide, hide others and show all have no counterpart here.
    EXPECT_EQ(tags, (std::set<int>{1000, 1001, 1005, 2000, 2001, 2002, 2003, 2004, 3000, 3001, 3002}));
    EXPECT_EQ(menus[0].items[0].title, "About Orbellina");
    EXPECT_EQ(menus[0].items[2].title, "Quit Orbellina");
    // Only items with a shortcut enter the map, so 1000, 3001 and 3002 are among the tags but
    // missing here.
    EXPECT_EQ(keys, (std::map<int, std::string>{{1001, "Ctrl+,"},
                                                {1005, "Ctrl+Q"},
                                                {2000, "Ctrl+X"},
                                                {2001, "Ctrl+C"},
                                                {2002, "Ctrl+V"},
                                                {2003, "Del"},
                                                {2004, "Ctrl+A"},
                                                {3000, "Ctrl+M"}}));
    // The three names differ, so a value left over from the previous round cannot pass for the
    // current action.
    for (const auto& [tag, name] : {std::pair{1000, "about"}, {1001, "preferences"}, {1005, "quit"}}) {
        auto action = core::MenuAction(menus, tag);
        ASSERT_TRUE(action) << tag;
        action();
        EXPECT_EQ(called, name);
    }
    EXPECT_FALSE(core::MenuAction(menus, 2000)) << "cut is the window's own";
    // A tag that no menu has gives an empty action, just like an item without one, so the result
    // must be tested before it is called.
    EXPECT_FALSE(core::MenuAction(menus, 4242));
    core::SetStringsFolder({});
}

}  // namespace
