/*
 * Finds out whether a scanner supports push scanning and reports a push type. isAvailablePush
 * tries USB, then IPv4, then IPv6, and repeats the round until one route answers or the time is
 * up. The USB and network routes run the same dialogue, a mode shift and then a scanner status
 * query, and take the button type from the status. They differ when that type is 0: USB looks the
 * product ID up in a list, while the network route makes a trial registration and cancels it. A
 * true result means that the question was settled, even if the answer is "not supported".
 */
#include "lorrow/push_support.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "dispatch/clock.h"
#include "lorrow/ica_bonjour.h"
#include "lorrow/ica_utility.h"
#include "lorrow/tarn_notify.h"
#include "lorrow/vsxmpu2_if.h"
#include "usb/usb.h"

using namespace std::chrono_literals;

namespace {

// How long the overall check keeps trying.
constexpr auto kPushCheckLimit = std::chrono::seconds(22);

// toupper is undefined for negative values, so each character goes through unsigned char first.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

// The lambda asks for the Bonjour list at each lookup, so a device that appears during the retries
// can still be found.
Kelvo_PushSupport::Kelvo_PushSupport()
    : Kelvo_PushSupport([] { return Kelvo_ICABonjour::sharedInstance().getBonjourDevices(); },
                        usb::contextFromEnvironment()) {}

Kelvo_PushSupport::Kelvo_PushSupport(BonjourDevices bonjour, std::shared_ptr<usb::Context> usb)
    : bonjour_(std::move(bonjour)), usb_(std::move(usb)) {}

bool Kelvo_PushSupport::isAvailablePush(const std::string& bonjourName, const imagecapture::ICDevice* device,
                                        int* pushType) {
    const auto start = dispatch::now();
    // The time is tested only after a full round, so each route gets at least one try and the call
    // can outlast the limit: a round that ends at 21 s still sleeps 1 s and starts another. On
    // false, *pushType is left unwritten.
    for (;;) {
        if (device != nullptr && isAvailablePushUSB(device, pushType)) return true;
        if (isAvailablePushNetwork(bonjourName, 0, pushType)) return true;
        if (isAvailablePushNetwork(bonjourName, 1, pushType)) return true;
        if (dispatch::now() - start > kPushCheckLimit) return false;
        dispatch::sleepFor(1s);
    }
}

std::shared_ptr<Kelvo_ICABonjourDevice> Kelvo_PushSupport::bonjourDeviceFromBonjourName(const std::string& name) const {
    if (!bonjour_) return nullptr;
    for (const auto& d : bonjour_()) {
        if (d->bonjourName == name) return d;
    }
    return nullptr;
}

std::optional<std::string> Kelvo_PushSupport::uuidStringFromBonjourName(const std::string& name) const {
    const auto d = bonjourDeviceFromBonjourName(name);
    if (!d) return std::nullopt;
    return d->uuid;
}

std::optional<std::string> Kelvo_PushSupport::ipAddressFromBonjourName(const std::string& name, int networkType) const {
    const auto d = bonjourDeviceFromBonjourName(name);
    if (!d || !d->netService) return std::nullopt;
    // Network type 0 selects IPv4 and every other value IPv6.
    const int family = networkType == 0 ? bonjour::kIPv4 : bonjour::kIPv6;
    for (const auto& a : d->netService->resolved().addresses) {
        if (a.family != family) continue;
        if (family == bonjour::kIPv4) return a.text;
        // A link-local IPv6 address is ambiguous without its interface, so the index is added as
        // the scope: fe80::1 on interface 4 becomes fe80::1%4.
        return fmt::format("{}%{}", a.text, a.interfaceIndex);
    }
    return std::nullopt;
}

// False means undecided, such as no address or no usable answer, and lets isAvailablePush try
// again. True goes with a written *pushType.
bool Kelvo_PushSupport::isAvailablePushNetwork(const std::string& bonjourName, int networkType, int* pushType) {
    const auto address = ipAddressFromBonjourName(bonjourName, networkType);
    if (!address) return false;
    int type = 0;
    if (!GetPushScanOperation(*address, &type)) return false;
    if (type != 0) {
        *pushType = type;
        return true;
    }
    // Button type 0 leaves the question open, so a real registration is tried. Other failures than
    // the refusal below fall through to false and are retried.
    std::uint32_t stamp = 0;
    int status = 0;
    const int rc = sendNotifyCommand_Register(*address, &stamp, &status);
    if (rc == 1 && status == 0) {
        dispatch::sleepFor(2s);
        int cancelStatus = 0;
        // The stamp returned by the registration identifies it here. The cancel's own result is
        // not used, as the accepted registration has already settled the answer.
        sendNotifyCommand_Cancel(*address, stamp, &cancelStatus);
        *pushType = kPushTypeSupported;
        return true;
    }
    if (rc == -7) {  // the notify port refused the registration
        *pushType = kPushTypeNotSupported;
        return true;
    }
    return false;
}

// Joins user and host with two spaces, the separator that notifyExchange splits on, so the two
// must change together.
std::optional<std::string> Kelvo_PushSupport::registerName() {
    std::string user;
    const passwd* pw = ::getpwuid(::getuid());
    if (pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
    // The zeroed buffer and the size reduced by one keep the last byte 0, so a cut-off host name
    // is still terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    if (user.empty() || host[0] == 0) return std::nullopt;
    return user + "  " + host;
}

namespace {

int notifyExchange(const std::string& address, std::uint16_t command, std::uint32_t stamp,
                   tagTarnNotifyCMDResponse* reply) {
    tagTarnNotifyCMDRequest request;
    request.command = command;
    request.stamp = stamp;
    const auto name = Kelvo_PushSupport::registerName();
    // With "scan  desk1", find gives 4: the user is the first 4 characters and the host starts at
    // 6. Without a name the request is still sent, with its name field as constructed.
    const auto bytes = name
                           ? tarnRegistrationName(name->substr(0, name->find("  ")), name->substr(name->find("  ") + 2))
                           : std::nullopt;
    if (bytes) std::copy(bytes->begin(), bytes->end(), request.name);
    return sendTarnNotifyCommand(address.c_str(), &request, reply);
}

}  // namespace

int Kelvo_PushSupport::sendNotifyCommand_Register(const std::string& address, std::uint32_t* stamp, int* returnInfo) {
    tagTarnNotifyCMDResponse reply;
    const int rc = notifyExchange(address, kTarnNotifyRegister, 0, &reply);
    // The outputs are written only when rc is 1, so callers must test rc before they read them.
    if (rc == 1) {
        *stamp = reply.stamp;
        *returnInfo = reply.status;
    }
    return rc;
}

int Kelvo_PushSupport::sendNotifyCommand_Cancel(const std::string& address, std::uint32_t stamp, int* returnInfo) {
    tagTarnNotifyCMDResponse reply;
    const int rc = notifyExchange(address, kTarnNotifyCancel, stamp, &reply);
    if (rc == 1) *returnInfo = reply.status;
    return rc;
}

bool Kelvo_PushSupport::GetPushScanOperation(const std::string& address, int* pushType) {
    *pushType = 0;
    // Calls are nested: Terminate follows every successful Initialize, and Call_puClose every
    // successful Call_puOpen. Later steps therefore record failure in ok instead of returning
    // early.
    CVSXMPU2IF plugin;
    if (plugin.Initialize() != 0) return false;
    bool ok = false;
    if (plugin.Call_puOpen() == 0) {
        RiroForScan riro;
        mpcmForScan mpcm;
        ok = plugin.Call_puSetIF() == 0 && plugin.Call_puSetIP(address.c_str()) == 0 &&
             plugin.Call_puSetUrl(CVSXMPU2IF::kURLCommand) == 0 &&
             plugin.Call_puWirte(riro.getModeShiftCommand().data(),
                                 static_cast<std::uint32_t>(riro.getModeShiftCommandSize()), 0) == 0;
        if (ok) {
            // The length goes in as the buffer's capacity and is then passed on as the size of the
            // response to check.
            auto length = static_cast<std::uint32_t>(riro.getModeShiftResponseBufferSize());
            std::uint8_t* buffer = riro.getModeShiftResponseBuffer();
            ok = plugin.Call_puRead_All(buffer, &length) == 0;
            riro.setModeShiftResponseSize(length);
            ok = ok && riro.checkModeShiftResponse() == 0;
        }
        if (ok) {
            const std::uint8_t* cmd = mpcm.getScannerStatusCommand();
            ok = plugin.Call_puWirte(cmd, static_cast<std::uint32_t>(mpcm.getScannerStatusCommandSize()), 0) == 0;
        }
        if (ok) {
            auto length = static_cast<std::uint32_t>(mpcm.getScannerStatusResponseBufferSize());
            std::uint8_t* buffer = mpcm.getScannerStatusResponseBuffer();
            ok = plugin.Call_puRead_All(buffer, &length) == 0;
            mpcm.setScannerStatusResponseSize(length);
            ok = ok && mpcm.checkScannerStatusResponse() == 0;
        }
        if (ok) *pushType = mpcm.getButtonType();
        plugin.Call_puClose();
    }
    plugin.Terminate();
    return ok;
}

std::vector<std::uint32_t> Kelvo_PushSupport::pushSupportDevicePlist() const {
    return pushSupportProductIDs(Kelvo_ICAUtility::pushSupportDevicePlistURL());
}

bool Kelvo_PushSupport::isAvailablePushUSB(const imagecapture::ICDevice* device, int* pushType) {
    if (device == nullptr || device->UUIDString().empty() || !usb_) return false;
    // The comparison with the device's own UUID is exact, so the case matters.
    const std::string uuid = upper(device->UUIDString());
    const auto& ids = makerUSBIDs();
    for (const auto& info : usb_->interfaces()) {
        if (!ids.loaded || info.idVendor != ids.vendorID || info.bInterfaceProtocol != 255 ||
            info.bInterfaceNumber != 0 || info.bNumEndpoints != 3) {
            continue;
        }
        // From here on, a failure skips to the next interface rather than ending the search.
        int error = 0;
        auto itf = usb_->open(info, &error);
        if (!itf) continue;
        // Pipes 1-3 are the endpoints in order: the first bulk in reads, the first bulk out writes.
        std::uint8_t readPipe = 0, writePipe = 0;
        // 0 can stand for "none yet" because endpoint 0 is the control endpoint and never a bulk
        // one.
        for (const auto& e : info.endpoints) {
            if (e.type == usb::TransferType::Bulk && e.in() && readPipe == 0) readPipe = e.address;
            if (e.type == usb::TransferType::Bulk && !e.in() && writePipe == 0) writePipe = e.address;
        }
        std::vector<std::uint8_t> id(4096);
        // 0xC1 is a vendor request to an interface, device to host. Configuration 1, interface 0,
        // alternate setting 2 gives value 0 and index 2.
        const int n = itf->control(0xC1, 0, static_cast<std::uint16_t>(info.bConfigurationValue - 1),
                                   static_cast<std::uint16_t>(info.bInterfaceNumber * 256 + info.bAlternateSetting),
                                   id.data(), static_cast<std::uint16_t>(id.size()), kDeviceIdTimeoutMs);
        const auto uid = n > 0 ? uuidStringFromDeviceID(id.data(), static_cast<std::size_t>(n)) : std::nullopt;
        // The UUID ties the USB interface to the given device, so another scanner of the same
        // model is not asked by mistake.
        if (!uid || *uid != uuid || readPipe == 0 || writePipe == 0) continue;

        RiroForScan riro;
        mpcmForScan mpcm;
        std::vector<std::uint8_t> out(riro.getModeShiftCommand());
        if (itf->bulk(writePipe, out.data(), static_cast<int>(out.size()), kBulkTimeoutMs) < 0) continue;
        int got = itf->bulk(readPipe, riro.getModeShiftResponseBuffer(),
                            static_cast<int>(riro.getModeShiftResponseBufferSize()), kBulkTimeoutMs);
        if (got < 0) continue;
        riro.setModeShiftResponseSize(static_cast<std::size_t>(got));
        if (riro.checkModeShiftResponse() != 0) continue;
        // Exactly 16 bytes are copied and sent, so the status command must be at least that long.
        std::vector<std::uint8_t> status(mpcm.getScannerStatusCommand(), mpcm.getScannerStatusCommand() + 16);
        if (itf->bulk(writePipe, status.data(), 16, kBulkTimeoutMs) < 0) continue;
        got = itf->bulk(readPipe, mpcm.getScannerStatusResponseBuffer(),
                        static_cast<int>(mpcm.getScannerStatusResponseBufferSize()), kBulkTimeoutMs);
        if (got < 0) continue;
        mpcm.setScannerStatusResponseSize(static_cast<std::size_t>(got));
        if (mpcm.checkScannerStatusResponse() != 0) continue;
        int type = mpcm.getButtonType();
        // The scanner named no button type, so the product list decides. A matching device that
        // has answered both commands therefore always gives a result.
        if (type == 0) {
            const auto list = pushSupportDevicePlist();
            type = std::find(list.begin(), list.end(), info.idProduct) != list.end() ? kPushTypeSupported
                                                                                     : kPushTypeNotSupported;
        }
        *pushType = type;
        return true;
    }
    return false;
}
