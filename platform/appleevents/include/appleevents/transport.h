// Delivery of events to a running program. Each program listens on a Unix
// socket "<runtime dir>/<bundle id>.sock" in the private runtime folder (0700,
// owner checked); a program runs when its socket answers. A message is a
// big-endian u32 length and the event's binary form (codec.h); the receiver
// answers every event it accepts with an 'aevt'/'ansr' event whose 'errn'
// parameter is its handler's result (0: accepted). Both ends accept only a
// peer of their own user (SO_PEERCRED). A message and its answer must pass
// within 10 s as a whole, and a connection is made within 1 s, so that no
// peer can stall either end. A receiver serves 16 clients at once; a new one
// takes the place of the oldest that has not sent a whole message yet, so that
// idle connections never lock the others out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "appleevents/descriptor.h"
#include "foundation/error.h"

namespace appleevents {

inline constexpr const char* kTransportErrorDomain = "appleevents";
// Error codes of kTransportErrorDomain (beside errno values in the POSIX domain).
enum : long {
    kErrBadIdentifier = 1,   // not a plain bundle identifier
    kErrNotRunning = 2,      // nobody answers on the socket
    kErrForeignPeer = 3,     // the peer belongs to another user
    kErrBadReply = 4,        // no acknowledgement, or one that does not decode
    kErrAlreadyRunning = 5,  // another instance answers on the socket
    kErrTooLarge = 6,        // the event breaks the codec's limits
};

// The socket of a bundle identifier (letters, digits, '.', '-' and '_' only);
// empty with *error set when the identifier or the runtime folder is unusable.
std::filesystem::path socketPath(std::string_view bundleId, foundation::Error* error = nullptr);

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};

// Called for each event, one call at a time, on a thread of the receiver (each
// client is served on its own, so a slow peer holds up no other); returns 0 to
// accept it or an error number to send back.
using Handler = std::function<int(const AppleEvent& event, const Peer& peer)>;

class Receiver {
  public:
    // Listens on the identifier's socket. A socket file nobody answers on is
    // replaced; when another instance answers, fails with kErrAlreadyRunning.
    static std::unique_ptr<Receiver> listen(std::string bundleId, Handler handler, foundation::Error* error = nullptr);
    ~Receiver();  // stop()
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Stops listening, waits for the handler call under way and removes the
    // socket file.
    void stop();
    const std::filesystem::path& path() const;

  private:
    struct Impl;
    explicit Receiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sends the event and waits for the acknowledgement (bounded). True when the
// receiver acknowledged it; *replyError then holds its handler's result and
// *peer who answered. Never starts the program.
bool send(std::string_view bundleId, const AppleEvent& event, int* replyError = nullptr, Peer* peer = nullptr,
          foundation::Error* error = nullptr);

// True when a program of this user listens on the identifier's socket; *peer
// tells which process.
bool isRunning(std::string_view bundleId, Peer* peer = nullptr);

}  // namespace appleevents
