#include "appleevents/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "appleevents/codec.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"

namespace appleevents {

namespace fs = std::filesystem;
using foundation::Error;

namespace {

// A whole message (and its answer) must pass within this long: a peer that
// sends slowly or stalls is dropped, whatever the pace of its bytes.
constexpr std::chrono::seconds kMessageDeadline{10};
// A connection is made within this long; a listener whose queue stays full
// (a stopped or hung program) is taken as not answering.
constexpr std::chrono::milliseconds kConnectDeadline{1000};
// Clients served at once, so that the queue of the listening socket never
// fills behind slow peers. A new client takes the place of the oldest one that
// has not sent a whole message yet; when every one has, it is turned away.
constexpr std::size_t kMaxClients = 16;

using Clock = std::chrono::steady_clock;

void setErr(Error* e, const char* domain, long code, std::string message) {
    foundation::setError(e, domain, code, std::move(message));
}

void setErrno(Error* e, int err, const std::string& what) {
    setErr(e, foundation::kPosixErrorDomain, err, what + ": " + std::strerror(err));
}

bool validId(std::string_view id) {
    if (id.empty() || id.size() > 64 || id[0] == '.') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

bool makeAddress(const fs::path& p, sockaddr_un* addr, Error* error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const std::string& s = p.native();
    if (s.size() >= sizeof addr->sun_path) {
        setErrno(error, ENAMETOOLONG, "socket path");
        return false;
    }
    std::memcpy(addr->sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool peerOf(int fd, Peer* peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    return true;
}

// Waits until fd is ready for `events` or the deadline passes; a readable
// `wake` descriptor (a stopping receiver) ends the wait too. False when not ready.
bool waitFor(int fd, short events, Clock::time_point deadline, int wake) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int rc = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (wake >= 0 && fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// Connects to the socket without blocking; -1 when nobody answers in time.
// *busy tells a listener whose queue is full (it exists but does not accept).
Fd connectTo(const fs::path& p, Error* error, bool* busy = nullptr) {
    if (busy != nullptr) *busy = false;
    sockaddr_un addr;
    if (!makeAddress(p, &addr, error)) return Fd();
    const auto deadline = Clock::now() + kConnectDeadline;
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) {
            setErrno(error, errno, "socket");
            return Fd();
        }
        int rc;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return fd;
        if (errno == EINPROGRESS && waitFor(fd.get(), POLLOUT, deadline, -1)) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
        }
        // A full queue: the listener may accept soon; tried again until the deadline.
        if (errno == EAGAIN && Clock::now() + std::chrono::milliseconds(20) < deadline) {
            if (busy != nullptr) *busy = true;
            ::poll(nullptr, 0, 20);
            continue;
        }
        if (errno == EAGAIN && busy != nullptr) *busy = true;
        setErr(error, kTransportErrorDomain, kErrNotRunning, "nobody answers on " + p.string());
        return Fd();
    }
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n, Clock::time_point deadline, int wake) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline, wake)) return false;
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n, Clock::time_point deadline, int wake) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, deadline, wake)) return false;
            continue;
        }
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool sendMessage(int fd, const std::vector<std::uint8_t>& body, Clock::time_point deadline, int wake = -1) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return writeAll(fd, len, 4, deadline, wake) && writeAll(fd, body.data(), body.size(), deadline, wake);
}

// One message, refused before reading when it claims more than the codec
// accepts, and dropped when it is not whole by the deadline.
std::optional<AppleEvent> receiveEvent(int fd, std::string* why, Clock::time_point deadline, int wake = -1) {
    std::uint8_t len[4];
    if (!readAll(fd, len, 4, deadline, wake)) {
        *why = "no message";
        return std::nullopt;
    }
    const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                            (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
    if (n > kMaxMessageBytes) {
        *why = "too large";
        return std::nullopt;
    }
    std::vector<std::uint8_t> body(n);
    if (!readAll(fd, body.data(), body.size(), deadline, wake)) {
        *why = "truncated";
        return std::nullopt;
    }
    return decodeEvent(body.data(), body.size(), why);
}

// An exclusive flock on a folder (the runtime folder), held while a listener
// starts, so that two starting programs never remove each other's socket.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (fd_.get() < 0) return;
        int rc;
        while ((rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) fd_.reset();
    }

  private:
    Fd fd_;
};

