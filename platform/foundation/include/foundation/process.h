// Identity of this process and liveness of others.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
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

// A process named by its id and its start time (clock ticks after boot), so
// that a process that reuses the id of an ended one is not taken for it.
struct ProcessOwner {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// The start time of a live process; 0 when it is gone or unreadable.
FOUNDATION_EXPORT unsigned long long processStartTime(pid_t pid);
FOUNDATION_EXPORT ProcessOwner currentOwner();
// True while that very process runs (the id lives with the same start time).
// An owner without a start time is judged by its id alone.
FOUNDATION_EXPORT bool isAlive(const ProcessOwner& owner);
// "<pid> <start>", and back (nullopt for anything else).
FOUNDATION_EXPORT std::string ownerText(const ProcessOwner& owner);
FOUNDATION_EXPORT std::optional<ProcessOwner> parseOwner(std::string_view text);

// Work folders record the process that made them in an ".owner" file, so
// that what a killed process left can be told from what a live one uses.
inline constexpr const char* kOwnerFileName = ".owner";
FOUNDATION_EXPORT bool markOwner(const std::filesystem::path& folder, Error* error = nullptr);
// The owner a folder records; nullopt when it records none.
FOUNDATION_EXPORT std::optional<ProcessOwner> folderOwner(const std::filesystem::path& folder);
// True when the folder records an owner that has ended.
FOUNDATION_EXPORT bool ownerIsGone(const std::filesystem::path& folder);

// A lock on the owned folders of one parent folder (flock on the folder):
// held while a folder is made and marked, and while dead ones are collected,
// so that a folder is never taken for dead in the moment before it is marked.
class FOUNDATION_EXPORT OwnedFoldersLock {
  public:
    explicit OwnedFoldersLock(const std::filesystem::path& parent);
    ~OwnedFoldersLock();
    OwnedFoldersLock(const OwnedFoldersLock&) = delete;
    OwnedFoldersLock& operator=(const OwnedFoldersLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A new folder "<prefix>XXXXXX" (mkdtemp, 0700) in parent that records this
// process as its owner; the caller holds the parent's OwnedFoldersLock.
FOUNDATION_EXPORT std::filesystem::path makeOwnedFolder(const std::filesystem::path& parent, std::string_view prefix,
                                                        Error* error = nullptr);
// Removes the folders of parent named "<prefix>..." whose owner has ended;
// `rescue` sees each one first. The caller holds the parent's lock. Returns
// how many were removed.
FOUNDATION_EXPORT std::size_t collectDeadFolders(const std::filesystem::path& parent, std::string_view prefix,
                                                 const std::function<void(const std::filesystem::path&)>& rescue = {});

// Text recognition's OpenMP runtime reads OMP_THREAD_LIMIT once, when it is
// loaded before main; without the limit each recognition starts a team of
// threads that spin on a busy machine (ten times slower there). A program
// that recognises text calls this first: when the limit is unset it sets it
// to 1 and runs itself again (same pid and arguments); it returns when the
// limit was already set or the new run could not start.
FOUNDATION_EXPORT void runWithOneRecognitionThread(char** argv);

}  // namespace foundation
