/*
 * Checks how a numeric message code becomes a box on the screen and how the user's answer comes
 * back. ChooseMessage turns the code into a style, text, code line and buttons without showing
 * anything; ErrorMessageBox shows that choice and acts on the button pressed. The recording hosts
 * stand in for real boxes and dialogs: a test scripts the answers first, makes the call, then
 * reads what was recorded. Texts are compared word for word, so the strings folder and the locale
 * are fixed before each test and let go after it.
 */
#include "core/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>

#include "core/strings.h"
#include "coretest/recording_hosts.h"
#include "modelfake/model_fake.h"
#include "orbtest/paths.h"
#include "paper_size.h"
#include "workspace/workspace.h"

namespace {

class MessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetStringsFolder(std::filesystem::path(ORB_SOURCE_DIR) / "resources/strings");
        core::PinLocale(core::LocaleFacts::C());
        // A fatal failure here keeps the test body from running, so no test works on a model that
        // did not initialize.
        ASSERT_TRUE(core::m_UIControll.Initialize(0));
    }
    // These settings outlive the fixture object, so they are undone here for the tests that
    // follow. The name prefix source is cleared for every test although only Placeholders sets
    // one.
    void TearDown() override {
        core::SetStringsFolder({});
        core::PinLocale(std::nullopt);
        core::SetScanNamePrefixSource(nullptr);
    }
    coretest::CoreFixture fx;
};

