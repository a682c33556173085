/*
 * Plays a scanner's two TCP services on loopback from one background thread. start() opens an IPv4
 * and an IPv6 listener for each port and starts Impl::loop(), which polls listeners, clients and
 * an eventfd together. Bytes from a client go through its own frame reader, and a complete frame
 * goes to replyTo(), which logs it and builds the answer from the scenario. A mutex guards what
 * callers may read or change meanwhile, such as the scenario and the log. stop() signals the
 * eventfd, joins the thread and only then closes the listeners.
 */
#include "simnetscanner/sim_net_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "netplugin/frame.h"

namespace simnet {

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

int listenOn(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket for its real port, which is how a bind to port 0 becomes a known number.
int portOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Listens on 127.0.0.1 and ::1 at one port; a free port when port is 0.
bool listenPair(int port, int fds[2]) {
    // With port 0 the kernel picks a port that is free for IPv4, but ::1 may have it taken; a
    // retry then draws another. A fixed port gets a single try, since a second would ask for the
    // same number.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fds[0] = listenOn(AF_INET, port);
        if (fds[0] < 0) return false;
        const int chosen = portOf(fds[0]);
        fds[1] = listenOn(AF_INET6, chosen);
        if (fds[1] >= 0) return true;
        ::close(fds[0]);
        // start() closes whatever is not -1 when it fails, so a closed descriptor must not stay
        // here.
        fds[0] = -1;
        if (port != 0) return false;
    }
    return false;
}

// Overwrites two existing bytes, high byte first, so the caller must have sized the buffer. A
// status of 0x8000 becomes 80 00.
void putU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
// The shifts run 24, 16, 8, 0: 0x5A3B0001 becomes 5A 3B 00 01.
void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// One accepted connection. The reader lives here so that its state lasts from one receive to the
// next and clients' bytes do not mix.
struct Client {
    int fd;
    bool notify;
    netplugin::FrameReader reader;
};

}  // namespace

struct SimNetScanner::Impl {
    // Guards scenario, entries, logFile and pollings. The thread reads listeners and wake without
    // it, since they are set before it starts and closed after it is joined.
    mutable std::mutex m;
    Scenario scenario;
    std::vector<LogEntry> entries;
    std::filesystem::path logFile;
    int listeners[4] = {-1, -1, -1, -1};  // command v4, v6, notify v4, v6
    int commandPort = 0;
    int notifyPort = 0;
    int wake = -1;
    std::thread thread;
    bool stopped = false;

    // Counts Pollings over the scanner's whole life; setScenario() does not reset it.
    int pollings = 0;

    // Returns the payload of the answer, not yet framed. Holds m throughout, so a scenario change
    // falls between two frames, not halfway through an answer.
    std::vector<std::uint8_t> replyTo(bool notify, const std::vector<std::uint8_t>& frame) {
        std::lock_guard<std::mutex> lock(m);
        const std::uint16_t command =
            notify && frame.size() >= 2 ? static_cast<std::uint16_t>(frame[0] << 8 | frame[1]) : 0;
        std::string note;
        // Polling (2) and Cancel (4) carry the stamp in bytes 4 to 7. A shorter frame is logged
        // without a note.
        if ((command == 2 || command == 4) && frame.size() >= 8) {
            const std::uint32_t stamp = (std::uint32_t(frame[4]) << 24) | (std::uint32_t(frame[5]) << 16) |
                                        (std::uint32_t(frame[6]) << 8) | frame[7];
            note = stamp == scenario.stamp ? "stamp-ok" : "stamp-bad";
        }
        entries.push_back({notify ? "notify" : "command", frame, note});
        // Opened and closed for each frame, so the line is written before the answer goes out.
        if (!logFile.empty()) {
            if (std::FILE* f = std::fopen(logFile.c_str(), "a")) {
                std::fprintf(f, "%s ", notify ? "notify" : "command");
                for (auto b : frame) std::fprintf(f, "%02x", b);
                if (!note.empty()) std::fprintf(f, " %s", note.c_str());
                std::fprintf(f, "\n");
                std::fclose(f);
            }
        }
        if (notify) {
            // Layout: command echoed at 0, status at 2, stamp at 4, data length at 8, data from
            // 12. An unknown command keeps status 0.
            std::vector<std::uint8_t> r(272, 0);
            r[0] = frame.size() >= 2 ? frame[0] : 0;
            r[1] = frame.size() >= 2 ? frame[1] : 0;
            if (command == 1) {
                putU16(r, 2, scenario.registerStatus);
                // A refused Register hands out stamp 0.
                putU32(r, 4, scenario.registerStatus == 0 ? scenario.stamp : 0);
            } else if (command == 2) {
                // Counted before the queue is read: with pressAfterPolls 3 and an empty queue, the
                // third Polling itself carries the press.
                ++pollings;
                if (scenario.pressAfterPolls > 0 && pollings == scenario.pressAfterPolls) {
                    scenario.pollingReplies.push_back(
                        {0x8000, scenario.pressData.empty() ? std::vector<std::uint8_t>(32, 0) : scenario.pressData,
                         std::nullopt});
                }
                PollingReply reply;
                if (!scenario.pollingReplies.empty()) {
                    reply = std::move(scenario.pollingReplies.front());
                    scenario.pollingReplies.pop_front();
                }
                putU16(r, 2, reply.status);
                if (frame.size() >= 8) std::memcpy(r.data() + 4, frame.data() + 4, 4);
                // At most 128 bytes are copied, ending at byte 140 of 272. The length field is not
                // capped: 200 bytes of data are declared as 200 unless declaredLength overrides
                // it.
                const std::size_t n = std::min<std::size_t>(reply.data.size(), 128);
                putU32(r, 8, reply.declaredLength.value_or(static_cast<std::uint32_t>(reply.data.size())));
                // An empty reply has no data pointer to copy from.
                if (n > 0) std::memcpy(r.data() + 12, reply.data.data(), n);
            } else if (command == 4) {
                putU16(r, 2, scenario.cancelStatus);
                if (frame.size() >= 8) std::memcpy(r.data() + 4, frame.data() + 4, 4);
            }
            // Cut after filling, so the header survives and at most 88 data bytes remain.
            if (scenario.shortNotifyReply) r.resize(100);
            return r;
        }
        if (scenario.busyCommand) return {};
        // The text is followed by two zero bytes, so the Empty kind still sends a two-byte payload
        // and differs from the busy answer above.
        if (frame.size() >= 5 && std::memcmp(frame.data(), "<?xml", 5) == 0) {
            auto text = bytesOf(modeShiftReplyText(scenario.modeShift));
            text.push_back(0);
            text.push_back(0);
            return text;
        }
        if (frame.size() == 16 && frame[0] == 0xF3 && frame[1] == 0x20) {
            std::vector<std::uint8_t> r(32, 0);
            std::memcpy(r.data(), scenario.statusHeader, 8);
            r[17] = scenario.buttonType;
            return r;
        }
        return bytesOf("?");
    }

