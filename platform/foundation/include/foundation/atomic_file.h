// Atomic file writes: a temporary file beside the target, renamed over it on
// commit. A file that exists is complete; an uncommitted write leaves nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "foundation/error.h"
#include "foundation/export.h"

namespace foundation {

class FOUNDATION_EXPORT AtomicFile {
  public:
    enum class Sync { Full, NoSync };

    // Creates ".<name>.XXXXXX" beside target (mkstemp, 0600; the mode of an
    // existing target is applied on commit, else 0644 less the umask).
    explicit AtomicFile(std::filesystem::path target, Sync sync = Sync::Full);
    ~AtomicFile();  // uncommitted: closes and removes the temporary
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool ok() const;             // the temporary file could be made
    const Error& error() const;  // why not, or why commit failed
    int fd() const;              // for libraries that write to a descriptor
    std::FILE* file();           // a stdio stream on the same file (made on first call)
    const std::filesystem::path& tempPath() const;
    const std::filesystem::path& target() const;

    // Writes all bytes (retrying short writes); false with error() set on failure.
    bool write(std::string_view bytes);
    // Flush, fsync (unless NoSync), rename over the target, fsync the folder.
    bool commit();

  private:
    struct Impl;
    Impl* impl_;
};

// Writes bytes to path atomically (always synced).
FOUNDATION_EXPORT bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                           Error* error = nullptr);
// Reads a whole file; false when it cannot be read or is larger than maxBytes.
// A FIFO or socket is refused (EINVAL) rather than waited on.
FOUNDATION_EXPORT bool readFile(const std::filesystem::path& path, std::string& out, std::size_t maxBytes,
                                Error* error = nullptr);

// Moves what stands at path (a file, a folder, a FIFO) aside, in the same
// folder, as "<name>.damaged-<yyyyMMdd-HHmmss>" with the local time of `when`,
// adding "-2", "-3" ... when that name is taken: a file that cannot be read
// is kept for the user instead of being replaced. Never replaces anything.
// The new path, or nullopt with *error set.
FOUNDATION_EXPORT std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path,
                                                                 std::chrono::system_clock::time_point when,
                                                                 Error* error = nullptr);
// Whether a file name is one keepAside gave.
FOUNDATION_EXPORT bool isKeptAside(std::string_view name);

// Domain of errors that carry an errno value as their code.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// Fault injection for tests: the hook sees each step of every AtomicFile and
// returns 0 to let it run or an errno value to make it fail with (ENOSPC for a
// full volume). An empty hook clears it. Process-wide and thread-safe.
enum class AtomicFileStep { Write, Flush, Sync, Rename, SyncFolder };
using AtomicFileFaultHook = std::function<int(AtomicFileStep step, const std::filesystem::path& target)>;
FOUNDATION_EXPORT void setAtomicFileFaultHook(AtomicFileFaultHook hook);

}  // namespace foundation
