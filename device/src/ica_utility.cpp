/*
 * Gives the device layer its common helpers for errors, driver messages, page files, waits and
 * device lists. Exceptions and codes become errors of one domain, and isRealError separates true
 * failures from reports that the driver sends in the form of errors. A finished page passes
 * through addImageProperty, which measures it, checks it against the scan's limits and queues it
 * in the shared Kelvo_ICADeviceCommon, where waitCommonChange notices it. The class keeps no state
 * of its own here: the stored device list is read from disk at each call. Code on the device
 * thread has to wait through these helpers, because they keep its loop running.
 */
#include "lorrow/ica_utility.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "device_names.h"
#include "dispatch/clock.h"
#include "dispatch/runloop.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "imagecapture/device_thread.h"
#include "imagecapture/types.h"
#include "imaging/decoder.h"
#include "lorrow/ica_scan_param.h"
#include "orb_ids.h"
#include "page_files.h"
#include "scan_record.h"

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;

// The message stays empty, which isErrorWithAnalyzeErrorMessage takes for a plain failure and not
// a report.
foundation::Error ysqicaError(std::uint32_t code) { return Error{YSQICA_ERROR_DOMAIN_YSQICA, code, {}}; }

namespace {

// Creates the folder but not the file. An empty path means that the folder could not be made, so
// callers test for it before they read or write.
fs::path preferencesFile(const char* relative) {
    const fs::path p = foundation::Paths::userLibraryPath(relative);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec || !fs::is_directory(p.parent_path())) return {};
    return p;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "yyyyMMddHHmmss" of the clock's wall time, local time.
std::string stamp14(std::chrono::system_clock::time_point t) {
    // The fields have a fixed width and run from year to second, so comparing two stamps as text
    // compares their times. isOldEvnetData relies on this.
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Reads a decimal integer at the start of text (after blanks); false when none.
bool leadingInteger(const std::string& text, std::int64_t* out) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    // Marks where the digits start, so a sign without digits is refused and *out stays untouched.
    // At most 18 digits are read, which keeps the value within 64 bits: "+12,5" gives 12, and a
    // run of 20 digits gives its first 18.
    const std::size_t digits = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0 && j - digits < 18) ++j;
    if (j == digits) return false;
    *out = std::strtoll(text.substr(i, j - i).c_str(), nullptr, 10);
    return true;
}

}  // namespace

// ---- Locations --------------------------------------------------------------------------

fs::path Kelvo_ICAUtility::nwSelectorPlistURL() { return preferencesFile(YSQICA_KELVNWSELECTOR_FILE_PATH); }
fs::path Kelvo_ICAUtility::connectDevicePlistURL() { return preferencesFile(YSQICA_KELVCONNECTDEVICE_FILE_PATH); }
// The bundle's agent and resources: the agent program and the device resources
// of the installed tree.
fs::path Kelvo_ICAUtility::agentURL() { return foundation::Paths::installPrefix() / "bin" / "brisklet"; }
fs::path Kelvo_ICAUtility::pushSupportDevicePlistURL() {
    // Just the file name of the constant is used; its folder part is replaced by the installed
    // "device" resources.
    return foundation::Paths::resourcesFolder() / "device" /
           fs::path(YSQICA_KELVPUSHSUPPORTDEVICE_FILE_PATH).filename();
}

// ---- Errors --------------------------------------------------------------------------------

Error Kelvo_ICAUtility::errorWithYsqICAError(std::int64_t code) {
    return Error{YSQICA_ERROR_DOMAIN_YSQICA, static_cast<long>(code), {}};
}

Error Kelvo_ICAUtility::errorWithNotConnectErrorWithScanParam(const ISM_SCAN_PARAM* record, bool isDelegateTimeout) {
    // Without a record the USB code is the default.
    std::uint32_t code = YSQICA_ERR_NOT_CONNECTED_USB;
    if (record != nullptr && record->GetInterface() != 4720) code = YSQICA_ERR_NOT_CONNECTED_NW;
    // The timeout form of a code is the next number up. The constants for USB and network must
    // therefore each keep the following number reserved for it.
    return ysqicaError(code + (isDelegateTimeout ? 1 : 0));
}

