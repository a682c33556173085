#pragma once
#include "lorrow/export.h"

// Settles what the scanner libraries read from the environment (net-SNMP's
// state folder: imagecapture::sane::quietBackendLibraries) while the process
// has one thread: programs using the device layer call it first in main.
LORROW_EXPORT void PrepareScannerLibraries();
