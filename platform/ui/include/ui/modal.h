// Modal runs and alerts from any thread, without toolkit types.
//
// From a worker the window is opened on the main thread and the worker waits
// for the answer on a promise, without limit (a person answers); a toolkit
// that shuts down before the window answers breaks the promise and the call
// answers kModalClosed. On the main thread a local event loop runs until the
// window closes; workers never run a nested event loop. Without a toolkit
// nothing is shown and the call answers kModalNotShown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/export.h"

namespace ui {

class Window;

inline constexpr int kModalNotShown = 0;
inline constexpr int kModalClosed = -1;

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

struct AlertSpec {
    AlertStyle style = AlertStyle::Critical;
    std::string title;  // window title; "" for the program's name
    std::string text;
    std::string detail;                // a smaller line under the text (an error's code); "" for none
    std::vector<std::string> buttons;  // answer 1 for the first, 2 for the second, ...
    // A help button that calls onHelp on the main thread and leaves the box open.
    std::string helpButton;
    std::function<void()> onHelp;
    int escapeAnswer = 2;  // Escape or closing the window
};

// open(done) runs on the main thread: it shows a window and calls done(answer)
// once when the window closes.
using ModalOpen = std::function<void(std::function<void(int)> done)>;

class UI_EXPORT ModalRunner {
  public:
    virtual ~ModalRunner();
    // Shows the alert from within open (main thread).
    virtual void openAlert(const AlertSpec& spec, Window* parent, std::function<void(int)> done) = 0;
    // A local event loop on the main thread until *finished holds.
    virtual void runLocalLoop(const std::function<bool()>& finished) = 0;
};

// The toolkit installs its runner (null removes it).
UI_EXPORT void setModalRunner(std::shared_ptr<ModalRunner> runner);
UI_EXPORT std::shared_ptr<ModalRunner> modalRunner();

UI_EXPORT int runModal(const ModalOpen& open);
UI_EXPORT int runAlert(const AlertSpec& spec, Window* parent = nullptr);

}  // namespace ui
