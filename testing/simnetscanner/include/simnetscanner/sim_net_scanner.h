// A simulated network scanner on loopback (127.0.0.1 and ::1): the command
// port answers the mode-shift XML command and the 16-byte status command, the
// notify port answers Register, Polling and Cancel, each as the scenario says.
// Every frame it receives is logged in arrival order.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simnet {

enum class ModeShiftReply { Ok, Ng, Malformed, Deep, Empty };

// One scripted answer to a notify Polling: a status and, for 0x8000, the
// interrupt data (the reply's N is the data's size unless declaredLength says
// otherwise, so that a test can claim more than the 128 bytes that fit).
struct PollingReply {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> declaredLength;
};

struct Scenario {
    ModeShiftReply modeShift = ModeShiftReply::Ok;
    std::uint8_t statusHeader[8] = {0x06, 0x06, 0, 0, 0, 0, 0, 0};
    std::uint8_t buttonType = 0;       // byte 17 of the status reply
    std::uint16_t registerStatus = 0;  // 0 accepted
    std::uint32_t stamp = 0x5A3B0001;  // handed out by Register
    std::uint16_t cancelStatus = 0;
    bool shortNotifyReply = false;  // 100 bytes instead of 272
    bool busyCommand = false;       // answer every command frame with an empty (busy) frame
    bool listenNotify = true;       // false: the notify port refuses connections
    bool listenCommand = true;
    bool silent = false;  // accept frames but never answer
    // Polling answers in order; with none left a Polling gets status 0.
    std::deque<PollingReply> pollingReplies;
    // A press queued after this many Pollings (0: none) with these event bytes.
    int pressAfterPolls = 0;
    std::vector<std::uint8_t> pressData;
};

struct LogEntry {
    std::string port;  // "command" or "notify"
    std::vector<std::uint8_t> bytes;
    // Notify Polling and Cancel: "stamp-ok" or "stamp-bad" against the stamp
    // Register handed out.
    std::string note;
};

class SimNetScanner {
  public:
    // Listens on the given ports (0: any free port, the same for both
    // families); null with *why on failure.
    static std::unique_ptr<SimNetScanner> start(const Scenario& scenario, int commandPort = 0, int notifyPort = 0,
                                                std::string* why = nullptr);
    ~SimNetScanner();  // stop()
    void stop();
    int commandPort() const;
    int notifyPort() const;
    // Points the plug-in module of this process at the scanner's ports
    // (ORBELLINA_VSXMPU2_PORTS).
    void usePorts() const;
    std::vector<LogEntry> log() const;
    // Appends each frame as "<port> <hex>\n" to this file as well.
    void setLogFile(const std::filesystem::path& path);
    void setScenario(const Scenario& scenario);
    // The scan button: the next Polling answers 0x8000 with these event bytes.
    void press(std::vector<std::uint8_t> data);

    // The mode-shift reply texts (tests of the parser use them too).
    static std::string modeShiftReplyText(ModeShiftReply kind);

  private:
    struct Impl;
    explicit SimNetScanner(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The namespace URIs of the maker's XML commands, as resources/device/MakerNamespaces.plist has them.
inline constexpr const char* kRiroNamespace = "urn:x-vessa:riro:2012";
inline constexpr const char* kVvsxNamespace = "urn:x-vessa:vvsx:2012";

}  // namespace simnet
