/*
 * Keeps the computer registered with one scanner and turns its button events into application
 * launches. startPolling() repeats pollingMain() until mStopFlg is set; a cycle sends the request
 * mState calls for, the notify methods move mState on by the reply's status, and that status picks
 * the wait. The stamp from the Register reply goes out with the later requests, so Register has to
 * come before Polling, Update and Cancel. Event bytes are handled here under dataMutex_.
 */
#include "kwnp/kwnp_polling.h"

#include <algorithm>
#include <cstring>

#include "agent/button_event.h"
#include "agent/log.h"

namespace agent {

std::vector<double> KELVAGENT_KwNP_Polling::waits() const {
    std::lock_guard<std::mutex> lock(waitsMutex_);
    return waits_;
}

void KELVAGENT_KwNP_Polling::wait(double seconds) {
    {
        // The lock covers the push alone; held over the sleep, it would block waits() for as long
        // as 20 seconds.
        std::lock_guard<std::mutex> lock(waitsMutex_);
        waits_.push_back(seconds);
    }
    inWait_ = true;
    sleep(seconds);
    inWait_ = false;
}

std::uint32_t KELVAGENT_KwNP_Polling::notify(kwnp::SubCommand subCommand, kwnp::NotifyReply* out) {
    kwnp::NotifyRequest request;
    request.subCommand = subCommand;
    // Inquire and Register go out with stamp 0, because the stamp to use comes with the Register
    // reply.
    request.stamp = subCommand == kwnp::kRegister || subCommand == kwnp::kInquire ? 0 : mStamp.load();
    if (subCommand == kwnp::kRegister) std::copy(mCName.begin(), mCName.end(), request.name.begin());
    if (subCommand == kwnp::kPolling) request.dateTime = eventTimeString(dispatch::wallNow());
    if (subCommand == kwnp::kEventAcknowledge) {
        std::lock_guard<std::mutex> lock(dataMutex_);
        std::copy(mIntData.begin(), mIntData.begin() + 4, request.eventHead.begin());
    }
    const std::string& address = !mIP.empty() ? mIP : mIPv6;
    if (address.empty()) return kFailure;
    // The poller's stop ends a reply window early (the stop's own Cancel waits
    // its window out).
    kwnp::Transfer transfer(address, port_,
                            [this, subCommand] { return subCommand != kwnp::kCancel && mStopFlg.load(); });
    std::vector<std::uint8_t> payload;
    if (transfer.exchange(kwnp::kNotify, kwnp::encodeNotifyPayload(request, mEventSize), &payload) !=
        kwnp::Transfer::kOk) {
        return kFailure;
    }
    const auto reply = kwnp::decodeNotifyReply(payload.data(), payload.size());
    if (!reply) return kFailure;
    if (out != nullptr) *out = *reply;
    return reply->status;
}

std::uint32_t KELVAGENT_KwNP_Polling::notify_Register() {
    kwnp::NotifyReply reply;
    const std::uint32_t status = notify(kwnp::kRegister, &reply);
    if (status == kFailure) {
        mStamp = 0;
        return status;
    }
    // An answered Register replaces the stamp whatever its status. Status 3 leaves mState at
    // kStateRegister, so Register is sent again after the busy wait.
    mStamp = reply.stamp;
    if (status == 0)
        mState = kStateRegistered;
    else if (status == 1)
        mState = kStateInquire;
    return status;
}

std::uint32_t KELVAGENT_KwNP_Polling::notify_Polling() {
    kwnp::NotifyReply reply;
    const std::uint32_t status = notify(kwnp::kPolling, &reply);
    if (status == 1) {
        mState = kStateInquire;
    } else if (status == 2) {
        mState = kStateUpdate;
    } else if (status == 0x8000) {
        // The reply's header and event bytes; what it did not send stays zero.
        std::uint8_t event[kwnp::kAcknowledgeDataMax] = {};
        std::memcpy(event, reply.interruptData.data(), std::min(reply.interruptData.size(), sizeof event));
        {
            // This lock must end before the acknowledge: notify() takes dataMutex_ itself to read
            // these 4 bytes, and a second lock by the same thread would deadlock.
            std::lock_guard<std::mutex> lock(dataMutex_);
            std::memcpy(mIntData.data(), event, 4);
        }
        storeEventBytes(event + 4, sizeof event - 4);
        mState = kStateEvent;
        // The acknowledge carries the event's first 4 bytes; its reply says
        // how many bytes of the event count.
        kwnp::NotifyReply ack;
        // A lost or refused acknowledge does not lose the event, as mState is already kStateEvent.
        // The size then comes from mEventSize plus the 4 head bytes: 32 gives 36, 16 would give
        // 20, and a larger sum is cut to 36.
        const int size = notify(kwnp::kEventAcknowledge, &ack) == 0
                             ? static_cast<int>(kwnp::acknowledgedEventSize(ack))
                             : std::min(mEventSize + 4, static_cast<int>(kwnp::kAcknowledgeDataMax));
        std::lock_guard<std::mutex> lock(dataMutex_);
        mIntDataSize = size;
    }
    return status;
}

std::uint32_t KELVAGENT_KwNP_Polling::notify_Update() {
    const std::uint32_t status = notify(kwnp::kUpdate);
    if (status == 0)
        mState = kStateRegistered;
    else if (status == 1)
        mState = kStateInquire;
    return status;
}

std::uint32_t KELVAGENT_KwNP_Polling::notify_Cancel() {
    const std::uint32_t status = notify(kwnp::kCancel);
    if (status == 0) mState = kStateInquire;
    return status;
}

std::uint32_t KELVAGENT_KwNP_Polling::pollingMain() {
    if (!getIP_FromBonjourName()) return kFailure;
    const int started = mState.load();
    std::uint32_t result = kFailure;
    switch (started) {
        case kStateInquire:
            result = notify(kwnp::kInquire);
            if (result == 0) mState = kStateRegister;
            break;
        case kStateRegister:
            result = notify_Register();
            break;
        case kStateRegistered: {
            int change = 0;
            if (!renewComptureName(&change)) {
                mState = kStateInquire;
                wait(4.0);
                return 0;
            }
            if (change == 1) {
                // Registered under the old name: that registration goes.
                notify_Cancel();
                // Set here too, because notify_Cancel() changes the state on status 0 alone. If
                // the Polling below returns 0, the state is still Inquire, so no wait follows and
                // the next cycle starts over.
                mState = kStateInquire;
            }
            result = notify_Polling();
            break;
        }
        case kStateUpdate:
            result = notify_Update();
            break;
        case kStateEvent:
            // Returning 0 with mState still at kStateEvent lets startPolling() send its Cancel;
            // the event is not launched.
            if (mStopFlg) return 0;
            setButtonInfo();
            launchPushScanApplication();
            mState = kStateRegistered;
            wait(4.0);
            return 0;
        default:
            mState = kStateInquire;
            return 0;
    }
    // A stop skips the waits and state changes below, so startPolling() judges by the state this
    // cycle left. 0x100 goes on to be logged.
    if (mStopFlg && result != 0x100) return result;
    switch (result) {
        case kFailure:
            wait(20.0);
            mState = kStateInquire;
            break;
        case 0:
            if (mState == kStateRegistered) wait(4.0);
            break;
        case 1:
            wait(4.0);
            mState = kStateInquire;
            break;
        case 2:
            // notify_Polling() has set kStateUpdate. An Update answered 0 returns to
            // kStateRegistered; an unanswered one leaves kStateUpdate, and the next cycle tries
            // again.
            if (started == kStateRegistered) {
                notify_Update();
                wait(4.0);
            }
            break;
        case 3:
            wait(10.0);
            break;
        case 0x100:
            log("KwNP poller {}: the scanner asked to stop watching it", mBonjourName);
            mStopFlg = true;
            break;
        default:
            break;
    }
    return result;
}

void KELVAGENT_KwNP_Polling::startPolling() {
    mState = kStateInquire;
    int change = 0;
    if (!renewComptureName(&change)) {
        log("KwNP poller {}: no user name; not watching", mBonjourName);
        return;
    }
    // Starting from kFailure means a stop before the first cycle sends no Cancel.
    std::uint32_t last = kFailure;
    while (!mStopFlg) last = pollingMain();
    if (last == 0 && mState > kStateRegister) {
        const std::uint32_t status = notify_Cancel();
        log("KwNP poller {}: Cancel {}", mBonjourName, status == kFailure ? "lost" : "sent");
    }
}

}  // namespace agent
