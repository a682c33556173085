// The application's menus as plain data, without a toolkit: the main window
// puts them on screen as its menu bar. Titles are read by string id; items
// carry their tag, their key (toolkit-neutral text such as "Ctrl+Q", empty
// for none) and what they do (empty for the items the window does itself:
// the edit menu on the focused text field, the window menu on its windows).
//
// Hide, hide others and show all (1002-1004) have no counterpart on a Linux
// desktop and are left out.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace core {

struct MenuItem {
    int tag = 0;
    std::string title;
    std::string shortcut;
    std::function<void()> action;  // empty: the window's own
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MenuActions {
    std::function<void()> about;
    std::function<void()> preferences;
    std::function<void()> quit;
};

// Menu tags.
inline constexpr int kMenuAbout = 1000;
inline constexpr int kMenuPreferences = 1001;
inline constexpr int kMenuQuit = 1005;
inline constexpr int kMenuCut = 2000;
inline constexpr int kMenuCopy = 2001;
inline constexpr int kMenuPaste = 2002;
inline constexpr int kMenuDelete = 2003;
inline constexpr int kMenuSelectAll = 2004;
inline constexpr int kMenuMinimize = 3000;
inline constexpr int kMenuZoom = 3001;
inline constexpr int kMenuBringAllToFront = 3002;

// The application menu (about, preferences, quit), the edit menu (cut, copy,
// paste, delete, select all) and the window menu (minimise, zoom, bring all
// to front), with texts of the context's language and the application's name
// filled in.
std::vector<Menu> ApplicationMenus(const MenuActions& actions, int context);

// The action of an item by tag; empty when no item has it or it has none.
std::function<void()> MenuAction(const std::vector<Menu>& menus, int tag);

}  // namespace core
