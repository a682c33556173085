/*
 * Drives the login item from end to end in a sandbox: it writes real autostart entries, spawns a
 * stub program as the agent and watches its socket and its log. StubAgent sets the program path
 * and the environment before a test enables the item, and its destructor disables the item and
 * waits for the agent to go, so that the next test can start without one. The last two tests need
 * no running agent and set the program path themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "appleevents/transport.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/atomic_file.h"
#include "foundation/file_watch.h"
#include "foundation/process.h"
#include "loginitem/loginitem.h"
#include "orbtest/paths.h"
#include "orbtest/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kId = foundation::kAgentBundleId;

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stub, started by the login item, logs here and ends with this test process.
struct StubAgent {
    fs::path log = orbtest::sandboxRoot() / "agent.log";
    StubAgent() {
        loginitem::setAgentProgram(ORB_AGENTSTUB);
        ::setenv("ORBELLINA_AGENTSTUB_LOG", log.c_str(), 1);
        ::setenv("ORBELLINA_AGENTSTUB_WATCH_PID", std::to_string(::getpid()).c_str(), 1);
    }
    // The path and the refusal flag are restored only after the agent has gone or the wait has run
    // out.
    ~StubAgent() {
        loginitem::SMLoginItemSetEnabled(kId, false);
        waitGone();
        loginitem::setAgentProgram({});
        ::unsetenv("ORBELLINA_AGENTSTUB_REFUSE_QUIT");
    }
    // Event waits, bounded in real time: the socket file appears; the socket stops answering.
    static bool waitUp() {
        // The socket file can exist before anyone answers on it, so its appearance is only the
        // first stage. Each stage has its own ten seconds.
        foundation::FileAppearanceWait wait(appleevents::socketPath(kId));
        const bool appeared =
            wait.wait(dispatch::now() + 10s, 100ms) == foundation::FileAppearanceWait::Result::Appeared;
        return appeared && dispatch::waitFor([] { return loginitem::isRunning(kId); }, 10s, 10ms);
    }
    static bool waitGone() {
        return dispatch::waitFor([] { return !loginitem::isRunning(kId); }, 10s, 10ms);
    }
};

}  // namespace

TEST(LoginItem, EnablingWritesTheEntryAndStartsTheAgentOnce) {
    StubAgent stub;
    ASSERT_FALSE(loginitem::isRunning(kId));
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kId, true));
    ASSERT_TRUE(StubAgent::waitUp());
    EXPECT_TRUE(loginitem::isEnabled(kId));
    const std::string entry = readAll(loginitem::autostartFile(kId));
    EXPECT_NE(entry.find(std::string("Exec=\"") + ORB_AGENTSTUB + "\"\n"), std::string::npos) << entry;
    EXPECT_EQ(loginitem::autostartFile(kId),
              orbtest::sandboxRoot() / "home/.config/autostart/com.vessa.orbellina.Brisklet.desktop");

    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kId, true));  // runs already: not started again
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kId, false));
    EXPECT_TRUE(StubAgent::waitGone());
    EXPECT_FALSE(loginitem::isEnabled(kId));
    EXPECT_NE(readAll(loginitem::autostartFile(kId)).find("\nHidden=true\n"), std::string::npos);
    // The socket can fall silent before the last log line is written, so the log is awaited
    // separately.
    EXPECT_TRUE(dispatch::waitFor([&] { return readAll(stub.log).find("exit") != std::string::npos; }, 10s, 10ms));
    const std::string log = readAll(stub.log);
    EXPECT_EQ(log.rfind("start ", 0), 0u) << log;
    EXPECT_EQ(log.find("start ", 1), std::string::npos) << log;
    EXPECT_NE(log.find("quit\n"), std::string::npos) << log;
}

TEST(LoginItem, AnAgentThatRefusesToQuitIsTerminated) {
    StubAgent stub;
    ::setenv("ORBELLINA_AGENTSTUB_REFUSE_QUIT", "1", 1);
    // The refusal flag has to be set before this call, because the child takes its environment at
    // the spawn.
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kId, true));
    ASSERT_TRUE(StubAgent::waitUp());
    ASSERT_TRUE(loginitem::SMLoginItemSetEnabled(kId, false));
    EXPECT_TRUE(StubAgent::waitGone());
    EXPECT_TRUE(dispatch::waitFor([&] { return readAll(stub.log).find("exit") != std::string::npos; }, 10s, 10ms));
    EXPECT_NE(readAll(stub.log).find("quit refused\nexit\n"), std::string::npos) << readAll(stub.log);
}

TEST(LoginItem, DisablingAnAbsentAgentOnlyMarksTheEntry) {
    loginitem::setAgentProgram("/nonexistent/Brisklet");
    // Nothing answers on the socket, so the call returns after writing the entry and the missing
    // program does not matter.
    EXPECT_TRUE(loginitem::SMLoginItemSetEnabled(kId, false));
    EXPECT_FALSE(loginitem::isEnabled(kId));
    foundation::Error error;
    EXPECT_FALSE(loginitem::SMLoginItemSetEnabled(kId, true, &error));  // no program to start
    EXPECT_TRUE(loginitem::isEnabled(kId));
    loginitem::setAgentProgram({});
}

TEST(LoginItem, ExecLinesQuoteEveryPathAndRefuseControlCharacters) {
    const std::string e = loginitem::desktopEntry(kId, "/opt/My Apps/a\"b$c`d\\e/Brisklet", true);
    // Read without the C++ escapes, the quote, the dollar and the backquote each have two
    // backslashes before them, and the single backslash has become four.
    EXPECT_NE(e.find("Exec=\"/opt/My Apps/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/Brisklet\"\n"), std::string::npos) << e;
    EXPECT_NE(e.find("\nHidden=false\n"), std::string::npos);
    // Let through, the newline would end the Exec line and the rest of the path would become a key
    // of its own.
    EXPECT_TRUE(loginitem::desktopEntry(kId, "/opt/x\nExec=/bin/evil", true).empty());
    // An entry left by an earlier test must go first, or the last check could not show that the
    // refused call wrote none.
    fs::remove(loginitem::autostartFile(kId));
    foundation::Error error;
    loginitem::setAgentProgram("/opt/x\n");
    EXPECT_FALSE(loginitem::SMLoginItemSetEnabled(kId, true, &error));
    EXPECT_FALSE(fs::exists(loginitem::autostartFile(kId)));
    loginitem::setAgentProgram({});
}
