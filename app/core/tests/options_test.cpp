/*
 * Checks how the words of a start, given on the command line or in an Apple event, become
 * settings, dialogs or maintenance work. The first tests call the parsers directly; the fixture
 * tests send whole argument lists through CInterface::AnalysisOption and then look at the fake
 * model, the recorded dialogs and boxes, the fake device browser and the preferences folder. There
 * a true result goes with a start whose settings were written, while registration, install, update
 * and uninstall return false. The fake model and the browser port are shared state, so the order
 * of clearing, calling and checking matters.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/interface.h"
#include "core/launch.h"
#include "core/locks.h"
#include "core/model_bridge.h"
#include "core/startup.h"
#include "coretest/recording_hosts.h"
#include "coretest/start_fixture.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "modelfake/model_fake.h"
#include "orbtest/paths.h"
#include "support/lock_holder.h"

namespace fs = std::filesystem;

namespace {

using core::kFirstStartToken;

// An option is a dash or slash, a letter and, somewhere after it, an "=". The letter comes back in
// lower case and the value keeps its case. Only the first "=" separates, so "-p=a=b" gives p and
// "a=b". With two or more quotes the value is what lies between the first and the last, so
// x"A"y"B"z gives A"y"B.
TEST(LaunchArguments, Grammar) {
    struct Case {
        const char* argument;
        char letter;  // 0: not an option
        const char* value;
    };
    const Case cases[] = {
        {"-o=photo", 'o', "photo"},
        {"/O=PHOTO", 'o', "PHOTO"},
        {"-output=x", 'o', "x"},  // only the first letter counts
        {"-d=\"A B\"", 'd', "A B"},
        {"-d=  \"A B\" ", 'd', "A B"},
        {"-d=\"A", 'd', "\"A"},  // one quote stays
        {"-d=x\"A\"y\"B\"z", 'd', "A\"y\"B"},
        {"-o", 0, ""},
        {"-=photo", 0, ""},
        {"photo", 0, ""},
        {"/home/user/a.jpg", 0, ""},
        {"/home/x=y", 'h', "y"},  // a path holding "=" reads as an option of its first letter
        {"-p=a=b", 'p', "a=b"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto parsed = core::ParseLaunchArgument(c.argument);
        // For these arguments the parse must give nothing, so there is no pair to compare.
        if (c.letter == 0) {
            EXPECT_FALSE(parsed);
            continue;
        }
        // This has to be an ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, c.letter);
        EXPECT_EQ(parsed->second, c.value);
    }
    // The value of f is split here: "MSetSub" gives the tag "MSet" and sets the mSetSub flag.
    const core::LaunchOptions o = core::ParseLaunchArguments({"-o=photo", "-s=copy", "-f=MSetSub", "-q=1"});
    EXPECT_EQ(o.functions, "copy");  // o and s are one option; the later wins
    EXPECT_EQ(o.callerTag, "MSet");
    EXPECT_TRUE(o.mSetSub);
}

// The results are those of dropping the last character first and splitting at spaces afterwards.
// "-o=photo -d=A" loses its A and keeps an empty d, while the closing space of "-o=photo -d=AB "
// protects the B. A quoted space does not split, even when the drop takes the closing quote, so
// -d="A B" stays one word.
TEST(LaunchArguments, TextItemWordsDropTheTextsLastCharacter) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"-o=photo -d=A", {"-o=photo", "-d="}},
        {"-o=photo -d=AB ", {"-o=photo", "-d=AB"}},
        {"-d=\"A B\" -o=copyX", {"-d=\"A B\"", "-o=copy"}},
        {"-d=\"A B\"", {"-d=\"A B"}},
        {"x", {}},
        {"", {}},
        {"-o=photo\xC3\xA9", {"-o=photo"}},  // a character, not a byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::TextItemWords(c.text), c.words);
    }
}

// The digits after "error" are hexadecimal and the word matches in either case. It may follow
// another word after a comma, but it must begin its entry, so "xerror1" has no code. "error" with
// nothing behind it, or with letters that are no hex digits, has none either.
TEST(LaunchArguments, ErrorWords) {
    struct Case {
        const char* text;
        std::optional<uint32_t> code;
    };
    const Case cases[] = {
        {"error00098A00", 0x98A00u}, {"ERROR0000FF01", 0xFF01u}, {"error", std::nullopt},
        {"err", std::nullopt},       {"errorxyz", std::nullopt}, {"photo", std::nullopt},
        {"xerror1", std::nullopt},   {"error00000001", 1u},      {"photo,error0000FF0C", 0xFF0Cu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::ErrorWordCode(c.text), c.code);
    }
    // 65281 is 0xFF01 and 65292 is 0xFF0C, codes that also appear in the words above. 65280, one
    // below the first of them, has no dialog and gives 0. The title changes between 65284 and
    // 65285.
    EXPECT_EQ(core::ErrorDialogId(65281), 8104);
    EXPECT_EQ(core::ErrorDialogId(65292), 8124);
    EXPECT_EQ(core::ErrorDialogId(65280), 0);
    EXPECT_EQ(core::ErrorDialogTitle(65284), 9139);
    EXPECT_EQ(core::ErrorDialogTitle(65285), 9153);
}

using FakeBrowser = coretest::FakeDeviceBrowser;

// Runs AnalysisOption as the first start would, with doubles for the model, the dialogs and the
// device browser. Tests call analyse() and then compare what the doubles recorded.
class AnalysisOptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(foundation::Paths::preferencesFolder());
        ASSERT_TRUE(core::m_UIControll.Initialize(kFirstStartToken));
        core::SetDeviceBrowserPort(browser_);
    }
    // The port is global, so it is cleared here to keep a later test from reaching this fixture's
    // browser.
    void TearDown() override { core::SetDeviceBrowserPort(nullptr); }

    // Without an event the arguments alone decide. With one, the event's items or its button
    // record take part as the tests below show. The last parameter of AnalysisOption is refresh_,
    // which tests read after the call.
    bool analyse(std::vector<std::string> arguments, const appleevents::AppleEvent* event = nullptr,
                 std::optional<KELVAGENT_ButtonInfo> button = std::nullopt) {
        core::LaunchInput input;
        input.event = event;
        input.arguments = std::move(arguments);
        return core::CInterface::AnalysisOption(kFirstStartToken, button, input, refresh_);
    }
    // The settings written, in order, as "Set<kind> uiid=value".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        // Three kinds of calls are kept; others, such as Update and DeletePreference, are looked
        // up with callsOf. Ids are printed in hex and values in decimal, so "v10002=3300" is a
        // SetValue of 3300 under 0x10002.
        for (const modelfake::Call& c : model_.calls()) {
            if (c.function == "SetValue") out.push_back("v" + hex(c.uiid) + "=" + std::to_string(c.value));
            if (c.function == "SetString") out.push_back("s" + hex(c.uiid) + "=" + c.text);
            if (c.function == "SetPushScan") out.push_back("push");
        }
        return out;
    }
    static std::string hex(uint32_t v) {
        // Eight hex digits and the closing null fit easily, as the value has 32 bits.
        char b[16];
        std::snprintf(b, sizeof b, "%x", v);
        return b;
    }

    // Declared first, so it is built before the doubles below and destroyed after them.
    coretest::CoreFixture fixture_;
    coretest::RecordingDialogs dialogs_;
    modelfake::FakeModel& model_ = modelfake::FakeModel::instance();
    std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
    // Starts at a value that no test expects, so a 0 or 1 after the call shows that AnalysisOption
    // wrote it.
    signed char refresh_ = -1;
};

// Each case lists the writes in full and in order, so an extra, missing or moved write fails it.
// Unknown words, "-o" without a value and a bare path end with the same two writes as an empty
// command line. A device name goes to 0x2000001, and 0x2000000 then holds 33554433, which is that
// id in decimal; 0x10016 changes from 4911 to 4910. With "-z" the value under 0x10002 is 8106 in
// place of photo's 3302.
TEST_F(AnalysisOptionTest, CommandLineToSettings) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {{}, {"v10016=4911", "v10002=3300"}},
        {{"-o=photo,mail"}, {"v10016=4911", "v10002=3302", "v102ffff=1", "v1020001=3337"}},
        {{"-o=photo, mail"}, {"v10016=4911", "v10002=3302", "v102ffff=1", "v1020001=3337"}},
        {{"/O=PHOTO"}, {"v10016=4911", "v10002=3302"}},
        {{"-o"}, {"v10016=4911", "v10002=3300"}},
        {{"-o=nothing"}, {"v10016=4911", "v10002=3300"}},
        {{"-o=error"}, {"v10016=4911", "v10002=3300"}},
        {{"-x=jpg,foo"}, {"v10016=4911", "v100ffff=2", "v1000001=4321", "v1000002=0", "v10002=3300"}},
        {{"-x=JEPG"}, {"v10016=4911", "v100ffff=1", "v1000001=4320", "v10002=3300"}},
        {{"-d=\"Vessa A B\""}, {"s2000001=Vessa A B", "v2000000=33554433", "v10016=4910", "v10002=3300"}},
        {{"-f=MSetSub", "-l=L", "-y=Y"}, {"s20001=MSet", "v10016=4911", "s20004=L", "s20005=Y", "v10002=3300"}},
        {{"-o=photo", "-z=/tmp/out.txt"}, {"v10016=4911", "s20006=/tmp/out.txt", "v10002=8106"}},
        {{"-p=/no/such/folder"}, {"v10016=4911", "v10002=3300"}},
        {{"/home/user/scan.jpg"}, {"v10016=4911", "v10002=3300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // The model keeps its log between calls, so without this a case would also see the writes
        // of the cases before it.
        model_.log.clear();
        EXPECT_TRUE(analyse(c.arguments));
        EXPECT_EQ(writes(), c.writes);
        EXPECT_EQ(refresh_, 0);
    }
}

// Counterpart of the "-p=/no/such/folder" case above, which writes no folder. The directory has to
// be created before the call, because only then is the path stored.
TEST_F(AnalysisOptionTest, SaveFolderKeptWhenItExists) {
    const fs::path folder = fs::temp_directory_path() / "saves";
    fs::create_directories(folder);
    EXPECT_TRUE(analyse({"-p=" + folder.string()}));
    EXPECT_EQ(model_.storedString(0x6020001), folder.string());
}

// Three error words take two ways: 0x98A00 and 0xFF81 show a message box, 0xFF01 shows a dialog.
// Both ways leave 3335 under 0x10002. The records are not cleared between the calls, so the
// expected counts add up.
TEST_F(AnalysisOptionTest, ErrorWordsShowTheirMessage) {
    EXPECT_TRUE(analyse({"-o=error00098A00"}));
    ASSERT_EQ(fixture_.boxes->shown().size(), 1u);
    EXPECT_EQ(fixture_.boxes->shown()[0].code, 0x98A00u);
    EXPECT_EQ(model_.storedValue(0x10002), 3335u);

    EXPECT_TRUE(analyse({"-o=error0000FF01"}));
    ASSERT_EQ(dialogs_.records().size(), 1u);
    EXPECT_EQ(dialogs_.records()[0].dialogId, 8104);
    // The title follows from the code too: 0xFF01 has dialog 8104 and title 9139.
    EXPECT_EQ(dialogs_.records()[0].titleId, 9139);
    EXPECT_EQ(dialogs_.records()[0].showMode, core::kShowModal);
    EXPECT_EQ(model_.storedValue(0x10002), 3335u);

    // No dialog answers a code outside the dialog range: its message box shows.
    EXPECT_TRUE(analyse({"-o=error0000FF81"}));
    // Still the one dialog of the call before, so the new code went to the boxes alone.
    EXPECT_EQ(dialogs_.records().size(), 1u);
    ASSERT_EQ(fixture_.boxes->shown().size(), 2u);
    EXPECT_EQ(fixture_.boxes->shown()[1].code, 0xFF81u);
    EXPECT_EQ(model_.storedValue(0x10002), 3335u);
}

// Builds one list with an item of each text kind, two broken texts and a number, and checks first
// the flat list of items and then the settings made from it.
TEST_F(AnalysisOptionTest, EventItemsAreTheArguments) {
    namespace ae = appleevents;
    ae::AppleEvent event = coretest::ArgumentsEvent({"-o=copy"});
    // The list is a local object, so the items added to it reach the event only through
    // setParamDescriptor below.
    ae::Descriptor list = *event.paramDescriptorForKeyword(ae::keyAEPropData);
    // As a TEXT item this is split into words and loses its last character: "-x=png" survives
    // whole and "-d=A" becomes "-d=".
    const std::string text = "-x=png -d=A";
    list.insertDescriptor(ae::Descriptor::bytes(ae::fourCC("TEXT"), std::vector<uint8_t>(text.begin(), text.end())));
    // "-l=U" in UTF-16 big-endian, and text that is not valid.
    list.insertDescriptor(ae::Descriptor::bytes(ae::fourCC("utxt"), {0, '-', 0, 'l', 0, '=', 0, 'U'}));
    // 0xD800 is the first half of a surrogate pair, and the "x" behind it cannot complete one.
    list.insertDescriptor(ae::Descriptor::bytes(ae::fourCC("utxt"), {0xD8, 0x00, 0, 'x'}));
    // The byte 0xFF occurs in no valid UTF-8 text.
    list.insertDescriptor(ae::Descriptor::bytes(ae::typeUTF8Text, {'-', 'y', '=', 0xFF}));
    // A number is not text and gives no item, just like the two broken texts above.
    list.insertDescriptor(ae::Descriptor::int32(5));
    event.setParamDescriptor(list, ae::keyAEPropData);

    std::vector<core::LaunchItem> flat;
    core::CInterface::AnalysisAppleEvent(event, flat);
    // The first item and "-l=U" keep their last character; only the TEXT item is shortened.
    const std::vector<core::LaunchItem> expected{std::string("-o=copy"), std::string("-x=png"), std::string("-d="),
                                                 std::string("-l=U")};
    EXPECT_EQ(flat, expected);

    // The event's items replace the command line.
    EXPECT_TRUE(analyse({"-o=photo", "-y=Y"}, &event));
    // 3304 comes from the event's "-o=copy"; photo on the command line would have given 3302.
    EXPECT_EQ(model_.storedValue(0x10002), 3304u);
    EXPECT_EQ(model_.storedValue(0x1000001), 4323u);
    EXPECT_EQ(model_.storedString(0x20004), "U");
    // The command line's "-y=Y" left no trace, so the two sources are not merged.
    EXPECT_EQ(model_.storedString(0x20005), "");
    // The event's "-d=" has an empty value and counts as no device, hence 4911 and not 4910.
    EXPECT_EQ(model_.storedValue(0x10016), 4911u);
}

// The button record decides the function and the device: "-o=auto" and "-d=Other" lose to 3308 and
// "scanner-b". The command line is still read for the rest, which differs from an event of plain
// items, where it is replaced.
TEST_F(AnalysisOptionTest, ButtonEventIsAPushScanWhateverTheCommandLineSays) {
    const auto record = coretest::ButtonRecord("scanner-b", coretest::PushEventBytes(2));
    const appleevents::AppleEvent event = buttonLaunchEvent(record);
    EXPECT_TRUE(analyse({"-o=auto", "-d=Other", "-x=png"}, &event));
    EXPECT_EQ(model_.storedValue(0x10002), 3308u);
    EXPECT_EQ(model_.storedString(0x2000001), "scanner-b");
    EXPECT_EQ(model_.storedString(0x2040001), "scanner-b");
    // Other options of the command line still apply.
    EXPECT_EQ(model_.storedValue(0x1000001), 4323u);
    ASSERT_EQ(model_.callsOf("SetPushScan").size(), 1u);
    // The push scan is handed over last, after the settings are written.
    EXPECT_EQ(writes().back(), "push");

    // A record of fewer than eight items is no button event.
    namespace ae = appleevents;
    ae::AppleEvent shortEvent = coretest::ArgumentsEvent({"-o=copy"});
    ae::Descriptor list = *shortEvent.paramDescriptorForKeyword(ae::keyAEPropData);
    // This gives a list of two items, one of them with the button's type and bytes, so the right
    // type alone does not make a button record.
    list.insertDescriptor(ae::Descriptor::bytes(typeKelvAgentEventData, coretest::PushEventBytes(2)));
    shortEvent.setParamDescriptor(list, ae::keyAEPropData);
    EXPECT_FALSE(core::ExtractPushEventData(shortEvent));
    // Removes the SetPushScan of the first half, which would otherwise fail the last check.
    model_.log.clear();
    EXPECT_TRUE(analyse({}, &shortEvent));
    // The plain item "-o=copy" of the same list is still used, giving 3304.
    EXPECT_EQ(model_.storedValue(0x10002), 3304u);
    EXPECT_TRUE(model_.callsOf("SetPushScan").empty());
}

// The browser offers only "Other", so the wait for "Model" runs to its end. There are as many
// sleeps of one second as reads, 31 of each, and then the start gives up, asks for a refresh with
// no name and leaves the model without an Update.
TEST_F(AnalysisOptionTest, RegistrationWaitsThirtyOneReadsForTheModel) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    // Sleeps move this clock forward by themselves, so the 31 seconds take no real time.
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    browser_->devices = {"Other"};
    EXPECT_FALSE(analyse({"-r=Model", "-d=Model"}));
    EXPECT_EQ(refresh_, 1);
    EXPECT_EQ(browser_->reads, 31);
    EXPECT_EQ(clock->sleeps(), std::vector<dispatch::Duration>(31, std::chrono::seconds(1)));
    EXPECT_EQ(browser_->refreshes, std::vector<std::string>{""});
    EXPECT_TRUE(model_.callsOf("Update").empty());
}

// Here the device is present at the first read, so there is one read and the refresh carries its
// name. The model gets two Update calls around the change, first with 0 and then with 1.
TEST_F(AnalysisOptionTest, RegistrationOfTheNetworkSelectorPublishesItsModel) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    clock->setAutoAdvance(true);
    dispatch::ScopedClock scoped(clock);
    browser_->devices = {"Vessa A"};
    EXPECT_FALSE(analyse({"-f=MSetSub", "-r=Vessa A"}));
    EXPECT_EQ(browser_->refreshes, std::vector<std::string>{"Vessa A"});
    EXPECT_EQ(browser_->reads, 1);
    const auto updates = model_.callsOf("Update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].value, 0);
    EXPECT_EQ(updates[1].value, 1);
    EXPECT_EQ(model_.storedString(0x2000001), "Vessa A");
    // The registration writes no caller tag.
    EXPECT_EQ(model_.storedString(0x20001), "");
}

// Fills the preferences folder with files that an uninstall removes, a subfolder it removes as
// well, and notes.txt, which it must leave alone.
class MaintenanceTest : public AnalysisOptionTest {
  protected:
    void SetUp() override {
        // The base has to run first, because it creates the folder that the streams below write
        // into.
        AnalysisOptionTest::SetUp();
        folder_ = foundation::Paths::preferencesFolder();
        for (const char* f : {"UIVER.DAT", "UICOM_Fhw1.DAT", "BookMark.dat", "notes.txt"})
            std::ofstream(folder_ / f) << "x";
        fs::create_directories(folder_ / "ZuvScanner");
        std::ofstream(folder_ / "ZuvScanner" / "info.XML") << "x";
    }
    void TearDown() override {
        // Some tests have already deleted the folder; with the error code, a failed removal does
        // not throw out of the teardown. The parent goes too, so the preferences path must be one
        // that belongs to the test.
        std::error_code ec;
        fs::remove_all(folder_.parent_path(), ec);
        AnalysisOptionTest::TearDown();
    }
    fs::path folder_;
};

// The option's word works in either case. Unlike a registration, an uninstall does write the
// caller tag.
TEST_F(MaintenanceTest, UninstallDeletesOnlyOurFiles) {
    EXPECT_FALSE(analyse({"-i=UNINSTALL", "-f=Fhw_Scan"}));
    EXPECT_EQ(model_.storedString(0x20001), "Fhw_Scan");
    ASSERT_EQ(model_.callsOf("DeletePreference").size(), 1u);
    for (const char* f : {"UIVER.DAT", "UICOM_Fhw1.DAT", "BookMark.dat", "ZuvScanner"})
        EXPECT_FALSE(fs::exists(folder_ / f)) << f;
    EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
    // Both folders stay as long as the foreign file is in there.
    EXPECT_TRUE(fs::exists(folder_.parent_path()));

    // Once only our files were left, both folders go.
    fs::remove(folder_ / "notes.txt");
    std::ofstream(folder_ / "UIVER.DAT") << "x";
    EXPECT_FALSE(analyse({"-i=uninstall"}));
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_FALSE(fs::exists(folder_.parent_path()));
}

// The lock of one category is enough to refuse the whole uninstall. The refusal comes before
// anything is deleted: the preferences, the files and the lock file itself are all still there,
// and a box shows kErrBusy.
TEST_F(MaintenanceTest, UninstallRefusedWhileAnotherStartHoldsALock) {
    fennick::test::LockHolder other({"hold", folder_.string(), core::CategoryLockName(1)});
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(analyse({"-i=uninstall"}));
    EXPECT_TRUE(model_.callsOf("DeletePreference").empty());
    EXPECT_TRUE(fs::exists(folder_ / "UIVER.DAT"));
    EXPECT_TRUE(fs::exists(folder_ / (".LOCK_" + core::CategoryLockName(1))));
    ASSERT_EQ(fixture_.boxes->shown().size(), 1u);
    EXPECT_EQ(fixture_.boxes->shown()[0].code, core::kErrBusy);

    // A stale lock of a start that ended is no reason to refuse, and goes.
    other.release();
    EXPECT_FALSE(analyse({"-i=uninstall"}));
    EXPECT_FALSE(fs::exists(folder_ / "UIVER.DAT"));
    EXPECT_FALSE(fs::exists(folder_ / (".LOCK_" + core::CategoryLockName(1))));
}

// The device name is refused when it holds a separator or is "..", for uninstall and update alike.
// Each name is tried with both, and the model must not be asked to delete anything.
TEST_F(MaintenanceTest, DeviceNamesThatLeaveTheFolderAreRefused) {
    for (const char* d : {"../x", "a/b", ".."}) {
        SCOPED_TRACE(d);
        EXPECT_FALSE(analyse({"-i=uninstall", std::string("-d=") + d}));
        EXPECT_FALSE(analyse({"-i=update", std::string("-d=") + d}));
    }
    EXPECT_TRUE(model_.callsOf("DeletePreference").empty());
    EXPECT_TRUE(fs::exists(folder_ / "UIVER.DAT"));
    // A plain name passes, spaces included, and reaches DeletePreference unchanged.
    EXPECT_FALSE(analyse({"-i=update", "-d=Vessa A"}));
    const auto calls = model_.callsOf("DeletePreference");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "Vessa A");
    EXPECT_FALSE(analyse({"-i=frobnicate"}));
    // The count stays at the one call of the update, so an unknown word after "-i=" does nothing.
    EXPECT_EQ(model_.callsOf("DeletePreference").size(), 1u);
}

TEST_F(MaintenanceTest, InstallSwitchesTheAgentOn) {
    // The program path is set outside the fixture's members, so it has to be set before the
    // install and emptied again at the end.
    loginitem::setAgentProgram(ORB_AGENTSTUB);
    EXPECT_FALSE(analyse({"-i=install"}));
    EXPECT_TRUE(loginitem::isEnabled(foundation::kAgentBundleId));
    core::SetNWScanAgent(4081);
    loginitem::setAgentProgram({});
    EXPECT_TRUE(model_.callsOf("SetValue").empty());
}

}  // namespace
