// The end of a pass and the next-page question: the engine's end state, the
// pass's page files, the manual-duplex join and the answers to the requests.
#include "core/model_bridge.h"
#include "coretest/fake_engine.h"
#include "foundation/wstring.h"
#include "scan_support.h"

namespace scantest {
namespace {

using core::m_ScanModule;

// Checks what the driver does when a pass of scanning is over: how it judges the engine's end
// state, what becomes of the page files, and what the model's answer to the next-page question
// leads to. A pass is played by creating its page files, scripting the engine's end, calling
// EndScan, and then calling RequireNextScan with the number of new pages EndScan gave. The scan
// record must hold the output name before that, because the page paths are built on it. State kept
// between two passes, such as the front sides, is what the duplex tests build on, so they run both
// passes on one driver.
class EndOfPassTest : public DriverTest {
  protected:
    // Binds the engine and gives the scan record its name and format. ResetForTesting is followed
    // by a new LoadModule and SetOutFileName in the tests that loop over cases, so a new case has
    // to repeat them as well.
    void SetUp() override {
        DriverTest::SetUp();
        m_ScanModule.LoadModule(engine_.Table());
        stem_ = (temp_ / "IMG_20240101").string();
        const foundation::WString name = foundation::WString::fromUtf8Lossless(stem_);
        m_ScanModule.ScanRecord()->SetOutFileName(&name);
        m_ScanModule.ScanRecord()->SetOutFormat(4321);
    }

    // The engine ends the pass begun at `first` with the next index `next`,
    // the format `format` and, when `code` is not 0, a failure with that code.
    void EngineEnds(uint32_t first, unsigned int next, unsigned int format, uint32_t code = 0) {
        // The record's index is where the pass began and the engine's is where the next would
        // begin, so the pass holds next minus first pages: 4 and 7 mean pages 4, 5 and 6. Equal
        // values mean a pass without pages.
        m_ScanModule.ScanRecord()->SetIndex(first);
        // Captures by value, because the engine calls the function after EngineEnds has returned
        // and its parameters are gone.
        engine_.Override<&SCM_EndScan>([=](unsigned int* n, unsigned int* f, unsigned int* kind, unsigned int* r) {
            *n = next;
            *f = format;
            *kind = 1;
            *r = 0;
            return static_cast<unsigned char>(code == 0 ? 1 : 0);
        });
        engine_.Override<&SCM_GetErrorMessage>([=](unsigned int* c) -> unsigned char {
            *c = code;
            return 1;
        });
    }

    // Builds the path of a page with at least four digits: index 6 gives the stem followed by
    // _0006.jpg. The buffer has room for the ten digits of the largest index.
    std::string Page(uint32_t index, const char* extension = ".jpg") const {
        char number[16];
        std::snprintf(number, sizeof number, "_%04u", index);
        return stem_ + number + extension;
    }

    // Runs one pass's end: the engine ends at `next`, then the question.
    int Pass(int function, uint32_t first, unsigned int next, uint32_t code = 0) {
        // The files must be on disk before EndScan runs, as they would be after a real scan. The
        // upper end is exclusive, like the engine's next index.
        for (uint32_t i = first; i < next; ++i) Touch(Page(i));
        EngineEnds(first, next, 4321, code);
        int newPages = 0;
        // Returns -1 when EndScan does not answer 1, so a pass that stopped there cannot be
        // mistaken for an answer of RequireNextScan.
        if (m_ScanModule.EndScan(nullptr, function, kToken, newPages) != 1) return -1;
        return m_ScanModule.RequireNextScan(nullptr, function, kToken, newPages);
    }

    // The phase given with the latest question to the model, or 0xFFFFFFFF when it was not asked,
    // which no test expects.
    uint32_t LastPhase() {
        const auto calls = model().callsOf("GetRequireNextParam");
        return calls.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(calls.back().value);
    }

