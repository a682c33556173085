/*
 * Builds the menus as plain data, with titles looked up for one context, and finds an item's
 * action again by its tag.
 */
#include "orbellina/menus.h"

#include "core/strings.h"

namespace orbellina {

namespace {

constexpr int kAppNameId = 9153;

// Fills one mark only: a "%s" anywhere wins over an earlier "%@", and a format with neither comes
// back unchanged.
std::string withName(const std::string& format, const std::string& name) {
    std::string out = format;
    for (const char* mark : {"%s", "%@"}) {
        const std::size_t at = out.find(mark);
        // Both marks are two characters long, hence the 2. Returning at once keeps a mark inside
        // the name itself from being replaced.
        if (at != std::string::npos) return out.replace(at, 2, name);
    }
    return out;
}

}  // namespace

std::vector<Menu> applicationMenus(const MenuActions& actions, int context) {
    const std::string name = core::Text(context, kAppNameId);
    auto text = [context](int id) { return core::Text(context, id); };
    std::vector<Menu> menus;
    // Tags must stay unique across all the menus, since the lookup takes the first match.
    menus.push_back(Menu{name,
                         {MenuItem{1000, withName(text(9500), name), actions.about},
                          MenuItem{1001, text(9511), actions.preferences},
                          MenuItem{1002, withName(text(9503), name), {}},
                          MenuItem{1003, withName(text(9504), name), {}},
                          MenuItem{1004, text(9508), {}},
                          MenuItem{1005, withName(text(9507), name), actions.quit}}});
    menus.push_back(Menu{text(9520),
                         {MenuItem{2000, text(9521), {}}, MenuItem{2001, text(9522), {}},
                          MenuItem{2002, text(9523), {}}, MenuItem{2003, text(9524), {}},
                          MenuItem{2004, text(9525), {}}}});
    menus.push_back(Menu{text(9509),
                         {MenuItem{3000, text(9506), {}}, MenuItem{3001, text(9510), {}},
                          MenuItem{3002, text(9501), {}}}});
    return menus;
}

// The result is empty for an unknown tag and also for an item built with {}, such as 1002; test it
// before calling, as an empty std::function throws.
std::function<void()> menuAction(const std::vector<Menu>& menus, int tag) {
    for (const Menu& m : menus)
        for (const MenuItem& i : m.items)
            if (i.tag == tag) return i.action;
    return {};
}

}  // namespace orbellina
