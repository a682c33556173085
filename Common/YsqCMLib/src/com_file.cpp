// File and folder helpers: existence, attributes, folders, deletion by pattern,
// copying and moving.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "com_internal.h"
#include "foundation/atomic_file.h"
#include "ysqcml_func.h"

namespace fs = std::filesystem;
using foundation::WString;

namespace tamsin {

fs::path toPath(const WString& path) { return fs::path(path.toUtf8()); }

WString fromPath(const fs::path& path) { return WString::fromUtf8Lossless(path.string()); }

unsigned int codeForErrno(int err) {
    switch (err) {
        case 0:
            return CM_OK;
        case ENOENT:
            return CMERR_NO_SUCH_FILE;
        case EACCES:
        case EPERM:
        case EROFS:
            return CMERR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return CMERR_DISK_FULL;
        case ENOMEM:
            return CMERR_NO_MEMORY;
        default:
            return CMERR_PLATFORM_CALL;
    }
}

int writeAll(int fd, const void* data, std::size_t count) {
    const auto* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace tamsin

namespace {

using tamsin::guarded;

// lstat: whether anything, a link included, is at the path.
bool present(const fs::path& p, struct stat* st = nullptr) {
    struct stat local {};
    return ::lstat(p.c_str(), st != nullptr ? st : &local) == 0;
}

// Copies the regular file (links followed) at source to dest through a
// temporary file beside dest that is renamed over it; a failure leaves dest as
// it was and no temporary behind.
unsigned int copyRegularFile(const fs::path& source, const fs::path& dest) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return tamsin::codeForErrno(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return tamsin::codeForErrno(err);
    }
    const bool replacing = present(dest);
    foundation::AtomicFile out(dest);
    int err = 0;
    if (!out.ok()) {
        err = static_cast<int>(out.error().code);
    } else {
        std::array<char, 1 << 16> buffer;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            if (!out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                err = static_cast<int>(out.error().code);
                break;
            }
        }
        if (err == 0 && !out.commit()) err = static_cast<int>(out.error().code);
    }
    ::close(in);
    if (err != 0) return tamsin::codeForErrno(err);
    // A new file takes the source's permissions; a replaced one keeps its own.
    if (!replacing) ::chmod(dest.c_str(), st.st_mode & 07777);
    return CM_OK;
}

// Copies a folder with its contents (links copied as links) into a temporary
// folder beside dest, then renames it to dest.
unsigned int copyFolder(const fs::path& source, const fs::path& dest) {
    std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return tamsin::codeForErrno(errno);
    const fs::path temp(tmpl);
    std::error_code ec;
    fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    int err = ec.value();
    if (err == 0 && ::rename(temp.c_str(), dest.c_str()) != 0) err = errno;
    if (err != 0) {
        fs::remove_all(temp, ec);
        return tamsin::codeForErrno(err);
    }
    return CM_OK;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

unsigned int ComFileExist(const WString* path, int* exists) {
    if (exists == nullptr) return CMERR_BAD_ARGUMENT;
    *exists = 0;
    if (path == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        struct stat st {};
        *exists = ::stat(tamsin::toPath(*path).c_str(), &st) == 0 ? 1 : 0;
        return CM_OK;
    });
}

unsigned int ComFileAttribute(const WString* path, int* writable) {
    if (writable == nullptr) return CMERR_BAD_ARGUMENT;
    *writable = 0;
    if (path == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        *writable = ::access(tamsin::toPath(*path).c_str(), W_OK) == 0 ? 1 : 0;
        return CM_OK;
    });
}

unsigned int ComCreateFolder(const WString* path) {
    if (path == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        const fs::path p = tamsin::toPath(*path);
        if (present(p)) return CM_OK;
        std::error_code ec;
        fs::create_directories(p, ec);
        return ec ? CMERR_PLATFORM_CALL : CM_OK;
    });
}

unsigned int ComDeleteFolder(const WString* path) {
    if (path == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        const fs::path p = tamsin::toPath(*path);
        if (!present(p)) return CM_OK;
        std::error_code ec;
        fs::remove_all(p, ec);  // a link is removed itself, never followed
        return ec ? CMERR_ACCESS_DENIED : CM_OK;
    });
}

unsigned int ComDeleteFile(const WString* path) {
    if (path == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        const fs::path p = tamsin::toPath(*path);
        struct stat st {};
        // A missing path or a real folder is left alone; a link goes, never its target.
        if (!present(p, &st) || S_ISDIR(st.st_mode)) return CM_OK;
        return ::unlink(p.c_str()) == 0 ? CM_OK : CMERR_PLATFORM_CALL;
    });
}

unsigned int ComDeleteFiles(const WString* folder, const WString* pattern) {
    if (folder == nullptr || pattern == nullptr) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        std::error_code ec;
        // Walks below the folder without changing the working folder and
        // without following links; a removed folder is not descended into.
        fs::recursive_directory_iterator it(tamsin::toPath(*folder), fs::directory_options::none, ec);
        if (ec) return CMERR_PLATFORM_CALL;
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto name = WString::fromUtf8(it->path().filename().string());
            if (!name || !name->matchesLike(*pattern)) continue;
            const fs::path victim = it->path();
            it.disable_recursion_pending();
            fs::remove_all(victim, ec);
            if (ec) return CMERR_PLATFORM_CALL;
        }
        return ec ? CMERR_PLATFORM_CALL : CM_OK;
    });
}

unsigned int ComCopyFile(const WString* source, const WString* dest, unsigned int overwrite) {
    if (source == nullptr || dest == nullptr || overwrite > 1) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        const fs::path from = tamsin::toPath(*source);
        const fs::path to = tamsin::toPath(*dest);
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0) return CMERR_BAD_ARGUMENT;
        if (present(to)) {
            if (sameFile(from, to)) return CMERR_BAD_ARGUMENT;
            if (overwrite == 0) return CM_OK;  // the existing destination stays
        }
        return S_ISDIR(st.st_mode) ? copyFolder(from, to) : copyRegularFile(from, to);
    });
}

unsigned int ComMoveFile(const WString* source, const WString* dest, unsigned int overwrite) {
    if (source == nullptr || dest == nullptr || overwrite > 1 || *source == *dest) return CMERR_BAD_ARGUMENT;
    return guarded([&]() -> unsigned int {
        const fs::path from = tamsin::toPath(*source);
        const fs::path to = tamsin::toPath(*dest);
        struct stat st {};
        if (!present(from, &st)) return CMERR_BAD_ARGUMENT;
        if (present(to)) {
            if (sameFile(from, to)) return CMERR_BAD_ARGUMENT;
            if (overwrite == 0) return CMERR_PLATFORM_CALL;  // both stay
        }
        int rc = overwrite == 0 ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                                : ::rename(from.c_str(), to.c_str());
        if (rc != 0 && overwrite == 0 && errno == EINVAL) rc = ::rename(from.c_str(), to.c_str());
        if (rc == 0) return CM_OK;
        if (errno == EEXIST && overwrite == 0) return CMERR_PLATFORM_CALL;
        if (errno != EXDEV) return tamsin::codeForErrno(errno);
        // Another file system: copy, then remove the source.
        const unsigned int copied = ComCopyFile(source, dest, overwrite);
        if (copied != CM_OK) return copied;
        return S_ISDIR(st.st_mode) ? ComDeleteFolder(source) : ComDeleteFile(source);
    });
}
