// What a test (or icscan, or a configuration file's "script" dictionary) can
// make a simulated device do beyond its normal behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/plist.h"

namespace imagecapture::sim {

// How much of a damaged page is left: less than any page's headers.
inline constexpr std::size_t kDamagedPageBytes = 48;

// Where a driver message is sent during a scan (pages count from 1).
enum class MessagePoint { ScanStart, BeforePage, AfterPage, ScanEnd };

struct SimMessage {
    MessagePoint point = MessagePoint::BeforePage;
    int page = 1;  // for BeforePage and AfterPage
    std::string text;
};

// The reply of the vendor message 'mged' (button information).
enum class MgedReply {
    Dictionary,  // the script's dictionary, as a binary property list
    OldEvent,    // a dictionary whose event time lies two minutes back
    Empty,       // a reply without data
    Garbage,     // bytes that are no property list
    Oversize,    // more bytes than the request allows
    NoAnswer,    // the completion never comes
};

// The file data a headless scanner view hands over.
enum class ViewData {
    Gray8Alpha,         // grey + alpha, 8 bits, not premultiplied
    Gray16Alpha,        // grey + alpha, 16 bits, premultiplied
    RGBAPremultiplied,  // 8 bits
    RGBAStraight,       // 8 bits, not premultiplied
    Gray16ICC,          // 16-bit grey with an embedded ICC profile
    Oversize,           // a valid page larger than the record's maximum
};

struct SimScript {
    // Answers to successive open requests, then success: driver codes such as
    // kDriverBusy, or 0 for success.
    std::vector<long> openErrors;
    // The answer to an open request that fails by openErrors comes late: the
    // session opens, the device reports ready and its unit, and only then the
    // answer arrives with the error (the session stays open).
    bool openAnsweredAfterReady = false;
    // From the first open request on, a foreign delegate holds the device for
    // this long (seconds; 0 none).
    double delegateHeldFor = 0;
    // Another client's session is open for this long from browsing (seconds).
    double sessionHeldFor = 0;
    long selectUnitError = 0;
    long closeError = 0;
    // The scan completes with `failCode` when page `failAtPage` is due.
    int failAtPage = 0;
    long failCode = 0;
    // The device goes away when page `removeAtPage` is due: no completion.
    int removeAtPage = 0;
    // Nothing more happens from page `hangAtPage` on; deaf: cancel is ignored.
    int hangAtPage = 0;
    bool hangDeafToCancel = false;
    // Page k's file is reported twice.
    int duplicateFileAtPage = 0;
    // Page k's file is cut inside its headers (its first kDamagedPageBytes bytes).
    int damagedAtPage = 0;
    // Before page k is scanned (k = pages + 1: before the scan completes) the
    // scan waits until Simulator::releasePause or a cancel.
    int pauseAtPage = 0;
    // The source-type values reported before pages 1, 2, ... (when the scan
    // asks for them); pages beyond the list report the device's own.
    std::vector<std::int64_t> sourceTypes;
    // Each page is drawn and encoded once; later scans of the same page at the
    // same size and format hand out a link to the kept file, so nothing is
    // written (for benchmarks). A page handed out is to be replaced or removed,
    // never written in place.
    bool keepRenderedPages = false;
    // Pages are written as uncompressed TIFF whatever document type is asked,
    // as a driver that delivers raw lines does (the SANE backend's road).
    bool rawPages = false;
    // The automatic source type is never sent, even when asked for.
    bool withholdSourceType = false;
    std::vector<SimMessage> messages;
    MgedReply mged = MgedReply::Dictionary;
    foundation::Value mgedDictionary;  // Dictionary: the reply's content

    bool operator==(const SimScript&) const = default;
};

// Reads a "script" dictionary: openErrors (array of integers or code names),
// openAnsweredAfterReady, delegateHeldFor, sessionHeldFor, selectUnitError,
// closeError, failAtPage, failCode (integer or name: "PaperJam", "CoverOpen", "IOFailure"),
// removeAtPage, hangAtPage, hangDeafToCancel, duplicateFileAtPage,
// withholdSourceType, damagedAtPage, pauseAtPage, sourceTypes (array of
// integers), keepRenderedPages, rawPages, messages
// (array of {point "start"|"before"|"after"|"end", page, text}), mged
// ("dictionary"|"old"|"empty"|"garbage"|"oversize"|"none"), mgedDictionary.
std::optional<SimScript> parseScript(const foundation::Value& v, std::string* why);

}  // namespace imagecapture::sim
