// Starting a program with an event, or handing the event to the running one.
//
// launchWithEvent delivers the event when the program's socket answers.
// Otherwise it writes the event's binary form (codec.h) into a new file of
// the runtime folder (0600) and starts the program detached, in its
// own session, with the argument "--launch-event=<file>". The program takes
// the file with takeLaunchEventFile, which reads and deletes it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "appleevents/descriptor.h"
#include "foundation/error.h"

namespace appleevents {

inline constexpr const char* kLaunchEventOption = "--launch-event=";

// Error codes of kTransportErrorDomain beside those of transport.h.
enum : long {
    kErrNoProgram = 20,     // the program is not an executable regular file
    kErrBadEventFile = 21,  // the launch-event file is misplaced, foreign, not a plain file or too large
};

enum class LaunchOutcome { Delivered, Spawned, Failed };

// Never waits for the started program. *spawnedPid tells which process was
// started; *error says why it failed. Nothing is started when the socket
// answers but refuses the event, or when the event breaks the codec's limits.
LaunchOutcome launchWithEvent(std::string_view bundleId, const std::filesystem::path& program, const AppleEvent& event,
                              pid_t* spawnedPid = nullptr, foundation::Error* error = nullptr);

// Reads and deletes a launch-event file. Refuses (kErrBadEventFile) a file
// outside the runtime folder, a link, anything but a regular file,
// one of another owner and one over the codec's limit; a file of this user in
// that folder is deleted even when its content does not decode.
std::optional<AppleEvent> takeLaunchEventFile(const std::filesystem::path& file, foundation::Error* error = nullptr);

}  // namespace appleevents
