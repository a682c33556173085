// The program's Qt application: what a program with windows makes on its main
// thread before it runs the main queue.
#pragma once

#include <functional>
#include <memory>

namespace ui::qt {

// Makes the QApplication on the calling thread, installs the Qt toolkit (the
// main queue bound to Qt's event loop, so dispatch::runMain() runs Qt's loop
// and dispatch::stopMain() ends it) and keeps the application running when its
// last window closes: the program decides when to quit. onActiveChanged is
// called on the main thread when the application becomes active (true) or
// inactive (false). argc must outlive the returned session, which ends the
// application when dropped.
std::shared_ptr<void> startApplication(int& argc, char** argv, std::function<void(bool active)> onActiveChanged);

}  // namespace ui::qt
