// launchWithEvent and takeLaunchEventFile: delivery to a running receiver, the
// spawn with an event file when nobody answers, and the checks on that file.
#include "appleevents/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "appleevents/codec.h"
#include "appleevents/transport.h"
#include "foundation/paths.h"

namespace ae = appleevents;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "com.vessa.orbellina";

// The value travels in the parameter, so a test can tell which event arrived.
ae::AppleEvent event(int value) {
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    e.target = ae::Descriptor::bundleID(kId);
    e.setParamDescriptor(ae::Descriptor::int32(value), ae::keyAEPropData);
    return e;
}

// TMPDIR must be set, since a path cannot be made from a null pointer.
fs::path scratch(const char* name) { return fs::path(std::getenv("TMPDIR")) / name; }

// A program that writes its arguments to a file and exits.
fs::path recordingProgram(const fs::path& out) {
    const fs::path p = scratch("record-args.sh");
    // The script prints one argument per line into a .tmp file and renames it when done, so the
    // output file appears only once it is complete. The stream is a temporary that closes at the
    // end of this statement; Linux refuses to run a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp'\nmv '" << out.string()
                     << ".tmp' '" << out.string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Waits at most 500 times 10 ms, about 5 seconds. If the file never appears the result is an empty
// string, which the caller's check of the arguments then reports.
std::string waitForFile(const fs::path& p) {
    // Real time: the child is a real process.
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(p.c_str(), mode);
}

}  // namespace

TEST(LaunchWithEvent, DeliversToTheRunningProgramAndStartsNothing) {
    std::mutex m;
    std::vector<int> got;
    // The handler runs on another thread than the test, hence the lock around got here and in the
    // check below.
    auto receiver = ae::Receiver::listen(kId, [&](const ae::AppleEvent& e, const ae::Peer&) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(*e.paramDescriptorForKeyword(ae::keyAEPropData)->int32Value());
        return 0;
    });
    ASSERT_TRUE(receiver);
    const fs::path out = scratch("args");
    // Starts at -1 so that the 0 expected below must have been written by the call.
    pid_t pid = -1;
    EXPECT_EQ(ae::launchWithEvent(kId, recordingProgram(out), event(7), &pid), ae::LaunchOutcome::Delivered);
    EXPECT_EQ(pid, 0);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got, std::vector<int>{7});
    EXPECT_FALSE(fs::exists(out));
}

TEST(LaunchWithEvent, SpawnsWithAnEventFileThatDecodesToTheEvent) {
    const fs::path out = scratch("args");
    pid_t pid = 0;
    foundation::Error error;
    ASSERT_EQ(ae::launchWithEvent(kId, recordingProgram(out), event(42), &pid, &error), ae::LaunchOutcome::Spawned)
        << error.message;
    EXPECT_GT(pid, 0);
    std::string args = waitForFile(out);
    // rfind with start position 0 can match only at the front, so this tests for a prefix.
    ASSERT_EQ(args.rfind(ae::kLaunchEventOption, 0), 0u) << args;
    // The option and the path form one argument: with an option of n characters and the first
    // newline at n + 20, the path is the 20 characters between them.
    const fs::path file = args.substr(std::string(ae::kLaunchEventOption).size(),
                                      args.find('\n') - std::string(ae::kLaunchEventOption).size());
    EXPECT_EQ(file.parent_path(), foundation::Paths::runtimeFolder());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The script never opens the event file, so the test takes it in the launched program's place.
    // Taking decodes the file and also removes it.
    const auto back = ae::takeLaunchEventFile(file, &error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, event(42));
    EXPECT_FALSE(fs::exists(file));
}

TEST(LaunchWithEvent, NoExecutableMeansNoLaunchAndNoFileLeft) {
    const fs::path notExecutable = scratch("plain");
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    // A path that does not exist, a file without the execute permission, and a folder, whose
    // execute bits mean search rather than run.
    for (const fs::path& program :
         {fs::path("/nonexistent/orbellina"), notExecutable, fs::path(std::getenv("TMPDIR"))}) {
        foundation::Error error;
        EXPECT_EQ(ae::launchWithEvent(kId, program, event(1), nullptr, &error), ae::LaunchOutcome::Failed) << program;
        EXPECT_EQ(error.code, ae::kErrNoProgram);
    }
    const fs::path folder = foundation::Paths::runtimeFolder();
    // Any entry counts as a failure, so the test relies on the runtime folder holding nothing else
    // when it starts.
    for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(LaunchWithEvent, TakeRefusesFilesItMustNotTrust) {
    const fs::path folder = foundation::Paths::runtimeFolder();
    // The same valid bytes go into outside and target, so a refusal of those must come from where
    // the file is or how it is named, not from its content.
    const auto good = *ae::encodeEvent(event(3));
    const fs::path outside = scratch("outside.aevt");
    writeBytes(outside, good);
    const fs::path target = folder / "target.aevt";
    writeBytes(target, good);
    const fs::path link = folder / "link.aevt";
    fs::create_symlink(target, link);
    const fs::path big = folder / "big.aevt";
    {
        std::ofstream f(big, std::ios::binary);
        // Seeks past the limit and writes one byte, which makes a file of kMaxMessageBytes + 2
        // bytes without writing the rest.
        f.seekp(static_cast<std::streamoff>(ae::kMaxMessageBytes) + 1);
        f.put('\0');
    }
    const fs::path garbage = folder / "garbage.aevt";
    writeBytes(garbage, {1, 2, 3});
    const fs::path sub = folder / "sub";
    fs::create_directory(sub);
    // Here removed says whether the refused file must be gone afterwards: only regular files named
    // directly in the runtime folder are deleted, anything else is left alone.
    const struct {
        fs::path file;
        bool removed;
    } cases[] = {
        {outside, false},                        // not in the runtime folder
        {folder / "sub/../target.aevt", false},  // a way round that check
        {link, false},                           // a link
        {sub, false},                            // a folder
        {big, true},                             // too large: ours, so deleted
        {garbage, true},                         // does not decode: deleted
        {fs::path("target.aevt"), false},        // relative
    };
    for (const auto& c : cases) {
        foundation::Error error;
        EXPECT_FALSE(ae::takeLaunchEventFile(c.file, &error)) << c.file;
        EXPECT_EQ(error.code, ae::kErrBadEventFile) << c.file;
        if (c.file.is_absolute()) {
            // symlink_status looks at the link itself, so a link still counts as present whatever
            // became of its target.
            EXPECT_EQ(!fs::exists(fs::symlink_status(c.file)), c.removed) << c.file;
        }
    }
    EXPECT_TRUE(fs::exists(outside));
    // Three of the refused names lead to this file: the detour through sub, the link and the
    // relative one. It must survive them all, and is then taken under its plain name.
    EXPECT_TRUE(fs::exists(target));
    const auto taken = ae::takeLaunchEventFile(target);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, event(3));
    EXPECT_FALSE(fs::exists(target));
}