TEST_F(MessagesTest, KindTable) {
    struct Case {
        uint32_t code;
        core::BoxStyle style;
        int message;
        // Built from three parts of the code. 0x9CA03 has 9 in bits 16 to 19, 0xCA = 202 in the
        // next byte and 3 in the lowest, which gives "Code:9,202,3". A remapped kind shows its new
        // number: 0x96700 has kind 0x67 = 103 but prints 202.
        const char* codeLine;
        size_t buttons;
    } cases[] = {
        {0x90B03, core::BoxStyle::None, 0, "", 0},
        {0x9CA03, core::BoxStyle::NoticeWithCode, 9072, "Code:9,202,3", 1},
        {0x96700, core::BoxStyle::NoticeWithCode, 9072, "Code:9,202,0", 1},  // kind 103 -> 0xCA
        {0x96800, core::BoxStyle::Notice, 9072, "", 1},                      // 104 -> 0xCB, not listed
        {0x90500, core::BoxStyle::Notice, 9072, "", 1},                      // unlisted
        {0x9E901, core::BoxStyle::Question, 9076, "", 2},
        {0x91C00, core::BoxStyle::Notice, 9402, "", 1},
        {0x97903, core::BoxStyle::Notice, 9090, "", 1},
        {0x97202, core::BoxStyle::Notice, 9083, "", 1},
        {0x9F403, core::BoxStyle::NoticeWithCode, 9087, "Code:9,244,3", 1},
        {0x97603, core::BoxStyle::NoticeWithCode, 9087, "Code:9,244,3", 1},  // 118 -> 0xF4
        {0x98B00, core::BoxStyle::Question, 9487, "", 2},
        {0x98300, core::BoxStyle::Notice, 9100, "", 1},
        {0x9EA02, core::BoxStyle::NoticeWithCode, 9390, "Code:9,234,2", 1},
        {0x99D00, core::BoxStyle::NoticeWithCode, 9112, "Code:9,157,0", 2},
        {0x9F800, core::BoxStyle::Notice, 9114, "", 2},
        {0x0, core::BoxStyle::Notice, 9072, "", 1},
    };
    for (const Case& c : cases) {
        const core::MessageSpec spec = core::ChooseMessage(c.code, 0);
        EXPECT_EQ(spec.style, c.style) << std::hex << c.code;
        EXPECT_EQ(spec.messageId, c.message) << std::hex << c.code;
        EXPECT_EQ(spec.codeLine, c.codeLine) << std::hex << c.code;
        // Help is offered exactly where a code line is shown.
        EXPECT_EQ(spec.help, std::string(c.codeLine).size() > 0) << std::hex << c.code;
        EXPECT_EQ(spec.buttons.size(), c.buttons) << std::hex << c.code;
    }
    const core::MessageSpec withCode = core::ChooseMessage(0x9CA03, 0);
    EXPECT_EQ(withCode.text, withCode.message + "\n\n  Code:9,202,3");
    EXPECT_EQ(withCode.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(withCode.helpTitle, "Help");
    EXPECT_EQ(core::ChooseMessage(0x9E901, 0).buttons, (std::vector<std::string>{"OK", "Cancel"}));
    // Both codes give two buttons, but the second one differs: Cancel only closes a question,
    // while this one leads to the scanner selector.
    EXPECT_EQ(core::ChooseMessage(0x9F800, 0).buttons, (std::vector<std::string>{"OK", "Select Scanner…"}));
}

// Whatever code reaches the box, a person reads sentences that say what
// happened and what to do (a question asks it), every placeholder filled, the
// code only on its own line; and the codes the program raises get the message
// of what they mean.
TEST_F(MessagesTest, EveryCodeReadsAsSentencesThatFitIt) {
    // Counts end marks that are followed by white space or the end of the text. The point in
    // "25.4mm" is therefore not counted, while a colon before a space is.
    auto sentences = [](const std::string& text) {
        static const std::regex end("[.?!:](\\s|$)");
        return std::distance(std::sregex_iterator(text.begin(), text.end(), end), std::sregex_iterator());
    };
    for (uint32_t kind = 0; kind <= 0xFF; ++kind) {
        // Puts each possible kind into bits 8 to 15 and keeps the rest fixed, so kind 0xCA becomes
        // 0x9CA01.
        const uint32_t code = 0x90001u | (kind << 8);
        const core::MessageSpec spec = core::ChooseMessage(code, 0);
        // A kind with this style shows no box, so it has no text to judge.
        if (spec.style == core::BoxStyle::None) continue;
        const std::string& m = spec.message;
        SCOPED_TRACE(fmt::format("kind 0x{:X}: {}", kind, m));
        ASSERT_FALSE(m.empty());
        // The cast is needed because isupper is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes. A message may also open with a quoted name.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(m.front())) || m.front() == '"');
        EXPECT_TRUE(m.back() == '.' || m.back() == '?');
        for (const char* placeholder : {"%s", "%d", "%@"}) EXPECT_EQ(m.find(placeholder), std::string::npos);
        EXPECT_EQ(m.find("Code"), std::string::npos);
        // A question may be a single sentence, since its buttons say what can be done; a notice
        // has to explain the next step itself.
        if (spec.style == core::BoxStyle::Question)
            EXPECT_EQ(m.back(), '?');
        else
            EXPECT_GE(sentences(m), 2) << "what happened, then what to do";
        if (spec.style == core::BoxStyle::NoticeWithCode)
            EXPECT_EQ(spec.text, m + "\n\n  " + spec.codeLine);
        else
            EXPECT_EQ(spec.text, m);
    }
    struct Case {
        uint32_t code;
        // A fragment matched with its case, so the rest of the sentence can be reworded without
        // touching this table.
        const char* says;
    } cases[] = {
        {0xF1E00, "scanner could not be reached"},  // the device's facts could not be read
        {0x91E00, "scanner could not be reached"},  // no device registered
        {0xF1F13, "no pages in the document feeder"},
        {0x91D00, "paper size"},
        {0x92000, "output resolution"},
        {0x91C00, "1000 pages"},
        {0xF9200, "connection to the scanner was lost"},
        {0xF9C00, "scanner is not connected"},
        {0xF9801, "not enough memory"},
        {0xA9816, "not enough memory"},
        {0xAC90B, "engine"},
        {0xAF500, "Text recognition"},
        {0xFEA00, "scanner has changed"},
    };
    for (const Case& c : cases)
        EXPECT_NE(core::ChooseMessage(c.code, 0).message.find(c.says), std::string::npos)
            << std::hex << c.code << ": " << core::ChooseMessage(c.code, 0).message;
}

TEST_F(MessagesTest, Placeholders) {
    EXPECT_EQ(core::ChooseMessage(0x99401, 0).text,
              "The image is too large. The largest size is 10208 x 10208 pixels.");
    // Same kind as above, 0x94, but the low byte is 7 instead of 1, and the limit filled in
    // changes from 10208 to 0. The low byte thus takes part in choosing the values.
    EXPECT_EQ(core::ChooseMessage(0x99407, 0).text, "The image is too large. The largest size is 0 x 0 pixels.");
    EXPECT_EQ(core::ChooseMessage(0x97700, 0).text,
              "The path of the files to save is too long. A path may have at most 1024 characters.");
    EXPECT_EQ(core::ChooseMessage(0x97B00, 0).text, "Too many files are chosen. You can choose at most 64 files.");
    EXPECT_EQ(core::ChooseMessage(0x98100, 0).text, "This scale cannot be used. Enter a scale between 25% and 400%.");
    EXPECT_EQ(core::ChooseMessage(0x91C00, 0).text,
              "The scan has reached 1000 pages, the most one run can hold. Save these pages, then scan the rest in "
              "another run.");

    // With no prefix source set, the name falls back to "IMG".
    EXPECT_EQ(core::ChooseMessage(0x97300, 0).text, "The file name \"IMG\" cannot be used. Choose another name.");
    // The colon in the prefix comes out as a slash in the message, so the text shows a converted
    // name and not the raw prefix.
    core::SetScanNamePrefixSource([] { return std::string("Scan:2024"); });
    EXPECT_EQ(core::ChooseMessage(0x97300, 0).text, "The file name \"Scan/2024\" cannot be used. Choose another name.");
}

TEST_F(MessagesTest, WidthRangeInTheModelsUnitOrTheLocales) {
    auto& fake = modelfake::FakeModel::instance();
    // The size is in centimetres: 21.59 becomes 215.9mm or 8.50in, and 29.7 becomes 11.69in. The
    // lower bound is one inch in either unit, 25.4mm or 1.00in.
    flatbed_width = 21.59;
    flatbed_height = 29.7;
    fake.setValue(0x50000, 4662);
    EXPECT_EQ(core::ChooseMessage(0x97F00, 0).text,
              "This width cannot be used. Enter a width between 25.4mm and 215.9mm.");
    // In this model value 4662 selects millimetres with one decimal and 4661 inches with two.
    fake.setValue(0x50000, 4661);
    EXPECT_EQ(core::ChooseMessage(0x97F00, 0).text,
              "This width cannot be used. Enter a width between 1.00in and 8.50in.");
    EXPECT_EQ(core::ChooseMessage(0x98000, 0).text,
              "This height cannot be used. Enter a height between 1.00in and 11.69in.");
    // No unit in the model: the locale's.
    fake.setValue(0x50000, 0xFFFFFFFFu);
    // Replaces the C locale pinned in SetUp. It supplies both the millimetres and the decimal
    // comma.
    core::PinLocale(core::LocaleFacts::German());
    EXPECT_EQ(core::ChooseMessage(0x97F00, 0).text,
              "This width cannot be used. Enter a width between 25,4mm and 215,9mm.");
}

TEST_F(MessagesTest, AnswersAndHelp) {
    // Question: Escape answers 2, the first button 1.
    fx.boxes->script({2, 1});
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x9E901, 0), 2);
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x9E901, 0), 1);
    // A kind without a box returns 1 at once, as if the first button had been pressed. It uses up
    // no scripted answer, and the count below stays at 2.
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x90B03, 0), 1);  // shows nothing
    EXPECT_EQ(fx.boxes->shown().size(), 2u);
    EXPECT_EQ(fx.boxes->shown()[0].style, core::BoxStyle::Question);

    // Help opens the error help through the workspace and the box stays for its answer.
    const auto log = std::filesystem::temp_directory_path() / "help.jsonl";
    workspace::setShared(workspace::makeRecorder(log.string()));
    modelfake::FakeModel::instance().setValue(0x10018, 5050);
    fx.boxes->pressHelpFirst(true);
    fx.boxes->script({1});
    // The result is the scripted 1 that follows the help press; the press itself is not returned
    // as an answer.
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x9CA03, 0), 1);
    // Takes the recorder out of shared use before its log is read, so later tests do not write to
    // it.
    workspace::setShared(nullptr);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"operation\":\"url\""), std::string::npos) << line;
    EXPECT_NE(line.find("FNC=SCAN_QD_ERR"), std::string::npos) << line;
    // Pressing help did not show the box a second time: two questions and this notice make three.
    EXPECT_EQ(fx.boxes->shown().size(), 3u);
}

