// The hand-off of a finished scan's files (CInterface::LaunchApplication,
// ExecuteDir, ExecuteApp in interface.h), and its seams: printing, which the
// program binds to the printing layer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "print/print.h"

namespace core {

inline constexpr uint32_t kErrNoMailer = 0x97D00;
inline constexpr int kProgressOwnOcr = 8127;

// Prints the files (option and scale from the settings); the program installs
// print::PrintFiles. Without it nothing prints (the hand-off answers false).
using PrintFilesHook =
    std::function<print::PrintResult(const std::vector<std::filesystem::path>& files, int option, int scale)>;
void SetPrintFilesHook(PrintFilesHook hook);

// The file-list hand-off's list file when the settings name none.
std::filesystem::path DefaultFileListPath();

// The argument of the own-OCR progress job (scan id 8127): the text files to
// write, one per output file.
using OcrTextFiles = std::vector<std::string>;

}  // namespace core
