// The codes a scanner driver reports, shared by every backend (the simulated
// scanner, SANE). Errors of a backend carry the domain kDriverErrorDomain and
// one of these codes; driver messages travel as the error's message.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace imagecapture {

inline constexpr const char* kDriverErrorDomain = "com.vessa.orbellina.imagecapture";

// A meaning SANE also reports takes the SANE backend's number for it,
// -(9950 + SANE status), so that a code means one thing whichever backend sent
// it; meanings of our own lie at -9940 to -9949, outside SANE's numbers.
enum DriverCode : long {
    kDriverCancelled = -9924,      // the scan was cancelled
    kDriverBusy = -9926,           // the device is busy (open is retried)
    kDriverSessionBusy = -9925,    // another session holds the device (open is retried)
    kDriverOpenFailed = -9900,     // the session could not be opened
    kDriverMessage = -9930,        // not a failure: a driver message in the error's text
    kDriverNotSupported = -9951,   // the request names something the device does not have (SANE: unsupported)
    kDriverPaperJam = -9956,       // paper jam in the feeder (SANE: jammed)
    kDriverNoDocument = -9957,     // no document in the feeder (SANE: no documents)
    kDriverCoverOpen = -9958,      // the cover or the feeder is open (SANE: cover open)
    kDriverIOFailure = -9959,      // the device stopped answering during a transfer (SANE: I/O error)
    kDriverUnavailable = -9940,    // the device is gone (removed)
    kDriverImageTooLarge = -9941,  // the page cannot be encoded at this size
    kDriverNoSession = -9942,      // the request needs an open session
};

struct DriverCodeInfo {
    long code;
    const char* name;     // as in the enum, without the k prefix
    const char* message;  // the error's default text
};

// The table of every code above, in the enum's order.
const DriverCodeInfo* driverCodes(std::size_t* count);
// The entry of a code, or null.
const DriverCodeInfo* driverCodeInfo(long code);
// The code of a name ("PaperJam", also "kDriverPaperJam"), or 0.
long driverCodeByName(std::string_view name);

// An error of the driver domain with the table's text (or `message` when given).
foundation::Error driverError(long code, std::string message = {});
// A driver message: kDriverMessage with the text as the message.
foundation::Error driverMessage(std::string text);

}  // namespace imagecapture