AppleEvent answer(const AppleEvent& to, int errorNumber) {
    AppleEvent a;
    a.eventClass = kCoreEventClass;
    a.eventID = kAEAnswer;
    a.returnID = to.returnID;
    a.transactionID = to.transactionID;
    a.setParamDescriptor(Descriptor::int32(errorNumber), keyErrorNumber);
    return a;
}

}  // namespace

fs::path socketPath(std::string_view bundleId, Error* error) {
    if (!validId(bundleId)) {
        setErr(error, kTransportErrorDomain, kErrBadIdentifier, "not a bundle identifier");
        return {};
    }
    const fs::path dir = foundation::Paths::runtimeFolder(error);
    if (dir.empty()) return {};
    return dir / (std::string(bundleId) + ".sock");
}

struct Receiver::Impl {
    fs::path path;
    Handler handler;
    Fd listenFd;
    Fd wakeFd;
    std::thread thread;
    std::mutex stopMutex;
    bool stopped = false;
    // The handler is called for one event at a time.
    std::mutex handlerMutex;
    // Each client is served on a thread of its own, so that a slow one cannot
    // hold up the others. The loop owns the socket and closes it once the
    // thread is joined, so that it can end a waiting client's connection.
    enum Stage : int { kWaiting, kServed, kDisplaced };
    struct Client {
        std::thread thread;
        Fd fd;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<std::atomic<int>> stage;  // kWaiting until a whole message came
    };
    std::vector<Client> clients;  // in the order they came

    void serve(int fd, std::atomic<int>& stage) {
        Peer peer;
        if (!peerOf(fd, &peer) || peer.uid != ::geteuid()) return;
        const auto deadline = Clock::now() + kMessageDeadline;
        std::string why;
        const auto event = receiveEvent(fd, &why, deadline, wakeFd.get());
        // A client that gave way to a newer one is not served, even when its
        // message came whole in the same moment.
        int waiting = kWaiting;
        if (!event || !stage.compare_exchange_strong(waiting, kServed)) return;
        int result = 0;
        if (handler) {
            std::lock_guard<std::mutex> lock(handlerMutex);
            result = handler(*event, peer);
        }
        if (const auto bytes = encodeEvent(answer(*event, result))) {
            sendMessage(fd, *bytes, Clock::now() + kMessageDeadline, wakeFd.get());
        }
    }

    // Joins the threads of clients that were served.
    void reap() {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Ends the connection of the oldest client still waiting for its message;
    // false when every client has sent one.
    bool displaceOldestWaiting() {
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            int waiting = kWaiting;
            if (!it->stage->compare_exchange_strong(waiting, kDisplaced)) continue;
            // Its reads see the end of the stream at once.
            ::shutdown(it->fd.get(), SHUT_RDWR);
            it->thread.join();
            clients.erase(it);
            return true;
        }
        return false;
    }

