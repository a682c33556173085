// The network command plug-in: TCP transport to a scanner's command and notify
// ports, one connection per opened handle, one frame per write and per reply.
// The wire format is described in docs/vsxmpu2-wire-format.md.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netplugin/frame.h"
#include "netplugin/vsxmpu2_abi.h"

namespace {

// How long a read waits for bytes before it answers "not ready" (real time;
// longer waits are the caller's).
constexpr int kReadWaitMs = 20;
constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultSendMs = 5000;

// Hyphens are skipped wherever they stand, and exactly 32 hex digits must remain. The first digit
// of a pair fills the high half of its byte: "AB" gives 0xA0, then 0xA0 | 0x0B = 0xAB. On false,
// out may already be partly written.
bool parseHex16(const char* text, std::uint8_t out[16]) {
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '-') continue;
        const char c = *p;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // Stops a 33rd digit before it would be written past out[15].
        if (n >= 32) return false;
        if (n % 2 == 0)
            out[n / 2] = static_cast<std::uint8_t>(v << 4);
        else
            out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | v);
        ++n;
    }
    return n == 32;
}

struct Ids {
    std::uint8_t factory[16];
    std::uint8_t type[16];
    std::uint8_t interface[16];
    Ids() {
        parseHex16(VSXMPU2_FACTORY_UUID, factory);
        parseHex16(VSXMPU2_TYPE_UUID, type);
        parseHex16(VSXMPU2_INTERFACE_UUID, interface);
    }
};
const Ids& ids() {
    // Parsed once, on first use; the language makes this initialisation safe when several threads
    // arrive together.
    static const Ids i;
    return i;
}

// The two TCP ports: the defaults, or "cmd,notify" from the environment.
void ports(int* command, int* notify) {
    *command = VSXMPU2_DEFAULT_COMMAND_PORT;
    *notify = VSXMPU2_DEFAULT_NOTIFY_PORT;
    // The pair is taken as a whole or not at all: "40000,40001" replaces both ports, while "40000"
    // alone, a port outside 1 to 65535 or trailing text keeps both defaults.
    const char* env = std::getenv(VSXMPU2_PORTS_ENV);
    if (env == nullptr) return;
    char* end = nullptr;
    const long c = std::strtol(env, &end, 10);
    if (end == env || *end != ',') return;
    const char* second = end + 1;
    const long n = std::strtol(second, &end, 10);
    if (end == second || *end != '\0' || c < 1 || c > 65535 || n < 1 || n > 65535) return;
    *command = static_cast<int>(c);
    *notify = static_cast<int>(n);
}

// The state behind one handle. The table functions hold m while they use it, and a shared_ptr from
// find keeps it alive when another thread closes the handle meanwhile. Received bytes pass from
// the socket into inbox, through reader, into reply and from there to the caller. An fd of -1
// means not connected.
struct Conn {
    std::mutex m;
    int fd = -1;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    bool haveAddr = false;
    int port = 0;
    int connectMs = kDefaultConnectMs;
    int sendMs = kDefaultSendMs;
    std::vector<std::uint8_t> inbox;  // bytes received and not yet framed
    netplugin::FrameReader reader;
    std::vector<std::uint8_t> reply;  // the frame being handed out
    std::size_t replyAt = 0;
    bool replying = false;

    // Address, port and time limits survive, so a later write can connect again. Everything
    // received is dropped, because half a frame from the old stream would corrupt the framing of
    // the new one. Calling it twice does no harm.
    void disconnect() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        inbox.clear();
        reader = netplugin::FrameReader();
        reply.clear();
        replyAt = 0;
        replying = false;
    }
    ~Conn() { disconnect(); }
};

// Guards the map and the counter only. It is not held during network calls, so a slow connection
// does not block the other handles.
std::mutex g_mutex;
std::map<VSXMPU2Handle, std::shared_ptr<Conn>> g_conns;
// Starts at 1 because 0 means failure to the caller. Numbers are not reused, so a closed handle
// does not come to name a newer connection.
VSXMPU2Handle g_next = 1;

std::shared_ptr<Conn> find(VSXMPU2Handle h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_conns.find(h);
    return it == g_conns.end() ? nullptr : it->second;
}