Error Kelvo_ICAUtility::errorWithNotConnectErrorWithYsqDevice(const Kelvo_ICADevice* device, bool isDelegateTimeout) {
    std::uint32_t code = YSQICA_ERR_NOT_CONNECTED_USB;
    // The same pairs of codes as for a record, chosen by the device's connection; a null device
    // counts as USB.
    if (device != nullptr && !device->isUSB()) code = YSQICA_ERR_NOT_CONNECTED_NW;
    return ysqicaError(code + (isDelegateTimeout ? 1 : 0));
}

Error Kelvo_ICAUtility::errorWithException(std::exception_ptr e) {
    // Rethrowing a null exception pointer is undefined, so it is answered with an unset error.
    if (!e) return {};
    try {
        // The order of the handlers matters: out_of_range and invalid_argument derive from
        // logic_error and would vanish into its general code if that came first.
        // YsqICA_NSError_Data brings a finished error along, which is passed on as it is.
        std::rethrow_exception(e);
    } catch (const YsqICA_NSError_Data& x) {
        return x.error();
    } catch (const std::bad_alloc&) {
        return ysqicaError(YSQICA_ERR_MALLOC_EXCEPTION);
    } catch (const std::out_of_range&) {
        return ysqicaError(YSQICA_ERR_EXCEPTION_RANGE);
    } catch (const std::invalid_argument&) {
        return ysqicaError(YSQICA_ERR_EXCEPTION_ARGUMENT);
    } catch (const std::logic_error&) {
        return ysqicaError(YSQICA_ERR_EXCEPTION_LOGIC);
    } catch (...) {
        return ysqicaError(YSQICA_ERR_EXCEPTION);
    }
}

Error Kelvo_ICAUtility::sizeErrorWithICAParameter(const Kelvo_ICAScanParam* param, std::uint32_t width,
                                                  std::uint32_t length) {
    // Without a record there are no limits to break, and an unset error means that the page fits.
    if (param == nullptr || param->scanParam() == nullptr) return {};
    const auto maxW = param->scanParam()->GetMaxImageWidth(), maxL = param->scanParam()->GetMaxImageLength();
    if (width <= maxW && length <= maxL) return {};
    // Known pairs of limits get a code of their own, others the general one. With limits of 10208
    // by 14032, a page of 10208 by 14033 is too long and gives YSQICA_ERR_SIZE_10208_14032, while
    // 10208 by 14032 still fits.
    std::uint32_t code = YSQICA_ERR_SIZE;
    if (maxW == 10208 && maxL == 14032) code = YSQICA_ERR_SIZE_10208_14032;
    if (maxW == 10208 && maxL == 10208) code = YSQICA_ERR_SIZE_10208;
    if (maxW == 21000 && maxL == 30000) code = YSQICA_ERR_SIZE_21000_30000;
    return ysqicaError(code);
}

// The code alone decides; the domain is not looked at.
bool Kelvo_ICAUtility::isRetryError(const Error& e) { return e.code == -9926 || e.code == -9925; }

// ---- Record tests --------------------------------------------------------------------------

bool Kelvo_ICAUtility::isUSBScan(const ISM_SCAN_PARAM* p) { return lorrow::isUSBScan(p); }
bool Kelvo_ICAUtility::isLANScan(const ISM_SCAN_PARAM* p) { return lorrow::isLANScan(p); }
bool Kelvo_ICAUtility::isUSBPull(const ISM_SCAN_PARAM* p) { return lorrow::isUSBPull(p); }
bool Kelvo_ICAUtility::isUSBPush(const ISM_SCAN_PARAM* p) { return lorrow::isUSBPush(p); }
bool Kelvo_ICAUtility::isLANPull(const ISM_SCAN_PARAM* p) { return lorrow::isLANPull(p); }
bool Kelvo_ICAUtility::isLANPush(const ISM_SCAN_PARAM* p) { return lorrow::isLANPush(p); }
bool Kelvo_ICAUtility::isPushMultiPagePDF(const ISM_SCAN_PARAM* p) { return lorrow::isPushMultiPagePDF(p); }
bool Kelvo_ICAUtility::isADFPossibility(const ISM_SCAN_PARAM* p) { return lorrow::isADFPossibility(p); }
bool Kelvo_ICAUtility::isBothADFPossibility(const ISM_SCAN_PARAM* p) { return lorrow::isBothADFPossibility(p); }

