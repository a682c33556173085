/*
 * Registers this computer with a network scanner, asks it for button events at intervals and
 * cancels the registration at the end. startPolling owns the plug-in wrapper for one run and calls
 * pollingMain until a stop; mNotifyState decides whether a turn registers, polls or launches an
 * event already received. Each command goes through SendAndReceiveNotifyCommand, which opens and
 * closes the port itself. The stamp from Register is sent back in Polling and Cancel, so Register
 * has to come first.
 */
#include "agent/tarn_poller.h"

#include <algorithm>
#include <cstring>

#include "agent/log.h"

namespace agent {

namespace {

constexpr std::uint32_t kConnectTimeoutMs = 1000;  // during the shutdown's Cancel
constexpr std::uint32_t kSendTimeoutMs = 1000;

}  // namespace

// The deadline is a tick count of the dispatch clock, and 0 means that none has been set.
bool KELVAGENT_Tarn_Polling::pastShutdownDeadline() const {
    if (!env_.shutdownDeadline) return false;
    const std::int64_t d = env_.shutdownDeadline->load();
    return d != 0 && dispatch::now().time_since_epoch().count() >= d;
}

// Returns whether another attempt may follow. The final Cancel runs with the stop flag already
// set, where sleep would return false at once and allow no retry, so it waits on the clock and
// heeds the deadline instead.
bool KELVAGENT_Tarn_Polling::retryPause() {
    if (finalCancel_) {
        if (pastShutdownDeadline()) return false;
        dispatch::sleepFor(std::chrono::seconds(1));
        return !pastShutdownDeadline();
    }
    return sleep(1.0);
}

// Opens the port and sets it up for one exchange. On kOk the port is left open and the caller must
// close it; after any failure it is closed here. The IPv4 address is preferred, and IPv6 serves
// only when that is empty.
int KELVAGENT_Tarn_Polling::InitializeEventPort() {
    CVSXMPU2IF& p = *vsxmpu2if_;
    if (p.Call_puOpen() != 0) return kPortNotOpened;
    // Used only after the open succeeded, so a port that never opened is not closed.
    auto fail = [&p](int code) {
        p.Call_puClose();
        return code;
    };
    if (p.Call_puSetIF() != 0) return fail(kInterfaceNotSet);
    const std::string& address = !mIP.empty() ? mIP : mIPv6;
    if (address.empty()) return fail(kAddressNotSet);
    if (p.Call_puSetIP(address.c_str()) != 0) return fail(kAddressNotSet);
    if (p.Call_puSetUrl(CVSXMPU2IF::kURLNotify) != 0) return fail(kPathNotSet);
    if (finalCancel_) {
        // The shutdown's Cancel must not hold the exit up.
        p.Call_puSetTimeout(CVSXMPU2IF::kTimeoutConnect, kConnectTimeoutMs);
        p.Call_puSetTimeout(CVSXMPU2IF::kTimeoutSend, kSendTimeoutMs);
    }
    if (p.Call_puSetEventType() != 0) return fail(kEventTypeNotSet);
    if (p.Call_puSetCommandType() != 0) return fail(kCommandTypeNotSet);
    return kOk;
}

// Sends one request and reads its reply. The response is written only on kOk; a reply that cannot
// be decoded counts as kNotAnswering.
int KELVAGENT_Tarn_Polling::SendAndReceiveNotifyCommand(const tagTarnNotifyCMDRequest* request,
                                                        tagTarnNotifyCMDResponse* response) {
    if (request == nullptr || response == nullptr) return kNoBuffer;
    const auto bytes = encodeTarnNotifyRequest(*request);
    CVSXMPU2IF& p = *vsxmpu2if_;
    // Up to four writes with a pause between them, each on a newly opened port. Only the four
    // temporary results are tried again; an unreachable scanner or any other error ends the
    // exchange at once.
    for (int attempt = 1;; ++attempt) {
        if (const int rc = InitializeEventPort(); rc != kOk) return rc;
        const std::int32_t w = p.Call_puWirte(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
        if (w == VSXMPU2_OK) break;
        p.Call_puClose();
        if (w == VSXMPU2_UNREACHABLE) return kNotAnswering;
        if (w != VSXMPU2_INTERRUPTED && w != VSXMPU2_BUSY && w != VSXMPU2_SEND_TIMEOUT && w != VSXMPU2_RESET) {
            return kWriteFailed;
        }
        if (attempt == 4 || !retryPause()) return kNotAnswering;
    }
    std::uint8_t reply[kTarnNotifyResponseSize] = {};
    int result = kNotAnswering;
    // Reads are repeated on the same open port, as the request has already gone out. Busy and
    // timeout allow up to four reads; every way out of the loop leads to the close below.
    for (int reads = 1;; ++reads) {
        // Reset for each read, because the call gets a pointer to it and the decoder relies on the
        // value afterwards.
        std::uint32_t length = sizeof reply;
        // "Not ready" is retried inside, on the schedule of the wrapper.
        const std::int32_t r = p.Call_puRead_All(reply, &length);
        if (r == VSXMPU2_OK) {
            if (auto decoded = decodeTarnNotifyResponse(reply, length)) {
                *response = *decoded;
                result = kOk;
            }
            break;
        }
        if ((r != VSXMPU2_BUSY && r != VSXMPU2_SEND_TIMEOUT) || reads == 4 || !retryPause()) break;
    }
    p.Call_puClose();
    return result;
}

// Sends the name that renewComptureName stored in mCName, so that must have succeeded before.
// Status 0 and 1 set the state; other values leave it as it is and are left to pollingMain.
std::uint32_t KELVAGENT_Tarn_Polling::notify_Register() {
    tagTarnNotifyCMDRequest request;
    request.command = kTarnNotifyRegister;
    std::memcpy(request.name, mCName.data(), sizeof request.name);
    tagTarnNotifyCMDResponse response;
    if (SendAndReceiveNotifyCommand(&request, &response) != kOk) {
        mStamp = 0;
        return kFailure;
    }
    mStamp = response.stamp;
    if (response.status == 0)
        mNotifyState = kRegistered;
    else if (response.status == 1)
        mNotifyState = kNotRegistered;
    return response.status;
}

// Asks for a waiting event. Status 0x8000 brings one, whose bytes are only stored here; the launch
// follows in the next turn of pollingMain. A failed exchange changes neither the state nor the
// stored event.
std::uint32_t KELVAGENT_Tarn_Polling::notify_Polling() {
    tagTarnNotifyCMDRequest request;
    request.command = kTarnNotifyPolling;
    request.stamp = mStamp;
    request.number96 = 16;
    const std::string now = eventTimeString(dispatch::wallNow());
    std::memcpy(request.bytes100, now.data(), std::min<std::size_t>(now.size(), 15));
    tagTarnNotifyCMDResponse response;
    if (SendAndReceiveNotifyCommand(&request, &response) != kOk) return kFailure;
    if (response.status == 1) {
        mNotifyState = kNotRegistered;
    } else if (response.status == 0x8000) {
        // The reply's header and event bytes; what it did not send stays zero.
        const std::size_t n = std::min<std::size_t>(response.interruptLength, 36);
        std::uint8_t event[36] = {};
        std::memcpy(event, response.interruptData, n);
        {
            // Released before storeEventBytes, which takes the same mutex and would otherwise
            // block on it.
            std::lock_guard<std::mutex> lock(dataMutex_);
            std::memcpy(mIntData.data(), event, 4);
        }
        storeEventBytes(event + 4, 32);
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            // Must follow storeEventBytes, which sets the size to 36. An event size of 16 gives
            // 20, so 16 bytes reach the record; 40 would give 44, beyond the 36 stored, and so 36
            // is used, as it is for zero or less.
            mIntDataSize = mEventSize + 4 <= 36 && mEventSize > 0 ? mEventSize + 4 : 36;
        }
        mNotifyState = kEventReceived;
    }
    return response.status;
}

std::uint32_t KELVAGENT_Tarn_Polling::notify_Cancel() {
    tagTarnNotifyCMDRequest request;
    request.command = kTarnNotifyCancel;
    request.stamp = mStamp;
    tagTarnNotifyCMDResponse response;
    if (SendAndReceiveNotifyCommand(&request, &response) != kOk) return kFailure;
    if (response.status == 0) mNotifyState = kNotRegistered;
    return response.status;
}

// Does one step of the state machine and returns the status that startPolling keeps as the last
// one. The pauses sit here, chosen by the result, and a stop cuts them short.
std::uint32_t KELVAGENT_Tarn_Polling::pollingMain() {
    if (!getIP_FromBonjourName()) return kFailure;
    // The event from the previous turn is launched before the scanner is asked again, which could
    // overwrite it. The registration still holds, so the state returns to kRegistered.
    if (mNotifyState == kEventReceived) {
        if (mStopFlg) return 0;
        setButtonInfo();
        launchPushScanApplication();
        mNotifyState = kRegistered;
        sleep(4.0);
        return 0;
    }
    std::uint32_t result;
    if (mNotifyState == kNotRegistered) {
        result = notify_Register();
    } else {
        int change = 0;
        if (!renewComptureName(&change)) {
            mNotifyState = kNotRegistered;
            sleep(4.0);
            return 0;
        }
        // A new computer name makes the registration outdated. It is cancelled with the old stamp,
        // and a later turn registers the new name already in mCName.
        if (change == 1) {
            notify_Cancel();
            mNotifyState = kNotRegistered;
        }
        result = notify_Polling();
    }
    switch (result) {
        // After a failed exchange the long pause comes first, then a fresh registration. With a
        // stop asked, the state is left alone.
        case kFailure:
            if (!mStopFlg) {
                sleep(20.0);
                mNotifyState = kNotRegistered;
            }
            break;
        case 0:
            // After a name change the state is kNotRegistered here, so the pause is skipped and
            // the next turn registers at once.
            if (mNotifyState == kRegistered && !mStopFlg) sleep(4.0);
            break;
        case 1:
            if (!mStopFlg) {
                sleep(4.0);
                mNotifyState = kNotRegistered;
            }
            break;
        // The state is kept, so after the pause the same kind of request is repeated.
        case 3:
            if (!mStopFlg) sleep(10.0);
            break;
        case 0x100:
            log("Tarn poller {}: the scanner asked to stop watching it", mBonjourName);
            // Ends the loop in startPolling. The last status is then 0x100 and not 0, so no Cancel
            // follows.
            mStopFlg = true;
            break;
        // An event, 0x8000, comes here without a pause and is launched in the next turn.
        default:
            break;
    }
    return result;
}

void KELVAGENT_Tarn_Polling::startPolling() {
    mNotifyState = kNotRegistered;
    int change = 0;
    // Fills mCName before the first Register; kind is of no interest here.
    if (!renewComptureName(&change)) {
        log("Tarn poller {}: no user name; not watching", mBonjourName);
        return;
    }
    vsxmpu2if_ = std::make_unique<CVSXMPU2IF>();
    // Read retries end early once the poller is asked to stop, or, for the
    // shutdown's Cancel, once the agent's deadline passed.
    vsxmpu2if_->setStopCheck([this] { return finalCancel_ ? pastShutdownDeadline() : mStopFlg.load(); });
    if (vsxmpu2if_->Initialize() != 0) {
        log("Tarn poller {}: the network plug-in cannot be loaded; not watching", mBonjourName);
    } else {
        std::uint32_t last = kFailure;
        while (!mStopFlg) last = pollingMain();
        // Cancel is sent only if the last turn ended with 0 and the state is not kNotRegistered.
        // After a lost exchange it is left out.
        if (last == 0 && mNotifyState != kNotRegistered) {
            // Set before the Cancel, as it selects the short timeouts, the deadline check and the
            // other kind of retry pause.
            finalCancel_ = true;
            const std::uint32_t status = notify_Cancel();
            log("Tarn poller {}: Cancel {}", mBonjourName, status == kFailure ? "lost" : "sent");
        }
    }
    vsxmpu2if_->Terminate();
    vsxmpu2if_.reset();
}

}  // namespace agent
