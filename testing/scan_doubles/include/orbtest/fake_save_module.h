// A recording save module for the scan engine's tests, called through a table
// of SM_* entry points. It keeps the first error as the real module does (the
// calls that check it refuse while it is set; a failed worker stops, at once
// or after a while), writes each page's output file on release, later on the
// process clock, or never, and fails any call on demand. Multi-page PDF jobs
// write one document, made at the first page's release.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "pardew/bindings.h"

namespace orbtest {

// When a page's output is written: at its release, later, never, or cut off
// (the file is there at once but the page never completes).
enum class OutputWrite { OnRelease, Late, Never, Partial };

// What the module does with one released page (pages count from 1 in release
// order within a job).
struct FakeSavePage {
    OutputWrite write = OutputWrite::OnRelease;
    dispatch::Duration lateBy{};      // clock time after the release, for Late
    std::uint32_t workerFailure = 0;  // the worker fails on this page with the code
    // With workerFailure in a multi-page PDF job: the document goes too, as
    // one that cannot be written at the job's end.
    bool documentLost = false;
};

// What one released page carried.
struct FakeSaveRelease {
    std::string inPath;
    std::string outPath;
    SM_ImageProperty_Struct property{};
    std::int16_t rotation = 0;
    std::uint16_t autoImageProcess = 0;
    std::string exifMake, exifModel, exifSoftware;
};

// The conversion record as the module received it.
struct FakeSaveJob {
    std::uint32_t xformType = 0;
    std::uint16_t imageRotationByPDFTag = 0;
    std::uint16_t adjustSkew = 0, adjustDocumentDirection = 0;
    std::int16_t imageCompression = 0, pdfCompression = 0, resizeImage = 0, searchablePDF = 0;
    std::uint32_t ocrLanguage = 0;
    std::string deviceName, softwareName, producer;
    std::uint32_t minPDFPrintWidth = 0, minPDFPrintLength = 0, maxPDFPrintWidth = 0, maxPDFPrintLength = 0;
    std::uint16_t unsharpLevel = 0;
};

class FakeSaveModule {
  public:
    FakeSaveModule();  // becomes the module the entry points reach
    ~FakeSaveModule();
    FakeSaveModule(const FakeSaveModule&) = delete;
    FakeSaveModule& operator=(const FakeSaveModule&) = delete;

    static const pardew::SaveModuleEntryPoints& EntryPoints();

    void SetEveryPage(FakeSavePage behaviour);
    void SetPage(int page, FakeSavePage behaviour);
    // The next call of that name (without "SM_") fails with the code.
    void FailCall(const std::string& call, std::uint32_t code);
    // A worker that failed runs on for this clock time before it stops.
    void SetFailedWorkerStop(dispatch::Duration d);
    // Runs hook once, on the thread of the next progress poll, before the
    // module answers it and without its lock: what the hook does happens
    // between the engine's own checks and the module's answer.
    void BeforeNextProgress(std::function<void()> hook);
    // Whether a call of that name has been made, waiting for it up to guard of
    // real time (a guard against a hang: it comes within milliseconds).
    bool WaitForCall(const std::string& call, std::chrono::milliseconds guard);

    // Names of the calls in order, without "SM_" (progress polls not listed).
    std::vector<std::string> Calls() const;
    int ProgressPolls() const;
    std::vector<FakeSaveRelease> Releases() const;
    std::optional<FakeSaveJob> Job() const;
    std::uint32_t KeptError() const;
    std::string TempFolder() const;
    // Threads of the module that exist now (lock-free, for SimClock).
    int WorkerThreads() const { return workers_.load(); }

    // The module's side of each entry point.
    unsigned int InitializeSaveModule();
    unsigned int TerminateSaveModule();
    unsigned int GetErrorMessage(std::uint32_t* code);
    unsigned int SetTempFolderPath(const ICMSTR_CLASS* folder);
    unsigned int SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder);
    unsigned int SetXformInformation(const ISM_XFORM_INFO* job);
    unsigned int StartXform();
    unsigned int EndXform();
    unsigned int CreateImageInstance(const ISM_IMAGE_INFO* page);
    unsigned int ReleaseImageInstance(const ISM_OPTION_INFO* options);
    unsigned int GetProgressInfo(SM_ProgressInfo_struct* info);
    unsigned int SetCancelFlag();
    unsigned int Plain(const char* call, bool checksKept);  // raw and OCR calls: recorded only

  private:
    struct LateWrite {
        dispatch::SteadyTime due;
        std::string path;
        bool document;  // appends a page to the document
    };

    void RecordLocked(const char* call);
    // Records the call; false (and the code kept) when it must fail.
    bool EnterLocked(const char* call, bool checksKept);
    void KeepLocked(std::uint32_t code);
    bool WorkerRunningLocked() const;
    void FinishPageLocked(const std::string& path, bool document);
    void StartWriterLocked();
    void RunWriter();
    void StopWriter();

    mutable std::mutex m_;
    std::condition_variable changed_;
    std::condition_variable called_;  // a call was recorded (WaitForCall)
    std::function<void()> beforeProgress_;
    std::vector<std::string> calls_;
    int progressPolls_ = 0;
    std::map<std::string, std::uint32_t> failures_;
    FakeSavePage every_;
    std::map<int, FakeSavePage> pages_;
    dispatch::Duration failedWorkerStop_{};

    std::uint32_t kept_ = 0;
    dispatch::SteadyTime keptAt_{};
    std::string tempFolder_;
    std::optional<FakeSaveJob> job_;
    bool started_ = false;
    bool endFlag_ = true;
    std::uint32_t total_ = 0;
    std::uint32_t finished_ = 0;
    std::optional<FakeSaveRelease> created_;  // made by CreateImageInstance, not yet released
    std::vector<FakeSaveRelease> releases_;
    std::string document_;  // the multi-page PDF of the job
    std::vector<LateWrite> late_;
    bool stopWriter_ = false;
    std::thread writer_;
    std::atomic<int> workers_{0};
};

}  // namespace orbtest
