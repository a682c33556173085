/*
 * Serves one UDP socket from a thread of its own: loop() receives a datagram, answer() checks,
 * logs and answers it, and notifyAnswer() builds the payload for notify requests. Test threads
 * steer it through queues of button events, scripted statuses and drops, which the serving thread
 * uses up as requests arrive. One mutex guards these along with the log, the settings that can
 * change and the current registration stamp. A request without an answer leads to the ignored hook
 * instead of a reply.
 */
#include "kwnpresponder/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kwnptest {

namespace {

constexpr std::uint8_t kReplyType = 0x82;
constexpr std::uint8_t kRequestType = 0x02;

// Numbers travel high byte first: 0x0800 is sent as 08 00.
void u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    u16(b, std::uint16_t(v >> 16));
    u16(b, std::uint16_t(v));
}
std::uint16_t read16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t* p) { return std::uint32_t(read16(p)) << 16 | read16(p + 2); }

}  // namespace

std::unique_ptr<Responder> Responder::start(Config config, std::string* error) {
    std::unique_ptr<Responder> r(new Responder(std::move(config)));
    r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r->config_.port);
    if (r->fd_ < 0 || ::inet_pton(AF_INET, r->config_.bindAddress.c_str(), &a.sin_addr) != 1 ||
        ::bind(r->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (error != nullptr) *error = "cannot bind " + r->config_.bindAddress + ": " + std::strerror(errno);
        // Dropping r here closes the socket through the destructor; no thread has started yet.
        return nullptr;
    }
    // With port 0 the system picks the port, so the real one is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(r->fd_, reinterpret_cast<sockaddr*>(&a), &len);
    r->port_ = ntohs(a.sin_port);
    Responder* self = r.get();
    // Started last, because the loop uses fd_ without a lock. The plain pointer stays valid when
    // the unique_ptr moves to the caller, and the destructor joins the thread before the object
    // goes.
    r->thread_ = std::thread([self] { self->loop(); });
    return r;
}

Responder::Responder(Config config) : config_(std::move(config)) {}

Responder::~Responder() {
    // The loop sees the flag after its current poll, at most 10 ms, or after the request in hand.
    // The join comes before the close so that the loop cannot use a closed descriptor.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<Request> Responder::log() const {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
}

std::vector<std::uint16_t> Responder::notifySubCommands() const {
    std::vector<std::uint16_t> out;
    // log() takes the mutex itself and returns a copy; locking m_ here as well would deadlock.
    for (const Request& r : log()) {
        if (r.code == 0x32) out.push_back(r.subCommand);
    }
    return out;
}

void Responder::pressButton(std::array<std::uint8_t, 4> head, std::array<std::uint8_t, 32> event) {
    std::lock_guard<std::mutex> lock(m_);
    events_.emplace_back(head, event);
}

void Responder::scriptStatus(std::uint16_t subCommand, std::uint16_t status) {
    std::lock_guard<std::mutex> lock(m_);
    scripted_[subCommand].push_back(status);
}

void Responder::dropNext(std::uint8_t code, int count, std::optional<std::uint16_t> subCommand) {
    std::lock_guard<std::mutex> lock(m_);
    drops_.push_back({code, subCommand, count});
}

void Responder::setIgnoredHook(std::function<void()> ignored) {
    std::lock_guard<std::mutex> lock(m_);
    ignored_ = std::move(ignored);
}

void Responder::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_);
    silent_ = silent;
}

void Responder::setDeviceId(std::string deviceId) {
    std::lock_guard<std::mutex> lock(m_);
    config_.deviceId = std::move(deviceId);
}

void Responder::loop() {
    // Larger than any UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buf(65536);
    while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const auto reply = answer({buf.begin(), buf.begin() + n});
        if (reply) {
            ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        } else {
            std::function<void()> ignored;
            {
                // The hook is copied and then run without the lock, so it may call the responder's
                // own methods. It runs on the serving thread, and also for datagrams that answer()
                // rejects as malformed.
                std::lock_guard<std::mutex> lock(m_);
                ignored = ignored_;
            }
            if (ignored) ignored();
        }
    }
}

