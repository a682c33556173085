/*
 * Sorts argv into the program's own options and launch options, and builds the event that passes a
 * start on to a running instance. parseCommandLine makes one pass and reports no errors: an option
 * it does not recognise simply joins the launch options. Those arguments, with the launching event
 * if there is one, are the input of forwardedEvent, which picks one of three events. Nothing here
 * keeps state between calls.
 */
#include "orbellina/command_line.h"

#include <string_view>

#include "appleevents/launch.h"
#include "foundation/process.h"

namespace orbellina {

namespace ae = appleevents;

namespace {

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
// failing: "--an" does not match "--answers=".
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The option names are typed out in this static text, not taken from the constants, so a renamed
// option has to be changed here too.
const char* Usage() {
    return "usage: orbellina [LAUNCH OPTION]...\n"
           "       orbellina --unattended [--answers=FILE] [--windows] [LAUNCH OPTION]...\n"
           "       orbellina --help | --version\n"
           "\n"
           "Opens the main window of Orbellina, or runs the function the launch options name. A second\n"
           "start hands its launch options to the running instance.\n"
           "\n"
           "Launch options: a minus sign or a slash, a key of which only the first letter counts, \"=\"\n"
           "and a value (double quotes around it are dropped):\n"
           "  -o=WORD[,WORD]...  functions to run: mainoneclick, auto, photo, document, copy, driftel,\n"
           "                     stitch, custom, ocr, mail, pdf, preferences, settings, selector, ...\n"
           "  -x=WORD[,WORD]...  formats a caller accepts: auto, jpg, tif, png, pdf, mpdf\n"
           "  -d=NAME            the scanner, by model name\n"
           "  -p=FOLDER          the save folder (an existing folder)\n"
           "  -z=FILE            the output file\n"
           "  -r=NAME            waits for the scanner NAME to be connected, registers it and ends\n"
           "  -i=WORD            install, update or uninstall: switches the button agent on, resets\n"
           "                     the settings, or removes them and switches the agent off; then ends\n"
           "\n"
           "Options of this program:\n"
           "  --unattended       runs one function with nobody at the screen (offscreen): questions take\n"
           "                     scripted answers, each saved file is printed; ends with the result\n"
           "  --answers=FILE     answers of an unattended run, over the built-in ones (TOML)\n"
           "  --windows          an unattended run shows its own windows, offscreen\n"
           "  -h, --help         prints this help and ends\n"
           "  --version          prints the version and ends\n"
           "\n"
           "Exit codes: 0 done; 1 failed; 2 bad use; 3 another instance runs; 130 interrupted.\n";
}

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
            // "--answers=a.toml" yields "a.toml"; "--answers=" yields a set but empty string,
            // which differs from the option being absent; "--answers" without the sign matches no
            // branch and becomes a launch option.
            line.answersFile = std::string(a.substr(std::string_view(kAnswersOption).size()));
        } else {
            line.arguments.emplace_back(a);
        }
    }
    return line;
}

ae::AppleEvent forwardedEvent(const std::optional<ae::AppleEvent>& launchEvent,
                              const std::vector<std::string>& arguments) {
    // The launching event wins outright: arguments given beside it are not added to it.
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
    // One item per argument keeps spaces intact: "-o=photo" and "-p=/My Scans" make two items,
    // with no quoting to undo.
    for (const std::string& a : arguments) list.insertDescriptor(ae::Descriptor::utf8(a));
    e.setParamDescriptor(std::move(list), ae::keyAEPropData);
    return e;
}

}  // namespace orbellina
