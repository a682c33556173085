#include "appleevents/transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A peer that stalls mid-message is dropped after this long (kernel time-out
// on the socket, not a wait of ours).
constexpr int kIoTimeoutSeconds = 10;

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

void setTimeouts(int fd) {
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peerOf(int fd, Peer* peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    return true;
}

// Connects to the socket; -1 with errno set (ECONNREFUSED, ENOENT) when nobody answers.
Fd connectTo(const fs::path& p, Error* error) {
    sockaddr_un addr;
    if (!makeAddress(p, &addr, error)) return Fd();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        setErrno(error, errno, "socket");
        return Fd();
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setErr(error, kTransportErrorDomain, kErrNotRunning, "nobody answers on " + p.string());
        return Fd();
    }
    setTimeouts(fd.get());
    return fd;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool sendMessage(int fd, const std::vector<std::uint8_t>& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return writeAll(fd, len, 4) && writeAll(fd, body.data(), body.size());
}

// One message, refused before reading when it claims more than the codec accepts.
std::optional<AppleEvent> receiveEvent(int fd, std::string* why) {
    std::uint8_t len[4];
    if (!readAll(fd, len, 4)) {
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
    if (!readAll(fd, body.data(), body.size())) {
        *why = "truncated";
        return std::nullopt;
    }
    return decodeEvent(body.data(), body.size(), why);
}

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

    void serve(int fd) {
        Peer peer;
        if (!peerOf(fd, &peer) || peer.uid != ::geteuid()) return;
        setTimeouts(fd);
        std::string why;
        const auto event = receiveEvent(fd, &why);
        if (!event) return;
        const int result = handler ? handler(*event, peer) : 0;
        if (const auto bytes = encodeEvent(answer(*event, result))) sendMessage(fd, *bytes);
    }

    void loop() {
        for (;;) {
            pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
            // Sleeps in the kernel until a client comes or stop() writes the wake descriptor.
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Fd client(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() >= 0) serve(client.get());
        }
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
    if (::bind(impl->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EADDRINUSE) {
            setErrno(error, errno, "bind " + impl->path.string());
            return nullptr;
        }
        if (connectTo(impl->path, nullptr).get() >= 0) {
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
    if (!sendMessage(fd.get(), *bytes)) {
        setErrno(error, errno == 0 ? EPIPE : errno, "send");
        return false;
    }
    const auto reply = receiveEvent(fd.get(), &why);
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