TEST_F(MessagesTest, SelectorKindsOpenTheSelectorOnTheSecondButton) {
    coretest::RecordingDialogs dialogs;
    dialogs.script({1});
    fx.boxes->script({2, 1});
    // The selector itself answers 1, yet the call returns 2, the button pressed in the box. The
    // third argument reaches the selector as its context.
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x9F800, 654321), 2);
    ASSERT_EQ(dialogs.records().size(), 1u);
    const auto r = dialogs.records()[0];
    EXPECT_EQ(r.dialogId, 8115);
    EXPECT_EQ(r.titleId, 9153);
    EXPECT_EQ(r.context, 654321);
    EXPECT_EQ(r.showMode, 1);
    // The first button opens nothing.
    EXPECT_EQ(core::ErrorMessageBox(nullptr, 0x99D00, 0), 1);
    // Still the one record from the first call.
    EXPECT_EQ(dialogs.records().size(), 1u);
}

TEST_F(MessagesTest, ScanFinishedDialog) {
    coretest::RecordingDialogs dialogs;
    dialogs.script({1});
    // Unlike the selector case, the dialog's own answer is what the caller gets back.
    EXPECT_EQ(core::ShowScanFinish(nullptr, 123456), 1);
    ASSERT_EQ(dialogs.records().size(), 1u);
    EXPECT_EQ(dialogs.records()[0].dialogId, 8124);
    EXPECT_EQ(dialogs.records()[0].titleId, 9600);
    EXPECT_EQ(dialogs.records()[0].showMode, 1);
    EXPECT_EQ(dialogs.records()[0].context, 123456);
}

TEST_F(MessagesTest, WebHelpErrorNeedsYearAndFlag) {
    auto& fake = modelfake::FakeModel::instance();
    fake.setValue(0x10017, 14);
    fake.setValue(0x10018, 5050);
    EXPECT_TRUE(core::IsDispWebHelpErr(0));
    // The value at 0x10018 stays as it was, so the step from 14 to 13 alone turns the answer to
    // false.
    fake.setValue(0x10017, 13);
    EXPECT_FALSE(core::IsDispWebHelpErr(0));
}

}  // namespace
