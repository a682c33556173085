#include "orbellina/command_line.h"

#include <string_view>

#include "appleevents/launch.h"
#include "foundation/process.h"

namespace orbellina {

namespace ae = appleevents;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    if (argc > 0 && argv[0] != nullptr) line.program = argv[0];
    const std::string_view launchOption = ae::kLaunchEventOption;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view a = argv[i];
        if (startsWith(a, launchOption)) {
            line.launchEventFile = std::string(a.substr(launchOption.size()));
        } else if (a == kUnattendedOption) {
            line.unattended = true;
        } else if (a == kWindowsOption) {
            line.windows = true;
        } else if (startsWith(a, kAnswersOption)) {
            line.answersFile = std::string(a.substr(std::string_view(kAnswersOption).size()));
        } else {
            line.arguments.emplace_back(a);
        }
    }
    return line;
}

ae::AppleEvent forwardedEvent(const std::optional<ae::AppleEvent>& launchEvent,
                              const std::vector<std::string>& arguments) {
    if (launchEvent) return *launchEvent;
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.target = ae::Descriptor::bundleID(foundation::kAppBundleId);
    if (arguments.empty()) {
        e.eventID = kAEReopenApplication;
        return e;
    }
    e.eventID = ae::kAEOpenApplication;
    ae::Descriptor list = ae::Descriptor::list();
    for (const std::string& a : arguments) list.insertDescriptor(ae::Descriptor::utf8(a));
    e.setParamDescriptor(std::move(list), ae::keyAEPropData);
    return e;
}

}  // namespace orbellina
