// Pardew, the scan engine: runs one multi-page scan at a time. A scan thread
// takes the pages from the device layer one by one; an exchange thread has the
// save module convert each page into the output files.
//
// Every SCM_* function returns 1 for success and 0 for failure. The first
// failure since SCM_InitializeScanModule is kept in one error slot for the
// process (SCM_GetErrorMessage). While it is set, the calls marked "guarded"
// return 0 at once and touch neither the device nor the save module.
//
// Order of one scan: SCM_InitializeScanModule; SCM_SetTempFolderPath and
// SCM_SetHessomDictionaryFolderPath; SCM_StartScan; SCM_GetProgressInfo until
// done, with SCM_SetEvent from the user; SCM_EndScan; SCM_GetErrorMessage and
// SCM_GetICAError after a failure; SCM_TerminateScanModule.
#pragma once

#include <cstdint>

#include "cmstr_class.h"
#include "foundation/error.h"
#include "pardew/device_facade.h"
#include "quenby/save_module.h"
#include "sm_image_info.h"
#include "sm_option_info.h"
#include "sm_scan_param.h"
#include "sm_xform_info.h"

#define PARDEW_API extern "C" PARDEW_EXPORT

// Clears the error slot, ends a scan that still runs, resets the session and
// initialises the save module.
PARDEW_API unsigned char SCM_InitializeScanModule(void);
// Ends a scan that still runs, terminates the save module and removes the
// work folders this process made.
PARDEW_API unsigned char SCM_TerminateScanModule(void);
// Guarded. Makes the session work folder "ORBELLE" + two digits (the first
// free one, 0700) below the parent folder, which must exist and be writable.
PARDEW_API unsigned char SCM_SetTempFolderPath(const ICMSTR_CLASS* parent);
// Guarded. Passes the OCR dictionary folder to the save module.
PARDEW_API unsigned char SCM_SetHessomDictionaryFolderPath(const ICMSTR_CLASS* folder);
// Guarded. The names of the attached scanners, each a zero-terminated UTF-8
// string; free them with SCM_ReleaseDeviceList.
PARDEW_API unsigned char SCM_GetDeviceList(char*** list, unsigned int* count);
PARDEW_API unsigned char SCM_ReleaseDeviceList(char** list, unsigned int count);
// Guarded. Starts a scan with a copy of the settings.
PARDEW_API unsigned char SCM_StartScan(const ISM_SCAN_PARAM* scanParam);
// Ends the scan and waits (bounded) for its threads. The outputs, each
// optional: the next page index, the output format used, the document kind
// (0 photo, 1 document, 3 feeder or detected pages) and a reserved 0.
PARDEW_API unsigned char SCM_EndScan(unsigned int* nextIndex, unsigned int* outFormat, unsigned int* documentKind,
                                     unsigned int* reserved);
// Conversion of saved files, forwarded to the save module (guarded except
// SCM_EndXform).
PARDEW_API unsigned char SCM_SetXformInfo(const ISM_XFORM_INFO* job);
PARDEW_API unsigned char SCM_StartXform(void);
PARDEW_API unsigned char SCM_EndXform(void);
// The output path must be shorter than 1,024 UTF-16 units.
PARDEW_API unsigned char SCM_CreateImageInstance(const ISM_IMAGE_INFO* page);
PARDEW_API unsigned char SCM_ReleaseImageInstance(const ISM_OPTION_INFO* options);
PARDEW_API unsigned char SCM_SetImageInstance(const ISM_IMAGE_INFO* page, const ISM_OPTION_INFO* options);
// Fills the record: the device's status, then the save module's counts and
// done, which is 1 only when the save module and the scan sequence have both
// ended. A failure goes to the slot and sets done; the call then returns 1
// unless reportFailure is true.
PARDEW_API unsigned char SCM_GetProgressInfo(SM_ProgressInfo_struct* info, bool reportFailure);
// Copies the slot (0 when clear); 0 for a null pointer.
PARDEW_API unsigned char SCM_GetErrorMessage(unsigned int* code);
// Read-back of raw lines, forwarded to the save module (guarded).
PARDEW_API unsigned char SCM_GetRawDataImageInfo(ISM_IMAGE_INFO* image, bool infoOnly, unsigned char* result);
PARDEW_API unsigned char SCM_GetRawData(unsigned char* buffer, unsigned int size, unsigned int* bytesDelivered,
                                        signed char* last);
PARDEW_API unsigned char SCM_StopGetRawData(void);
PARDEW_API unsigned char SCM_XferRawData(unsigned int firstLine, unsigned int lineCount,
                                         unsigned long long sourceBytesPerLine, unsigned long long ignored,
                                         unsigned char* lines);
// Sets the save module's cancel flag; always 1.
PARDEW_API unsigned char SCM_SetCancelFlag(void);
// Does nothing (the record is ignored); 1 while the slot is clear.
PARDEW_API unsigned char SCM_ShowDeviceSettingDlg(const ISM_SCAN_PARAM* scanParam);
// Passes an event to the running scan. Guarded, except that a cancel always
// reaches the device; it still answers 0 while the slot is set.
PARDEW_API unsigned char SCM_SetEvent(YSQICA_SETEVENT_TYPE eventType);
// Copies the kept driver error into *error, or clears it when none is kept;
// always 1.
PARDEW_API unsigned char SCM_GetICAError(foundation::Error* error);
// The OCR run, forwarded to the save module (guarded except SCM_EndOCR).
PARDEW_API unsigned char SCM_SetOCRInfo(unsigned int inputFormat, unsigned int language);
PARDEW_API unsigned char SCM_StartOCR(void);
PARDEW_API unsigned char SCM_EndOCR(void);
PARDEW_API unsigned char SCM_CreateImageInstanceOCR(const ISM_IMAGE_INFO* page);
PARDEW_API unsigned char SCM_ReleaseImageInstanceOCR(void);
