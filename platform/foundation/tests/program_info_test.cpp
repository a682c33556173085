#include "foundation/program_info.h"

#include <gtest/gtest.h>

#include <vector>

namespace foundation {
namespace {

// Only the whole words ask; options that carry a value, launch options of
// the application ("-h=…" has the key h) and anything after "--" do not.
TEST(ProgramInfoTest, OnlyTheWholeWordsAskForHelpOrTheVersion) {
    const struct {
        std::vector<const char*> args;
        InfoRequest request;
    } cases[] = {
        {{}, InfoRequest::None},
        {{"--help"}, InfoRequest::Help},
        {{"-h"}, InfoRequest::Help},
        {{"--version"}, InfoRequest::Version},
        {{"-o=photo", "--version", "--help"}, InfoRequest::Version},  // the first one counts
        {{"-h=1", "/h", "-help", "--helpx", "--dest=--help", "-v", "-V"}, InfoRequest::None},
        {{"--", "--help"}, InfoRequest::None},
        {{"list", "-h"}, InfoRequest::Help},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"program"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(infoRequest(static_cast<int>(argv.size()), argv.data()), c.request)
            << (c.args.empty() ? "(none)" : c.args.front());
    }
    const char* none[] = {"program", "-o=photo"};
    EXPECT_EQ(answerInfoRequest(2, none, "program", "usage"), std::nullopt);
}

}  // namespace
}  // namespace foundation
