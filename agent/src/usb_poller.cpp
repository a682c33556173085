/*
 * Finds the selected USB scanner by the UID in its device ID text and watches its interrupt
 * endpoint for button events. startPolling alternates between usb_find and pollingMain, which
 * repeats short reads through myThreadMain until a stop or until the scanner is lost. The
 * interface is opened anew for each read and closed before the pause, so other programs can open
 * it in between. Events take the base poller's path of storing, building the record and launching.
 */
#include "agent/usb_poller.h"

#include <strings.h>

#include <cstring>

#include "agent/log.h"

namespace agent {

namespace {

constexpr unsigned kReadWindowMs = 300;
constexpr unsigned kControlTimeoutMs = 2000;
constexpr std::uint16_t kDeviceIdBytes = 4096;

struct Pipes {
    // 0 means not found yet; in USB that address belongs to the control endpoint, so it cannot be
    // one of these three.
    std::uint8_t bulkIn = 0, bulkOut = 0, interruptIn = 0;
};

// Exactly a bulk-in, a bulk-out and an interrupt-in endpoint.
std::optional<Pipes> pipesOf(const usb::InterfaceInfo& info) {
    // With exactly three endpoints and three kinds to fill, a second one of the same kind leaves
    // another kind at 0, and the interface is refused.
    if (info.endpoints.size() != 3) return std::nullopt;
    Pipes p;
    for (const auto& e : info.endpoints) {
        if (e.type == usb::TransferType::Bulk && e.in() && p.bulkIn == 0)
            p.bulkIn = e.address;
        else if (e.type == usb::TransferType::Bulk && !e.in() && p.bulkOut == 0)
            p.bulkOut = e.address;
        else if (e.type == usb::TransferType::Interrupt && e.in() && p.interruptIn == 0)
            p.interruptIn = e.address;
    }
    if (p.bulkIn == 0 || p.bulkOut == 0 || p.interruptIn == 0) return std::nullopt;
    return p;
}

}  // namespace

KELVAGENT_USB_Polling::KELVAGENT_USB_Polling(PollerEnvironment env, std::shared_ptr<usb::Context> context,
                                             std::uint16_t vendorID)
    : KELVAGENT_Network_Polling(std::move(env)), context_(std::move(context)), vendorID_(vendorID) {}

// Compares the descriptors first and opens only interfaces that could fit, since reading the
// device ID needs an open one. Any failure just moves on to the next interface.
std::optional<usb::InterfaceInfo> KELVAGENT_USB_Polling::usb_find() {
    if (!context_ || vendorID_ == 0 || mUUID.empty()) return std::nullopt;
    for (const auto& info : context_->interfaces()) {
        if (info.idVendor != vendorID_ || info.bInterfaceProtocol != 255 || info.bInterfaceNumber != 0) continue;
        if (!pipesOf(info)) continue;
        int error = 0;
        auto itf = context_->open(info, &error);
        // Held by another program, or gone: not this one, for now.
        if (!itf) continue;
        std::vector<std::uint8_t> reply(kDeviceIdBytes);
        // The printer class request for the device ID. It counts configurations from 0, hence the
        // minus 1, and takes the interface number in the high byte and the alternate setting in
        // the low byte of the index. Configuration 1 with interface 0 and setting 0 gives 0 for
        // both.
        const int n = itf->control(0xC1, 0, static_cast<std::uint16_t>(info.bConfigurationValue - 1),
                                   static_cast<std::uint16_t>(info.bInterfaceNumber << 8 | info.bAlternateSetting),
                                   reply.data(), kDeviceIdBytes, kControlTimeoutMs);
        itf.reset();
        if (n < 0) continue;
        const auto text = deviceIdText(reply.data(), static_cast<std::size_t>(n));
        const auto uid = text ? deviceIdUID(*text) : std::nullopt;
        // The lengths are compared first, as strncasecmp over the UID's length alone would accept
        // a UUID that merely begins with it. Case is ignored.
        if (uid && uid->size() == mUUID.size() && ::strncasecmp(uid->c_str(), mUUID.c_str(), uid->size()) == 0) {
            return info;
        }
    }
    return std::nullopt;
}

// Makes one look at the scanner. It pauses itself for every result but kEvent and kLost, whose
// pauses are up to the callers. A busy interface is not a lost one: the same scanner is tried
// again.
int KELVAGENT_USB_Polling::myThreadMain(const usb::InterfaceInfo& found, std::uint8_t interruptIn) {
    int error = 0;
    auto itf = context_->open(found, &error);
    if (!itf) {
        if (error == usb::kErrBusy) {
            sleep(1.2);
            return kBusy;
        }
        return kLost;
    }
    std::uint8_t packet[256] = {};
    const int n = itf->interrupt(interruptIn, packet, sizeof packet, kReadWindowMs);
    itf.reset();
    if (n == usb::kErrTimeout) {
        sleep(1.2);
        return kNoPacket;
    }
    if (n < 0) return kLost;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // These packets fill only the part after the four-byte header, so the header is cleared.
        std::memset(mIntData.data(), 0, 4);
    }
    // The buffer starts zeroed, so a packet shorter than 32 bytes is padded with zeros.
    storeEventBytes(packet, 32);
    // The packet's fifth byte marks an event when it is not zero; in mIntData it lies at 4 + 4 =
    // 8.
    if (packet[4] != 0) return kEvent;
    sleep(1.2);
    return kNoEvent;
}

// Returns 0 after a stop and -1 when the scanner must be searched for again.
int KELVAGENT_USB_Polling::pollingMain(const usb::InterfaceInfo& found) {
    // usb_find returns only interfaces that pipesOf accepted, so the result holds a value.
    const std::uint8_t interruptIn = pipesOf(found)->interruptIn;
    while (!mStopFlg) {
        switch (myThreadMain(found, interruptIn)) {
            case kEvent:
                setButtonInfo();
                launchPushScanApplication();
                sleep(2.0);
                break;
            case kLost:
                log("USB poller {}: the scanner is gone; searching again", mBonjourName);
                return -1;
            default:
                break;
        }
    }
    return 0;
}

void KELVAGENT_USB_Polling::startPolling() {
    while (!mStopFlg) {
        const auto found = usb_find();
        if (!found) {
            sleep(1.2);
            continue;
        }
        log("USB poller {}: watching {:04x}:{:04x} on bus {} address {}", mBonjourName, found->idVendor,
            found->idProduct, found->bus, found->address);
        // Without this pause, a scanner that is found but fails at once would be searched for in a
        // tight loop.
        if (pollingMain(*found) < 0) sleep(1.2);
    }
}

}  // namespace agent