int Kelvo_ICAUtility::GetICScannerDocumentTypeWithScanParam(const ISM_SCAN_PARAM* p) {
    // A null record gives document type 0.
    return p == nullptr ? 0 : Kelvo_ICAScanParam::documentTypeForPaper(p->GetPaperSize());
}

bool Kelvo_ICAUtility::isCommingSourceType(const Kelvo_ICAScanParam* param) {
    if (param == nullptr || param->scanParam() == nullptr) return false;
    const auto* r = param->scanParam();
    return r->GetScanType() == ids::kind::kAuto ||
           (r->GetScanType() == ids::kind::kScanner && r->GetAutoImageProcess() == ids::value::kOn);
}

bool Kelvo_ICAUtility::isAlreadyComeSourceType(const Kelvo_ICADeviceCommon& c) {
    // resetParameter sets these three to 0, so the answer is false again at the start of a scan.
    // autoDetect takes no part in it.
    return c.imageType() != 0 || c.autoFilmDetect() != 0 || c.docAutoDetect() != 0;
}

bool Kelvo_ICAUtility::isADFSupport(const std::vector<imagecapture::FunctionalUnitType>& types) {
    return lorrow::hasFeeder(types);
}

bool Kelvo_ICAUtility::isFilmSupport(const std::vector<imagecapture::FunctionalUnitType>& types) {
    return lorrow::hasFilmUnit(types);
}

// ---- Driver messages -------------------------------------------------------------------------

bool Kelvo_ICAUtility::isErrorWithAnalyzeErrorMessage(const Error* e, AutoResult* out, bool isAuto) {
    // Returns true when the message is not a source type report, and false when it is one. A
    // report with an unreadable number still returns false, with default results.
    AutoResult r;
    // Written before any early return, so the caller does not keep the results of an earlier
    // message.
    if (out != nullptr) *out = r;
    const char* kKey = YSQICA_CCAP_MSG_SOURCE_TYPE;
    // A null or unset error also ends in true here, so callers such as isRealError must rule that
    // out first.
    if (e == nullptr || !e->isSet() || e->message.empty() || !startsWith(e->message, kKey)) return true;
    const std::string rest = e->message.substr(std::char_traits<char>::length(kKey));
    std::int64_t v = 0;
    // The form is the key, a comma and a decimal number. For 260, which is 0x104, the 0x100 part
    // marks the page as already processed, and the low digit 4 gives photoOrDoc 1, bookOrFilm 2
    // and bookOrADF 0 if isAuto is set.
    if (rest.empty() || rest[0] != ',' || !leadingInteger(rest.substr(1), &v)) return false;
    if ((v & 0xF00) != 0) r.isAlreadyAutoImageProcess = true;
    // Without isAuto the low digit is left undecoded and just the processed mark can be set.
    if (isAuto) {
        switch (v & 0xF) {
            case 1:
                r.photoOrDoc = 2, r.bookOrFilm = 1, r.bookOrADF = 1;
                break;
            case 2:
            case 3:
                r.photoOrDoc = 1, r.bookOrFilm = 1, r.bookOrADF = 1;
                break;
            case 4:
            case 5:
                r.photoOrDoc = 1, r.bookOrFilm = 2, r.bookOrADF = 0;
                break;
            case 6:
                r.photoOrDoc = 2, r.bookOrFilm = 1, r.bookOrADF = 2;
                break;
            // 0 and 7 to 15 are treated like 1.
            default:
                r.photoOrDoc = 2, r.bookOrFilm = 1, r.bookOrADF = 1;
                break;
        }
    }
    if (out != nullptr) *out = r;
    return false;
}

bool Kelvo_ICAUtility::getNWPushScanWithError(const Error* e) {
    return e != nullptr && startsWith(e->message, YSQICA_STR_NW_PUSH_SCAN);
}

