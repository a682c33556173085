// File system work of the settings model: whole-file reads, atomic commits,
// deletion by pattern, the host part of the file names, the settings lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmlock_class.h"

namespace fennick {

// Reads the whole file into out: 0xDC901 when missing, 0xECA04 over maxBytes,
// else the code of the failure.
void ReadWholeFile(const std::filesystem::path& path, std::string& out, std::size_t maxBytes);
// Replaces the file atomically (full sync); throws the failure's code, the old
// file staying as it was.
void CommitFile(const std::filesystem::path& path, const std::string& bytes);
// The common library's code for an errno value of a file operation.
uint32_t CodeForErrno(int error);

bool IsValidUtf8(std::string_view text);
bool FileExists(const std::filesystem::path& path);

// Deletes every file or folder below folder, at any depth, whose name matches
// pattern ("*" any run of characters), but for the copies of damaged files
// kept for the user (foundation::keepAside). Throws the failure's code.
void DeleteMatching(const std::string& folder, const std::string& pattern);
// Whole-string match, "*" any run of characters, case-sensitive.
bool MatchPattern(std::string_view text, std::string_view pattern);

// The host tag of the file names: "_" + host for a host of [A-Za-z0-9_-]+
// that matches "Fhw*" or is "Pdr"; "" for every other host.
std::string HostPart(const std::string& host);
// folder + "/" + name + host part + ".DAT".
std::string SettingsFilePath(const std::string& folder, const char* name, const std::string& host);

// One name that is a plain path component: not empty, ".", "..", no "/".
bool IsSafeComponent(std::string_view name);

// The cross-process settings lock, held for one open-access-close. Takes it
// with a 20 s wait (0xDCA03 on time-out) and releases it on every path. A
// nested take on one thread fails at once with 0xECA01: the lock is not
// re-entrant and would otherwise wait out its time.
class SettingsLock {
  public:
    explicit SettingsLock(const std::string& prefFolder);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    static constexpr unsigned int kWaitMs = 20000;

  private:
    ICMLOCK_CLASS* lock_ = nullptr;
};

}  // namespace fennick