// "a.b.c.d", or an IPv6 address with an optional "%scope" (a number or an
// interface name).
bool parseAddress(const char* text, sockaddr_storage* out, socklen_t* len) {
    // Clears the port, the scope and the family. The family is set only after a successful parse.
    std::memset(out, 0, sizeof *out);
    std::string s(text);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    std::string scope;
    // inet_pton does not accept a scope, so it is cut off first: "fe80::1%eth0" becomes "fe80::1"
    // and "eth0". A bare "%" at the end is refused.
    if (const auto pct = s.find('%'); pct != std::string::npos) {
        scope = s.substr(pct + 1);
        s.resize(pct);
        if (scope.empty()) return false;
    }
    if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    if (!scope.empty()) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(scope.c_str(), &end, 10);
        // Text that is a number throughout is the scope itself, so "2" gives 2. For "eth0" the
        // parse stops at the "e", and the name is looked up as an interface, where index 0 means
        // that there is none.
        if (*end == '\0' && n <= 0xFFFFFFFFul) {
            v6->sin6_scope_id = static_cast<std::uint32_t>(n);
        } else {
            const unsigned idx = ::if_nametoindex(scope.c_str());
            if (idx == 0) return false;
            v6->sin6_scope_id = idx;
        }
    }
    *len = sizeof(sockaddr_in6);
    return true;
}

int connectConn(Conn& c) {
    // The port goes into a copy, so the stored address stays independent of the port that setUrl
    // chose.
    sockaddr_storage a = c.addr;
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<std::uint16_t>(c.port));
    else
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<std::uint16_t>(c.port));
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can bound
    // the wait by connectMs.
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return VSXMPU2_UNREACHABLE;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), c.addrLen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, c.connectMs);
        if (rc == 0) {
            ::close(fd);
            return VSXMPU2_UNREACHABLE;
        }
        if (rc < 0) {
            const int e = errno;
            ::close(fd);
            return e == EINTR ? VSXMPU2_INTERRUPTED : VSXMPU2_UNREACHABLE;
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how, and replaces the
        // EINPROGRESS in err with 0 or the real cause.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
        ::close(fd);
        if (err == ECONNREFUSED) return VSXMPU2_REFUSED;
        if (err == EINTR) return VSXMPU2_INTERRUPTED;
        return VSXMPU2_UNREACHABLE;
    }
    // The descriptor is stored only on success; the failure paths after the socket is made close
    // it themselves and leave the connection unconnected.
    c.fd = fd;
    return VSXMPU2_OK;
}

// Sends may be partial, so at moves on by what the kernel took. The sendMs limit applies to each
// wait for room, not to the frame as a whole.
int sendAll(Conn& c, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error code; otherwise SIGPIPE could end
        // the program that loaded the plug-in.
        const ssize_t w = ::send(c.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            at += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) return VSXMPU2_INTERRUPTED;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{c.fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, c.sendMs);
            if (rc == 0) return VSXMPU2_SEND_TIMEOUT;
            if (rc < 0) return errno == EINTR ? VSXMPU2_INTERRUPTED : VSXMPU2_RESET;
            continue;
        }
        c.disconnect();
        return VSXMPU2_RESET;
    }
    return VSXMPU2_OK;
}

// Parses what is in the inbox; true when a frame is complete.
int frameFromInbox(Conn& c) {
    // The answer is a result code, not a truth value: success for a frame now in reply, not ready
    // for an incomplete one, busy for an empty one, reset for a malformed one.
    std::size_t used = 0;
    const auto state = c.reader.feed(c.inbox.data(), c.inbox.size(), &used);
    // feed stops at the end of a frame, so bytes of the next one stay here. With a 4-byte header,
    // 2 body bytes and 4 bytes more, 6 are removed and 4 remain. An incomplete frame lives on in
    // the reader between calls.
    c.inbox.erase(c.inbox.begin(), c.inbox.begin() + static_cast<std::ptrdiff_t>(used));
    // After a bad length nobody can tell where the next frame starts, so the connection is given
    // up.
    if (state == netplugin::FrameReader::State::Malformed) {
        c.disconnect();
        return VSXMPU2_RESET;
    }
    if (state == netplugin::FrameReader::State::NeedMore) return VSXMPU2_NOT_READY;
    c.reply = c.reader.take();
    c.replyAt = 0;
    c.replying = true;
    // An empty frame has nothing to hand out. With replying left on, the next read would deliver
    // it as an empty success.
    if (c.reply.empty()) {
        c.replying = false;
        return VSXMPU2_BUSY;
    }
    return VSXMPU2_OK;
}

