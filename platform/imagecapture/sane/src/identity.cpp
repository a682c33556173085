/*
 * Builds the description of a scanner from its SANE entry: a display name not yet in use, a UUID,
 * the transport and, where the device name allows it, a Bonjour instance or USB IDs. The transport
 * and the Bonjour instance are read straight out of the SANE name string. USB IDs take two steps:
 * the bus and device numbers are parsed from the name, then looked up in sysfs. If either step
 * fails, the USB fields are not filled in and the rest of the description still stands.
 */
#include "imagecapture/sane/identity.h"

#include <fmt/format.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace imagecapture::sane {

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Returns the part after the nth colon, so field 1 of "airscan:e0:Office" is "e0"; too few colons
// give an empty string. For the last part, npos minus start still covers what remains, so substr
// runs to the end.
std::string field(const std::string& s, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto colon = s.find(':', start);
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
    return s.substr(start, s.find(':', start) - start);
}

std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// A missing file reads as an empty line and gives false. stoul throws on text without digits and
// on overflow, and the catch turns both into false as well.
bool readNumber(const fs::path& p, int base, unsigned* out) {
    const std::string s = readLine(p);
    if (s.empty()) return false;
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(s, &used, base);
        // unsigned long may be 64 bits wide, so larger values are refused before the cast could
        // cut them.
        if (v > 0xFFFFFFFFul) return false;
        *out = static_cast<unsigned>(v);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Looks for signs of a network in the name and reports any name without them as USB, whatever its
// real bus.
std::string transportTypeFor(const std::string& saneName) {
    if (startsWith(saneName, "net:") || startsWith(saneName, "airscan:") || startsWith(saneName, "escl:") ||
        field(saneName, 1) == "net" || saneName.find("ip=") != std::string::npos ||
        saneName.find("/net/") != std::string::npos || saneName.find("://") != std::string::npos) {
        return kTransportTypeTCPIP;
    }
    return kTransportTypeUSB;
}

std::string nameBasedUUID(const std::string& saneName) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, saneName.size(), reinterpret_cast<const std::uint8_t*>(saneName.data()));
    std::uint8_t d[SHA1_DIGEST_SIZE];
    sha1_digest(&ctx, sizeof d, d);
    // Sets the version nibble to 5, so 0xAB becomes 0x5B; the next line sets the top two bits of
    // byte 8 to the variant 10, so 0xFF becomes 0xBF. Only the first 16 of the 20 digest bytes are
    // used.
    d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02X}", d[i]);
    }
    return hex;
}

std::string bonjourInstanceFor(const std::string& saneName) {
    if (!startsWith(saneName, "airscan:")) return {};
    const std::string kind = field(saneName, 1);
    if (kind.size() < 2 || kind[0] != 'e') return {};
    for (std::size_t i = 1; i < kind.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(kind[i]))) return {};
    }
    // The instance name is everything after the second colon, so a name that itself contains
    // colons stays whole, where field() would cut it.
    const auto second = saneName.find(':', std::string("airscan:").size());
    return saneName.substr(second + 1);
}

// Reads the two numbers after "libusb:", so "x:libusb:001:004" gives bus 1 and device 4. The
// outputs are written only on success.
bool parseLibusbAddress(const std::string& saneName, unsigned* bus, unsigned* device) {
    const auto at = saneName.find("libusb:");
    if (at == std::string::npos) return false;
    unsigned b = 0, d = 0;
    std::size_t i = at + 7;
    int digits = 0;
    for (; i < saneName.size() && std::isdigit(static_cast<unsigned char>(saneName[i])) && digits < 3; ++i, ++digits) {
        b = b * 10 + unsigned(saneName[i] - '0');
    }
    if (digits == 0 || i >= saneName.size() || saneName[i] != ':') return false;
    ++i;
    digits = 0;
    for (; i < saneName.size() && std::isdigit(static_cast<unsigned char>(saneName[i])) && digits < 3; ++i, ++digits) {
        d = d * 10 + unsigned(saneName[i] - '0');
    }
    if (digits == 0) return false;
    *bus = b;
    *device = d;
    return true;
}

bool usbIdsFromSysfs(const fs::path& root, unsigned bus, unsigned device, UsbIds* ids) {
    std::error_code ec;
    // If root cannot be opened, ec takes the error and the range is empty, so the result is false.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const fs::path dir = entry.path();
        const std::string name = dir.filename().string();
        // Devices are "<bus>-<port>[.<port>...]"; interfaces carry a ':'.
        if (name.find(':') != std::string::npos || name.find('-') == std::string::npos) continue;
        unsigned b = 0, d = 0;
        if (!readNumber(dir / "busnum", 10, &b) || !readNumber(dir / "devnum", 10, &d)) continue;
        if (b != bus || d != device) continue;
        unsigned vid = 0, pid = 0;
        if (!readNumber(dir / "idVendor", 16, &vid) || !readNumber(dir / "idProduct", 16, &pid)) return false;
        // The port path "1.4.2" after "<bus>-" gives one nibble a level.
        std::uint32_t location = (bus & 0xFF) << 24;
        // Bus 1 with ports 1.4.2 gives 0x01000000 | 1 << 20 | 4 << 16 | 2 << 12 = 0x01142000.
        // After six levels the shift falls below zero and deeper ports are left out.
        int shift = 20;
        const std::string ports = name.substr(name.find('-') + 1);
        std::size_t pos = 0;
        while (pos <= ports.size() && shift >= 0) {
            const auto dot = ports.find('.', pos);
            const std::string part = ports.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            unsigned port = 0;
            for (char c : part) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
                port = port * 10 + unsigned(c - '0');
            }
            location |= (port & 0xF) << shift;
            shift -= 4;
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        ids->vendorID = vid;
        ids->productID = pid;
        ids->locationID = location;
        return true;
    }
    return false;
}

DeviceInfo deviceInfoFor(const SaneDeviceEntry& e, const std::vector<std::string>& namesInUse) {
    DeviceInfo info;
    const std::string base = e.vendor + " " + e.model;
    info.name = base;
    auto used = [&](const std::string& n) {
        return std::find(namesInUse.begin(), namesInUse.end(), n) != namesInUse.end();
    };
    // Numbering starts at 2: with "A B" in use the next name is "A B (2)", then "A B (3)".
    for (std::size_t n = 2; used(info.name); ++n) info.name = base + " (" + std::to_string(n) + ")";
    info.locationDescription = e.name;
    // Keeps only the part before the first colon: "airscan:e0:Office" gives "sane:airscan".
    info.modulePath = "sane:" + e.name.substr(0, e.name.find(':'));
    info.UUIDString = nameBasedUUID(info.name);
    info.transportType = transportTypeFor(e.name);
    info.type = kDeviceTypeScanner |
                (info.transportType == kTransportTypeTCPIP ? kDeviceLocationBonjour : kDeviceLocationLocal);
    info.bonjourServiceName = bonjourInstanceFor(e.name);
    unsigned bus = 0, dev = 0;
    UsbIds ids;
    if (parseLibusbAddress(e.name, &bus, &dev) && usbIdsFromSysfs("/sys/bus/usb/devices", bus, dev, &ids)) {
        info.usbVendorID = ids.vendorID;
        info.usbProductID = ids.productID;
        info.usbLocationID = ids.locationID;
    }
    return info;
}

}  // namespace imagecapture::sane
