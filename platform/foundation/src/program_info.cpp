/*
 * Looks for a help or version request among the arguments and prints the answer to standard
 * output. The caller gets an exit code once it is answered, or nullopt to carry on.
 */
#include "foundation/program_info.h"

#include <cstdio>
#include <string>

#ifndef ORB_VERSION
#error "ORB_VERSION names the release"
#endif

namespace foundation {

const char* releaseVersion() { return ORB_VERSION; }

InfoRequest infoRequest(int argc, const char* const* argv) {
    // The first match wins, so "--version --help" asks for the version; anything after "--" is
    // left alone.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--help" || a == "-h") return InfoRequest::Help;
        if (a == "--version") return InfoRequest::Version;
    }
    return InfoRequest::None;
}

std::optional<int> answerInfoRequest(int argc, const char* const* argv, std::string_view program,
                                     std::string_view usage) {
    std::string text;
    switch (infoRequest(argc, argv)) {
        case InfoRequest::None:
            return std::nullopt;
        case InfoRequest::Help:
            text = usage;
            break;
        case InfoRequest::Version:
            text = std::string(program) + " (Orbellina) " + releaseVersion() + "\n";
            break;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // Output is buffered, so a full disk may show up first at the flush.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace foundation