int Kelvo_ICAUtility::getMultiPDFNotification(const Error* e, std::int64_t* pushButton) {
    // 0 stands for no notification, 1 for the start and 2 for the end of a multi-page PDF.
    if (e == nullptr) return 0;
    if (startsWith(e->message, YSQICA_MPDF_STR_NOTIFICATION_START)) return 1;
    if (startsWith(e->message, YSQICA_MPDF_STR_NOTIFICATION_END)) {
        const std::string rest = e->message.substr(std::char_traits<char>::length(YSQICA_MPDF_STR_NOTIFICATION_END));
        std::int64_t v = 0;
        // The button number is optional: when it is absent or unreadable the answer is still 2 and
        // *pushButton keeps its value.
        if (!rest.empty() && rest[0] == ',' && leadingInteger(rest.substr(1), &v) && pushButton != nullptr) {
            *pushButton = v;
        }
        return 2;
    }
    return 0;
}

bool Kelvo_ICAUtility::isRealError(const Error* e, Decoded* out, bool isAuto) {
    // `out` is not written in this case, so callers should not read it after passing an unset
    // error.
    if (e == nullptr || !e->isSet()) return false;
    Decoded d;
    // All three decoders run whatever the first one finds, so that `out` is complete for reports
    // as well.
    const bool real = isErrorWithAnalyzeErrorMessage(e, &d.autoResult, isAuto);
    d.nwPush = getNWPushScanWithError(e);
    d.mPDF = getMultiPDFNotification(e, &d.mPDF_PushButton);
    if (out != nullptr) *out = d;
    // The first decoder knows nothing of the other two reports. The start of a multi-page PDF
    // comes back from it as real, and mPDF 1 then turns the answer to false.
    return real && !d.nwPush && d.mPDF == 0;
}

bool Kelvo_ICAUtility::isRealError(const Error* e) { return isRealError(e, nullptr, false); }

// ---- Button information ------------------------------------------------------------------------

Value Kelvo_ICAUtility::dictionaryMPPSInfo() {
    // Builds the request for button information. It carries the keys that dictionaryRealButtonInfo
    // and isOldEvnetData later look up in the reply: connection, event time and event data.
    Value d;
    d.set(YSQICA_MESSAGE_YSQ_KEY, YSQICA_MESSAGE_YSQ_OBJ);
    d.set(YSQICA_MPPS_KEY_CONNECTION, "");
    d.set(YSQICA_MPPS_KEY_DEVICE_NAME, "");
    d.set(YSQICA_MPPS_KEY_EVENTDATA, Value::Data{});
    d.set(YSQICA_MPPS_KEY_FILEID, "");
    d.set(YSQICA_MPPS_KEY_PORTNAME, "");
    d.set(YSQICA_MPPS_KEY_VERSION, "");
    d.set(YSQICA_MPPS_KEY_EVENTTIME, "");
    return d;
}

std::optional<Value> Kelvo_ICAUtility::receiveButtonEventMessage(const std::vector<std::uint8_t>& reply) {
    // The size is checked before parsing, so an oversized reply costs nothing more.
    if (reply.empty() || reply.size() > kYsqICAMessageReplyLimit) return std::nullopt;
    auto v = foundation::plist::parse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    // Callers look up keys at once, so a property list with another root is turned down here.
    if (!v || v->asDictionary() == nullptr) return std::nullopt;
    return v;
}

Error Kelvo_ICAUtility::dictionaryOfButtonInfo(const std::shared_ptr<imagecapture::ICDevice>& device,
                                               std::optional<Value>* buttonInfo) {
    // Cleared first, so a timeout leaves no information of an earlier call behind.
    if (buttonInfo != nullptr) buttonInfo->reset();
    struct Context {
        std::mutex m;
        bool done = false;
        std::optional<Value> info;
    };
    // Shared with the callback, because a reply may still come after the ten seconds, when this
    // function has returned and its locals are gone.
    auto ctx = std::make_shared<Context>();
    auto archive = foundation::plist::serialize(dictionaryMPPSInfo(), foundation::plist::Format::Binary);
    std::vector<std::uint8_t> data;
    if (archive) data.assign(archive->begin(), archive->end());
    // The reply holds a filled dictionary: the request's own length is too small.
    const std::size_t limit = std::max(data.size(), kYsqICAMessageReplyLimit);
    if (device) {
        device->requestSendMessage(imagecapture::fourCC("mged"), data, limit,
                                   [ctx](const Error&, const std::vector<std::uint8_t>& reply) {
                                       // Parsed before the lock is taken, so the polling loop is
                                       // not held up by it.
                                       auto info = receiveButtonEventMessage(reply);
                                       std::lock_guard<std::mutex> lock(ctx->m);
                                       ctx->info = std::move(info);
                                       ctx->done = true;
                                   });
    }
    // The limit covers the whole exchange. Without a device nothing is sent, and the loop runs
    // until this deadline.
    const auto deadline = dispatch::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(ctx->m);
            // Looked at before the deadline, so a reply that arrives during the last pause still
            // counts.
            if (ctx->done) {
                if (buttonInfo != nullptr) *buttonInfo = dictionaryRealButtonInfo(ctx->info);
                // A reply with unusable content is no error: the caller gets an unset error and an
                // empty buttonInfo, and has to test both.
                return {};
            }
        }
        // A null record with the timeout flag gives YSQICA_ERR_NOT_CONNECTED_USB plus 1, whatever
        // the device's connection is.
        if (dispatch::now() >= deadline) return errorWithNotConnectErrorWithScanParam(nullptr, true);
        // On the device thread this runs the loop for 50 ms, which lets the reply come in. A plain
        // sleep there would hold back the very callback awaited.
        waitMainThread(0.05);
    }
}