    void loop() {
        clients.reserve(kMaxClients + 1);
        for (;;) {
            pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
            // Sleeps in the kernel until a client comes or stop() writes the wake descriptor.
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Fd client(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() < 0) continue;
            reap();
            if (clients.size() >= kMaxClients && !displaceOldestWaiting()) continue;  // turned away: closed at once
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto stage = std::make_shared<std::atomic<int>>(kWaiting);
            const int fd = client.get();
            try {
                std::thread thread([this, fd, done, stage] {
                    serve(fd, *stage);
                    // The peer sees the end at once; the loop closes the socket.
                    ::shutdown(fd, SHUT_RDWR);
                    done->store(true);
                });
                // Room was reserved: the thread is never left without its entry.
                clients.push_back(Client{std::move(thread), std::move(client), done, stage});
            } catch (...) {
            }
        }
        // Stopping: the wake descriptor ends every client's waits.
        for (Client& c : clients) c.thread.join();
        clients.clear();
    }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Receiver::~Receiver() { stop(); }

const fs::path& Receiver::path() const { return impl_->path; }

std::unique_ptr<Receiver> Receiver::listen(std::string bundleId, Handler handler, Error* error) {
    auto impl = std::make_unique<Impl>();
    impl->path = socketPath(bundleId, error);
    if (impl->path.empty()) return nullptr;
    impl->handler = std::move(handler);
    sockaddr_un addr;
    if (!makeAddress(impl->path, &addr, error)) return nullptr;
    impl->listenFd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listenFd.get() < 0) {
        setErrno(error, errno, "socket");
        return nullptr;
    }
    // Bind, probe, unlink and bind again as one step among starting programs.
    const FolderLock startLock(impl->path.parent_path());
    if (::bind(impl->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EADDRINUSE) {
            setErrno(error, errno, "bind " + impl->path.string());
            return nullptr;
        }
        bool busy = false;
        if (connectTo(impl->path, nullptr, &busy).get() >= 0 || busy) {
            setErr(error, kTransportErrorDomain, kErrAlreadyRunning, "another instance answers");
            return nullptr;
        }
        // A socket file left behind by a program that ended.
        ::unlink(impl->path.c_str());
        if (::bind(impl->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            setErrno(error, errno, "bind " + impl->path.string());
            return nullptr;
        }
    }
    if (::listen(impl->listenFd.get(), 16) != 0) {
        setErrno(error, errno, "listen");
        ::unlink(impl->path.c_str());
        return nullptr;
    }
    impl->wakeFd = Fd(::eventfd(0, EFD_CLOEXEC));
    if (impl->wakeFd.get() < 0) {
        setErrno(error, errno, "eventfd");
        ::unlink(impl->path.c_str());
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->loop(); });
    return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

void Receiver::stop() {
    std::lock_guard<std::mutex> lock(impl_->stopMutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(impl_->wakeFd.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->listenFd.reset();
    ::unlink(impl_->path.c_str());
}

bool send(std::string_view bundleId, const AppleEvent& event, int* replyError, Peer* peer, Error* error) {
    const fs::path p = socketPath(bundleId, error);
    if (p.empty()) return false;
    std::string why;
    const auto bytes = encodeEvent(event, &why);
    if (!bytes) {
        setErr(error, kTransportErrorDomain, kErrTooLarge, why);
        return false;
    }
    Fd fd = connectTo(p, error);
    if (fd.get() < 0) return false;
    Peer who;
    if (!peerOf(fd.get(), &who) || who.uid != ::geteuid()) {
        setErr(error, kTransportErrorDomain, kErrForeignPeer, "the socket belongs to another user");
        return false;
    }
    const auto deadline = Clock::now() + kMessageDeadline;
    if (!sendMessage(fd.get(), *bytes, deadline)) {
        setErrno(error, errno == 0 ? EPIPE : errno, "send");
        return false;
    }
    const auto reply = receiveEvent(fd.get(), &why, deadline);
    const Descriptor* errn = reply ? reply->paramDescriptorForKeyword(keyErrorNumber) : nullptr;
    if (!reply || reply->eventClass != kCoreEventClass || reply->eventID != kAEAnswer || errn == nullptr ||
        !errn->int32Value()) {
        setErr(error, kTransportErrorDomain, kErrBadReply, "no acknowledgement: " + why);
        return false;
    }
    if (replyError != nullptr) *replyError = *errn->int32Value();
    if (peer != nullptr) *peer = who;
    return true;
}

bool isRunning(std::string_view bundleId, Peer* peer) {
    const fs::path p = socketPath(bundleId, nullptr);
    if (p.empty()) return false;
    Fd fd = connectTo(p, nullptr);
    if (fd.get() < 0) return false;
    Peer who;
    if (!peerOf(fd.get(), &who) || who.uid != ::geteuid()) return false;
    if (peer != nullptr) *peer = who;
    return true;
}

}  // namespace appleevents
