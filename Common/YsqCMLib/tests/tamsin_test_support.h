// Small helpers shared by the common library's tests: wide texts from UTF-8
// and paths, and whole files written and read as bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/wstring.h"

namespace tamsintest {

inline foundation::WString text(const char* utf8) { return foundation::WString::fromUtf8Lossless(utf8); }

inline foundation::WString w(const std::filesystem::path& p) {
    return foundation::WString::fromUtf8Lossless(p.string());
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string get(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tamsintest
