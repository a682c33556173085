// Reading and writing the counter file, and handing it to the survey plug-in.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/wstring.h"
#include "ostrel/alm_file_mgr.h"
#include "ostrel/alm_handler.h"
#include "ostrel/usage_xml.h"
#include "survey/gantry.h"
#include "survey/survey.h"

namespace fs = std::filesystem;

namespace {

// Folders below the user's Library and the survey container, as the system names them.
constexpr const char* kCounterFolder = "Preferences/Vessa/Orbellina/ZuvScanner/ALMData";
constexpr const char* kSurveyLogFolder = "Library/Application Support/Wfd/ALM";
constexpr const char* kPlugInBundle = "Library/Application Support/Wfd/Plugins/Gantry.bundle";

// Kind 1 for every folder the log makes (the mode is 0700 whatever the kind).
constexpr int kFolderKind = 1;

struct LocalDate {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;
};

// Local calendar date of a time; TZ is read again on each call.
LocalDate localDate(std::time_t t) {
    ::tzset();
    struct tm parts {};
    if (::localtime_r(&t, &parts) == nullptr) return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::string applicationName(const std::string& product) { return ostrel::kApplicationNamePrefix + product; }

// Reads the counter file, which must be a regular file: opening a FIFO put in
// its place would wait for a writer without end.
bool readCounterFile(const fs::path& path, std::string& bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return foundation::readFile(path, bytes, ostrel::kMaxUsageFileBytes);
}

}  // namespace

fs::path YsqALM_Handler::CounterFilePath(const std::string& product) {
    return foundation::Paths::userLibraryPath(kCounterFolder) / fmt::format("{}{}_info.XML", "Ysq", product);
}

fs::path YsqALM_Handler::SurveyLogFolder() {
    return foundation::Paths::container(ostrel::kSurveyGroup) / kSurveyLogFolder;
}

fs::path YsqALM_Handler::SurveyPlugInModule() {
    return foundation::Paths::container(ostrel::kSurveyGroup) / kPlugInBundle / GANTRY_MODULE_FILE;
}

bool YsqALM_Handler::Read() {
    if (!enabled_) return false;
    newFile_ = true;
    const fs::path path = CounterFilePath(productName());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;  // no file yet: every counter 0

    std::string bytes;
    if (!readCounterFile(path, bytes)) return false;
    ostrel::UsageFileContents contents;
    if (!ostrel::parseUsageXml(bytes, &contents)) return false;
    if (!KeepFirstTime(contents.firstTime)) return false;
    for (std::size_t i = 0; i < counters_.size() && i < contents.counters.size(); ++i) {
        counters_[i] = contents.counters[i];
    }
    newFile_ = false;
    return true;
}

bool YsqALM_Handler::Write() { return WriteFile() && HandOver(); }

bool YsqALM_Handler::WriteFile() {
    if (!enabled_) return false;
    const std::string product = productName();
    ostrel::UsageDocument document;
    document.applicationName = applicationName(product);
    if (newFile_ || firstTime_ == nullptr) {
        const LocalDate date = localDate(openedAt_);
        document.firstTime = fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
    } else {
        document.firstTime = firstTime();
    }
    if (version_ != nullptr) document.version = version();
    if (scanners_ != nullptr) document.scanners = scanners();
    document.counters = counters_.data();
    document.count = counters_.size();

    const fs::path path = CounterFilePath(product);
    const ostrel::ALMFileMgrBase files;
    if (!files.createDirectory(path.parent_path(), kFolderKind)) return false;
    const std::string text = ostrel::buildUsageXml(document);
    foundation::AtomicFile file(path);
    if (!file.ok() || !file.write(text) || !file.commit()) return false;
    return files.changeFilePermissions(path);
}

bool YsqALM_Handler::HandOver() {
    if (!enabled_) return false;
    const std::string product = productName();
    const fs::path folder = SurveyLogFolder();
    const LocalDate opened = localDate(openedAt_);
    surveyLogPath_ = folder / fmt::format("WayfieldProgram_Log_{}{}_{:02d}{:02d}.ALM", ostrel::kApplicationNamePrefix,
                                          product, opened.year % 100, opened.month);

    const ostrel::ALMFileMgrBase files;
    if (!files.createDirectory(folder, kFolderKind)) return false;
    // The plug-in gets the file as written.
    std::string text;
    if (!readCounterFile(CounterFilePath(product), text)) return false;
    if (!foundation::utf8::isValid(text)) return false;
    const survey::Result result = survey::handOver(foundation::Paths::container(ostrel::kSurveyGroup),
                                                   SurveyPlugInModule(), text, applicationName(product), 0);
    return survey::succeeded(result);
}