std::optional<Value> Kelvo_ICAUtility::dictionaryRealButtonInfo(const std::optional<Value>& info) {
    if (!info) return std::nullopt;
    const Value* c = info->find(YSQICA_MPPS_KEY_CONNECTION);
    const std::string* s = c != nullptr ? c->asString() : nullptr;
    // The connection field decides whether this is a button press: with other text, or none, the
    // whole dictionary is dropped.
    if (s == nullptr || (*s != YSQICA_MPPS_VAL_CONNECTION_USB && *s != YSQICA_MPPS_VAL_CONNECTION_LAN)) {
        return std::nullopt;
    }
    return info;
}

bool Kelvo_ICAUtility::isOldEvnetData(const Value* info) {
    // Missing information counts as old, so callers drop it without a test of their own.
    if (info == nullptr) return true;
    if (const Value* t = info->find(YSQICA_MPPS_KEY_EVENTTIME)) {
        const std::string* s = t->asString();
        // Older than 60 seconds by text comparison. At 12:00:30 the limit ends in 115930, so an
        // event of that day ending in 115929 is old and one ending in 115930 is not. A missing
        // time does not make it old.
        if (s != nullptr && stamp14(dispatch::wallNow() - std::chrono::seconds(60)) > *s) return true;
    }
    if (const Value* d = info->find(YSQICA_MPPS_KEY_EVENTDATA)) {
        const Value::Data* bytes = d->asData();
        // Such a block counts as old even with a recent time. The size is tested first, which
        // keeps the index and the range valid.
        if (bytes != nullptr && bytes->size() == 32 && (*bytes)[0] == 16 &&
            std::all_of(bytes->begin() + 1, bytes->end(), [](std::uint8_t b) { return b == 0; })) {
            return true;
        }
    }
    return false;
}

// No push setting is known to the device layer: button information is always
// dropped after it was fetched.
bool Kelvo_ICAUtility::hasPushSettingForButtonInfo(const Value*) { return false; }
// The scan request sends no capability message.
bool Kelvo_ICAUtility::sendMessageOfCapability(imagecapture::ICScannerDevice&, const Kelvo_ICAScanParam*) {
    return false;
}

// ---- Page files ------------------------------------------------------------------------------------

fs::path Kelvo_ICAUtility::fileNameWithNumber(const fs::path& url) {
    std::error_code ec;
    // A free name comes back unchanged, and so does a name without an extension even if the file
    // exists.
    if (!fs::exists(url, ec) || !url.has_extension()) return url;
    const fs::path stem = url.parent_path() / url.stem();
    const std::string ext = url.extension().string();
    for (unsigned long i = 1;; ++i) {
        // The number goes between stem and extension: with "scan.tiff" and "scan 1.tiff" taken,
        // the answer is "scan 2.tiff". Nothing is created here, so a caller that asks again before
        // writing gets the same name.
        fs::path candidate = fs::path(fmt::format("{} {}{}", stem.string(), i, ext));
        if (!fs::exists(candidate, ec)) return candidate;
    }
}

void Kelvo_ICAUtility::deleteFileWithURL(const fs::path& url) {
    std::error_code ec;
    // The error code form does not throw, so a file that is already gone passes without notice.
    fs::remove(url, ec);
}

