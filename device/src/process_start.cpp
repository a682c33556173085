/*
 * Forwards process-start preparation to quietBackendLibraries, with no state of its own.
 */
#include "lorrow/process_start.h"

#include "imagecapture/sane/api.h"

void PrepareScannerLibraries() { imagecapture::sane::quietBackendLibraries(); }
