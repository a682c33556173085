/*
 * Makes uniquely named folders marked with their owner, and clears away those whose owner is gone.
 * The lock object holds an exclusive flock on the parent folder for as long as it lives, and its
 * descriptor stays at -1 if opening or locking fails.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/process.h"

namespace foundation {

namespace fs = std::filesystem;

OwnedFoldersLock::OwnedFoldersLock(const fs::path& parent) {
    // The lock is on the folder itself, so that it adds no file to it.
    fd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OwnedFoldersLock::~OwnedFoldersLock() {
    // Closing the descriptor also gives up the flock, so no separate unlock is needed.
    if (fd_ >= 0) ::close(fd_);
}

fs::path makeOwnedFolder(const fs::path& parent, std::string_view prefix, Error* error) {
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        if (error != nullptr) {
            // Saved first, because building the message may change errno.
            const int err = errno;
            *error = Error{kPosixErrorDomain, err,
                           "cannot create a work folder in " + parent.string() + ": " + std::strerror(err)};
        }
        return {};
    }
    const fs::path folder(tmpl);
    // A folder that cannot be marked is removed again, so the caller gets a marked folder or an
    // empty path.
    if (!markOwner(folder, error)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return {};
    }
    return folder;
}

std::size_t collectDeadFolders(const fs::path& parent, std::string_view prefix,
                               const std::function<void(const fs::path&)>& rescue) {
    std::vector<fs::path> dead;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code typeError;
        // is_directory follows links, so the second test is what keeps out a link that points to a
        // folder.
        if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
        if (ownerIsGone(it->path())) dead.push_back(it->path());
    }
    std::size_t removed = 0;
    // Removal waits until the scan is over, so the iterator never walks a folder that is being
    // changed here.
    for (const fs::path& folder : dead) {
        if (rescue) rescue(folder);
        std::error_code removeError;
        fs::remove_all(folder, removeError);
        if (!removeError) ++removed;
    }
    return removed;
}

}  // namespace foundation
