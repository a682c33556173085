// The program's Qt application: what a program with windows makes on its main
// thread before it runs the main queue.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>

namespace ui::qt {

// The application id of the program as a desktop application: its desktop
// entry and its icon in the icon theme carry this name.
inline constexpr const char* kApplicationId = "com.vessa.Orbellina";

// The windows' icon: the icon theme's kApplicationId (the installed hicolor
// icon), else the SVG that the build and the install put in
// <prefix>/share/icons/hicolor/scalable/apps beside the program.
QIcon applicationIcon();

// Takes the quit events sent to the application that the program's own end
// of the main loop did not send (the session manager's at the end of the
// desktop session): onQuitAsked is called instead and Qt's loop goes on.
// Dropping the returned object stops it (GUI thread, the application made).
std::unique_ptr<QObject> takeQuitRequests(std::function<void()> onQuitAsked);

// Makes the QApplication on the calling thread, installs the Qt toolkit (the
// main queue bound to Qt's event loop, so dispatch::runMain() runs Qt's loop
// and dispatch::stopMain() ends it) and keeps the application running when its
// last window closes: the program decides when to quit. Every window gets
// applicationIcon(); the desktop file name and the windows' class (WM_CLASS)
// are kApplicationId. onActiveChanged is
// called on the main thread when the application becomes active (true) or
// inactive (false); onQuitAsked as with takeQuitRequests. argc must outlive
// the returned session, which ends the application when dropped.
std::shared_ptr<void> startApplication(int& argc, char** argv, std::function<void(bool active)> onActiveChanged,
                                       std::function<void()> onQuitAsked = {});

}  // namespace ui::qt
