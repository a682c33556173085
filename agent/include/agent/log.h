// The agent's log: one line per poller start and stop, launch and dropped
// input, to stderr and, when ORBELLINA_AGENT_LOG names a file, appended there.
#pragma once

#include <fmt/format.h>

#include <string>

namespace agent {

void logLine(const std::string& line);

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace agent
