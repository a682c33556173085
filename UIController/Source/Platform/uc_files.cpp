/*
 * Gives the settings model its file work and turns failures into the numeric codes it throws.
 * Reads and commits go through the foundation library, whose error is mapped to a code by
 * CodeForErrno when it carries an errno value. Deletion walks a folder and lets the glob matcher
 * choose the victims. File names get a host tag only for hosts of a fixed form. SettingsLock wraps
 * the common library's lock and keeps a per-thread depth, so a second take on one thread throws
 * instead of waiting.
 */
#include "Platform/uc_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "Header/uc_codes.h"
#include "UIController.h"
#include "foundation/atomic_file.h"
#include "foundation/wstring.h"
#include "ysqcml_func.h"
#include "ysqcml_type.h"

namespace fennick {

namespace fs = std::filesystem;

uint32_t CodeForErrno(int error) {
    switch (error) {
        case ENOENT:
            return CMERR_FILE_NOT_FOUND;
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

void ReadWholeFile(const fs::path& path, std::string& out, std::size_t maxBytes) {
    foundation::Error error;
    if (foundation::readFile(path, out, maxBytes, &error)) {
        return;
    }
    // Cleared so that a caller that catches the code finds no partial content in out.
    out.clear();
    // EFBIG must be picked out before CodeForErrno, whose default would turn it into
    // CMERR_PLATFORM_CALL.
    if (error.domain == foundation::kPosixErrorDomain && error.code == EFBIG) {
        Throw(kErrRecordLayout);
    }
    Throw(error.domain == foundation::kPosixErrorDomain ? CodeForErrno(static_cast<int>(error.code))
                                                        : CMERR_PLATFORM_CALL);
}

void CommitFile(const fs::path& path, const std::string& bytes) {
    foundation::AtomicFile file(path, foundation::AtomicFile::Sync::Full);
    if (file.ok() && file.write(bytes) && file.commit()) {
        return;
    }
    const foundation::Error& error = file.error();
    Throw(error.domain == foundation::kPosixErrorDomain ? CodeForErrno(static_cast<int>(error.code))
                                                        : CMERR_PLATFORM_CALL);
}

bool IsValidUtf8(std::string_view text) { return foundation::utf8::isValid(text); }

bool FileExists(const fs::path& path) {
    // lstat looks at the link itself, so a dangling link counts as existing. Every failure, not
    // only a missing file, gives false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void DeleteMatching(const std::string& folder, const std::string& pattern) {
    // Walks below the folder without following links; a removed folder is
    // not descended into.
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    if (error) {
        Throw(CMERR_PLATFORM_CALL);
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A folder passed over here is still descended into, so matches below it are found.
        if (!MatchPattern(name, pattern) || foundation::isKeptAside(name)) {
            continue;
        }
        const fs::path victim = it->path();
        // Must come before the next increment, which would otherwise try to open the folder just
        // removed.
        it.disable_recursion_pending();
        fs::remove_all(victim, error);
        if (error) {
            Throw(CMERR_PLATFORM_CALL);
        }
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; only
    // this check tells that from a finished walk.
    if (error) {
        Throw(CMERR_PLATFORM_CALL);
    }
}

bool MatchPattern(std::string_view text, std::string_view pattern) {
    // Iterative glob with backtracking over the last "*".
    std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star is tested before plain equality, so a "*" in the text cannot use up the
        // pattern's star as a literal.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries. "aab" against "*ab" fails at
            // t = 1, restarts there with p = 1, and then matches to the end.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::string HostPart(const std::string& host) {
    if (host.empty()) {
        return {};
    }
    for (char c : host) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return {};
        }
    }
    if (host == "Pdr" || host.rfind("Fhw", 0) == 0) {
        return "_" + host;
    }
    return {};
}

std::string SettingsFilePath(const std::string& folder, const char* name, const std::string& host) {
    return folder + "/" + name + HostPart(host) + ".DAT";
}

bool IsSafeComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

thread_local int lockDepth = 0;

}  // namespace

SettingsLock::SettingsLock(const std::string& prefFolder) {
    if (lockDepth > 0 || prefFolder.empty()) {
        Throw(kErrBadArgument);
    }
    const foundation::WString folder = foundation::WString::fromUtf8Lossless(prefFolder);
    const foundation::WString name = foundation::WString::fromUtf8Lossless(kSettingsLockName);
    foundation::check(NEW_CMLOCK_CLASS(&lock_, &folder, &name));
    const unsigned int code = lock_->ComLock(kWaitMs);
    // The destructor does not run when the constructor throws, so the lock object is deleted here.
    if (code != 0) {
        DELETE_CMLOCK_CLASS(&lock_);
        Throw(code);
    }
    ++lockDepth;
}

SettingsLock::~SettingsLock() {
    // The depth is thread-local, so a lock must be destroyed on the thread that took it.
    --lockDepth;
    lock_->ComUnLock();
    DELETE_CMLOCK_CLASS(&lock_);
}

}  // namespace fennick