bool Kelvo_ICAUtility::GetImageSizeWithURL(const fs::path& url, std::uint32_t* width, std::uint32_t* height) {
    *width = *height = 0;
    // Both outputs were set to 0 just before, so neither pointer may be null.
    return lorrow::readImageSize(url, width, height);
}

std::optional<fs::path> Kelvo_ICAUtility::convertImageToTiff(const fs::path* url, const std::vector<std::uint8_t>* data,
                                                             const Kelvo_ICAScanParam* param, Error* error) {
    // No caller: pages are converted by KelvSDI. Kept for the class's interface.
    if (url != nullptr) {
        const std::string ext = url->extension().string();
        if (ext == ".tiff" || ext == ".tif") return *url;
        if (ext == ".jpeg" || ext == ".jpg") return *url;
        if (ext == ".ica") return std::nullopt;
        if (error != nullptr) {
            *error = ysqicaError(YSQICA_ERR_PAGE_NOT_TAKEN);
            deleteFileWithURL(*url);
        }
        return std::nullopt;
    }
    if (data != nullptr && param != nullptr) {
        // The extension is added to the save path and not exchanged: "/t/page" becomes
        // "/t/page.tiff", or "/t/page 1.tiff" when that is taken.
        const fs::path target = fileNameWithNumber(fs::path(param->savePath().string() + ".tiff"));
        if (foundation::writeFileAtomically(
                target, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
            return target;
        }
    }
    return std::nullopt;
}

Error Kelvo_ICAUtility::addImageProperty(const imagecapture::ICScannerDevice& device, Kelvo_ICADeviceCommon& common,
                                         const fs::path& url, const Kelvo_ICAScanParam* param, const Value* scanInfo) {
    // The selected unit decides where the values come from: without one they are read from the
    // page file, with one the unit gives depth and resolution and the size is sought in three
    // places in turn.
    const auto unit = device.selectedFunctionalUnit();
    SM_ImageProperty_Struct prop{};
    std::uint32_t w = 0, h = 0;
    if (!unit) {
        // A page of the driver's panel, which scans without the device's own
        // session: the page file itself tells what it is. One it cannot tell
        // is not taken, rather than dropped without a word.
        imaging::Decoder page;
        if (!page.Open(url)) return ysqicaError(YSQICA_ERR_PAGE_NOT_TAKEN);
        const imaging::ImageProperties& p = page.properties();
        w = p.width;
        h = p.height;
        prop.bitsPerSample = p.rows.bitsPerSample;
        prop.samplesPerPixel = p.rows.colourSamples;
        // 0 stands for a resolution the file does not state.
        prop.xResolution = p.resolution.known ? p.resolution.x : 0;
        prop.yResolution = p.resolution.known ? p.resolution.y : 0;
    } else {
        prop.bitsPerSample = unit->bitDepth();
        const int type = unit->pixelDataType();
        // Pixel types 0 and 1 have one sample per pixel, others are taken as three.
        prop.samplesPerPixel = (type == 0 || type == 1) ? 1 : 3;
        prop.xResolution = prop.yResolution = unit->resolution();
    }
    const Value* sel = scanInfo != nullptr ? scanInfo->find("selectionSizeInInches") : nullptr;
    if (!unit) {
        // Measured from the file above.
    } else if (sel != nullptr && sel->find("width") != nullptr && sel->find("height") != nullptr) {
        // The selection is in inches, so the resolution turns it into pixels: 8.5 inches at 300
        // give 2550. Fractions are cut off, so 8.5 inches at 75 give 637. An entry that is not a
        // number counts as 0.
        const double res = unit->resolution();
        w = static_cast<std::uint32_t>(res * sel->find("width")->asReal().value_or(0));
        h = static_cast<std::uint32_t>(res * sel->find("height")->asReal().value_or(0));
    } else if (!GetImageSizeWithURL(url, &w, &h)) {
        // The last resort when neither the selection nor the file gives a size. Negative values
        // are raised to 0, because converting them to an unsigned type is undefined.
        const auto area = unit->scanArea();
        w = static_cast<std::uint32_t>(std::max(area.width, 0.0));
        h = static_cast<std::uint32_t>(std::max(area.height, 0.0));
    }
    // Checked before queueing, so a page beyond the limits does not enter the list; its file is
    // left on disk for the caller.
    if (Error e = sizeErrorWithICAParameter(param, w, h); e.isSet()) return e;
    prop.width = w;
    prop.height = h;
    auto p = std::make_shared<Kelvo_ICAIMAGEPROPERTY>();
    p->imageProperty = prop;
    p->imageURL = url;
    // These are the detection results known so far. When they arrive later than the page,
    // setImagePropertyOfAutoResult brings the queued pages up to date.
    p->imageType = common.imageType();
    p->autoFilmDetect = common.autoFilmDetect();
    p->autoDetect = common.autoDetect();
    p->docAutoDetect = common.docAutoDetect();
    p->isAlreadyAutoImageProcess = common.isAlreadyAutoImageProcess();
    // Queued once it is filled in, because this call wakes the waiters, who may take the page at
    // once.
    common.addImageProperty(std::move(p));
    return {};
}

void Kelvo_ICAUtility::setImagePropertyOfAutoResult(Kelvo_ICADeviceCommon& common) {
    common.applyAutoResultToImageProperties();
}

// ---- Waits ---------------------------------------------------------------------------------------

void Kelvo_ICAUtility::waitMainThread(double seconds) {
    const auto d = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    // The device thread runs its own loop for the time, so that callbacks queued there still get
    // through; other threads can simply sleep.
    if (imagecapture::isDeviceThread()) {
        imagecapture::deviceLoop()->runFor(d);
    } else {
        dispatch::sleepFor(d);
    }
}

void Kelvo_ICAUtility::waitCommonChange(const Kelvo_ICADeviceCommon& common, std::uint64_t token, double seconds) {
    // Waiting on the condition here would block the loop that delivers the change. The device
    // thread therefore runs its loop for the full time, without regard to the token, and the
    // caller must check the state afterwards.
    if (imagecapture::isDeviceThread()) return waitMainThread(seconds);
    common.waitChange(token, dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(
                                                   std::chrono::duration<double>(seconds)));
}

// The waits on the scan's callbacks (waitICADelegate and its two forms) belong
// to the browser's scan session: ica_browse_shared.cpp.

// ---- Device lists ------------------------------------------------------------------------------

std::optional<Value::Array> Kelvo_ICAUtility::readConnectDevicePlist() {
    const fs::path p = connectDevicePlistURL();
    std::error_code ec;
    // A missing file, an unreadable one and one whose root is not an array all give nullopt. An
    // empty array is a valid list, and hasBeforeConnectDevice answers true for it.
    if (p.empty() || !fs::is_regular_file(p, ec)) return std::nullopt;
    auto v = foundation::plist::readFile(p);
    if (!v || v->asArray() == nullptr) return std::nullopt;
    return *v->asArray();
}

namespace {
const std::string* entryModel(const Value& entry) {
    // Null when the entry has no model name or it is not text. The pointer leads into the entry,
    // so it is valid no longer than the list.
    const Value* m = entry.find("modelName");
    return m != nullptr ? m->asString() : nullptr;
}
}  // namespace

std::shared_ptr<Kelvo_ICADevice> Kelvo_ICAUtility::createYsqDevice(const imagecapture::ICDevice& device) {
    auto list = readConnectDevicePlist();
    // A device is known by its entry in the stored list; without a list none can be made.
    if (!list) return nullptr;
    auto d = std::make_shared<Kelvo_ICADevice>();
    if (device.transportType() == imagecapture::kTransportTypeTCPIP) {
        d->interface = 1;
        d->uuid = device.UUIDString();
        d->usbLocationID = 0;
        for (const auto& e : *list) {
            const std::string* m = entryModel(e);
            // On the network the first matching entry wins, and its stored name is used instead of
            // the one the device reports.
            if (m != nullptr && lorrow::matchesBonjourName(*m, device)) {
                d->modelName = *m;
                d->bonjourName = *m;
                return d;
            }
        }
        return nullptr;
    }
    // A USB device must match an entry exactly, suffix included: a device named "X1" needs the
    // entry "X1 USB".
    const std::string name = device.name() + " USB";
    d->modelName = name;
    d->bonjourName = name;
    d->interface = 0;
    d->usbLocationID = static_cast<std::int32_t>(device.usbLocationID());
    for (const auto& e : *list) {
        const std::string* m = entryModel(e);
        if (m != nullptr && *m == name) return d;
    }
    // A device without an entry gives null, although its fields were already filled in.
    return nullptr;
}

// Updating a device's entry re-probes it, and adding a device by name probes
// it: both are the browser's device list's (ica_browse_shared.cpp).

bool Kelvo_ICAUtility::hasBeforeConnectDevice() { return readConnectDevicePlist().has_value(); }

std::vector<std::string> Kelvo_ICAUtility::mergeConnectDevicePlistWithDSNames(const std::vector<std::string>& names) {
    std::vector<std::string> out = names;
    if (auto list = readConnectDevicePlist()) {
        for (const auto& e : *list) {
            const std::string* m = entryModel(e);
            // The given names keep their order and come first. Names A and B with a stored list of
            // B and C give A, B, C; a name stored twice is added once, because the growing list is
            // searched.
            if (m != nullptr && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
        }
    }
    return out;
}

// The network selection's stored form comes with the list maintenance: until
// then there is nothing stored to update from.
bool Kelvo_ICAUtility::updateNWPushLatest(Kelvo_ICANWSelect& select) {
    // Without a stored list every device with push on is new: it gets its date,
    // or it could not travel to the agent whole.
    const auto stored = Kelvo_ICANWSelect::initWithContentsOfURL(nwSelectorPlistURL());
    return select.updateNWPushLatest(stored ? *stored : Kelvo_ICANWSelect());
}
bool Kelvo_ICAUtility::updateNWPull(Kelvo_ICANWSelect& select) {
    // Without a stored selection the comparison runs against an empty one.
    const auto stored = Kelvo_ICANWSelect::initWithContentsOfURL(nwSelectorPlistURL());
    return select.updateNWPull(stored ? *stored : Kelvo_ICANWSelect());
}
bool Kelvo_ICAUtility::updateNWPush(Kelvo_ICANWSelect& select) {
    if (!select.nwDevices) return false;
    // The copy holds pointers: sorting leaves the selection's own order alone, while switching
    // push off below reaches its devices.
    auto devices = *select.nwDevices;
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return a->compareByDate(*b) < 0; });
    int kept = 0;
    bool changed = false;
    for (auto& d : devices) {
        if (!d->nwPush) continue;
        // At most two devices keep push, the first two in the order of compareByDate. With push on
        // for three, the third loses it and the answer is true. Devices without push do not use up
        // a place.
        if (kept < 2) {
            ++kept;
        } else {
            d->nwPush = false;
            changed = true;
        }
    }
    return changed;
}

