/*
 * Keeps the driver error codes in one table with their names and default messages, and builds
 * Error values in the driver domain from it. Lookups scan the table from the start and take the
 * first match.
 */
#include "imagecapture/driver_codes.h"

#include <iterator>

namespace imagecapture {

namespace {

// kDriverMessage has no text here because driverMessage() supplies it for each error.
constexpr DriverCodeInfo kCodes[] = {
    {kDriverCancelled, "DriverCancelled", "The scan was cancelled."},
    {kDriverBusy, "DriverBusy", "The device is busy."},
    {kDriverSessionBusy, "DriverSessionBusy", "Another session holds the device."},
    {kDriverOpenFailed, "DriverOpenFailed", "The session could not be opened."},
    {kDriverMessage, "DriverMessage", ""},
    {kDriverNotSupported, "DriverNotSupported", "The device does not support this."},
    {kDriverPaperJam, "DriverPaperJam", "Paper jam."},
    {kDriverNoDocument, "DriverNoDocument", "No document in the feeder."},
    {kDriverCoverOpen, "DriverCoverOpen", "The cover is open."},
    {kDriverIOFailure, "DriverIOFailure", "The device stopped answering."},
    {kDriverUnavailable, "DriverUnavailable", "The device is not available."},
    {kDriverImageTooLarge, "DriverImageTooLarge", "The image is too large."},
    {kDriverNoSession, "DriverNoSession", "No session is open."},
};

}  // namespace

// The table is static, so the pointer stays valid for the whole run; count may be null.
const DriverCodeInfo* driverCodes(std::size_t* count) {
    if (count != nullptr) *count = std::size(kCodes);
    return kCodes;
}

const DriverCodeInfo* driverCodeInfo(long code) {
    for (const auto& c : kCodes) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

long driverCodeByName(std::string_view name) {
    // Accepts the constant's spelling too: "kDriverPaperJam" becomes "DriverPaperJam". A lone "k"
    // is left as it is.
    if (name.size() > 1 && name[0] == 'k') name.remove_prefix(1);
    for (const auto& c : kCodes) {
        std::string_view n = c.name;
        if (n == name) return c.code;
        // Also without the "Driver" prefix ("PaperJam").
        if (n.substr(0, 6) == "Driver" && n.substr(6) == name) return c.code;
    }
    // Zero means that no name matched.
    return 0;
}

foundation::Error driverError(long code, std::string message) {
    // The caller's text wins over the table's. An unknown code without text yields an error with
    // an empty message.
    if (message.empty()) {
        if (const auto* info = driverCodeInfo(code)) message = info->message;
    }
    return foundation::Error{kDriverErrorDomain, code, std::move(message)};
}

foundation::Error driverMessage(std::string text) {
    return foundation::Error{kDriverErrorDomain, kDriverMessage, std::move(text)};
}

}  // namespace imagecapture
