// File helpers shared by the format writers and readers: the file object held
// for a scope, exact reads, the codes of failed atomic writes, and the guard
// that turns a thrown code into the returned one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <new>

#include "cmfile_class.h"
#include "foundation/atomic_file.h"
#include "foundation/error.h"
#include "foundation/wstring.h"
#include "quenby/svm_check.h"
#include "ysqcml_type.h"

namespace quenby::detail {

// Runs body; a thrown code is returned, an allocation failure gives noMemory.
template <class Body>
std::uint32_t guardCode(Body&& body, std::uint32_t noMemory = SVM_ERR_NO_MEMORY) noexcept {
    try {
        body();
        return 0;
    } catch (const foundation::CodeError& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return noMemory;
    } catch (...) {
        return CMERR_PLATFORM_CALL;
    }
}

std::filesystem::path toPath(const foundation::WString& path);

// A file object owned for a scope.
class FileObject {
  public:
    FileObject();  // throws SVM_ERR_NO_MEMORY when none can be made
    ~FileObject();
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    ICMFILE_CLASS* get() const { return file_; }
    ICMFILE_CLASS* operator->() const { return file_; }
    // Opens path for reading (throws the file object's code).
    void openRead(const foundation::WString& path);

  private:
    ICMFILE_CLASS* file_ = nullptr;
};

// The size of an open file (throws the file object's code).
std::uint64_t fileSize(ICMFILE_CLASS* file);
// Reads exactly count bytes at offset; a file that ends first gives shortCode.
void readAt(ICMFILE_CLASS* file, std::uint64_t offset, void* buffer, std::uint32_t count,
            std::uint32_t shortCode = SVM_ERR_FILE_FORMAT);

// The common library's code for the failure an atomic file recorded.
std::uint32_t atomicFileCode(const foundation::AtomicFile& file);
// Throws the atomic file's code when it failed to open, write or commit.
void checkAtomic(const foundation::AtomicFile& file, bool ok);

// Removes a file; a missing one is fine.
void removeQuietly(const foundation::WString& path);

}  // namespace quenby::detail
