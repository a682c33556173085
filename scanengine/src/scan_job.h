// One scan: its settings, its device, its threads and the fields they share
// (Exclusive). The session makes a new job for every scan, so a thread that
// outlives its bound keeps only its own job alive and never touches the next
// scan's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "exclusive.h"
#include "save_module_handler.h"
#include "ysqcml_func.h"

namespace pardew {

// Bounds of the engine's waits.
inline constexpr dispatch::Duration kJoinBound = std::chrono::seconds(300);        // without progress
inline constexpr dispatch::Duration kOutputFileBound = std::chrono::seconds(120);  // without progress
inline constexpr dispatch::Duration kCancelWaitBound = std::chrono::seconds(60);
inline constexpr int kCancelWaitPolls = 1200;
// Pages that end a run with the page limit on.
inline constexpr std::uint32_t kPageLimit = 1000;
// Longest path of a page or output file, in UTF-16 units (exclusive).
inline constexpr std::size_t kPathLimit = 1024;

// A code as PARDEW_CHECK would throw it: 0 stays 0, a code without a module
// byte gets the engine's.
std::uint32_t EngineCode(std::uint32_t code);

class ScanJob : public Exclusive, public std::enable_shared_from_this<ScanJob> {
  public:
    // An idle job (no scan): what the session holds between scans.
    ScanJob(std::shared_ptr<ScanDeviceFacade> facade, const SaveModuleEntryPoints& saveModule);
    // A job for one scan: a clone of the settings, the first page index and
    // the session work folder (ending in "/"). Throws the clone's code.
    ScanJob(std::shared_ptr<ScanDeviceFacade> facade, const SaveModuleEntryPoints& saveModule,
            const ISM_SCAN_PARAM* settings, std::uint32_t firstIndex, foundation::WString workFolder);
    ~ScanJob() override;

    // Gets the device and starts the scan thread; the code on failure (also
    // kept in ErrorMessage).
    std::uint32_t StartScan();
    // Marks the end of the scan, cancels a page sequence that still runs and
    // joins the scan thread (bounded); 0 or 0xBCA01. Then releases the device
    // and clears the queue.
    std::uint32_t EndScan();
    bool ScanThreadLive() const;
    // Passes an event to the device of the scan (nothing without one).
    std::uint32_t SetEvent(YSQICA_SETEVENT_TYPE eventType);
    std::uint32_t GetProgressInfoICA(SM_ProgressInfo_struct* info);
    // Maps a device-layer error to a code; keeps a driver error for
    // SCM_GetICAError.
    std::uint32_t CheckYsqICAError(const foundation::Error& error);
    // Writes the outputs that are given and deletes the save module's
    // intermediate files of the pages of this scan.
    void Finalize(unsigned int* nextIndex, unsigned int* outFormat, unsigned int* documentKind, unsigned int* reserved);

  private:
    // How the page sequence ended: 0 normally; else the code, and whether the
    // queued pages are still converted before it is reported (the page limit).
    struct Outcome {
        std::uint32_t code = 0;
        bool drain = false;
    };
    class ExchangeRecords;

    static void* ScanThreadMain(void* argument);
    static void* ExchangeThreadMain(void* argument);
    std::uint32_t StartThread(COM_THREAD_RECORD** record, void* (*routine)(void*));
    // Joins a worker of this job: its end wakes the wait; 300 s without a
    // converted page abandons it (0xBCA01). A missing worker is no wait.
    std::uint32_t Join(COM_THREAD_RECORD*& record);
    void SendCancelOnce();
    void WaitForEndScan();

    void ScanThread();
    Outcome RunScan(std::vector<foundation::WString>& scanned, foundation::Error& requestError);
    Outcome PageLoop(std::vector<foundation::WString>& scanned);
    void FailScan(Outcome outcome, std::vector<foundation::WString>& scanned);
    // After the engine's own cancel, takes what the device still hands out up
    // to its answer to that cancel (or its end, or an error).
    void AwaitCancelAnswer(std::vector<foundation::WString>& scanned);

    void ExchangeThread();
    std::uint32_t SetUpJob(ExchangeRecords& records, const ScannedPage& firstPage);
    // How a page left the exchange: it never reached the save module, it
    // reached it but its output is not there, or it counts as converted.
    enum class PageEnd { NotReleased, Released, Counted };
    struct ReleasedPage {
        foundation::WString outputPath;
        bool counted;
    };
    PageEnd ConvertPage(ExchangeRecords& records, const ExchangeInfo& info, std::uint32_t pageNumber,
                        std::uint32_t& result);
    // Waits for a page's output; true when it is there, else false with the
    // code that ended the wait (0 for a cancel or an error kept elsewhere).
    bool WaitForOutput(const foundation::WString& outputPath, std::uint32_t& code);
    // After a cancel (waiting for the save module to stop first), or with a
    // page whose output did not come: removes what the save module did not finish.
    void Settle(ExchangeRecords& records, const std::vector<ReleasedPage>& released);
    // Polls the save module until its job is done (at most kCancelWaitBound).
    void AwaitSaveModule(SM_ProgressInfo_struct* progress);
    // Removes the page files the device layer left under the scan's stem.
    void DeleteScanLeftovers() const;
    // One multi-page document holds every page of the scan: once the save
    // module has finished without writing it, none of them counts.
    void SettleDocument();

    const std::shared_ptr<ScanDeviceFacade> facade_;
    SaveModuleHandler sm_;
    const std::shared_ptr<ISM_SCAN_PARAM> settings_;  // null for an idle job
    const std::uint32_t firstIndex_ = 0;
    const foundation::WString workFolder_;
    std::shared_ptr<ScanDevice> device_;  // set before the scan thread starts
    std::atomic<std::uint32_t> outputFormatUsed_{0};
    std::atomic<std::uint32_t> documentKind_{0};
    std::atomic<bool> sequenceLive_{false};  // the device may still deliver pages
    // The device failed while pages were queued: they are converted before
    // the scan ends, so the kept code does not end the waits for them.
    std::atomic<bool> draining_{false};
    std::atomic<bool> cancelSent_{false};

    mutable std::mutex documentMutex_;  // guards document_
    foundation::WString document_;      // the multi-page document, once its first page is released

    mutable std::mutex joinMutex_;  // guards scanThread_
    COM_THREAD_RECORD* scanThread_ = nullptr;
    COM_THREAD_RECORD* exchangeThread_ = nullptr;  // the scan thread's alone
};

// Records of workers abandoned past their bound are collected here once they
// have ended.
void CollectAbandonedWorkers();

// Starts a worker as ComPthreadCreate does (and is ComPthreadCreate unless
// another is bound): on failure it returns the code and leaves no thread.
using WorkerStarter = unsigned int (*)(COM_THREAD_RECORD** record, void* (*routine)(void*), void* argument);
// Makes the engine start its workers through `starter` (tests make a start
// fail with it; never while a scan runs); returns the starter bound before.
WorkerStarter BindWorkerStarter(WorkerStarter starter);

// Counts of running workers (RunningWorkerThreads).
void WorkerStarting();
void WorkerEnded();

}  // namespace pardew
