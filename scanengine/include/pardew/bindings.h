// The scan engine's seams: which device facade and which save module it calls,
// for the process. Programs keep the defaults; tests bind doubles around a run
// (never while a scan runs).
#pragma once

#include <cstdint>
#include <memory>

#include "pardew/device_facade.h"
#include "quenby/save_module.h"

namespace pardew {

// The save module's entry points, one per SM_* function the engine calls.
struct SaveModuleEntryPoints {
    unsigned int (*InitializeSaveModule)();
    unsigned int (*TerminateSaveModule)();
    unsigned int (*GetErrorMessage)(std::uint32_t* code);
    unsigned int (*SetTempFolderPath)(const ICMSTR_CLASS* folder);
    unsigned int (*SetHessomDictionaryFolderPath)(const ICMSTR_CLASS* folder);
    unsigned int (*SetXformInformation)(const ISM_XFORM_INFO* job);
    unsigned int (*StartXform)();
    unsigned int (*EndXform)();
    unsigned int (*CreateImageInstance)(const ISM_IMAGE_INFO* page);
    unsigned int (*ReleaseImageInstance)(const ISM_OPTION_INFO* options);
    unsigned int (*GetProgressInfo)(SM_ProgressInfo_struct* info);
    unsigned int (*SetCancelFlag)();
    unsigned int (*XferRawData)(std::uint32_t firstLine, std::uint32_t lineCount, std::uint64_t sourceBytesPerLine,
                                std::uint64_t ignored, std::uint8_t* lines);
    unsigned int (*StopXferRawData)();
    unsigned int (*GetRawDataImageInfo)(ISM_IMAGE_INFO* image, std::int8_t infoOnly, std::uint8_t* result);
    unsigned int (*GetRawData)(std::uint8_t* buffer, std::uint32_t bufferSize, std::uint32_t* bytesDelivered,
                               std::int8_t* last);
    unsigned int (*StopGetRawData)();
    unsigned int (*SetOCRInfo)(std::uint32_t inputFormat, std::uint32_t language);
    unsigned int (*StartOCR)();
    unsigned int (*EndOCR)();
    unsigned int (*CreateImageInstanceOCR)(const ISM_IMAGE_INFO* page);
    unsigned int (*ReleaseImageInstanceOCR)();
};

// The entry points of the save module Quenby (the default).
PARDEW_EXPORT const SaveModuleEntryPoints& QuenbyEntryPoints();
// Makes the engine call `entryPoints` (kept by reference: it must outlive its
// use); returns the table bound before.
PARDEW_EXPORT const SaveModuleEntryPoints& BindSaveModule(const SaveModuleEntryPoints& entryPoints);

// The device facade the engine calls: the device layer Lorrow unless another
// is bound; null binds none, which lists no scanner and finds no device.
// Returns the facade bound before.
PARDEW_EXPORT std::shared_ptr<ScanDeviceFacade> BindDeviceFacade(std::shared_ptr<ScanDeviceFacade> facade);

// Scan and exchange threads that run now (started and not at their last step), so that
// tests can tell when every worker waits.
PARDEW_EXPORT int RunningWorkerThreads();

// A one-line meaning of one of the engine's own codes; null for other codes.
PARDEW_EXPORT const char* CodeMeaning(std::uint32_t code);

}  // namespace pardew
