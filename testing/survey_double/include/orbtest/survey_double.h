// Installing the test survey plug-in and reading what it was given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orbtest {

// The double's module in the build tree.
std::filesystem::path surveyDoubleModule();

// The double built without Gantry_writeAppInfoWithContents.
std::filesystem::path surveyDoublePartialModule();

// Copies the double (or another module) to `destination` (parents made 0700, file 0700).
void installSurveyDouble(const std::filesystem::path& destination,
                         const std::filesystem::path& module = surveyDoubleModule());

struct SurveyCall {
    std::string function;  // "isSupported" or "writeAppInfoWithContents"
    int kind = -1;         // isSupported
    std::string contents;  // writeAppInfoWithContents
    std::string name;
    int option = -1;
};

// The calls logged in `log`, in order; empty when the file is missing.
std::vector<SurveyCall> readSurveyLog(const std::filesystem::path& log);

}  // namespace orbtest
