// Our own "--" options out of the command line, and what a second start hands
// the running instance.
#include "orbellina/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ob = orbellina;
namespace ae = appleevents;

namespace {

// The vector is a copy, so putting the program name in front leaves the caller's table as it was.
// The name counts too: two options make an argc of 3.
ob::CommandLine parse(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "orbellina");
    return ob::parseCommandLine(int(argv.size()), argv.data());
}

TEST(CommandLine, OwnOptionsAreTakenOutAndTheRestStaysInOrder) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> arguments;
        bool unattended;
        std::optional<std::string> answers;
        std::optional<std::string> launchEvent;
        // Defaulted, so a row written without a sixth value expects false.
        bool windows = false;
    };
    // In the third row, for example, "--unattended" and "--answers=a.toml" are taken out,
    // "-o=document" is what remains, and the answers file is "a.toml".
    const Case cases[] = {
        {{}, {}, false, std::nullopt, std::nullopt},
        {{"-o=photo", "/x=jpg"}, {"-o=photo", "/x=jpg"}, false, std::nullopt, std::nullopt},
        {{"--unattended", "-o=document", "--answers=a.toml"}, {"-o=document"}, true, "a.toml", std::nullopt},
        {{"--launch-event=/run/e.bin", "-d=\"A B\""}, {"-d=\"A B\""}, false, std::nullopt, "/run/e.bin"},
        // A later one of a kind wins; a look-alike is a launch option.
        {{"--answers=a", "--answers=b", "--unattendedx"}, {"--unattendedx"}, false, "b", std::nullopt},
        {{"--answers="}, {}, false, "", std::nullopt},
        {{"--unattended", "--windows", "-o=auto"}, {"-o=auto"}, true, std::nullopt, std::nullopt, true},
        {{"--windowsx"}, {"--windowsx"}, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const ob::CommandLine line = parse(c.argv);
        EXPECT_EQ(line.program, "orbellina");
        EXPECT_EQ(line.arguments, c.arguments);
        EXPECT_EQ(line.unattended, c.unattended);
        // Compared as optionals: "--answers=" gives an empty string, which is not the same as
        // nullopt for an option that was not given.
        EXPECT_EQ(line.answersFile, c.answers);
        EXPECT_EQ(line.launchEventFile, c.launchEvent);
        EXPECT_EQ(line.windows, c.windows);
    }
}

TEST(CommandLine, SecondStartForwardsItsEventElseItsArgumentsElseAReopen) {
    ae::AppleEvent button;
    button.eventClass = ae::kCoreEventClass;
    button.eventID = ae::kAEOpenApplication;
    button.setParamDescriptor(ae::Descriptor::bytes(ae::fourCC("KAgt"), {1, 2, 3}), ae::keyAEPropData);
    // An event at hand is passed on unchanged, and the arguments beside it are left out.
    EXPECT_EQ(ob::forwardedEvent(button, {"-o=photo"}), button);

    const ae::AppleEvent open = ob::forwardedEvent(std::nullopt, {"-o=photo", "-d=A B"});
    EXPECT_EQ(open.eventClass, ae::kCoreEventClass);
    EXPECT_EQ(open.eventID, ae::kAEOpenApplication);
    const ae::Descriptor* prdt = open.paramDescriptorForKeyword(ae::keyAEPropData);
    ASSERT_NE(prdt, nullptr);
    // Asserted before the items are read, whose indexes start at 1. Each argument is one item, so
    // the space in "-d=A B" does not split it.
    ASSERT_EQ(prdt->numberOfItems(), 2);
    EXPECT_EQ(prdt->descriptorAtIndex(1)->descriptorType(), ae::typeUTF8Text);
    EXPECT_EQ(prdt->descriptorAtIndex(2)->stringValue(), "-d=A B");

    // With neither an event nor arguments the result has another event ID and carries no launch
    // data.
    const ae::AppleEvent reopen = ob::forwardedEvent(std::nullopt, {});
    EXPECT_EQ(reopen.eventID, ob::kAEReopenApplication);
    EXPECT_EQ(reopen.paramDescriptorForKeyword(ae::keyAEPropData), nullptr);
}

}  // namespace