    coretest::FakeEngine engine_;
    std::string stem_;
};

// A failure code does not by itself lose the pages: after a cancel or a device error the answer is
// 1, the three pages count and their files stay. The hard failure 0xB0201 answers 2 and deletes
// them. The recorded kind is mostly the code's second-lowest byte, so 0xB9400 gives 0x94, but
// 0xB0C00 gives 13 and not 12. The five-page PDF counts as one new page, being one file.
TEST_F(EndOfPassTest, EngineEndStates) {
    struct Case {
        const char* what;
        unsigned int format;
        unsigned int next;
        uint32_t code;
        int answer;
        int newPages;
        uint32_t kind;
        bool pagesKept;
    };
    const std::vector<Case> cases = {
        {"multi-page PDF of five pages", 4326, 6, 0, 1, 1, 0, true},
        {"hard failure", 4321, 4, 0xB0201, 2, 0, 0x02, false},
        {"cancel after pages", 4321, 4, 0xB0B00, 1, 3, 11, true},
        {"device error after pages", 4321, 4, 0xB0C00, 1, 3, 13, true},
        {"image over the size limit", 4321, 4, 0xB9400, 1, 3, 0x94, true},
        {"scanner removed after pages", 4321, 4, 0xF9200, 1, 3, 0x92, true},
        {"page not taken in after pages", 4321, 4, 0xF9300, 1, 3, 0x93, true},
    };
    for (const Case& c : cases) {
        m_ScanModule.ResetForTesting();
        m_ScanModule.LoadModule(engine_.Table());
        const foundation::WString name = foundation::WString::fromUtf8Lossless(stem_);
        m_ScanModule.ScanRecord()->SetOutFileName(&name);
        const char* ext = c.format == 4326 ? ".pdf" : ".jpg";
        for (uint32_t i = 1; i < c.next; ++i) Touch(Page(i, ext));
        EngineEnds(1, c.next, c.format, c.code);
        // Starts at -1 so that the 0 expected after the hard failure must have been written by
        // EndScan.
        int newPages = -1;
        EXPECT_EQ(m_ScanModule.EndScan(nullptr, 3301, kToken, newPages), c.answer) << c.what;
        EXPECT_EQ(newPages, c.newPages) << c.what;
        EXPECT_EQ(m_ScanModule.RecordedKind(), c.kind) << c.what;
        EXPECT_EQ(fs::exists(Page(1, ext)), c.pagesKept) << c.what;
        EXPECT_EQ(m_ScanModule.PendingError(), c.code) << c.what;
        // Clears the pages for the next case, which uses the same names. Removing a file that the
        // driver has already deleted is not an error.
        for (uint32_t i = 1; i < c.next; ++i) fs::remove(Page(i, ext));
    }
}

// First and next are both 5, so nothing was scanned and the engine's code is replaced by one of
// the driver's own, for which ChooseMessage picks no box. The mapping is not a mere change of the
// leading digit: 0xB0C00 becomes 0x90A01.
TEST_F(EndOfPassTest, PassWithoutPagesEndsWithACodeThatShowsNoBox) {
    struct Case {
        uint32_t engineCode;
        uint32_t pending;
    };
    for (const Case c : {Case{0xB0A00, 0x90A00}, Case{0xB0B00, 0x90B00}, Case{0xB0C00, 0x90A01}}) {
        m_ScanModule.SetPendingError(0);
        EngineEnds(5, 5, 4321, c.engineCode);
        int newPages = -1;
        EXPECT_EQ(m_ScanModule.EndScan(nullptr, 3301, kToken, newPages), 2);
        EXPECT_EQ(newPages, 0);
        EXPECT_EQ(m_ScanModule.PendingError(), c.pending);
        EXPECT_EQ(core::ChooseMessage(c.pending, kToken).style, core::BoxStyle::None);
    }
}

// Turning the stack over makes the backs arrive last first, so they are matched from the end of
// the fronts. With four fronts and two backs, fronts 1 and 2 have no back and stand alone, then 3
// is followed by 6 and 4 by 5.
TEST_F(EndOfPassTest, ManualDuplexJoinsFrontsInOrderWithBacksTakenLastFirst) {
    struct Case {
        const char* what;
        unsigned int backsNext;  // the back pass starts at 4 (fronts 1-3) or 5 (fronts 1-4)
        uint32_t fronts;
        uint32_t backCode;
        std::vector<uint32_t> joined;
    };
    const std::vector<Case> cases = {
        // Backs scanned as 3', 2', 1' (pages 4, 5, 6).
        {"three and three", 7, 3, 0, {1, 6, 2, 5, 3, 4}},
        // Backs scanned as 4', 3' (pages 5, 6), then cancelled.
        {"back pass cancelled", 7, 4, 0xB0B00, {1, 2, 3, 6, 4, 5}},
    };
    for (const Case& c : cases) {
        m_ScanModule.ResetForTesting();
        m_ScanModule.SetPorts(RecordingPorts(ports_));
        m_ScanModule.LoadModule(engine_.Table());
        const foundation::WString name = foundation::WString::fromUtf8Lossless(stem_);
        m_ScanModule.ScanRecord()->SetOutFileName(&name);
        // Request 2 opens dialog 8104 after the fronts, and its answer 1 starts the back pass.
        // Request 0, set before the second pass, then ends the scan.
        model().setRequireNext(2);
        dialogs_->answer(8104, {1});
        EXPECT_EQ(Pass(3301, 1, c.fronts + 1), 1) << c.what;
        EXPECT_TRUE(m_ScanModule.DuplexPending());
        EXPECT_EQ(m_ScanModule.FrontSides().size(), c.fronts);
        model().setRequireNext(0);
        EXPECT_EQ(Pass(3301, c.fronts + 1, c.backsNext, c.backCode), 2) << c.what;
        std::vector<std::string> expected;
        for (uint32_t i : c.joined) expected.push_back(Page(i));
        EXPECT_EQ(m_ScanModule.StitchItems(), expected) << c.what;
        EXPECT_FALSE(m_ScanModule.DuplexPending());
        // The back pass that ran to its end is reported to the model as phase 3, the cancelled one
        // as phase 4.
        EXPECT_EQ(LastPhase(), c.backCode == 0 ? 3u : 4u);
    }
}

// Three fronts meet two backs without an engine error, so the driver asks with box 0x98B00 instead
// of joining them. Answer 2 throws away the five files of both passes, empties the page count and
// reports phase 4.
TEST_F(EndOfPassTest, DuplexMismatchAnsweredWithTheSecondButtonDiscardsBothSides) {
    model().setRequireNext(2);
    dialogs_->answer(8104, {1});
    ASSERT_EQ(Pass(3301, 1, 4), 1);
    model().setRequireNext(0);
    core_->boxes->script({2});
    EXPECT_EQ(Pass(3301, 4, 6), 2);
    ASSERT_EQ(core_->boxes->shown().size(), 1u);
    EXPECT_EQ(core_->boxes->shown()[0].code, 0x98B00u);
    EXPECT_TRUE(m_ScanModule.StitchItems().empty());
    for (uint32_t i = 1; i < 6; ++i) EXPECT_FALSE(fs::exists(Page(i))) << i;
    EXPECT_EQ(LastPhase(), 4u);
    EXPECT_EQ(m_ScanModule.PageCount(), 0u);
}

// Requests 2 to 5 open a duplex dialog and leave the duplex pending, while request 1 asks with
// 8124 and does not. The values -1 and 7 open nothing, yet -1 goes on with 1 and 7 stops with 2.
TEST_F(EndOfPassTest, RequestsMapToTheirAnswersAndDialogs) {
    struct Case {
        int32_t request;
        int answer;
        int dialog;  // 0: none
    };
    const std::vector<Case> cases = {
        {-1, 1, 0}, {0, 2, 0}, {1, 1, 8124}, {2, 1, 8104}, {3, 1, 8105}, {4, 1, 8102}, {5, 1, 8103}, {7, 2, 0},
    };
    for (const Case& c : cases) {
        m_ScanModule.ResetForTesting();
        m_ScanModule.LoadModule(engine_.Table());
        const foundation::WString name = foundation::WString::fromUtf8Lossless(stem_);
        m_ScanModule.ScanRecord()->SetOutFileName(&name);
        model().setRequireNext(static_cast<uint32_t>(c.request));
        if (c.dialog != 0) dialogs_->answer(c.dialog, {1});
        // The list of shown dialogs is compared with its size before the pass, so dialogs of
        // earlier cases do not count.
        const size_t before = dialogs_->shown().size();
        EXPECT_EQ(Pass(3301, 1, 2), c.answer) << c.request;
        const auto shown = dialogs_->shown();
        ASSERT_EQ(shown.size() - before, c.dialog == 0 ? 0u : 1u) << c.request;
        if (c.dialog == 0) continue;
        EXPECT_EQ(shown.back().dialogId, c.dialog);
        EXPECT_EQ(shown.back().titleId, c.dialog == 8124 ? 9600 : 9139);
        if (c.dialog != 8124) {
            EXPECT_EQ(shown.back().value, 0);
        }
        EXPECT_EQ(m_ScanModule.DuplexPending(), c.request >= 2 && c.request <= 5);
    }
}

// The function sets the phase, 0 for 3301, 1 for 8111 and 2 for 3306, unless the pass ended with
// an error, which gives 4. The expected phases differ from case to case, so a value left from the
// pass before would be noticed.
TEST_F(EndOfPassTest, PhaseTellsTheModelWhatKindOfPassEnded) {
    struct Case {
        int function;
        uint32_t code;
        uint32_t phase;
    };
    for (const Case c : {Case{3301, 0, 0}, Case{8111, 0, 1}, Case{3306, 0, 2}, Case{3301, 0xB1B00, 4}}) {
        m_ScanModule.SetPendingError(0);
        Pass(c.function, 1, 2, c.code);
        EXPECT_EQ(LastPhase(), c.phase) << c.function;
    }
}

}  // namespace
}  // namespace scantest