// Hands out the current reply piece by piece and touches the socket only when there is none. The
// caller holds the lock and has checked that a connection or a reply exists.
int32_t readConn(Conn& c, void* buffer, std::uint32_t* length, std::int32_t* more) {
    if (!c.replying) {
        // Frames that arrived together with an earlier one are served first, without waiting on
        // the socket.
        int r = c.inbox.empty() ? VSXMPU2_NOT_READY : frameFromInbox(c);
        if (r == VSXMPU2_NOT_READY) {
            pollfd p{c.fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, kReadWaitMs);
            if (rc < 0) return errno == EINTR ? VSXMPU2_INTERRUPTED : VSXMPU2_RESET;
            if (rc == 0) return VSXMPU2_NOT_READY;
            std::uint8_t chunk[16384];
            for (;;) {
                const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    c.inbox.insert(c.inbox.end(), chunk, chunk + n);
                    // Stops collecting beyond 2 * (65536 + 4) = 131080 bytes, so that a fast
                    // sender cannot grow the inbox without limit. The rest waits in the kernel for
                    // a later read.
                    if (c.inbox.size() > 2 * (VSXMPU2_MAX_FRAME + 4)) break;
                    continue;
                }
                if (n == 0) {
                    // The scanner closed: what is framed already still counts.
                    r = frameFromInbox(c);
                    // After the close an incomplete frame can never be finished, so it counts as a
                    // reset.
                    if (r != VSXMPU2_OK && r != VSXMPU2_BUSY) {
                        c.disconnect();
                        return VSXMPU2_RESET;
                    }
                    break;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                c.disconnect();
                return VSXMPU2_RESET;
            }
            // Skipped when the close branch has already produced a frame or a busy answer; parsing
            // again could replace that reply with the next frame.
            if (!c.replying && r != VSXMPU2_BUSY) r = frameFromInbox(c);
        }
        if (r != VSXMPU2_OK) {
            *length = 0;
            *more = 0;
            return r;
        }
    }
    // On entry *length is the room in buffer, on return the bytes copied. A 10-byte reply read
    // with room for 4 comes as 4, 4 and 2 bytes, with *more 1, 1 and 0.
    const std::size_t left = c.reply.size() - c.replyAt;
    const std::size_t n = left < *length ? left : *length;
    std::memcpy(buffer, c.reply.data() + c.replyAt, n);
    c.replyAt += n;
    *length = static_cast<std::uint32_t>(n);
    *more = c.replyAt < c.reply.size() ? 1 : 0;
    if (*more == 0) {
        c.replying = false;
        c.reply.clear();
        c.replyAt = 0;
    }
    return VSXMPU2_OK;
}

// ---- The table -------------------------------------------------------------------

struct Instance {
    const VSXMPU2Interface* vtbl;
    std::atomic<std::uint32_t> refs{1};
};

std::int32_t queryInterface(void* self, const std::uint8_t iid[16], void** out) {
    if (out == nullptr) return -1;
    if (self == nullptr || iid == nullptr || std::memcmp(iid, ids().interface, 16) != 0) {
        *out = nullptr;
        return static_cast<std::int32_t>(0x80000004u);  // no such interface
    }
    // The new reference belongs to the caller, who owes one more release.
    static_cast<Instance*>(self)->refs.fetch_add(1);
    *out = self;
    return 0;
}

std::uint32_t addRef(void* self) { return static_cast<Instance*>(self)->refs.fetch_add(1) + 1; }

std::uint32_t release(void* self) {
    auto* inst = static_cast<Instance*>(self);
    // fetch_sub returns the count before the subtraction, so only the call that drops the last
    // reference sees 0 and deletes.
    const std::uint32_t left = inst->refs.fetch_sub(1) - 1;
    if (left == 0) delete inst;
    return left;
}

// Makes only the bookkeeping; the socket is opened by the first write.
VSXMPU2Handle open() {
    auto c = std::make_shared<Conn>();
    std::lock_guard<std::mutex> lock(g_mutex);
    const VSXMPU2Handle h = g_next++;
    g_conns.emplace(h, std::move(c));
    return h;
}

std::int32_t close(VSXMPU2Handle h) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_conns.find(h);
        if (it == g_conns.end()) return VSXMPU2_NO_PORT;
        c = std::move(it->second);
        g_conns.erase(it);
    }
    // Taken after g_mutex is released, so waiting for a read or write in progress here does not
    // hold up other handles. The lock is declared after c and is therefore released before c can
    // destroy the mutex.
    std::lock_guard<std::mutex> lock(c->m);
    c->disconnect();
    return VSXMPU2_OK;
}

// Only kind 1 is accepted, and nothing is stored.
std::int32_t setIF(VSXMPU2Handle h, std::int32_t kind) {
    if (!find(h)) return VSXMPU2_NO_PORT;
    return kind == 1 ? VSXMPU2_OK : VSXMPU2_NO_PORT;
}

std::int32_t setIP(VSXMPU2Handle h, const char* address) {
    auto c = find(h);
    if (!c || address == nullptr) return VSXMPU2_NO_PORT;
    std::lock_guard<std::mutex> lock(c->m);
    // A connection to the earlier address must not serve the new one. If the new text does not
    // parse, haveAddr turns false and writes are refused until a valid address is set.
    c->disconnect();
    c->haveAddr = parseAddress(address, &c->addr, &c->addrLen);
    return c->haveAddr ? VSXMPU2_OK : VSXMPU2_UNREACHABLE;
}

