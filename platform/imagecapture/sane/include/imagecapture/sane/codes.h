// Driver codes of the SANE backend: -(9950 + SANE status), with two kept at the
// meanings the device layer gives them (cancelled -9924, busy -9926, which makes
// it retry an open). Their messages are shown to users as alerts.
#pragma once

#include <sane/sane.h>

#include <string>

#include "foundation/error.h"

namespace imagecapture::sane {

// Statuses of newer SANE versions that sane.h keeps behind "#if 0".
inline constexpr SANE_Status kStatusWarmingUp = static_cast<SANE_Status>(12);  // lamp not ready, retry
inline constexpr SANE_Status kStatusHwLocked = static_cast<SANE_Status>(13);   // locked for transport

enum SaneDriverCode : long {
    kSaneCancelled = -9924,
    kSaneBusy = -9926,
    kSaneUnsupported = -9951,
    kSaneInvalid = -9954,
    kSaneNoImage = -9955,  // end of data before any image data
    kSaneJammed = -9956,
    kSaneNoDocuments = -9957,
    kSaneCoverOpen = -9958,
    kSaneIOError = -9959,
    kSaneNoMemory = -9960,
    kSaneAccessDenied = -9961,
    kSaneWarmUpTimedOut = -9962,
    kSaneLocked = -9963,
};

struct SaneCodeInfo {
    long code;
    SANE_Status status;  // the status it stands for
    const char* message;
};

// The table of every code, in the enum's order.
const SaneCodeInfo* saneCodes(std::size_t* count);
// The driver code of a failing status (GOOD gives 0; unknown statuses give the
// I/O error code).
long saneDriverCode(SANE_Status status);
// The user's message of a code; empty for codes not in the table.
const char* saneCodeMessage(long code);
// An error of the driver domain for a status or a code.
foundation::Error saneError(SANE_Status status);
foundation::Error saneCodeError(long code);

}  // namespace imagecapture::sane
