// A small KwNP device for tests: it answers the discovery (0x01), device id
// (0x30), version (0x50), service attribute (0x52) and notify (0x32)
// requests on one UDP socket, as a scanner of the maker would, and logs every
// request it took. Its byte layouts are written here, apart from the agent's
// codec, so that a fault shared by both sides cannot hide.
//
// Notify: Inquire answers 0; Register answers 0 with a new stamp; Polling
// answers 1 for a stamp it did not give, 0x8000 with the next queued button
// event (4 header bytes and 32 event bytes), else 0; Update and Cancel answer
// 0 (Cancel forgets the stamp); an event acknowledge answers 0 with an
// interrupt-data length of `acknowledgeLength`. A scripted status replaces
// the next answer of its sub-command, and a request may be left unanswered.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kwnptest {

struct Config {
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;           // 0: any free port
    std::uint32_t announcedIPv4 = 0;  // in the discovery reply (host order)
    std::array<std::uint8_t, 6> mac{0x00, 0x1b, 0xa9, 0x12, 0x34, 0x56};
    std::string deviceId = "MFG:Vessa;MDL:ZA900;SOJ:KWNP;";
    // The service attribute's value; none: that request is answered with error 1.
    std::optional<std::uint32_t> serviceAttribute;
    std::uint32_t acknowledgeLength = 36;
};

// One request as it arrived.
struct Request {
    std::uint8_t code = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;
    // Notify only.
    std::uint16_t subCommand = 0;
    std::uint32_t stamp = 0;
};

class Responder {
  public:
    // Null when the socket cannot be bound (why in *error).
    static std::unique_ptr<Responder> start(Config config, std::string* error = nullptr);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Request> log() const;
    // The notify sub-commands taken, in order.
    std::vector<std::uint16_t> notifySubCommands() const;

    // A button press: the next Polling answers 0x8000 with these 32 bytes
    // after the 4 header bytes `head`.
    void pressButton(std::array<std::uint8_t, 4> head, std::array<std::uint8_t, 32> event);
    // The next answer to that notify sub-command has this status.
    void scriptStatus(std::uint16_t subCommand, std::uint16_t status);
    // The next `count` requests of that code (for notify: with that
    // sub-command) get no answer; `ignored` runs after each (a test moving its
    // clock past the asker's window).
    void dropNext(std::uint8_t code, int count, std::optional<std::uint16_t> subCommand = std::nullopt);
    void setIgnoredHook(std::function<void()> ignored);
    // Stops answering anything (a device switched off).
    void setSilent(bool silent);
    void setDeviceId(std::string deviceId);

  private:
    explicit Responder(Config config);
    void loop();
    std::optional<std::vector<std::uint8_t>> answer(const std::vector<std::uint8_t>& datagram);
    std::vector<std::uint8_t> notifyAnswer(const Request& r, std::uint16_t* error);

    Config config_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    std::vector<Request> log_;
    std::deque<std::pair<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 32>>> events_;
    std::map<std::uint16_t, std::deque<std::uint16_t>> scripted_;
    struct Drop {
        std::uint8_t code;
        std::optional<std::uint16_t> subCommand;
        int count;
    };
    std::vector<Drop> drops_;
    std::function<void()> ignored_;
    bool silent_ = false;
    std::uint32_t stamp_ = 0;  // the registration it gave; 0: none
    std::uint32_t nextStamp_ = 0x1000;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace kwnptest
