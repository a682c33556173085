// uicdump on written settings files and a damaged one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "orbtest/sandbox.h"
#include "support/fennick_test_support.h"

namespace fennick {
namespace {

using namespace fennick::test;
namespace fs = std::filesystem;

// Runs uicdump on the files; its output and exit status.
std::pair<std::string, int> RunDump(const std::vector<fs::path>& files) {
    std::string command = (orbtest::programFolder() / "uicdump").string();
    for (const fs::path& f : files) {
        // The quotes keep a path with spaces in one piece; the path itself must not contain a
        // single quote.
        command += " '" + f.string() + "'";
    }
    // Only standard output is captured, so the error line checked below has to be printed there.
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    // If the pipe could not be opened, -1 turns into exit status 255, which matches neither
    // expected status.
    const int status = pipe ? ::pclose(pipe) : -1;
    return {out, WEXITSTATUS(status)};
}

TEST(Uicdump, PrintsRecordsThenOkOrTheFirstCode) {
    const fs::path folder = orbtest::sandboxRoot() / "dump";
    fs::create_directories(folder);
    WriteBytes(folder / "UIVER.DAT", IntRecord(0, 23));
    // Three integer records of 12 bytes come before the first string, which puts that string at
    // offset 36, or 0x24. Its inner quote must be printed escaped.
    WriteBytes(folder / "UICOM_Pdr.DAT", IntRecord(0x30000, 1) + IntRecord(0x30001, 0x80010) + IntRecord(0x30002, 1) +
                                             StrRecord(0x3003, "a\"b") + IntRecord(1, 0) +
                                             StrRecord(0x70000, "Vessa ZA540"));
    auto [good, goodStatus] = RunDump({folder / "UIVER.DAT", folder / "UICOM_Pdr.DAT"});
    EXPECT_EQ(goodStatus, 0);
    EXPECT_NE(good.find("  0x00000000  0x00000000  23\nok\n"), std::string::npos) << good;
    EXPECT_NE(good.find("  0x00000024  0x00003003  \"a\\\"b\"\n"), std::string::npos) << good;
    EXPECT_NE(good.find("0x00070000  \"Vessa ZA540\"\nok\n"), std::string::npos) << good;

    WriteBytes(folder / "UIDEV.DAT", IntRecord(0x10000, 1) + IntRecord(0x10002, 3330));
    auto [bad, badStatus] = RunDump({folder / "UIVER.DAT", folder / "UIDEV.DAT"});
    EXPECT_EQ(badStatus, 1);
    // Offset 0x0c is the second record of UIDEV.DAT. The good file ahead of it does not rescue the
    // exit status.
    EXPECT_NE(bad.find("error 0xECA04 at 0x0000000c\n"), std::string::npos) << bad;
}

}  // namespace
}  // namespace fennick
