/*
 * Maps scanner statuses to driver codes and user-facing messages through one table, which each
 * lookup searches from the top. A status is turned into a code first, and the code then selects
 * the text that goes into the error, so callers holding either value end up with the same wording.
 */
#include "imagecapture/sane/codes.h"

#include <iterator>

#include "imagecapture/driver_codes.h"

namespace imagecapture::sane {

namespace {

// Lookups stop at the first match, so a status or code repeated further down would never be
// reached.
constexpr SaneCodeInfo kCodes[] = {
    {kSaneCancelled, SANE_STATUS_CANCELLED, "The scan was cancelled."},
    {kSaneBusy, SANE_STATUS_DEVICE_BUSY, "The scanner is busy. Try again in a moment."},
    {kSaneUnsupported, SANE_STATUS_UNSUPPORTED, "The scanner does not support this operation."},
    {kSaneInvalid, SANE_STATUS_INVAL, "The scanner did not accept the scan settings."},
    {kSaneNoImage, SANE_STATUS_EOF, "The scanner sent no image."},
    {kSaneJammed, SANE_STATUS_JAMMED, "The document feeder is jammed."},
    {kSaneNoDocuments, SANE_STATUS_NO_DOCS, "The document feeder is out of documents."},
    {kSaneCoverOpen, SANE_STATUS_COVER_OPEN, "The scanner cover is open."},
    {kSaneIOError, SANE_STATUS_IO_ERROR, "The scanner stopped responding. Check that it is switched on and connected."},
    {kSaneNoMemory, SANE_STATUS_NO_MEM,
     "There is not enough memory for this scan. Choose a lower resolution or a smaller area."},
    {kSaneAccessDenied, SANE_STATUS_ACCESS_DENIED,
     "Access to the scanner was denied. Scanners that ask for a password are not supported."},
    {kSaneWarmUpTimedOut, kStatusWarmingUp, "The scanner did not finish warming up. Try again later."},
    {kSaneLocked, kStatusHwLocked, "The scanner is locked for transport."},
};

}  // namespace

const SaneCodeInfo* saneCodes(std::size_t* count) {
    if (count != nullptr) *count = std::size(kCodes);
    return kCodes;
}

long saneDriverCode(SANE_Status status) {
    if (status == SANE_STATUS_GOOD) return 0;
    for (const auto& c : kCodes) {
        if (c.status == status) return c.code;
    }
    // A status without a row is reported as kSaneIOError rather than as 0, which stands for
    // success.
    return kSaneIOError;
}

const char* saneCodeMessage(long code) {
    for (const auto& c : kCodes) {
        if (c.code == code) return c.message;
    }
    // An unknown code yields an empty string, not null, so the result can go straight into an
    // error.
    return "";
}

foundation::Error saneCodeError(long code) {
    return foundation::Error{kDriverErrorDomain, code, saneCodeMessage(code)};
}

foundation::Error saneError(SANE_Status status) { return saneCodeError(saneDriverCode(status)); }

}  // namespace imagecapture::sane
