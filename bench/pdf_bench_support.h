// Pieces shared by the benchmarks that set the save module's PDF output
// against a reference program run as a child process: one OpenMP thread, the
// times Google Benchmark measured, the child run, the save module's job and the
// independent readers of the documents.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_targets.h"
#include "dispatch/clock.h"
#include "foundation/wstring.h"
#include "orb_ids.h"
#include "quenby/save_module.h"

namespace pdfbench {

namespace fs = std::filesystem;

// libgomp reads OMP_THREAD_LIMIT when it is loaded, before main: without it,
// the program runs itself again with it set.
inline void OneOpenMpThread(char** argv) {
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
}

using benchtargets::Strict;
using benchtargets::TimeCapture;

// Runs the benchmarks the arguments select, on one OpenMP thread; the times.
inline std::map<std::string, double> RunBenchmarks(int* argc, char** argv) {
    OneOpenMpThread(argv);
    return benchtargets::RunAll(argc, argv);
}

// Prints ours / reference when both ran; false when the ratio misses the
// target in a strict run.
inline bool WithinTarget(const std::map<std::string, double>& times, const std::string& ours,
                         const std::string& reference, const char* referenceName, double target) {
    const auto o = times.find(ours), r = times.find(reference);
    if (o == times.end() || r == times.end()) return true;
    const double ratio = o->second / r->second;
    std::printf("ours / %s = %.2f (target <= %.1f)\n", referenceName, ratio, target);
    return ratio <= target || !Strict();
}

// A fresh folder under /tmp named from the pattern (ending in XXXXXX).
inline fs::path MakeFolder(std::string pattern) { return fs::path(::mkdtemp(pattern.data())); }

inline std::string Quote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline bool HasProgram(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

inline std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every image stream of a document in page order, as pdfimages -j writes them.
inline std::vector<std::string> ImageStreams(const fs::path& pdf) {
    const fs::path folder = pdf.string() + ".images";
    fs::remove_all(folder);
    fs::create_directories(folder);
    Run("pdfimages -j " + Quote(pdf) + " " + Quote(folder / "img"));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> streams;
    for (const fs::path& f : files) streams.push_back(Bytes(f));
    fs::remove_all(folder);
    return streams;
}

// pdftotext's words.
inline std::vector<std::string> Words(const fs::path& pdf) {
    std::istringstream in(Output("pdftotext " + Quote(pdf) + " - 2>/dev/null"));
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

// One save-module job of JPEG page files to a PDF (4325 or 4326, searchable
// or not), start to done; false when a call or the job failed. The caller's
// idle polls run on a clock sped up 50 times.
inline bool SaveModuleJob(const std::vector<fs::path>& pages, SM_ImageProperty_Struct property, const fs::path& output,
                          std::uint32_t outputType, bool searchable, const fs::path& work) {
    dispatch::ScopedClock fast(std::make_shared<dispatch::ScaledClock>(50.0));
    using foundation::WString;
    SM_InitializeSaveModule();
    ICMSTR_CLASS* folder = nullptr;
    const WString workPath = WString::fromUtf8Lossless(work.string());
    NEW_CMSTR_CLASS_WSTR_LEN(&folder, &workPath, 4096);
    SM_SetTempFolderPath(folder);
    DELETE_CMSTR_CLASS(&folder);
    ISM_XFORM_INFO* xform = nullptr;
    NEW_SM_XFORM_INFO(&xform);
    const WString name = WString::fromUtf8Lossless("Orbellina");
    xform->SetXformType(4320, outputType);
    xform->SetAdjustDocumentDirection(ids::value::kOff);
    xform->SetAdjustSkew(ids::value::kOff);
    xform->SetResizeImage(4553);
    xform->SetPDFCompression(4480);
    xform->SetImageRotationByPDFTag(ids::value::kOff);
    xform->SetSearchablePDF(static_cast<std::int16_t>(searchable ? ids::value::kOn : ids::value::kOff));
    xform->SetOCRLanguage(4423);
    xform->SetPDFPassword(ids::value::kOff);
    xform->SetMinPDFPrintWidth(1);
    xform->SetMaxPDFPrintWidth(100000);
    xform->SetMinPDFPrintLength(1);
    xform->SetMaxPDFPrintLength(100000);
    xform->SetSoftwareName(&name);
    xform->SetDeviceName(&name);
    bool ok = SM_SetXformInformation(xform) != 0 && SM_StartXform() != 0;
    DELETE_SM_XFORM_INFO(&xform);
    for (const fs::path& page : pages) {
        if (!ok) break;
        ISM_IMAGE_INFO* image = nullptr;
        const WString in = WString::fromUtf8Lossless(page.string());
        const WString out = WString::fromUtf8Lossless(output.string());
        NEW_SM_IMAGE_INFO_PARAM(&image, &property, &in, &out);
        ok = SM_CreateImageInstance(image) != 0;
        DELETE_SM_IMAGE_INFO(&image);
        ISM_OPTION_INFO* options = nullptr;
        NEW_SM_OPTION_INFO(&options);
        options->SetRotation(4750);
        ok = ok && SM_ReleaseImageInstance(options) != 0;
        DELETE_SM_OPTION_INFO(&options);
    }
    ok = SM_EndXform() != 0 && ok;
    SM_ProgressInfo_struct info{};
    while (ok && SM_GetProgressInfo(&info) != 0 && info.done == 0) dispatch::sleepFor(std::chrono::milliseconds(1));
    std::uint32_t code = 0;
    SM_GetErrorMessage(&code);
    SM_TerminateSaveModule();
    return ok && code == 0;
}

}  // namespace pdfbench
