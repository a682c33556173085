/*
 * Wraps the file object in scoped ownership and turns failure codes into exceptions that guardCode
 * converts back. Callers open a FileObject with openRead, then pass its raw pointer to fileSize
 * and readAt, which throw on failure. Atomic writes report through checkAtomic, which maps the
 * recorded errno to a library code. removeQuietly alone drops its error.
 */
#include "format_io.h"

#include <cerrno>
#include <system_error>

namespace quenby::detail {

std::filesystem::path toPath(const foundation::WString& path) { return std::filesystem::path(path.toUtf8()); }

FileObject::FileObject() {
    if (NEW_CMFILE_CLASS(&file_) != 0 || file_ == nullptr) throw foundation::CodeError(SVM_ERR_NO_MEMORY);
}

FileObject::~FileObject() {
    if (file_ != nullptr) DELETE_CMFILE_CLASS(&file_);
}

void FileObject::openRead(const foundation::WString& path) {
    SVM_CHECK(file_->ComFOpen(&path, ICMFILE_CLASS::kModeRead));
}

std::uint64_t fileSize(ICMFILE_CLASS* file) {
    unsigned long long size = 0;
    SVM_CHECK(file->ComFGetSize(&size));
    return size;
}

void readAt(ICMFILE_CLASS* file, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t shortCode) {
    // Nothing to read succeeds without moving the file pointer.
    if (count == 0) return;
    SVM_CHECK(file->ComSetFilePointer(offset, ICMFILE_CLASS::kFromStart));
    unsigned int read = 0;
    const unsigned int rc = file->ComFReadCount(buffer, count, &read);
    // An early end shows up either as its own code or as success with too few bytes; both become
    // shortCode, and other codes pass through below.
    if (rc == CMERR_NOTHING_READ || (rc == 0 && read != count)) SVM_CHECK(shortCode);
    SVM_CHECK(rc);
}

std::uint32_t atomicFileCode(const foundation::AtomicFile& file) {
    switch (file.error().code) {
        case ENOSPC:
        case EDQUOT:
            return CMERR_DISK_FULL;
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOENT:  // the folder is missing: what opening the file object for writing reports
        case ENOTDIR:
            return CMERR_ACCESS_DENIED;
        case ENOMEM:
            return CMERR_NO_MEMORY;
        default:
            return CMERR_PLATFORM_CALL;
    }
}

void checkAtomic(const foundation::AtomicFile& file, bool ok) {
    if (!ok) SVM_CHECK(atomicFileCode(file));
}

void removeQuietly(const foundation::WString& path) {
    std::error_code ec;
    std::filesystem::remove(toPath(path), ec);
}

}  // namespace quenby::detail
