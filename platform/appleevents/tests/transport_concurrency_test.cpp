/*
 * Runs senders and receivers of events against each other over a Unix stream socket, mostly within
 * one process. A test typically starts a Receiver on kId whose handler stores arrivals in a
 * Recorder, sends through ae::send or a hand-made socket, and compares answers, counts and closed
 * connections. On the wire a message is a four-byte big-endian length and then the encoded event.
 * The tests that serve share one socket path, so they cannot run side by side in the same runtime
 * folder; stopping a receiver removes its socket for the next one.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "appleevents/transport.h"

namespace ae = appleevents;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "com.vessa.orbellina.Brisklet";

ae::AppleEvent openEvent(int value) {
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    e.target = ae::Descriptor::bundleID(kId);
    e.setParamDescriptor(ae::Descriptor::int32(value), ae::keyAEPropData);
    return e;
}

// Collects the value and sender pid of each event under a lock, because the handler runs on the
// receiver's threads. The handler keeps a pointer to this object, so a Recorder must be declared
// before its receiver and thus be destroyed after it.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<int, pid_t>> got;
    int answer = 0;
    ae::Handler handler() {
        return [this](const ae::AppleEvent& e, const ae::Peer& p) {
            std::lock_guard<std::mutex> lock(m);
            got.emplace_back(*e.paramDescriptorForKeyword(ae::keyAEPropData)->int32Value(), p.pid);
            return answer;
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    }
};

// Connects by hand and sends raw bytes, then reads whatever comes back.
std::vector<std::uint8_t> rawExchange(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Closing the sending side after the bytes tells the receiver that no more will come, so a
    // truncated message is seen as such at once. The read then blocks until an answer arrives or
    // the receiver closes; a close or an error both give an empty result.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy does not check lengths: the path and its final zero must fit in sun_path, 108 bytes
    // on Linux.
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::vector<std::uint8_t> out(64);
    const ssize_t r = ::recv(fd, out.data(), out.size(), 0);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    ::close(fd);
    return out;
}

}  // namespace

TEST(AppleEventTransport, DeliversToTheListenerAndCarriesItsAnswerAndPid) {
    Recorder rec;
    // Differs from the 0 that reply starts with, so the value must have come over the socket.
    rec.answer = -42;
    foundation::Error error;
    auto receiver = ae::Receiver::listen(kId, rec.handler(), &error);
    ASSERT_TRUE(receiver) << error.message;
    EXPECT_EQ(receiver->path(), ae::socketPath(kId));
    EXPECT_EQ(fs::status(receiver->path()).type(), fs::file_type::socket);

    ae::Peer peer;
    EXPECT_TRUE(ae::isRunning(kId, &peer));
    // Sender and receiver are the same process here, so each side sees the test's own pid.
    EXPECT_EQ(peer.pid, ::getpid());
    int reply = 0;
    ASSERT_TRUE(ae::send(kId, openEvent(7), &reply, &peer, &error)) << error.message;
    EXPECT_EQ(reply, -42);
    EXPECT_EQ(peer.pid, ::getpid());
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.got[0], std::make_pair(7, ::getpid()));

    // Stopping removes the socket file, while path() still names where it was. Senders then get
    // the not-running error.
    receiver->stop();
    EXPECT_FALSE(fs::exists(receiver->path()));
    EXPECT_FALSE(ae::isRunning(kId));
    EXPECT_FALSE(ae::send(kId, openEvent(8), &reply, nullptr, &error));
    EXPECT_EQ(error.code, ae::kErrNotRunning);
}

TEST(AppleEventTransport, StaleSocketIsReplacedAndALiveOneIsNot) {
    // A socket file whose program ended without removing it.
    const fs::path path = ae::socketPath(kId);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file and closing the descriptor does not remove it. What remains is a path
    // that refuses connections, as after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_FALSE(ae::isRunning(kId));

    Recorder rec;
    auto first = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(first);
    foundation::Error error;
    // The second listen must tell a live socket from a stale one and leave it in place; the send
    // below shows that the first receiver still answers.
    EXPECT_FALSE(ae::Receiver::listen(kId, rec.handler(), &error));
    EXPECT_EQ(error.code, ae::kErrAlreadyRunning);
    EXPECT_TRUE(ae::send(kId, openEvent(1)));
}

TEST(AppleEventTransport, IdentifiersThatCouldLeaveTheRuntimeFolderAreRefused) {
    for (const char* id : {"", "../x", "a/b", ".hidden", "com vessa", "x\n"}) {
        foundation::Error error;
        EXPECT_TRUE(ae::socketPath(id, &error).empty()) << id;
        EXPECT_EQ(error.code, ae::kErrBadIdentifier) << id;
        // The empty handler is never called, because the identifier is refused first.
        EXPECT_FALSE(ae::Receiver::listen(id, {}));
    }
}

TEST(AppleEventTransport, BadMessagesAreDroppedWithoutAnAnswerAndServingGoesOn) {
    Recorder rec;
    auto receiver = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(receiver);
    // The first claims a length over the limit, the second announces 8 bytes and ends after 2, and
    // the third has a correct length of 4 but no event in it.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x00, 0x20, 0x00, 0x00},                      // claims 2 MiB
        {0x00, 0x00, 0x00, 0x08, 'O', 'A'},            // truncated
        {0x00, 0x00, 0x00, 0x04, 'X', 'Y', 'Z', 'W'},  // not an event
    };
    // rawExchange returns only when the receiver has answered or closed, so each message has been
    // dealt with before the count is read.
    for (const auto& b : bad) EXPECT_TRUE(rawExchange(receiver->path(), b).empty());
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_TRUE(ae::send(kId, openEvent(3)));
    EXPECT_EQ(rec.count(), 1u);
}

TEST(AppleEventTransport, APeerOfAnotherUserIsNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Recorder rec;
    auto receiver = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(receiver);
    // Only the calling thread goes on in a forked child, so the parent alone serves. The child
    // leaves through _exit, which skips destructors and exit handlers that belong to the parent's
    // receiver and test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Become nobody but keep the right to reach the 0700 folder, so that
        // only the peer check can turn the event away.
        ::prctl(PR_SET_KEEPCAPS, 1);
        // The group changes first: once the user ID is no longer 0, the process may not change its
        // groups.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // Changing the user ID clears the effective capabilities even with the keep flag set, so
        // they are put back by hand. The two are numbers 1 and 2, which gives bits 2 and 4, a mask
        // of 6 in the first of the two data words that version 3 uses.
        const unsigned caps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective = data[0].permitted = caps;
        if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(4);
        ::_exit(ae::send(kId, openEvent(9)) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means that the send failed as wanted, 1 that the event got through. Codes 3 and
    // 4 mean that the change of user or capabilities failed, so a broken setup does not pass as a
    // refusal.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(rec.count(), 0u);
}

TEST(AppleEventTransport, ConcurrentSendersAreAllServed) {
    Recorder rec;
    auto receiver = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(receiver);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Values run 0 to 9, 100 to 109 and so on, different for each send. The counter is
            // atomic because four threads add to it.
            for (int i = 0; i < 10; ++i) ok += ae::send(kId, openEvent(t * 100 + i)) ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 40);
    EXPECT_EQ(rec.count(), 40u);
}

namespace {

// A raw client connected to the receiver's socket.
int rawConnect(const fs::path& path) {
    // The caller owns the returned descriptor and must close it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

}  // namespace

// Peers that send a byte now and then, or stop in the middle of a message,
// hold up nobody else: each client is served apart.
TEST(AppleEventTransport, SlowPeersHoldUpNobody) {
    Recorder rec;
    auto receiver = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(receiver);
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(rawConnect(receiver->path()));
        const std::uint8_t first = 0;
        ASSERT_EQ(::send(slow.back(), &first, 1, MSG_NOSIGNAL), 1);  // 1 byte of the length, then silence
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ae::send(kId, openEvent(i)));
    // Served behind one slow peer, a send waits out that peer's 10 s deadline;
    // the bound stays below it and leaves a loaded machine time to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << "waited behind a slow peer";
    EXPECT_EQ(rec.count(), 5u);
    // Stopping ends the slow peers' connections without waiting for them.
    receiver->stop();
    for (const int fd : slow) {
        std::uint8_t b;
        // A result of 0 is an orderly end of the connection. The read blocks, so a connection left
        // open by stop would hang here.
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
        ::close(fd);
    }
}

// Connections that never send a whole message (silent ones, and ones that
// stopped in the middle) give way to new clients, the oldest first, instead
// of locking every other client out until their deadline.
TEST(AppleEventTransport, WaitingConnectionsGiveWayToNewClientsOldestFirst) {
    Recorder rec;
    auto receiver = ae::Receiver::listen(kId, rec.handler());
    ASSERT_TRUE(receiver);
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        waiting.push_back(rawConnect(receiver->path()));
        // Every second connection sends the first byte of a length, so both kinds, silent and
        // stopped midway, are mixed by age.
        if (i % 2 == 1) {
            const std::uint8_t first = 0;
            ASSERT_EQ(::send(waiting.back(), &first, 1, MSG_NOSIGNAL), 1);
        }
    }
    int answered = 0;
    for (int i = 0; i < 40; ++i) answered += ae::send(kId, openEvent(i)) ? 1 : 0;
    EXPECT_EQ(answered, 40);
    EXPECT_EQ(rec.count(), 40u);
    // The connections ended are the oldest ones; the first surely is.
    std::vector<bool> ended;
    // A snapshot without waiting. The receiver sends nothing on these connections, so one that is
    // readable has been ended.
    for (const int fd : waiting) {
        pollfd p{fd, POLLIN, 0};
        ended.push_back(::poll(&p, 1, 0) == 1);
    }
    pollfd first{waiting.front(), POLLIN, 0};
    // The close may reach this side a little after the sends return, so the oldest gets up to 5
    // seconds. Its entry is then set by hand, as the snapshot may have been taken too early.
    EXPECT_EQ(::poll(&first, 1, 5000), 1) << "the oldest waiting connection was not ended";
    std::uint8_t b;
    EXPECT_EQ(::recv(waiting.front(), &b, 1, MSG_DONTWAIT), 0);
    ended.front() = true;
    // Sorted in falling order means that the ended ones come first: ended, ended, open passes,
    // ended, open, ended does not.
    EXPECT_TRUE(std::is_sorted(ended.begin(), ended.end(), std::greater<>())) << "a newer connection ended first";
    // The newest must still be open, so the receiver ends only some of them and not the whole lot.
    EXPECT_FALSE(ended.back());
    receiver->stop();
    for (const int fd : waiting) ::close(fd);
}

// A listener whose queue is full (a stopped program) makes a sender fail
// within its bound instead of blocking without end.
TEST(AppleEventTransport, AFullQueueFailsTheSenderInTime) {
    const fs::path path = ae::socketPath(kId);
    // bind fails if the path exists, even as a stale socket file.
    fs::remove(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The smallest queue, and nobody ever accepts from it, so a few connections fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that the connect which finds the queue full fails at once and ends the
        // loop. The ones that succeeded stay open to keep their places.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    // The send runs on its own thread so that the test can notice if it blocks.
    std::future<std::pair<bool, long>> sent = std::async(std::launch::async, [] {
        foundation::Error error;
        const bool ok = ae::send(kId, openEvent(1), nullptr, nullptr, &error);
        return std::make_pair(ok, error.code);
    });
    // On a timeout, shutting down the listener is meant to wake the blocked sender; otherwise the
    // get below would wait without end.
    if (sent.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the sender blocked on the full queue";
        ::shutdown(listener, SHUT_RDWR);
    }
    ::close(listener);
    const auto [ok, code] = sent.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, ae::kErrNotRunning);
    EXPECT_FALSE(ae::isRunning(kId));
    for (const int fd : queued) ::close(fd);
    fs::remove(path);
}

// Programs that start at once beside a stale socket file: exactly one
// listens, and its socket is not removed by the other.
TEST(AppleEventTransport, ProgramsStartingAtOnceNeverRemoveEachOthersSocket) {
    const fs::path path = ae::socketPath(kId);
    // The outcome depends on how the two threads interleave, so the race is repeated many times
    // from the same stale start.
    for (int trial = 0; trial < 50; ++trial) {
        fs::remove(path);
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
        Recorder rec;
        std::unique_ptr<ae::Receiver> receivers[2];
        std::atomic<int> ready{0};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                ++ready;
                // Each thread spins until both have arrived, so the two listen calls begin as
                // close together as possible.
                while (ready.load() < 2) {
                }
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // they need no lock.
                receivers[i] = ae::Receiver::listen(kId, rec.handler());
            });
        }
        for (auto& t : threads) t.join();
        // Negation turns each pointer into a yes or no, and the two differ only when exactly one
        // receiver exists.
        ASSERT_NE(!receivers[0], !receivers[1]) << "trial " << trial << ": both or neither listen";
        // Reaching the winner proves that its socket file is still in place after the loser gave
        // up.
        EXPECT_TRUE(ae::send(kId, openEvent(trial))) << "trial " << trial;
    }
}
