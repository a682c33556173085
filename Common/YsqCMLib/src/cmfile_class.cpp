// The binary file object on a POSIX descriptor.
#include "cmfile_class.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <string>

#include "com_internal.h"

using foundation::WString;
using tamsin::guarded;

namespace {

// Reads, writes, positions and syncs one file through a single POSIX descriptor, turning errno
// results into CMERR_* codes. ComFOpen checks access and fills fd_; the reading, writing and
// seeking methods return CMERR_NO_OBJECT until it has succeeded, and share the kernel's file
// position. ComFClose returns the object to its empty state, after which it can open another file.
// No lock guards fd_, so callers that share an object between threads must serialise their calls.
// Objects are made and destroyed through the two functions at the end, and destruction closes a
// file that is still open.
class CMFILE_CLASS final : public ICMFILE_CLASS {
  public:
    CMFILE_CLASS() = default;
    ~CMFILE_CLASS() override {
        if (fd_ >= 0) ::close(fd_);
    }

    unsigned int ComFOpen(const WString* path, int mode) override {
        // The range test relies on kModeWrite being the lowest mode value and kModeUpdate the
        // highest.
        if (path == nullptr || mode < kModeWrite || mode > kModeUpdate) return CMERR_BAD_ARGUMENT;
        if (fd_ >= 0) return CMERR_BAD_ARGUMENT;  // one open file per object; it stays open
        return guarded([&]() -> unsigned int {
            std::string file = tamsin::toPath(*path).string();
            if (file.empty()) return CMERR_FILE_NOT_FOUND;
            if (const unsigned int rc = checkAccess(file, mode); rc != CM_OK) return rc;
            // There is no O_TRUNC: writing to an existing file overwrites from offset 0 and leaves
            // the bytes beyond the written part in place.
            const int flags = mode == kModeWrite ? (O_WRONLY | O_CREAT) : mode == kModeRead ? O_RDONLY : O_RDWR;
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0) return openError(errno);
            struct stat st {};
            // A folder can be opened with O_RDONLY, so it is only caught here, on the open
            // descriptor.
            if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
                ::close(fd);
                return CMERR_PLATFORM_CALL;
            }
            // The members change only after every check has passed, so a failed open leaves the
            // object empty and ready for another try.
            fd_ = fd;
            path_ = std::move(file);
            return CM_OK;
        });
    }

    unsigned int ComFClose() override {
        if (fd_ < 0) return CMERR_NO_OBJECT;
        const int rc = ::close(fd_);
        // The descriptor is given up whatever close returned; closing it again could hit a number
        // already reused by another thread. EINTR therefore counts as closed.
        fd_ = -1;
        path_.clear();
        return rc == 0 || errno == EINTR ? CM_OK : CMERR_PLATFORM_CALL;
    }

    unsigned int ComFPrintf(unsigned int size, const char* format, ...) override {
        if (fd_ < 0) return CMERR_NO_OBJECT;
        if (format == nullptr) return CMERR_BAD_ARGUMENT;
        if (size == 0) return CM_OK;  // room for nothing but the terminator
        va_list args;
        va_start(args, format);
        // The early return inside leaves only the lambda, so va_end below still runs. The limit
        // passed on is size - 1 because size includes the terminator: size 10 allows 9 bytes.
        const unsigned int rc = guarded([&]() -> unsigned int {
            std::string text;
            if (const unsigned int formatted = tamsin::formatNarrow(text, size - 1, format, args); formatted != CM_OK)
                return formatted;
            return writeCode(tamsin::writeAll(fd_, text.data(), text.size()));
        });
        va_end(args);
        return rc;
    }

    unsigned int ComGetFilePointer(unsigned long long* position) override {
        if (position == nullptr) return CMERR_BAD_ARGUMENT;
        *position = 0;
        if (fd_ < 0) return CMERR_NO_OBJECT;
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) return CMERR_PLATFORM_CALL;
        *position = static_cast<unsigned long long>(at);
        return CM_OK;
    }

    unsigned int ComSetFilePointer(unsigned long long offset, int origin) override {
        if (fd_ < 0) return CMERR_NO_OBJECT;
        constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<off_t>::max());
        unsigned long long target = 0;
        switch (origin) {
            case kFromStart:
                target = offset;
                break;
            // Offsets are unsigned, so this origin can only move forward.
            case kFromCurrent: {
                unsigned long long current = 0;
                if (const unsigned int rc = ComGetFilePointer(&current); rc != CM_OK) return rc;
                // Subtracting avoids the wrap that current + offset could suffer; current came
                // from a non-negative off_t, so kMax - current cannot go below zero.
                if (offset > kMax - current) return CMERR_BAD_ARGUMENT;
                target = current + offset;
                break;
            }
            case kFromEnd:
                // Only the end itself can be reached from this origin, not a distance from it.
                if (offset != 0) return CMERR_BAD_ARGUMENT;
                return ::lseek(fd_, 0, SEEK_END) < 0 ? CMERR_PLATFORM_CALL : CM_OK;
            default:
                return CMERR_BAD_ARGUMENT;
        }
        if (target > kMax) return CMERR_BAD_ARGUMENT;
        return ::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0 ? CMERR_PLATFORM_CALL : CM_OK;
    }

    unsigned int ComFWrite(const void* data, unsigned int count) override {
        if (fd_ < 0) return CMERR_NO_OBJECT;
        // Tested before the pointer, so null data with a zero count is accepted.
        if (count == 0) return CM_OK;
        if (data == nullptr) return CMERR_BAD_ARGUMENT;
        return writeCode(tamsin::writeAll(fd_, data, count));
    }

    // Drops the byte count: a short read also gives CM_OK, so a caller that must notice one needs
    // ComFReadCount.
    unsigned int ComFRead(void* buffer, unsigned int count) override {
        unsigned int read = 0;
        return ComFReadCount(buffer, count, &read);
    }

    unsigned int ComFReadCount(void* buffer, unsigned int count, unsigned int* read) override {
        if (read == nullptr) return CMERR_BAD_ARGUMENT;
        *read = 0;
        if (fd_ < 0) return CMERR_NO_OBJECT;
        if (count == 0) return CM_OK;
        if (buffer == nullptr) return CMERR_BAD_ARGUMENT;
        auto* p = static_cast<char*>(buffer);
        // One read may deliver less than asked, so it repeats until the buffer is full or the data
        // ends. With 4 bytes left and count 10, the first pass gets 4, the second gets 0 and
        // stops: *read is 4 with CM_OK, and the next call gives CMERR_NOTHING_READ. After an
        // error, *read still tells how many bytes arrived before it.
        while (*read < count) {
            const ssize_t n = ::read(fd_, p + *read, count - *read);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return CMERR_PLATFORM_CALL;
            if (n == 0) break;
            *read += static_cast<unsigned int>(n);
        }
        return *read == 0 ? CMERR_NOTHING_READ : CM_OK;
    }

    unsigned int ComFGetSize(unsigned long long* size) override {
        if (size == nullptr) return CMERR_BAD_ARGUMENT;
        *size = 0;
        if (fd_ < 0) return CMERR_NO_OBJECT;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return CMERR_PLATFORM_CALL;
        *size = static_cast<unsigned long long>(st.st_size);
        return CM_OK;
    }

    unsigned int ComFSync() override {
        if (fd_ < 0) return CMERR_NO_OBJECT;
        // Delayed writes may report a full volume only at this point, hence the same mapping as
        // for writes.
        return ::fsync(fd_) == 0 ? CM_OK : writeCode(errno);
    }

  private:
    // The checks of each mode, in order; the folder is the path without its
    // last component.
    static unsigned int checkAccess(const std::string& file, int mode) {
        const std::size_t slash = file.rfind('/');
        // "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/", where cutting at the
        // slash would leave an empty name.
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        const bool exists = ::access(file.c_str(), F_OK) == 0;
        if (mode == kModeRead) {
            if (::access(folder.c_str(), R_OK) != 0) return CMERR_ACCESS_DENIED;
            if (!exists) return CMERR_FILE_NOT_FOUND;
            if (::access(file.c_str(), R_OK) != 0) return CMERR_ACCESS_DENIED;
            return CM_OK;
        }
        // Both writing modes need a writable folder, even for an existing file. A missing folder
        // fails here too and is reported as access denied.
        if (::access(folder.c_str(), W_OK) != 0) return CMERR_ACCESS_DENIED;
        if (!exists) {
            if (mode == kModeUpdate) return CMERR_FILE_NOT_FOUND;
            return CM_OK;  // created by the open
        }
        if (mode == kModeUpdate && ::access(file.c_str(), R_OK) != 0) return CMERR_ACCESS_DENIED;
        if (::access(file.c_str(), W_OK) != 0) return CMERR_ACCESS_DENIED;
        return CM_OK;
    }

    static unsigned int openError(int err) {
        switch (err) {
            case EACCES:
            case EPERM:
            case EROFS:
                return CMERR_ACCESS_DENIED;
            // Still possible after checkAccess, when the file vanishes before the open.
            case ENOENT:
                return CMERR_FILE_NOT_FOUND;
            case ENOMEM:
                return CMERR_NO_MEMORY;
            default:
                return CMERR_PLATFORM_CALL;
        }
    }

    // A full volume is told apart from other write failures.
    static unsigned int writeCode(int err) {
        if (err == 0) return CM_OK;
        return err == ENOSPC || err == EDQUOT ? CMERR_DISK_FULL : CMERR_PLATFORM_CALL;
    }

    // -1 means no open file; otherwise the object owns the descriptor.
    int fd_ = -1;
    std::string path_;
};

}  // namespace

unsigned int NEW_CMFILE_CLASS(ICMFILE_CLASS** p) {
    if (p == nullptr) return CMERR_BAD_ARGUMENT;
    // The caller's pointer must be null on entry; any other value is reset to null and refused,
    // without an object being made.
    if (*p != nullptr) {
        *p = nullptr;
        return CMERR_BAD_ARGUMENT;
    }
    auto* object = new (std::nothrow) CMFILE_CLASS;
    if (object == nullptr) return CMERR_NO_MEMORY;
    *p = object;
    return CM_OK;
}

unsigned int DELETE_CMFILE_CLASS(ICMFILE_CLASS** p) {
    if (p == nullptr || *p == nullptr) return CMERR_BAD_ARGUMENT;
    delete *p;
    *p = nullptr;
    return CM_OK;
}
