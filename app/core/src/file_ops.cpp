/*
 * Moves, copies and deletes files through a replaceable operations object and turns errno values
 * into the program's error codes. FileOps returns the object put in by SetFileOperations, or a
 * shared system one when none is set, with one mutex guarding the choice. In the system object,
 * Move tries a rename that refuses to replace the target and falls back to Copy across file
 * systems. MoveOrCopy sits on top and maps a failed copy to a code by stage.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "foundation/atomic_file.h"

namespace core {
namespace {

namespace fs = std::filesystem;

std::mutex& OpsMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<FileOperations>& Installed() {
    static std::shared_ptr<FileOperations> ops;
    return ops;
}

std::shared_ptr<FileOperations> System() {
    static const std::shared_ptr<FileOperations> ops = std::make_shared<SystemFileOperations>();
    return ops;
}

// An error from another domain, or one with code 0, holds no usable errno; passing that 0 on would
// look like success.
int ErrnoOf(const foundation::Error& error, int fallback) {
    return error.domain == foundation::kPosixErrorDomain && error.code != 0 ? static_cast<int>(error.code) : fallback;
}

// Writes the whole of `from` into an atomic file at `to` (replacing `to`).
int CopyInto(const std::string& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
        ::close(in);
        return err;
    }
    foundation::AtomicFile out(to);
    if (!out.ok()) {
        ::close(in);
        return ErrnoOf(out.error(), EIO);
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(in);
            return err;
        }
        if (n == 0) break;
        if (!out.write(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            ::close(in);
            return ErrnoOf(out.error(), EIO);
        }
    }
    ::close(in);
    // Reached only after end of file; the error paths above return with the file uncommitted.
    if (!out.commit()) return ErrnoOf(out.error(), EIO);
    return 0;
}

}  // namespace

int SystemFileOperations::RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // An error such as EEXIST goes straight back to the caller; the link fallback is for a kernel
    // or file system that rejects the flag.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int SystemFileOperations::Copy(const std::string& from, const std::string& to) {
    std::error_code ec;
    // The link itself is looked at, so a dangling symbolic link also counts as a taken name.
    if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
    // A complete copy under a name of our own beside the target, then renamed
    // into place without replacing what may have appeared meanwhile.
    const fs::path target(to);
    // For /p/a.tif and process 42 this is /p/.a.tif.copy-42. Staging in the target's own folder
    // keeps the final rename within one file system.
    const fs::path staged =
        target.parent_path() / ("." + target.filename().string() + ".copy-" + std::to_string(::getpid()));
    if (const int err = CopyInto(from, staged); err != 0) return err;
    const int err = SystemFileOperations::RenameNoReplace(staged.string(), to);
    if (err != 0) ::unlink(staged.c_str());
    return err;
}

int SystemFileOperations::Move(const std::string& from, const std::string& to) {
    const int err = RenameNoReplace(from, to);
    if (err != EXDEV) return err;
    if (const int copyErr = Copy(from, to); copyErr != 0) return copyErr;
    // A source that has already gone is the wanted result, so ENOENT is not an error.
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

int SystemFileOperations::Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return errno;
    return 0;
}

std::shared_ptr<FileOperations> FileOps() {
    std::lock_guard lock(OpsMutex());
    // The shared pointer keeps the object alive for a caller even if SetFileOperations swaps it
    // out meanwhile.
    return Installed() ? Installed() : System();
}

// Returns the earlier setting, null if there was none, so that a caller can put it back; passing
// null brings the system operations back.
std::shared_ptr<FileOperations> SetFileOperations(std::shared_ptr<FileOperations> ops) {
    std::lock_guard lock(OpsMutex());
    std::shared_ptr<FileOperations> before = std::move(Installed());
    Installed() = std::move(ops);
    return before;
}

uint32_t CopyErrorCode(CopyStage stage, int err) {
    if (err == 0) return 0;
    const int column = stage == CopyStage::SameFormatMove ? 0 : stage == CopyStage::RunOutput ? 1 : 2;
    switch (err) {
        case ENOENT:
            return 0x97203u + static_cast<uint32_t>(column);
        case ENOSPC:
        case EDQUOT:
            return 0x9E700u + static_cast<uint32_t>(column);
        case EACCES:
        case EPERM:
        case EROFS:
            return 0x9F404u + static_cast<uint32_t>(column);
        default: {
            // These codes have a gap, so they need a table instead of base plus column: at
            // RunOutput, ENOSPC gives 0x9E701 and EIO gives 0x9CA04.
            static constexpr uint32_t kOther[3] = {0x9CA03u, 0x9CA04u, 0x9CA07u};
            return kOther[column];
        }
    }
}

uint32_t MoveOrCopy(CopyStage stage, const std::string& from, const std::string& to) {
    const std::shared_ptr<FileOperations> ops = FileOps();
    if (ops->Move(from, to) == 0) return 0;
    // Move's own error is dropped and the copy's decides the code. When this copy succeeds, the
    // source stays where it is.
    return CopyErrorCode(stage, ops->Copy(from, to));
}

}  // namespace core
