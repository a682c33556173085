// A survey plug-in for tests. Appends each call to the file named by
// ORBELLINA_SURVEY_DOUBLE_LOG and answers by ORBELLINA_SURVEY_DOUBLE_SUPPORTED
// and ORBELLINA_SURVEY_DOUBLE_WRITE (default 1). Log records:
//   "isSupported <kind>\n"
//   "writeAppInfoWithContents <length> <option> <name>\n" <length bytes> "\n"
// Built with SURVEY_DOUBLE_WITHOUT_WRITE it lacks the write function: a module
// with a symbol missing, whose isSupported still logs if it were ever called.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "survey/gantry.h"

namespace {

int answer(const char* variable) {
    const char* v = std::getenv(variable);
    return (v && *v) ? std::atoi(v) : 1;
}

// Decimal text without std::to_string, whose unique symbols would keep the
// module loaded after dlclose: a test that swaps modules at one path in one
// process must get the new one.
std::string decimal(long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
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
    append("isSupported " + decimal(kind) + "\n");
    return answer("ORBELLINA_SURVEY_DOUBLE_SUPPORTED");
}

#ifndef SURVEY_DOUBLE_WITHOUT_WRITE
extern "C" GANTRY_EXPORT int Gantry_writeAppInfoWithContents(const char* contents, size_t length, const char* name,
                                                             int option) {
    std::string record = "writeAppInfoWithContents " + decimal(static_cast<long long>(length)) + " " + decimal(option) +
                         " " + (name ? name : "(null)") + "\n";
    if (contents) record.append(contents, length);
    record += "\n";
    append(record);
    return answer("ORBELLINA_SURVEY_DOUBLE_WRITE");
}
#endif
