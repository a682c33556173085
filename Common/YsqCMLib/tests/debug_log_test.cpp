/*
 * Runs the debug log against real files in the log folder, checking return values and then the
 * bytes on disk. DebugLogInitialize chooses the file, DebugLogMessageOut appends a formatted line
 * to it, DebugLogStringOut sends one to the system log, and DebugLogTerminate unsets the file. The
 * chosen file is state shared by the whole process, so tests that set one also terminate it. A
 * result of 1 from a message call tells that the text could be formatted, not that it reached a
 * file.
 */
#include "debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "orbtest/sandbox.h"
#include "tamsin_test_support.h"

namespace fs = std::filesystem;
using foundation::WString;

namespace {

WString text(const std::string& utf8) { return WString::fromUtf8Lossless(utf8); }

// Asked anew on each call and not kept, since one test moves the folder by changing
// XDG_STATE_HOME.
fs::path logFolder() { return foundation::Paths::sharedUsersFolder(); }

using tamsintest::get;
using tamsintest::put;

// Passes the message as an argument to a fixed format, so a % inside it is not read as a
// conversion.
int logLine(const std::string& message) {
    const WString format = text("%s");
    return DebugLogMessageOut(&format, message.c_str());
}

// The line feeds are dropped. A last line without one is still returned, and empty content gives
// no lines.
std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- starting and stopping

TEST(DebugLog, InitializeEmptiesOnlyANamedLogWithoutKeep) {
    // No name stands for a null pointer, which selects the default Orbelle.txt. That file is never
    // emptied, whatever keep says; a named one is emptied when keep is 0.
    struct Case {
        std::optional<std::string> name;
        int keep;
        bool emptied;
    };
    const Case cases[] = {
        {std::nullopt, 0, false},
        {std::nullopt, 1, false},
        {"named.txt", 0, true},
        {"named.txt", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("(default)") + " keep " + std::to_string(c.keep));
        const fs::path file = logFolder() / c.name.value_or("Orbelle.txt");
        // Written before Initialize, so that emptying the file can be told from merely appending
        // to it.
        put(file, "earlier\n");
        const WString name = text(c.name.value_or(""));
        EXPECT_EQ(DebugLogInitialize(c.name ? &name : nullptr, c.keep), 1);
        EXPECT_EQ(logLine("first"), 1);
        EXPECT_EQ(logLine("second"), 1);
        EXPECT_EQ(get(file), std::string(c.emptied ? "" : "earlier\n") + "first\nsecond\n");
        EXPECT_EQ(DebugLogTerminate(), 1);
        fs::remove(file);
    }
}

TEST(DebugLog, InitializeMakesThePrivateFolder) {
    // A state folder that does not exist yet: every missing level is made 0700.
    const fs::path state = orbtest::sandboxRoot() / "fresh" / "state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    // Checked first, so that the permissions below are read from the folders the log really uses.
    ASSERT_EQ(logFolder(), state / "Vessa");
    EXPECT_EQ(DebugLogInitialize(nullptr, 0), 1);
    for (const fs::path& folder : {state.parent_path(), state, state / "Vessa"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits and leaves the permissions, which must give access to
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(logLine("hello"), 1);
    EXPECT_EQ(get(state / "Vessa" / "Orbelle.txt"), "hello\n");
    DebugLogTerminate();
}

TEST(DebugLog, NamesLeavingTheFolderAreRefusedAndUnsetThePath) {
    // Refusal goes by the form of the name and not by where it leads: "sub/log.txt" stays below
    // the folder and "a..b" is a plain file name, yet both are turned down.
    const char* refused[] = {"../escape.txt", "../../escape.txt", "sub/log.txt", "..", ".", "", "a..b"};
    const fs::path good = logFolder() / "good.txt";
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        const WString goodName = text("good.txt");
        // Each round starts from an accepted name, so the refused one has a path to unset. Keep is
        // 0, so the file holds nothing but this round's "before".
        ASSERT_EQ(DebugLogInitialize(&goodName, 0), 1);
        ASSERT_EQ(logLine("before"), 1);

        const WString bad = text(name);
        EXPECT_EQ(DebugLogInitialize(&bad, 0), 0);
        // No log is set any more: the message goes nowhere.
        EXPECT_EQ(logLine("after"), 1);
        EXPECT_EQ(get(good), "before\n");
    }
    // These two places are where the first two refused names would have led, one and two levels
    // above the log folder.
    EXPECT_FALSE(fs::exists(logFolder().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(logFolder().parent_path().parent_path() / "escape.txt"));
    DebugLogTerminate();
}

TEST(DebugLog, WithoutALogFileMessagesAreDropped) {
    const fs::path file = logFolder() / "Orbelle.txt";
    // Nothing has chosen a log yet. The call still returns 1 and must not create the default file
    // by itself.
    EXPECT_EQ(logLine("before initialise"), 1);
    EXPECT_FALSE(fs::exists(file));

    ASSERT_EQ(DebugLogInitialize(nullptr, 0), 1);
    ASSERT_EQ(logLine("kept"), 1);
    EXPECT_EQ(DebugLogTerminate(), 1);
    EXPECT_EQ(logLine("after terminate"), 1);
    EXPECT_EQ(get(file), "kept\n");

    // A log path that cannot be opened as a file is no failure either.
    const WString folderName = text("folder.txt");
    // A directory of that name makes opening the log for writing fail. Initialize still returns 1,
    // so its result does not promise a usable file.
    fs::create_directories(logFolder() / "folder.txt");
    ASSERT_EQ(DebugLogInitialize(&folderName, 1), 1);
    EXPECT_EQ(logLine("nowhere"), 1);
    DebugLogTerminate();
}

TEST(DebugLog, LinkPlantedAtTheLogPathIsNotFollowed) {
    const fs::path target = orbtest::sandboxRoot() / "elsewhere.txt";
    put(target, "untouched\n");
    fs::create_directories(logFolder());
    // The target exists and has content, so a write through the link would show as a change to it.
    fs::create_symlink(target, logFolder() / "Orbelle.txt");
    ASSERT_EQ(DebugLogInitialize(nullptr, 0), 1);
    EXPECT_EQ(logLine("message"), 1);
    EXPECT_EQ(get(target), "untouched\n");
    DebugLogTerminate();
}

// ---------------------------------------------------------------- formatting and cutting

TEST(DebugLog, MessagesAreFormattedWithWideRules) {
    const WString name = text("format.txt");
    ASSERT_EQ(DebugLogInitialize(&name, 0), 1);
    const WString model = text("Kelvo \xC3\xA9\xF0\x9F\x93\xB7");  // é and a non-BMP camera
    const WString format = text("%@ at %d dpi, %.1f%%, %s");
    // %@ takes a pointer to a WString, %s takes UTF-8 bytes, and %% gives a single percent sign.
    EXPECT_EQ(DebugLogMessageOut(&format, &model, 600, 99.5, "ok"), 1);

    struct Refused {
        const char* what;
        std::optional<std::string> format;
    };
    const Refused refused[] = {
        {"null format", std::nullopt},
        {"%n", "count%n"},
        {"dangling %", "50%"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        const WString f = text(r.format.value_or(""));
        // Gives %n a real int to point at, so that honouring it by mistake would write here and
        // not to a stray address.
        int sink = 0;
        EXPECT_EQ(DebugLogMessageOut(r.format ? &f : nullptr, &sink), 0);
        EXPECT_EQ(DebugLogStringOut(r.format ? &f : nullptr, &sink), 0);
    }
    const WString s = text("%s");
    // 0xC3 opens a two-byte character, but 0x28 is no continuation byte, so the whole message is
    // refused and not partly written.
    EXPECT_EQ(DebugLogMessageOut(&s, "\xC3\x28"), 0);  // %s text that is not UTF-8

    // Comparing the whole file also proves that none of the refused messages left a trace.
    EXPECT_EQ(get(logFolder() / "format.txt"), "Kelvo \xC3\xA9\xF0\x9F\x93\xB7 at 600 dpi, 99.5%, ok\n");
    DebugLogTerminate();
}

TEST(DebugLog, LongMessagesAreCutToWholeCharactersWithinTheLineLimit) {
    const std::string e = "\xC3\xA9";  // é, two bytes
    // The limit is 1,023 bytes with the line feed counted in: 1,022 + 1 just fits. With 1,021 + 2
    // for é the limit is reached and the line feed is lost. With 1,022 + 2 the é would end at
    // 1,024, so it is dropped whole, and the z after it goes too.
    struct Case {
        const char* what;
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"1,022 bytes keep their line feed", std::string(1022, 'a'), std::string(1022, 'a') + "\n"},
        {"1,023 bytes lose it", std::string(1023, 'a'), std::string(1023, 'a')},
        {"2,000 bytes give the first 1,023", std::string(1000, 'a') + std::string(1000, 'b'),
         std::string(1000, 'a') + std::string(23, 'b')},
        {"a character ending at the limit stays", std::string(1021, 'a') + e, std::string(1021, 'a') + e},
        {"a character across the limit goes whole", std::string(1022, 'a') + e + "z", std::string(1022, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WString name = text("cut.txt");
        // Starts each case with an empty file, as the log is named and keep is 0. No Terminate is
        // needed between two calls.
        ASSERT_EQ(DebugLogInitialize(&name, 0), 1);
        EXPECT_EQ(logLine(c.message), 1);
        // What follows a cut message runs on in the same line.
        EXPECT_EQ(logLine("next"), 1);
        EXPECT_EQ(get(logFolder() / "cut.txt"), c.written + "next\n");
    }
    DebugLogTerminate();
}

// The message, never the caller's text, is the syslog format: a % in a value
// arrives as it is. LOG_PERROR copies what syslog sends to stderr.
TEST(DebugLog, StringOutSendsTheMessageToTheSystemLog) {
    const fs::path captured = orbtest::sandboxRoot() / "stderr.txt";
    // Keeps the real stderr under another descriptor, so that it can be put back once the message
    // has been captured.
    const int saved = ::dup(2);
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    ::openlog("orbtest", LOG_PERROR, LOG_USER);

    // If this value were taken as a format, syslog would look for arguments that nobody passed. It
    // must come out unchanged.
    const WString value = text("100%s %n %d");
    const WString format = text("device %@ #%d");
    const int rc = DebugLogStringOut(&format, &value, 7);

    ::closelog();
    ::dup2(saved, 2);
    ::close(saved);
    // Checked only after stderr is restored, so that a failure report does not end up in the
    // captured file.
    EXPECT_EQ(rc, 1);
    EXPECT_NE(get(captured).find("device 100%s %n %d #7"), std::string::npos) << get(captured);
}

// ---------------------------------------------------------------- concurrency

TEST(DebugLog, LinesOfManyThreadsStayWholeAndInOrder) {
    const WString name = text("threads.txt");
    ASSERT_EQ(DebugLogInitialize(&name, 0), 1);
    const int threads = 8;
    // A const int with a constant initialiser can be read inside the lambda without being
    // captured.
    const int perThread = 500;
    const std::string padding(120, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it. The padding can be shared by
        // reference, since it outlives the threads joined below.
        workers.emplace_back([t, &padding] {
            const WString format = text("thread %d line %d %s end");
            for (int i = 0; i < perThread; ++i) DebugLogMessageOut(&format, t, i, padding.c_str());
        });
    }
    for (std::thread& w : workers) w.join();
    DebugLogTerminate();

    const std::regex whole("thread (\\d+) line (\\d+) x{120} end");
    // Holds the line number expected next for each thread, starting at 0. Threads may interleave
    // freely, but each one's own lines must run 0, 1, 2 and so on without a gap.
    std::map<int, int> next;
    const std::vector<std::string> lines = linesOf(get(logFolder() / "threads.txt"));
    // 8 threads with 500 lines each give 4,000. Together with the whole-line match this shows that
    // no message was lost or split.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
    }
}

// Terminate and Initialize while writers run: the mutex outlives them all, so
// nothing tears and every line that was written is whole.
TEST(DebugLog, TerminateWhileWritersRunLeavesWholeLines) {
    const WString name = text("racing.txt");
    ASSERT_EQ(DebugLogInitialize(&name, 0), 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &stop] {
            const WString format = text("writer %d message %d");
            for (int i = 0; !stop; ++i) DebugLogMessageOut(&format, t, i);
        });
    }
    const WString keepName = text("racing.txt");
    for (int round = 0; round < 200; ++round) {
        DebugLogTerminate();
        // Keep is 1, so the lines of earlier rounds stay in the file and are checked as well.
        DebugLogInitialize(&keepName, 1);
    }
    stop = true;
    for (std::thread& w : writers) w.join();
    DebugLogTerminate();

    const std::regex whole("writer \\d+ message \\d+");
    // Only the form of the lines is checked, not their number, because messages sent between a
    // Terminate and the next Initialize are dropped.
    for (const std::string& line : linesOf(get(logFolder() / "racing.txt"))) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
}

}  // namespace
