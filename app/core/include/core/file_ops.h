// File operations of the scan road (move, copy, remove) behind one seam, with
// the application codes a failed copy turns into.
//
// Every operation answers 0 or the errno value of its failure. Neither a move
// nor a copy replaces an existing file (EEXIST). A move tries a rename first;
// across file systems (EXDEV) it copies through an atomic file and then removes
// the source. A copy writes a temporary file beside the target and renames it
// into place, so a failed copy leaves no partial file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace core {

class FileOperations {
  public:
    virtual ~FileOperations() = default;
    virtual int Move(const std::string& from, const std::string& to) = 0;
    virtual int Copy(const std::string& from, const std::string& to) = 0;
    virtual int Remove(const std::string& path) = 0;
};

// The real operations on the file system.
class SystemFileOperations : public FileOperations {
  public:
    int Move(const std::string& from, const std::string& to) override;
    int Copy(const std::string& from, const std::string& to) override;
    int Remove(const std::string& path) override;

  protected:
    // The rename that never replaces; tests override it to act out EXDEV.
    virtual int RenameNoReplace(const std::string& from, const std::string& to);
};

// The operations the road uses: the system's unless a test installed others.
std::shared_ptr<FileOperations> FileOps();
// Installs ops (null restores the system's); returns what was installed.
std::shared_ptr<FileOperations> SetFileOperations(std::shared_ptr<FileOperations> ops);

// Which copy failed, for the code of its failure.
enum class CopyStage {
    SameFormatMove,  // a page moved into place without conversion
    RunOutput,       // the output of a conversion or OCR run
    OcrInput,        // a page copied for the OCR run
};

// The application code of a failed copy by its errno: ENOENT 0x97203/4/5;
// ENOSPC or EDQUOT 0x9E700/1/2; EACCES, EPERM or EROFS 0x9F404/5/6; any other
// 0x9CA03/4/7 (by stage). 0 for 0.
uint32_t CopyErrorCode(CopyStage stage, int err);

// Moves, or when the move fails copies; answers 0 or CopyErrorCode of the copy.
uint32_t MoveOrCopy(CopyStage stage, const std::string& from, const std::string& to);

}  // namespace core
