// The program's Qt application: what a program with windows makes on its main
// thread before it runs the main queue.
#pragma once

#include <functional>
#include <memory>

#include <QIcon>

namespace ui::qt {

// The application id of the program as a desktop application: its desktop
// entry and its icon in the icon theme carry this name.
inline constexpr const char* kApplicationId = "com.vessa.Orbellina";

// The windows' icon: the icon theme's kApplicationId (the installed hicolor
// icon), else the SVG that the build and the install put in
// <prefix>/share/icons/hicolor/scalable/apps beside the program.
QIcon applicationIcon();

// Makes the QApplication on the calling thread, installs the Qt toolkit (the
// main queue bound to Qt's event loop, so dispatch::runMain() runs Qt's loop
// and dispatch::stopMain() ends it) and keeps the application running when its
// last window closes: the program decides when to quit. Every window gets
// applicationIcon(). onActiveChanged is
// called on the main thread when the application becomes active (true) or
// inactive (false). argc must outlive the returned session, which ends the
// application when dropped.
std::shared_ptr<void> startApplication(int& argc, char** argv, std::function<void(bool active)> onActiveChanged);

}  // namespace ui::qt
