// The application menus as plain data, without a toolkit: the main window
// puts them on screen. Titles are read by string id; items carry their tag
// and what they do (none for the items the window's toolkit handles itself,
// such as cut and paste).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orbellina {

struct MenuItem {
    int tag = 0;
    std::string title;
    std::function<void()> action;  // empty: the toolkit's own standard action
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MenuActions {
    std::function<void()> about;
    std::function<void()> preferences;
    std::function<void()> quit;  // requestQuit()
};

// The application menu (1000 about, 1001 preferences, 1002-1004 hide and show,
// 1005 quit), the edit menu (2000-2004) and the window menu (3000-3002), with
// texts of the context's language and the application's name filled in.
std::vector<Menu> applicationMenus(const MenuActions& actions, int context);

// The action of an item by tag; empty when no item has it.
std::function<void()> menuAction(const std::vector<Menu>& menus, int tag);

}  // namespace orbellina
