/*
 * Builds the application's menus as plain data and finds an entry's action by its tag.
 * ApplicationMenus takes the titles from the text ids of the given context and attaches the
 * caller's actions to three entries of the first menu. The other entries carry an empty action.
 */
#include "core/menus.h"

#include "core/strings.h"

namespace core {

namespace {

constexpr int kAppNameId = 9153;

std::string withName(const std::string& format, const std::string& name) {
    std::string out = format;
    for (const char* mark : {"%s", "%@"}) {
        const std::size_t at = out.find(mark);
        // Returns after one replacement, so a mark inside the name itself is not replaced in turn.
        if (at != std::string::npos) return out.replace(at, 2, name);
    }
    return out;
}

}  // namespace

std::vector<Menu> ApplicationMenus(const MenuActions& actions, int context) {
    const std::string name = Text(context, kAppNameId);
    auto text = [context](int id) { return Text(context, id); };
    std::vector<Menu> menus;
    menus.push_back(Menu{name,
                         {MenuItem{kMenuAbout, withName(text(9500), name), "", actions.about},
                          MenuItem{kMenuPreferences, text(9511), "Ctrl+,", actions.preferences},
                          MenuItem{kMenuQuit, withName(text(9507), name), "Ctrl+Q", actions.quit}}});
    menus.push_back(Menu{text(9520),
                         {MenuItem{kMenuCut, text(9521), "Ctrl+X", {}}, MenuItem{kMenuCopy, text(9522), "Ctrl+C", {}},
                          MenuItem{kMenuPaste, text(9523), "Ctrl+V", {}}, MenuItem{kMenuDelete, text(9524), "Del", {}},
                          MenuItem{kMenuSelectAll, text(9525), "Ctrl+A", {}}}});
    menus.push_back(Menu{text(9509),
                         {MenuItem{kMenuMinimize, text(9506), "Ctrl+M", {}}, MenuItem{kMenuZoom, text(9510), "", {}},
                          MenuItem{kMenuBringAllToFront, text(9501), "", {}}}});
    return menus;
}

// The result is empty both for an unknown tag and for an entry without an action. Test it before
// calling, because calling an empty std::function throws.
std::function<void()> MenuAction(const std::vector<Menu>& menus, int tag) {
    for (const Menu& m : menus)
        for (const MenuItem& i : m.items)
            if (i.tag == tag) return i.action;
    return {};
}

}  // namespace core
