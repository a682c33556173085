// Quenby, the save module: turns scanned page files or raw scanner lines into
// output files in a worker thread, with progress, cancel and one kept error.
//
// Every SM_* function returns 1 for success and 0 for failure. A failure is kept
// as the module's error (the first one wins) and read with SM_GetErrorMessage.
// Unless its comment says otherwise, a function returns 0 at once while an error
// is kept. Only SM_InitializeSaveModule and SM_TerminateSaveModule clear it.
//
// Order of a job: SM_InitializeSaveModule; SM_SetTempFolderPath and
// SM_SetHessomDictionaryFolderPath; SM_SetXformInformation; SM_StartXform; per
// page SM_CreateImageInstance, for raw input SM_XferRawData (or
// SM_StopXferRawData), then SM_ReleaseImageInstance; SM_EndXform; poll
// SM_GetProgressInfo until done is 1 or it returns 0; SM_TerminateSaveModule.
#pragma once

#include <cstdint>

#include "cmstr_class.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_xform_info.h"

#define QUENBY_API extern "C" __attribute__((visibility("default")))

// Progress of a job, allocated by the caller and filled in place. The save
// module writes the first three fields; the scan engine fills the others.
struct SM_ProgressInfo_struct {
    std::uint32_t totalImgCount;     // pages released into the current job
    std::uint32_t finishedImgCount;  // pages whose output is complete
    std::uint8_t done;               // 1 when the job has ended
    std::uint32_t progress;
    std::uint32_t scanStatus;
    std::uint32_t scanStatusMsg;
    std::uint32_t scanStatusProgressInfo;
    std::uint32_t scanStatusCancelButton;
    std::uint32_t scanPage;
};

// Resets the module: waits up to 180 s for a previous worker, then frees every
// page slot and clears counts and the kept error. Always 1; a failure is not kept.
QUENBY_API unsigned int SM_InitializeSaveModule(void);
// Waits up to 180 s for the worker, frees the slots and clears the kept error
// (a timeout is kept instead). Always 1.
QUENBY_API unsigned int SM_TerminateSaveModule(void);
// The work folder: at most 1008 UTF-16 units (0xA7900) and writable (0xAF400).
// Does not check the kept error.
QUENBY_API unsigned int SM_SetTempFolderPath(const ICMSTR_CLASS* folder);
// The OCR engine's dictionary folder, kept whole. Does not check the kept error.
QUENBY_API unsigned int SM_SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder);
// Keeps a copy of the job's conversion record. Does not check the kept error.
QUENBY_API unsigned int SM_SetXformInformation(const ISM_XFORM_INFO* job);
QUENBY_API unsigned int SM_StartXform(void);
QUENBY_API unsigned int SM_CreateImageInstance(const ISM_IMAGE_INFO* page);
QUENBY_API unsigned int SM_XferRawData(std::uint32_t firstLine, std::uint32_t lineCount,
                                       std::uint64_t sourceBytesPerLine, std::uint64_t ignored, std::uint8_t* lines);
// Abandons the current raw page. Does not check the kept error.
QUENBY_API unsigned int SM_StopXferRawData(void);
// Queues the page with its save options. A raw page released while an error is
// kept is abandoned: its writer is stopped and its files are removed.
QUENBY_API unsigned int SM_ReleaseImageInstance(const ISM_OPTION_INFO* options);
QUENBY_API unsigned int SM_EndXform(void);
// Fills the counts and done. Does not return 0 early on a kept error: it returns
// 1 with done 0 while the worker still runs, and 0 with done 1 once it has ended.
QUENBY_API unsigned int SM_GetProgressInfo(SM_ProgressInfo_struct* info);
// Copies the kept error (0 = none). Does not check the kept error.
QUENBY_API unsigned int SM_GetErrorMessage(std::uint32_t* code);
// Keeps the cancel code 0xA0B0D unless an error is kept already. Any thread.
QUENBY_API unsigned int SM_SetCancelFlag(void);
QUENBY_API unsigned int SM_GetRawDataImageInfo(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result);
QUENBY_API unsigned int SM_GetRawData(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                                      std::int8_t* last);
QUENBY_API unsigned int SM_StopGetRawData(void);
// The OCR run: input format of the page files and the OCR language. Does not
// check the kept error.
QUENBY_API unsigned int SM_SetOCRInfo(std::uint32_t inputFormat, std::uint32_t language);
QUENBY_API unsigned int SM_StartOCR(void);
QUENBY_API unsigned int SM_EndOCR(void);
QUENBY_API unsigned int SM_CreateImageInstanceOCR(const ISM_IMAGE_INFO* page);
QUENBY_API unsigned int SM_ReleaseImageInstanceOCR(void);