std::string Kelvo_ICAUtility::RemoveNetworkSuffix(const std::string& name) {
    const std::string suffix = YSQICA_NW_DS_SUFFIX;
    // The length is compared first, so the subtraction cannot wrap around. A suffix in the middle
    // of a name stays.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

std::string Kelvo_ICAUtility::getUUIDStringFromUUIDFormat(const std::string& uuid) {
    std::string out;
    for (char c : uuid) {
        // Dashes go and the letters keep their case, so a UUID of 36 characters becomes one of 32.
        if (c != '-') out.push_back(c);
    }
    return out;
}

std::optional<std::string> Kelvo_ICAUtility::getUUIDStringFromBonjourUUID_AddZeroFromStart(const std::string& uuid) {
    // A UUID without dashes has 32 characters. Longer text is refused, as the subtraction below
    // would wrap to a huge count; 30 characters get "00" in front.
    if (uuid.size() > 32) return std::nullopt;
    return std::string(32 - uuid.size(), '0') + uuid;
}

std::optional<std::string> Kelvo_ICAUtility::getUUIDStringFromBonjourUUID_AddZeroFromEnd(const std::string& uuid) {
    if (uuid.size() > 32) return std::nullopt;
    // The same rule with the zeros behind: 30 characters get "00" at the end, and 32 come back
    // unchanged.
    return uuid + std::string(32 - uuid.size(), '0');
}

bool Kelvo_ICAUtility::isSuppotDevice(const imagecapture::ICDevice& device) {
    return isSupportICADriver(&device.modulePath());
}

// The presence of a path is what counts; its text is not looked at.
bool Kelvo_ICAUtility::isSupportICADriver(const std::string* modulePath) { return modulePath != nullptr; }