    // Runs on the scanner's thread until wake is signalled or poll fails, and closes its remaining
    // clients on the way out.
    void loop() {
        std::vector<Client> clients;
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake, POLLIN, 0});
            // poll ignores a negative descriptor, so a closed listener keeps its slot and the
            // listeners stay at 1 to 4, after wake at 0.
            for (int l : listeners) fds.push_back({l, static_cast<short>(l >= 0 ? POLLIN : 0), 0});
            for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
            // The kernel wakes it for a client or for stop().
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            for (int i = 0; i < 4; ++i) {
                if ((fds[static_cast<std::size_t>(i) + 1].revents & POLLIN) == 0) continue;
                const int fd = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                // Listeners 2 and 3 belong to the notify port.
                if (fd >= 0) clients.push_back({fd, i >= 2, {}});
            }
            std::vector<Client> keep;
            for (std::size_t k = 0; k < clients.size(); ++k) {
                Client& c = clients[k];
                const auto& p = fds[5 + k];
                bool alive = true;
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    std::uint8_t buf[4096];
                    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    // Zero means the peer closed its side, negative an error; either drops the
                    // client.
                    if (n <= 0) {
                        alive = false;
                    } else {
                        std::size_t at = 0;
                        // One receive may hold several frames, so the reader is fed the rest until
                        // the buffer is used up.
                        while (alive && at < static_cast<std::size_t>(n)) {
                            std::size_t used = 0;
                            const auto st = c.reader.feed(buf + at, static_cast<std::size_t>(n) - at, &used);
                            at += used;
                            if (st == netplugin::FrameReader::State::Malformed) {
                                alive = false;
                            } else if (st == netplugin::FrameReader::State::Frame) {
                                const auto reply = replyTo(c.notify, c.reader.take());
                                bool quiet;
                                {
                                    // replyTo() has released m by now; the mutex is not recursive.
                                    // A silent scanner has still logged the frame and used up a
                                    // queued Polling reply.
                                    std::lock_guard<std::mutex> lock(m);
                                    quiet = scenario.silent;
                                }
                                if (!quiet) {
                                    const auto out = netplugin::encodeFrame(reply.data(), reply.size());
                                    ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
                                }
                            } else if (used == 0) {
                                // The reader took nothing and finished no frame, so the same bytes
                                // again would loop forever.
                                break;
                            }
                        }
                    }
                }
                if (alive)
                    keep.push_back(std::move(c));
                else
                    ::close(c.fd);
            }
            clients = std::move(keep);
        }
        for (auto& c : clients) ::close(c.fd);
    }
};

