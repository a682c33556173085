// Qt for tests: the process's QApplication on the offscreen platform (no
// display), with the main queue bound to its event loop and the Qt toolkit
// installed, and a wait that turns Qt's event loop until a condition holds.
#pragma once

#include <functional>

class QApplication;
class QWidget;

namespace uitest {

// Made on first use, on the calling thread, which becomes the main thread.
QApplication& app();

// Turns Qt's event loop (and so the main queue) until pred holds or
// realLimitMs of real time have passed; returns pred(). Each turn sleeps only
// until the next event or for at most a few milliseconds.
bool pumpUntil(const std::function<bool()>& pred, int realLimitMs = 20000);

// Turns Qt's event loop until no event is waiting.
void pump();

}  // namespace uitest
