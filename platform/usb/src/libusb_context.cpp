/*
 * Runs the USB interface of usb.h on libusb and picks the backend for the process. A context lists
 * the interfaces of the attached devices; open finds the device again by bus and address, claims
 * the interface and hands the handle to an object that releases it on destruction. libusb's error
 * codes are turned into the kErr values before they leave this code. The functions at the end
 * return contexts shared by the whole process.
 */
#include <libusb.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "usb/fake.h"
#include "usb/usb.h"

namespace usb {

namespace {

// Expects a failure code: 0 and positive counts must be sorted out by the caller, since the
// default would turn them into kErrOther. Codes without a counterpart, such as
// LIBUSB_ERROR_NO_MEM, end there too.
int mapError(int e) {
    switch (e) {
        case LIBUSB_ERROR_IO:
            return kErrIO;
        case LIBUSB_ERROR_ACCESS:
            return kErrAccess;
        case LIBUSB_ERROR_NO_DEVICE:
            return kErrNoDevice;
        case LIBUSB_ERROR_NOT_FOUND:
            return kErrNotFound;
        case LIBUSB_ERROR_BUSY:
            return kErrBusy;
        case LIBUSB_ERROR_TIMEOUT:
            return kErrTimeout;
        case LIBUSB_ERROR_OVERFLOW:
            return kErrOverflow;
        case LIBUSB_ERROR_PIPE:
            return kErrPipe;
        default:
            return kErrOther;
    }
}

// Owns an open handle on which the interface is already claimed. The release has to come before
// the close, which ends the handle's life.
class LibusbInterface : public Interface {
  public:
    LibusbInterface(libusb_device_handle* h, InterfaceInfo info) : h_(h), info_(std::move(info)) {}
    ~LibusbInterface() override {
        libusb_release_interface(h_, info_.bInterfaceNumber);
        libusb_close(h_);
    }
    const InterfaceInfo& info() const override { return info_; }
    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length, unsigned timeoutMs) override {
        const int rc = libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
        // A control transfer returns its byte count directly; the bulk and interrupt calls return
        // only a status and deliver the count through done.
        return rc < 0 ? mapError(rc) : rc;
    }
    int bulk(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) override {
        int done = 0;
        const int rc = libusb_bulk_transfer(h_, endpoint, data, length, &done, timeoutMs);
        return rc < 0 ? mapError(rc) : done;
    }
    int interrupt(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) override {
        int done = 0;
        const int rc = libusb_interrupt_transfer(h_, endpoint, data, length, &done, timeoutMs);
        return rc < 0 ? mapError(rc) : done;
    }

  private:
    libusb_device_handle* h_;
    InterfaceInfo info_;
};

class LibusbContext : public Context {
  public:
    // Null when libusb does not start. The constructor is private, which rules out make_shared, so
    // an instance exists only around an initialised libusb_context.
    static std::shared_ptr<LibusbContext> make() {
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) return nullptr;
        return std::shared_ptr<LibusbContext>(new LibusbContext(ctx));
    }
    // Interfaces opened here hold no reference to the context, so they must be destroyed before it
    // is.
    ~LibusbContext() override { libusb_exit(ctx_); }

    std::vector<InterfaceInfo> interfaces() override {
        std::vector<InterfaceInfo> out;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            libusb_device_descriptor dd{};
            libusb_config_descriptor* cfg = nullptr;
            // The configuration is fetched last, so when either call fails there is no cfg to
            // free. Such a device, for example an unconfigured one, is left out of the list and
            // the rest go on.
            if (libusb_get_device_descriptor(dev, &dd) != 0 || libusb_get_active_config_descriptor(dev, &cfg) != 0) {
                continue;
            }
            for (int k = 0; k < cfg->bNumInterfaces; ++k) {
                const libusb_interface& itf = cfg->interface[k];
                if (itf.num_altsetting < 1) continue;
                const libusb_interface_descriptor& alt = itf.altsetting[0];
                InterfaceInfo info;
                info.idVendor = dd.idVendor;
                info.idProduct = dd.idProduct;
                info.bInterfaceNumber = alt.bInterfaceNumber;
                info.bAlternateSetting = alt.bAlternateSetting;
                info.bInterfaceClass = alt.bInterfaceClass;
                info.bInterfaceProtocol = alt.bInterfaceProtocol;
                info.bNumEndpoints = alt.bNumEndpoints;
                info.bConfigurationValue = cfg->bConfigurationValue;
                info.bus = libusb_get_bus_number(dev);
                info.address = libusb_get_device_address(dev);
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const auto& ep = alt.endpoint[e];
                    Endpoint x;
                    x.address = ep.bEndpointAddress;
                    // The low two bits hold the transfer type and the higher ones other
                    // attributes: 0x05 & 0x3 = 1, isochronous. Only four values remain, so the
                    // default case is exactly interrupt.
                    switch (ep.bmAttributes & 0x3) {
                        case LIBUSB_TRANSFER_TYPE_CONTROL:
                            x.type = TransferType::Control;
                            break;
                        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
                            x.type = TransferType::Isochronous;
                            break;
                        case LIBUSB_TRANSFER_TYPE_BULK:
                            x.type = TransferType::Bulk;
                            break;
                        default:
                            x.type = TransferType::Interrupt;
                            break;
                    }
                    info.endpoints.push_back(x);
                }
                out.push_back(std::move(info));
            }
            libusb_free_config_descriptor(cfg);
        }
        // A negative n means that no list was allocated. The 1 also drops the list's references to
        // the devices.
        if (n >= 0) libusb_free_device_list(list, 1);
        return out;
    }

    std::unique_ptr<Interface> open(const InterfaceInfo& info, int* error) override {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device_handle* h = nullptr;
        // Stands when the list cannot be read or no device matches, so both come out as
        // kErrNoDevice.
        int rc = LIBUSB_ERROR_NO_DEVICE;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == info.bus && libusb_get_device_address(list[i]) == info.address) {
                rc = libusb_open(list[i], &h);
                break;
            }
        }
        // Freed only after libusb_open, which needs the device alive; an open handle keeps its own
        // reference.
        if (n >= 0) libusb_free_device_list(list, 1);
        if (rc == 0) {
            // Must precede the claim, which is when libusb detaches the driver. The result is
            // ignored because some platforms do not support this; the claim then decides.
            libusb_set_auto_detach_kernel_driver(h, 1);
            rc = libusb_claim_interface(h, info.bInterfaceNumber);
            // No LibusbInterface owns the handle yet, so it has to be closed here.
            if (rc != 0) libusb_close(h);
        }
        if (rc != 0) {
            if (error != nullptr) *error = mapError(rc);
            return nullptr;
        }
        return std::make_unique<LibusbInterface>(h, info);
    }

  private:
    explicit LibusbContext(libusb_context* c) : ctx_(c) {}
    libusb_context* ctx_;
};

}  // namespace

std::shared_ptr<Context> libusbContext() {
    static std::mutex m;
    static std::shared_ptr<LibusbContext> ctx;
    std::lock_guard<std::mutex> lock(m);
    // A failed start leaves ctx null, so the next call tries again. Once made, the context is kept
    // by the static pointer and shared by later callers.
    if (!ctx) ctx = LibusbContext::make();
    return ctx;
}

// The variable is read on each call and must be exactly "sim" to get the fake; unset or with
// another value it gives libusb.
std::shared_ptr<Context> contextFromEnvironment() {
    const char* env = std::getenv("ORBELLINA_USB");
    if (env != nullptr && std::string(env) == "sim") return FakeContext::shared();
    return libusbContext();
}

}  // namespace usb
