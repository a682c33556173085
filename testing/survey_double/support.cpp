/*
 * Puts a survey plug-in module where a test wants it and parses the log the double writes. The two
 * meet only through files: the module appends records when called, and readSurveyLog() turns them
 * back into SurveyCall values.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "orbtest/paths.h"
#include "orbtest/survey_double.h"

namespace orbtest {

namespace fs = std::filesystem;

fs::path surveyDoubleModule() { return ORB_SURVEY_DOUBLE_MODULE; }

fs::path surveyDoublePartialModule() { return ORB_SURVEY_DOUBLE_PARTIAL_MODULE; }

void installSurveyDouble(const fs::path& destination, const fs::path& module) {
    fs::path missing;
    // Ends at the topmost missing folder: for /a/b/c/m.so with only /a present, that is /a/b. It
    // must be found before the folders are created, so that existing ones keep their mode.
    for (fs::path p = destination.parent_path(); !p.empty() && !fs::exists(p); p = p.parent_path()) missing = p;
    fs::create_directories(destination.parent_path());
    if (!missing.empty()) {
        for (fs::path p = destination.parent_path();; p = p.parent_path()) {
            ::chmod(p.c_str(), 0700);
            if (p == missing) break;
        }
    }
    fs::copy_file(module, destination, fs::copy_options::overwrite_existing);
    ::chmod(destination.c_str(), 0700);
}

std::vector<SurveyCall> readSurveyLog(const fs::path& log) {
    std::vector<SurveyCall> calls;
    std::ifstream in(log, std::ios::binary);
    if (!in) return calls;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t eol = all.find('\n', pos);
        // A record's first line must end in a newline; a cut-off log throws.
        if (eol == std::string::npos) throw std::runtime_error("survey log: unterminated record");
        std::istringstream head(all.substr(pos, eol - pos));
        pos = eol + 1;
        SurveyCall call;
        head >> call.function;
        if (call.function == "isSupported") {
            head >> call.kind;
        } else if (call.function == "writeAppInfoWithContents") {
            std::size_t length = 0;
            head >> length >> call.option;
            head.get();  // the space before the name
            // Takes the rest of the line, so a name may contain spaces.
            std::getline(head, call.name);
            // Contents are cut by length, not by line, so they may hold newlines; the extra byte
            // is the record's closing newline.
            if (pos + length + 1 > all.size()) throw std::runtime_error("survey log: short contents");
            call.contents = all.substr(pos, length);
            pos += length + 1;
        } else {
            throw std::runtime_error("survey log: unknown record " + call.function);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace orbtest
