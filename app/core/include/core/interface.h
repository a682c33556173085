// CInterface: the stateless operations that turn what a start was given into
// settings of the settings model (launch options, the launching event), tell
// the model the machine's facts and devices, and hand the files of a finished
// scan to what the user chose. Every call carries the start token (uicid).
//
// Also here: the push page id that the scan road reads, and the two calls the
// core makes into the application's life (end a start, ask to quit).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "appleevents/descriptor.h"
#include "core/dialogs.h"
#include "lorrow/button_info.h"

namespace ui {
class Window;
}

namespace core {

// One item of a flattened launching event: bytes of a 'KAgt' item, or text.
using LaunchItem = std::variant<std::string, std::vector<uint8_t>>;

// What a start analyses: the launching event (null when none) and the
// command-line arguments without the program path.
struct LaunchInput {
    const appleevents::AppleEvent* event = nullptr;
    std::vector<std::string> arguments;
};

class CInterface {
  public:
    // Appends the event's items, in order: 'KAgt' bytes; 'utf8' and 'utxt'
    // text; the words of 'TEXT'; nested lists recursively. Other types and
    // text that is not valid are skipped. Always true.
    static bool AnalysisAppleEvent(const appleevents::AppleEvent& event, std::vector<LaunchItem>& out);
    static bool AnalysisAppleEvent(const appleevents::Descriptor& list, std::vector<LaunchItem>& out);

    // Turns the launch into settings. True when the start goes on to run a
    // function; false when a maintenance or registration request was carried
    // out (the start then ends). refresh = 1 when an "r" option had a value.
    static bool AnalysisOption(int uicid, const std::optional<KELVAGENT_ButtonInfo>& buttonInfo,
                               const LaunchInput& input, signed char& refresh);

    // The machine's facts and the OCR languages present, at every start.
    static void InitializeOSInfomation(int uicid);
    // The temporary folder and the length unit.
    static void InitializeOSInfomation2(int uicid);

    // Registers one device in `slot`; false (nothing written) when its table
    // file is missing.
    static bool SetDevice(int uicid, const std::string& name, int slot);

    // Hands the driver's scanned files to `application` (a path or an "@"
    // word); true on success.
    static bool LaunchApplication(ui::Window* window, int uicid, const std::string& application);
    // Reveals the files, after copying them into `folder` when copy = 1
    // (their paths become the copies). 32 on success; 0 when a copy failed.
    static int ExecuteDir(const std::string& folder, std::vector<ImageObject>& files, int copy, bool dated);
    // 0 when the application is not a file, 1 on a launch failure, 32 on
    // success. mode 1: once with all files; 2: once per file; 0: a file list.
    static int ExecuteApp(const std::string& application, const std::string& options,
                          const std::vector<ImageObject>& files, int mode, int uicid);
};

// The push page id of the latest accepted button event (0: none); read by the
// scan road, cleared by a cancel answered at the next-page question.
extern std::atomic<uint32_t> m_pageID;

// Ends the start of `token` (its settings-model context and locks); does
// nothing for a start that never initialised its slot.
void EndOrbelle(int token);
// Asks the application to quit; it quits only when no scan or start runs and
// every window agrees.
void RequestQuit();
// The same for a program left without windows (the last window closed, a
// start or a scan that ended with none open): the application quits only
// when, as it decides, still no window of ours is open; a window that opened
// meanwhile keeps it running.
void RequestQuitWithoutWindows();

// Installed by the application (start-up and program); empty hooks do nothing.
// Without a windowless hook, RequestQuitWithoutWindows uses the quit hook.
void SetEndOrbelleHook(std::function<void(int token)> hook);
void SetRequestQuitHook(std::function<void()> hook);
void SetWindowlessQuitHook(std::function<void()> hook);

}  // namespace core