std::int32_t setUrl(VSXMPU2Handle h, const char* path) {
    auto c = find(h);
    if (!c) return VSXMPU2_NO_PORT;
    std::lock_guard<std::mutex> lock(c->m);
    c->disconnect();
    int command = 0, notify = 0;
    // Read on each call, so a change of the environment takes effect at the next setUrl. The path
    // itself only selects a port; an unknown or null one gives 0, which write refuses.
    ports(&command, &notify);
    if (path != nullptr && std::strcmp(path, VSXMPU2_URL_COMMAND) == 0)
        c->port = command;
    else if (path != nullptr && std::strcmp(path, VSXMPU2_URL_NOTIFY) == 0)
        c->port = notify;
    else
        c->port = 0;
    return c->port != 0 ? VSXMPU2_OK : VSXMPU2_NO_PORT;
}

// Kind 1: the connect bound, kind 2: the send bound, in milliseconds (at most a minute).
std::int32_t setTimeout(VSXMPU2Handle h, std::int32_t kind, std::uint32_t value) {
    auto c = find(h);
    if (!c) return VSXMPU2_NO_PORT;
    std::lock_guard<std::mutex> lock(c->m);
    // Capped before the cast, since a large value could turn negative and poll would then wait
    // without end. A value of 0 makes poll return at once.
    const int ms = static_cast<int>(value > 60000 ? 60000 : value);
    if (kind == 1)
        c->connectMs = ms;
    else
        c->sendMs = ms;
    return VSXMPU2_OK;
}

// Fills slots 10, 13 and 14: the handle is checked and the value ignored.
std::int32_t acceptOption(VSXMPU2Handle h, std::int32_t) { return find(h) ? VSXMPU2_OK : VSXMPU2_NO_PORT; }
std::int32_t acceptSize(VSXMPU2Handle h, std::uint32_t) { return find(h) ? VSXMPU2_OK : VSXMPU2_NO_PORT; }

std::int32_t write(VSXMPU2Handle h, const void* bytes, std::uint32_t length, std::int32_t) {
    auto c = find(h);
    if (!c) return VSXMPU2_NO_PORT;
    std::lock_guard<std::mutex> lock(c->m);
    // SetIP and SetUrl must both have succeeded first, in either order.
    if (!c->haveAddr || c->port == 0) return VSXMPU2_NO_PORT;
    if (length > VSXMPU2_MAX_FRAME || (bytes == nullptr && length != 0)) return VSXMPU2_RESET;
    // Connects on demand, both the first time and after a disconnect. The lock is held throughout,
    // so a read on the same handle waits until the connect and the send are over.
    if (c->fd < 0) {
        const int rc = connectConn(*c);
        if (rc != VSXMPU2_OK) return rc;
    }
    return sendAll(*c, netplugin::encodeFrame(static_cast<const std::uint8_t*>(bytes), length));
}

std::int32_t read(VSXMPU2Handle h, void* buffer, std::uint32_t* length, std::int32_t* more) {
    auto c = find(h);
    if (!c || buffer == nullptr || length == nullptr || more == nullptr) return VSXMPU2_NO_PORT;
    std::lock_guard<std::mutex> lock(c->m);
    // A read does not connect by itself; a write must have opened the connection.
    if (c->fd < 0 && !c->replying) return VSXMPU2_NO_PORT;
    return readConn(*c, buffer, length, more);
}

// Filled by position, so the order must match the slots of VSXMPU2Interface exactly. The leading
// null is the reserved slot.
const VSXMPU2Interface kTable = {
    nullptr, queryInterface, addRef,       release, open, close,        setIF,        setIP,
    setUrl,  setTimeout,     acceptOption, write,   read, acceptOption, acceptOption, acceptSize,
};

}  // namespace

// Exported with C linkage so that the loader can find it under the plain name in
// ORB_PLUGIN_ENTRY_NAME. Both UUIDs must match. The caller owns the one reference of the new
// instance and gives it back through Release.
extern "C" __attribute__((visibility("default"))) void* OrbPlugInCreateInstance(const std::uint8_t factory[16],
                                                                                const std::uint8_t type[16]) {
    if (factory == nullptr || type == nullptr || std::memcmp(factory, ids().factory, 16) != 0 ||
        std::memcmp(type, ids().type, 16) != 0) {
        return nullptr;
    }
    auto* inst = new Instance;
    inst->vtbl = &kTable;
    return inst;
}
