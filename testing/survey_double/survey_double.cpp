// A survey plug-in for tests. Appends each call to the file named by
// ORBELLINA_SURVEY_DOUBLE_LOG and answers by ORBELLINA_SURVEY_DOUBLE_SUPPORTED
// and ORBELLINA_SURVEY_DOUBLE_WRITE (default 1). Log records:
//   "isSupported <kind>\n"
//   "writeAppInfoWithContents <length> <option> <name>\n" <length bytes> "\n"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "survey/gantry.h"

namespace {

int answer(const char* variable) {
    const char* v = std::getenv(variable);
    return (v && *v) ? std::atoi(v) : 1;
}

void append(const std::string& record) {
    const char* path = std::getenv("ORBELLINA_SURVEY_DOUBLE_LOG");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "ab")) {
        std::fwrite(record.data(), 1, record.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" GANTRY_EXPORT int Gantry_isSupported(int kind) {
    append("isSupported " + std::to_string(kind) + "\n");
    return answer("ORBELLINA_SURVEY_DOUBLE_SUPPORTED");
}

extern "C" GANTRY_EXPORT int Gantry_writeAppInfoWithContents(const char* contents, size_t length, const char* name,
                                                             int option) {
    std::string record = "writeAppInfoWithContents " + std::to_string(length) + " " + std::to_string(option) + " " +
                         (name ? name : "(null)") + "\n";
    if (contents) record.append(contents, length);
    record += "\n";
    append(record);
    return answer("ORBELLINA_SURVEY_DOUBLE_WRITE");
}