std::string SimNetScanner::modeShiftReplyText(ModeShiftReply kind) {
    const std::string head = std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?><cmd xmlns:riro=\"") +
                             kRiroNamespace + "\" xmlns:vvsx=\"" + kVvsxNamespace + "\">";
    // Only riro:response varies; vvsx:zuvresponse says OK even in the Ng reply.
    auto body = [&](const char* response) {
        return head +
               "<riro:contents><riro:operation>VendorCmdResponse</riro:operation>"
               "<riro:param_set servicetype=\"scan\"><riro:response>" +
               response +
               "</riro:response><vvsx:zuvoperation>ModeShiftResponse</vvsx:zuvoperation>"
               "<vvsx:zuvresponse>OK</vvsx:zuvresponse></riro:param_set></riro:contents></cmd>";
    };
    switch (kind) {
        case ModeShiftReply::Ok:
            return body("OK");
        case ModeShiftReply::Ng:
            return body("NG");
        case ModeShiftReply::Malformed:
            // The head is 114 characters long, so the cut falls 36 into the body, after "Vendo" of
            // VendorCmdResponse, with three elements left open.
            return body("OK").substr(0, 150);
        // Well-formed but 151 elements deep counting cmd: 114 + 450 + 600 + 6 = 1170 characters.
        case ModeShiftReply::Deep: {
            std::string s = head;
            // 150 levels that still fit the 4 KiB reply buffer.
            for (int i = 0; i < 150; ++i) s += "<d>";
            for (int i = 0; i < 150; ++i) s += "</d>";
            return s + "</cmd>";
        }
        case ModeShiftReply::Empty:
            return "";
    }
    return "";
}

SimNetScanner::SimNetScanner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SimNetScanner::~SimNetScanner() { stop(); }

std::unique_ptr<SimNetScanner> SimNetScanner::start(const Scenario& scenario, int commandPort, int notifyPort,
                                                    std::string* why) {
    auto impl = std::make_unique<Impl>();
    impl->scenario = scenario;
    // Closes whatever has been opened so far; unopened entries are still -1.
    auto failWith = [&](const char* text) -> std::unique_ptr<SimNetScanner> {
        if (why != nullptr) *why = std::string(text) + ": " + std::strerror(errno);
        for (int& l : impl->listeners) {
            if (l >= 0) ::close(l);
        }
        return nullptr;
    };
    // Each port is chosen even when it does not listen, so that a refused
    // connection is refused at a known port.
    if (!listenPair(commandPort, impl->listeners)) return failWith("command port");
    if (!listenPair(notifyPort, impl->listeners + 2)) return failWith("notify port");
    // Read before the loop below may close the sockets, while the kernel can still tell the
    // numbers.
    impl->commandPort = portOf(impl->listeners[0]);
    impl->notifyPort = portOf(impl->listeners[2]);
    for (int i = 0; i < 2; ++i) {
        if (!scenario.listenCommand) {
            ::close(impl->listeners[i]);
            impl->listeners[i] = -1;
        }
        if (!scenario.listenNotify) {
            ::close(impl->listeners[2 + i]);
            impl->listeners[2 + i] = -1;
        }
    }
    impl->wake = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) return failWith("eventfd");
    // Moving the unique_ptr below leaves the Impl at the same address, so the thread's pointer
    // stays valid; stop() joins before the Impl is destroyed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        // Named, so that tests watching the threads of the system under test
        // do not take the stand-in scanner for one of them.
        ::pthread_setname_np(::pthread_self(), "simnetscanner");
        raw->loop();
    });
    return std::unique_ptr<SimNetScanner>(new SimNetScanner(std::move(impl)));
}

void SimNetScanner::stop() {
    // Makes the destructor harmless after an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    // An eventfd takes writes of eight bytes; a non-zero count makes it readable and wakes poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wake, &one, sizeof one);
    // Joined before the closes below, so the loop cannot poll a descriptor that is closed or
    // reused.
    if (impl_->thread.joinable()) impl_->thread.join();
    for (int& l : impl_->listeners) {
        if (l >= 0) ::close(l);
        l = -1;
    }
    ::close(impl_->wake);
}

int SimNetScanner::commandPort() const { return impl_->commandPort; }
int SimNetScanner::notifyPort() const { return impl_->notifyPort; }

void SimNetScanner::usePorts() const {
    // Command port first, for example "5000,5001".
    const std::string v = std::to_string(commandPort()) + "," + std::to_string(notifyPort());
    ::setenv(VSXMPU2_PORTS_ENV, v.c_str(), 1);
}

// Returns a copy, which later frames do not change.
std::vector<LogEntry> SimNetScanner::log() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->entries;
}

// Frames that arrived before this call are in log() but not in the file.
void SimNetScanner::setLogFile(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->logFile = path;
}

// Replaces the queue too, so a pending press is lost. The listen flags have no effect here, as
// start() alone reads them.
void SimNetScanner::setScenario(const Scenario& scenario) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scenario = scenario;
}

// Goes behind replies already queued: with two waiting, the press answers the third Polling.
void SimNetScanner::press(std::vector<std::uint8_t> data) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scenario.pollingReplies.push_back({0x8000, std::move(data), std::nullopt});
}

}  // namespace simnet
