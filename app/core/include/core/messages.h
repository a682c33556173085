// Error messages and message boxes: the box for an error code is chosen by
// the code's kind byte alone (ChooseMessage, pure), then presented through a
// MessageBoxHost (the platform's alert by default; tests and unattended runs
// install their own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {
class Window;
}

namespace core {

enum class BoxStyle {
    None,            // nothing shown, answers 1
    Notice,          // critical, one button
    NoticeWithCode,  // critical, message + code line, help button
    Question,        // warning, two buttons
    Warning,         // warning, one button: a notice about no failure
};

struct MessageSpec {
    uint32_t code = 0;  // after the kind remap
    BoxStyle style = BoxStyle::Notice;
    int messageId = 0;
    std::string text;      // message (filled) and, with code, the code line
    std::string message;   // the message alone, without the code line
    std::string codeLine;  // "Code:m,k,d" or ""
    std::vector<std::string> buttons;
    bool help = false;  // a help button (3866) that opens the error help
    std::string helpTitle;
    bool selectorOnSecond = false;  // kinds 0x9D and 0xF8
};

// The file-name prefix of the scan-engine driver, for message 9084 (set by
// the driver; "" when none).
void SetScanNamePrefixSource(std::function<std::string()> source);

MessageSpec ChooseMessage(uint32_t code, int context);

// Shows a chosen message; answers 1 for the first button, else 2. help() opens
// the error help and must leave the box open.
class MessageBoxHost {
  public:
    virtual ~MessageBoxHost();
    virtual int present(const MessageSpec& spec, ui::Window* parent, const std::function<void()>& help) = 0;
};
// Installs the host (null restores the default: the platform's alert; without
// a toolkit the message goes to stderr and a question answers 2).
void SetMessageBoxHost(std::shared_ptr<MessageBoxHost> host);

// From any thread. Answers 1 when the first button closed the box (and for
// kinds that show nothing), else 2.
int ErrorMessageBox(ui::Window* window, uint32_t code, int context);
// The same on the main thread (the box runs its own local loop there).
int ErrorMessageBox_mt(ui::Window* window, uint32_t code, int context);

// A notice with a text of its own (a device's error text), one button,
// through the same host.
int ShowErrorText(ui::Window* window, const std::string& text, int context);

// A warning in the application's own words that reports no failure (settings
// that changed with the scanner), one button, through the same host.
int ShowWarningText(ui::Window* window, const std::string& text, int context);

// A notice in the application's own words about a failure with a code: the
// text, then the code's line, one button, through the same host.
int ShowErrorWithCode(ui::Window* window, const std::string& text, uint32_t code, int context);

// A question in the application's own words: the text and two buttons
// (the first one answers 1), through the same host; 2 when no box can show.
int AskQuestion(ui::Window* window, const std::string& text, const std::vector<std::string>& buttons, int context);

// The scan-finished dialog (8124, title 9600, modal).
int ShowScanFinish(ui::Window* window, int context);

// The model's year is 14 or later and the web manual flag is 5050.
bool IsDispWebHelpErr(int context);

}  // namespace core
