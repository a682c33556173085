// Identity of this process and liveness of others.
#pragma once

#include <string>
#include <sys/types.h>

#include "foundation/export.h"

namespace foundation {

constexpr const char* kAppBundleId = "com.vessa.orbellina";
constexpr const char* kAgentBundleId = "com.vessa.orbellina.Brisklet";

// Set once by a program at start; tools and tests have none (empty).
FOUNDATION_EXPORT void setBundleIdentifier(std::string id);
FOUNDATION_EXPORT std::string bundleIdentifier();

// True when a process with this pid exists and is not a zombie
// (kill(pid, 0) succeeds or fails with EPERM); pid <= 0 counts as gone.
FOUNDATION_EXPORT bool isAlive(pid_t pid);

}  // namespace foundation
