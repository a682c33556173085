/*
 * Writes a line to standard error with the process id and, if the environment names a file,
 * appends it there; a mutex keeps threads' lines from mixing.
 */
#include "agent/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace agent {

void logLine(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::fprintf(stderr, "brisklet[%d]: %s\n", static_cast<int>(::getpid()), line.c_str());
    const char* file = std::getenv("ORBELLINA_AGENT_LOG");
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace agent