std::optional<std::vector<std::uint8_t>> Responder::answer(const std::vector<std::uint8_t>& d) {
    if (d.size() < 16 || std::memcmp(d.data(), "KWNP", 4) != 0 || d[4] != kRequestType) return std::nullopt;
    // The header is 16 bytes and its last four give the payload length: a datagram of 40 bytes
    // must say 24. Anything else is neither logged nor answered.
    if (read32(d.data() + 12) + 16u != d.size()) return std::nullopt;
    Request r;
    r.code = d[5];
    r.sequence = read16(d.data() + 8);
    r.payload.assign(d.begin() + 16, d.end());
    // A shorter notify request is still logged, with sub-command and stamp 0, and gets error 2
    // from notifyAnswer().
    if (r.code == 0x32 && r.payload.size() >= 8) {
        r.subCommand = read16(r.payload.data());
        r.stamp = read32(r.payload.data() + 4);
    }
    // Held to the end of the method, so notifyAnswer() uses the shared state without locking and
    // must not lock again.
    std::lock_guard<std::mutex> lock(m_);
    // Logged before the silent and drop checks, so a test can also count requests that got no
    // answer.
    log_.push_back(r);
    if (silent_) return std::nullopt;
    for (auto it = drops_.begin(); it != drops_.end(); ++it) {
        if (it->code == r.code && (!it->subCommand || *it->subCommand == r.subCommand)) {
            // Only the first matching entry counts down. A count of 2 drops two requests: the
            // first leaves 1, the second removes the entry.
            if (--it->count <= 0) drops_.erase(it);
            return std::nullopt;
        }
    }
    std::uint16_t error = 0;
    std::vector<std::uint8_t> payload;
    switch (r.code) {
        case 0x01:
            u16(payload, 1);
            u16(payload, 0x0800);
            payload.push_back(6);
            payload.push_back(4);
            payload.insert(payload.end(), config_.mac.begin(), config_.mac.end());
            u32(payload, config_.announcedIPv4);
            break;
        case 0x30:
            // The length counts its own two bytes: an id of 10 characters is sent with 12.
            u16(payload, std::uint16_t(config_.deviceId.size() + 2));
            payload.insert(payload.end(), config_.deviceId.begin(), config_.deviceId.end());
            break;
        case 0x50:
            u32(payload, 0x00010002);
            break;
        case 0x52:
            if (config_.serviceAttribute)
                u32(payload, *config_.serviceAttribute);
            else
                error = 1;
            break;
        case 0x32:
            payload = notifyAnswer(r, &error);
            break;
        default:
            error = 0xFF;
            break;
    }
    std::vector<std::uint8_t> out = {'K', 'W', 'N', 'P', kReplyType, r.code};
    u16(out, error);
    u16(out, r.sequence);
    // Bytes 10 and 11 of the request go back unchanged, as the sequence number does.
    u16(out, read16(d.data() + 10));
    u32(out, std::uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> Responder::notifyAnswer(const Request& r, std::uint16_t* error) {
    if (r.payload.size() < 8) {
        *error = 2;
        return {};
    }
    std::uint16_t status = 0;
    std::uint32_t stamp = r.stamp;
    std::vector<std::uint8_t> interrupt;
    switch (r.subCommand) {
        case 0:  // Inquire
        case 3:  // Update
            break;
        case 1:  // Register
            // Stamps start at 0x1001, and a new registration makes the earlier stamp invalid.
            stamp_ = ++nextStamp_;
            stamp = stamp_;
            break;
        case 2:  // Polling
            if (stamp_ == 0 || r.stamp != stamp_) {
                status = 1;
            } else if (!events_.empty()) {
                status = 0x8000;
                interrupt.assign(events_.front().first.begin(), events_.front().first.end());
                interrupt.insert(interrupt.end(), events_.front().second.begin(), events_.front().second.end());
                events_.pop_front();
            }
            break;
        case 4:  // Cancel
            stamp_ = 0;
            break;
        case 5:  // event acknowledge
            interrupt.assign(config_.acknowledgeLength, 0);
            break;
        default:
            status = 0xFF;
            break;
    }
    // Looked up after the switch, so the sub-command has already taken effect: a Register with a
    // scripted status still changes the stamp, and the answer carries it.
    if (auto it = scripted_.find(r.subCommand); it != scripted_.end() && !it->second.empty()) {
        status = it->second.front();
        it->second.pop_front();
        // A scripted status carries no event; one taken for it stays queued.
        if (r.subCommand == 2 && !interrupt.empty()) {
            std::array<std::uint8_t, 4> head{};
            std::array<std::uint8_t, 32> event{};
            std::copy(interrupt.begin(), interrupt.begin() + 4, head.begin());
            std::copy(interrupt.begin() + 4, interrupt.end(), event.begin());
            // Put back at the front, so that button events keep their order and the next
            // unscripted Polling with a valid stamp delivers this one.
            events_.emplace_front(head, event);
            interrupt.clear();
        }
    }
    // The fixed fields take 16 bytes, the closing zero included, so a Polling answer with an event
    // (4 + 32 bytes) is 52 bytes long.
    std::vector<std::uint8_t> out;
    u16(out, 0);
    u16(out, status);
    u32(out, stamp);
    u32(out, std::uint32_t(interrupt.size()));
    out.insert(out.end(), interrupt.begin(), interrupt.end());
    u32(out, 0);  // no application info
    return out;
}

}  // namespace kwnptest
