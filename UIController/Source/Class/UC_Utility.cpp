/*
 * Small helpers that turn an error code into a throw, put file paths together and derive a device
 * term from a printer model name. The path and model functions work on their arguments alone,
 * apart from one check for a file on disk.
 */
#include "Class/UC_Utility.h"

#include <vector>

#include "Header/uc_codes.h"
#include "Platform/uc_files.h"

namespace fennick {

void UC_Utility::IsError(uint32_t code) {
    if (code != 0) {
        Throw(code);
    }
}

// No separator is inserted, so folder must already end with one and extension must bring its own
// dot.
std::string UC_Utility::CreatePath(const std::string& folder, const std::string& name, const std::string* host,
                                   const std::string& extension) {
    std::string path = folder + name;
    if (host) {
        path += HostPart(*host);
    }
    return path + extension;
}

// The path is filled in even when the result is false, so a caller can go on to create the file.
bool UC_Utility::CreatePathAndExist(std::string* path, const std::string& folder, const std::string& name,
                                    const std::string* host, const std::string& extension) {
    *path = CreatePath(folder, name, host, extension);
    return FileExists(*path);
}

std::optional<std::string> GetDeviceForWebManual(const std::string& modelName) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = modelName.find(' ', start);
        // Two blanks in a row give an empty word, which shifts the word positions used below.
        words.push_back(modelName.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) {
            break;
        }
        start = blank + 1;
    }
    const std::string line = "Pelloran ";
    const std::size_t at = modelName.find(line);
    if (at == std::string::npos) {
        // Starts at 2, so "series" needs two words before it: "A B200 series" gives "B200+series",
        // while "B200 series" gives an empty string.
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "series") {
                return words[i - 1] + "+series";
            }
        }
        return std::string();
    }
    if (at != 0) {
        return std::string();
    }
    std::size_t mark = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "Mark") {
            mark = i;
            break;
        }
    }
    // The name starts with the line word here, so "Mark" cannot be word 0 and 0 means not found.
    // "Pelloran 40 Pro" gives "40+Pro", "Pelloran 40 Mark II" gives "40+II", and "Pelloran 40" has
    // too few words and gives nullopt.
    const std::size_t second = mark == 0 ? 2 : mark + 1;
    if (words.size() <= second) {
        return std::nullopt;
    }
    return words[1] + "+" + words[second];
}

}  // namespace fennick
