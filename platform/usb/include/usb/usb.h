// USB vendor interfaces: the interfaces of the attached devices (alternate
// setting 0 of each active configuration), opened and claimed with the kernel
// driver detached, with control, bulk and interrupt transfers bounded in time.
//
// Backends: libusb-1.0 (the default), or the scripted devices of FakeContext
// when ORBELLINA_USB=sim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usb {

// Results: 0 or a count for success, else one of these.
enum : int {
    kErrIO = -1,
    kErrAccess = -3,
    kErrNoDevice = -4,  // unplugged
    kErrNotFound = -5,
    kErrBusy = -6,
    kErrTimeout = -7,
    kErrOverflow = -8,
    kErrPipe = -9,  // the endpoint stalled, or there is no such endpoint
    kErrOther = -99,
};

enum class TransferType { Control, Isochronous, Bulk, Interrupt };

struct Endpoint {
    std::uint8_t address = 0;  // bit 7 set: in
    TransferType type = TransferType::Bulk;
    bool in() const { return (address & 0x80) != 0; }
    bool operator==(const Endpoint&) const = default;
};

struct InterfaceInfo {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
    std::uint8_t bNumEndpoints = 0;
    std::uint8_t bConfigurationValue = 1;
    std::uint8_t bus = 0;  // where the device is attached
    std::uint8_t address = 0;
    std::vector<Endpoint> endpoints;  // in descriptor order
};

class Interface {
  public:
    virtual ~Interface();  // releases the interface and closes the device
    virtual const InterfaceInfo& info() const = 0;
    // Bytes transferred, or an error.
    virtual int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length, unsigned timeoutMs) = 0;
    virtual int bulk(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) = 0;
    virtual int interrupt(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) = 0;
};

class Context {
  public:
    virtual ~Context();
    virtual std::vector<InterfaceInfo> interfaces() = 0;
    // Null with *error set when the device cannot be opened or the interface claimed.
    virtual std::unique_ptr<Interface> open(const InterfaceInfo& info, int* error) = 0;
};

// The context ORBELLINA_USB asks for: "sim" the fake, else libusb (null when
// libusb cannot start).
std::shared_ptr<Context> contextFromEnvironment();
std::shared_ptr<Context> libusbContext();

}  // namespace usb
