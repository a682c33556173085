// The authoring forms of the settings model's tables: the low-level tables a
// small model compiles to (golden dump), one refused source per check, and
// equal bytes from equal sources.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "orbtest/paths.h"
#include "orbtest/sandbox.h"
#include "tblc/compiler.h"

namespace {

using tblc::Source;

// Binary mode keeps the bytes as they are, so the golden comparison also notices a changed line
// ending. A file that cannot be opened reads as an empty string rather than an error, and the
// mismatch then shows in the caller's comparison.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command and collects all it prints. The redirection folds stderr into the same
// text, so a message from the tool turns up in a failed comparison. The exit status is not passed
// on: callers judge by the text alone. The command goes to the shell unquoted, so paths put into
// it must hold no spaces or shell characters.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Joins the diagnostics into one text, a line each, so that a test can search all messages at once
// and print them when it fails.
std::string errorsOf(const tblc::Result& r) {
    std::string out;
    for (const tblc::Diagnostic& d : r.errors) out += d.text() + "\n";
    return out;
}

// The std::string around the macro is needed: two string literals cannot be joined with +.
const std::string kFixture = std::string(TBLC_TEST_DIR) + "/fixture/model.toml";

TEST(Authoring, SmallModelGivesTheGoldenTables) {
    const tblc::Result r = tblc::compileFiles({kFixture});
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    const std::string path = (orbtest::sandboxRoot() / "model.TBL").string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before tbldump opens it below; a named stream would have to be closed first.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
    // With --toml, tbldump compiles its own output again and prints it only when the bytes match
    // the file. Equality with the golden text therefore also shows that the tables survive the way
    // to source form and back.
    EXPECT_EQ(run(std::string(TBLC_TBLDUMP) + " " + path + " --toml"),
              readText(std::string(TBLC_TEST_DIR) + "/fixture/model.golden.toml"));
}

// Compiles each set of sources twice in one process and compares the bytes, which would expose
// output that depends on memory addresses or on state left over from the first run.
TEST(Authoring, EqualSourcesGiveEqualBytes) {
    const std::vector<std::string> production = {std::string(ORB_TABLE_SOURCES) + "/ids.toml",
                                                 std::string(ORB_TABLE_SOURCES) + "/common.toml",
                                                 std::string(ORB_TABLE_SOURCES) + "/l02.toml"};
    // The small fixture is a set of one file; the production set is three files compiled together
    // as one model.
    for (const std::vector<std::string>& files : {std::vector<std::string>{kFixture}, production}) {
        const tblc::Result a = tblc::compileFiles(files);
        const tblc::Result b = tblc::compileFiles(files);
        ASSERT_TRUE(a.ok()) << errorsOf(a);
        // Without this check two empty results would count as equal and the test would pass on
        // nothing.
        EXPECT_FALSE(a.bytes.empty());
        EXPECT_EQ(a.bytes, b.bytes);
    }
}

// A page 3302 holding the controls given, after the definitions given. Line 1
// is "format = 1"; the case's text starts on line 2.
Source model(const std::string& body) { return Source{"m.toml", "format = 1\n" + body}; }

const std::string kKind =
    "[control.kind]\nid = 3572\ntype = \"popup\"\nslot = 46\n"     // lines 2-5
    "[control.colour]\nid = 3573\ntype = \"popup\"\nslot = 20\n";  // lines 6-9

// Each case is a small source that breaks a rule, paired with a piece of the message it must
// cause. The sources are compiled from memory, so no files are needed.
TEST(Authoring, RefusesEachBrokenRule) {
    // Ten inputs: five of the list rule, five of the strings rule.
    std::string listInputs, textInputs, inputControls;
    // Makes controls in0 to in9 with ids 3660 to 3669 and slots 100 to 109. Inputs 0 to 4 go to
    // the list rule and 5 to 9 to the strings rule, so neither rule has more than five, yet the
    // control they share has ten. The comma after the last item is legal in a TOML array.
    for (int i = 0; i < 10; ++i) {
        inputControls += "[control.in" + std::to_string(i) + "]\nid = " + std::to_string(3660 + i) +
                         "\ntype = \"readonly\"\nslot = " + std::to_string(100 + i) + "\n";
        (i < 5 ? listInputs : textInputs) += "\"3330:in" + std::to_string(i) + "\",";
    }
    // Items 5000 to 5239 are exactly 240 entries, the smallest count that the expected message
    // refuses.
    std::string manyItems;
    for (int i = 0; i < 240; ++i) manyItems += std::to_string(5000 + i) + ",";
    // The same kind of boundary for control 3574, whose limit is lower: 5000 to 5099 are exactly
    // 100 entries.
    std::string manySizes;
    for (int i = 0; i < 100; ++i) manySizes += std::to_string(5000 + i) + ",";

    // The first case shows the pattern. Its rule combines all matching cases, and both match when
    // kind is 4160, so it gives 6 rows where 3 are wanted.
    const struct {
        const char* name;
        // A std::string, not a literal, because several bodies are joined from the texts built
        // above.
        std::string body;
        // Where the text starts with "m.toml:" it pins the reported line as well. The cycle case
        // stops at "357", which fits both 3572 and 3573, so it leaves open at which control the
        // cycle is reported.
        std::string expected;  // part of the messages
    } cases[] = {
        {"a state rule whose cases give six rows",
         kKind + "[[page]]\nid = 3302\ncontrols = [\"kind\", \"colour\"]\n"
                 "[[rule]]\nkind = \"state\"\ncontrol = \"colour\"\nby = [\"this:kind\"]\ncombine = \"all\"\n"
                 "cases = [{ visible = true }, { when = { kind = 4160 }, visible = false }]\n"
                 "[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\ncases = [{ items = [4160] }]\n",
         "gives 6 rows, not 3"},
        {"more than nine inputs",
         inputControls + kKind +
             "[[page]]\nid = 3302\ncontrols = [\"kind\"]\n[[rule]]\nkind = \"list\"\n"
             "control = \"kind\"\nby = [" +
             listInputs +
             "]\ncases = [{ items = [4160] }]\n"
             "[[rule]]\nkind = \"strings\"\ncontrol = \"kind\"\nby = [" +
             textInputs + "]\ncases = [{ items = [\"x\"] }]\n",
         "category 3024 (value): gives 21 rows, more than its capacity 20"},
        {"inputs in a cycle",
         kKind +
             "[[page]]\nid = 3302\ncontrols = [\"kind\", \"colour\"]\n"
             "[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\nby = [\"this:colour\"]\ncases = [{ items = [4160] }]\n"
             "[[rule]]\nkind = \"list\"\ncontrol = \"colour\"\nby = [\"this:kind\"]\ncases = [{ items = [4220] }]\n",
         "its inputs form a cycle: 357"},
        {"a control input without a slot",
         "[control.a]\nid = 3572\ntype = \"popup\"\n[control.b]\nid = 3573\ntype = \"popup\"\n"
         "[[rule]]\nkind = \"list\"\ncontrol = \"b\"\nby = [\"this:a\"]\ncases = [{ items = [1] }]\n",
         "input 'this:a': control 'a' has no slot"},
        {"a UIID among the virtual ones", "[control.a]\nid = 3593\ntype = \"popup\"\nuiid = 0x10FF0001\n",
         "m.toml:2: control 3593 'a': UIID 0x10FF0001 lies among the virtual"},
        {"an integer UIID saved in the common file", "[control.a]\nid = 3593\ntype = \"popup\"\nuiid = 0x5000001\n",
         "integer UIID 0x5000001 has save selector 1"},
        {"240 list entries",
         kKind +
             "[[page]]\nid = 3302\ncontrols = [\"kind\"]\n[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\n"
             "cases = [{ items = [" +
             manyItems + "] }]\n",
         "240 list entries; the model reads fewer than 240"},
        {"100 paper sizes",
         "[control.paper]\nid = 3574\ntype = \"popup\"\n[[rule]]\nkind = \"list\"\ncontrol = \"paper\"\n"
         "cases = [{ items = [" +
             manySizes + "] }]\n",
         "100 list entries; the model reads fewer than 100"},
        {"a per-page rule that leaves a page without a table",
         kKind + "[[page]]\nid = 3302\ncontrols = [\"kind\"]\n[[page]]\nid = 3303\ncontrols = [\"kind\"]\n"
                 "[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\nper_page = [3302]\ncases = [{ items = [4160] }]\n",
         "page 3303, control 3572 'kind': its reference 3149 has no other-list row for this page"},
        {"per-page rules of two kinds",
         kKind + "[[page]]\nid = 3302\ncontrols = [\"kind\"]\n"
                 "[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\nper_page = [3302]\ncases = [{ items = [4160] }]\n"
                 "[[rule]]\nkind = \"state\"\ncontrol = \"kind\"\nper_page = [3302]\ncases = [{ visible = true }]\n",
         "per_page rules of two kinds"},
        {"a push placeholder on a function page",
         kKind + "[[page]]\nid = 3302\ncontrols = [\"colour\"]\n[[rule]]\nkind = \"list\"\ncontrol = \"colour\"\n"
                 "cases = [{ items = [4220, 4225] }]\n",
         "placeholder 4225 appears on a page that is not a push page"},
        {"a command id with a value", "[control.restore]\nid = 3635\ntype = \"push\"\nvalue = 1\n",
         "control 3635 'restore': a command control keeps the constant value 4056"},
        {"a special run without a string list", "[control.a]\nid = 3577\ntype = \"popup\"\nspecial = 4054\n",
         "special run 4054 needs a string-element UIID range"},
        {"a list kept in its UIID without save 4141",
         "[control.f]\nid = 3656\ntype = \"popup\"\nuiid = 0x1020001\n[[rule]]\nkind = \"list\"\ncontrol = \"f\"\n"
         "cases = [{ items = [3301] }]\n",
         "its decided list goes to its UIID, so its save attribute must be 4141"},
        {"a list kept in its UIID that depends on a control",
         kKind + "[control.f]\nid = 3656\ntype = \"popup\"\nuiid = 0x1020001\nsave = 4141\n[[rule]]\nkind = \"list\"\n"
                 "control = \"f\"\nby = [\"this:kind\"]\ncases = [{ items = [3301] }]\n",
         "so it may depend on no other control"},
        {"a dialog-local id", "[control.a]\nid = 8100\ntype = \"check\"\n", "control id 8100 is a dialog-local id"},
        {"a coded id", "[control.a]\nid = 2\ntype = \"push\"\n", "control id 2 is not a control id"},
        {"two records for one id",
         "[control.a]\nid = 3610\ntype = \"check\"\n[control.b]\nid = 3610\ntype = \"check\"\n",
         "control id 3610 already has a property record, control 'a'"},
        {"a layout control with a small id", "[control.br]\nid = 12\ntype = \"break\"\n",
         "layout controls and caption labels take ids from 11000 up"},
        {"a control that repeats on a page", kKind + "[[page]]\nid = 3302\ncontrols = [\"kind\", \"kind\"]\n",
         "m.toml:12: page 3302, control 3572 'kind': appears twice"},
        {"an unknown control on a page", "[[page]]\nid = 3302\ncontrols = [\"nope\"]\n",
         "m.toml:4: page 3302: unknown control 'nope'"},
        {"a chain in a model category",
         kKind + "[[table]]\nname = \"c\"\nmode = \"chain\"\nkeys = [5]\nrows = [{ when = [1], next = \"leaf\" }]\n"
                 "[[table]]\nname = \"leaf\"\nrows = []\n[[category]]\nid = 3169\nkind = \"value\"\ntables = [\"c\"]\n",
         "category 3169 (value): lists the chain table 'c'"},
        {"a category the forms make", kKind + "[[category]]\nid = 3022\nkind = \"value\"\ntables = []\n",
         "the authoring forms make this category"},
        {"a when on something that is not an input",
         kKind + "[[rule]]\nkind = \"list\"\ncontrol = \"kind\"\ncases = [{ when = { colour = 1 }, items = [4160] }]\n",
         "'colour' is not one of the rule's inputs"},
    };
    // The checks below are EXPECT, not ASSERT, so one failing case does not hide those after it;
    // the trace names the case in each failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tblc::Result r = tblc::compile({model(c.body)});
        EXPECT_FALSE(r.ok());
        // A refused source must give no bytes at all, so a caller cannot mistake a partial table
        // file for a result.
        EXPECT_TRUE(r.bytes.empty());
        // Looks for the expected piece anywhere in the messages, so further diagnostics do not
        // matter. On failure the full text is printed.
        EXPECT_NE(errorsOf(r).find(c.expected), std::string::npos) << errorsOf(r);
    }
}

}  // namespace
