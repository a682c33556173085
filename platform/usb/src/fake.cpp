/*
 * Keeps a list of scripted devices and answers transfers from their queues instead of from
 * hardware. Devices enter through add, either directly or from load, and open hands out an
 * interface that holds the device's index rather than a copy of its state, so an unplug or a new
 * packet reaches interfaces that are already open. Transfers are logged first and judged
 * afterwards, under the context's one mutex. Interrupt packets fall due on the dispatch clock,
 * counted from the moment the device was added, and an interrupt read is the one transfer that
 * waits.
 */
#include "usb/fake.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usb {

namespace {

// Two digits make one byte, so "1F" gives 1 * 16 + 15 = 31. An odd count or more than 8192 digits
// (4096 bytes) is refused before *out is touched; a bad digit further on leaves the bytes before
// it in *out, so the result counts only when this returns true. Empty text is valid and gives no
// bytes.
bool hexBytes(const std::string& text, std::vector<std::uint8_t>* out) {
    if (text.size() % 2 != 0 || text.size() > 2 * 4096) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto nibble = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

// The header only declares these two destructors; the libusb backend's classes rely on the
// definitions here as well.
Interface::~Interface() = default;
Context::~Context() = default;

// One opened interface. Two opened on the same device draw from the same reply and packet queues,
// so what one reads the other no longer gets.
class FakeContext::FakeInterface : public Interface {
  public:
    FakeInterface(std::shared_ptr<FakeContext> ctx, std::size_t index, InterfaceInfo info)
        : ctx_(std::move(ctx)), index_(index), info_(std::move(info)) {}
    const InterfaceInfo& info() const override { return info_; }

    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length, unsigned timeoutMs) override {
        std::lock_guard<std::mutex> lock(ctx_->m_);
        // A control transfer has no endpoint, so the request code takes that slot, and the data
        // holds the setup fields with value and index high byte first: value 0x0102 is logged as
        // 1, 2. The requested length is not logged.
        ctx_->transfers_.push_back(
            {"control",
             request,
             {requestType, request, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value),
              static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)},
             timeoutMs});
        FakeDevice& d = ctx_->devices_[index_];
        if (d.unplugged) return kErrNoDevice;
        // The device ID request is the one request with an answer, and value and index play no
        // part in the match. Anything else stalls, as does this request on a device without a
        // scripted ID.
        if (requestType != 0xC1 || request != 0 || !d.deviceIdReply) return kErrPipe;
        // A short buffer truncates the answer: 31 bytes asked for with length 10 give the first
        // 10. Bulk and interrupt reads report an overflow instead.
        const std::size_t n = std::min<std::size_t>(length, d.deviceIdReply->size());
        std::memcpy(data, d.deviceIdReply->data(), n);
        return static_cast<int>(n);
    }

    int bulk(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) override {
        return transfer("bulk", endpoint, data, length, timeoutMs, TransferType::Bulk);
    }
    int interrupt(std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs) override {
        // The first attempt does the logging and the endpoint checks, so a read that goes on to
        // wait still appears once in the log. Only a time-out on an in endpoint leads to the loop;
        // other errors, and packets already due, return at once.
        const int first = transfer("interrupt", endpoint, data, length, timeoutMs, TransferType::Interrupt);
        if (first != kErrTimeout || (endpoint & 0x80) == 0) return first;
        // Waits for a packet on the process clock, at most the time-out.
        const auto deadline = dispatch::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            dispatch::SteadyTime wake = deadline;
            {
                // The lock covers the look at the queue and is dropped before the sleep, so other
                // threads can unplug the device or add packets meanwhile. The device is looked up
                // afresh on each pass for the same reason.
                std::lock_guard<std::mutex> lock(ctx_->m_);
                FakeDevice& d = ctx_->devices_[index_];
                if (d.unplugged) return kErrNoDevice;
                if (!d.interrupts.empty()) {
                    const auto due = d.added + d.interrupts.front().after;
                    if (due <= dispatch::now()) return takeInterrupt(d, data, length);
                    // Sleeps to the earlier of the two moments. With the deadline at 5.3 s and a
                    // packet due at 2 s it wakes at 2 s, and the next pass takes the packet.
                    wake = std::min(wake, due);
                }
            }
            // Tested after the queue, so a packet due exactly at the deadline is still delivered.
            if (dispatch::now() >= deadline) return kErrTimeout;
            dispatch::sleepUntil(wake);
        }
    }

  private:
    int transfer(const char* kind, std::uint8_t endpoint, std::uint8_t* data, int length, unsigned timeoutMs,
                 TransferType type) {
        std::lock_guard<std::mutex> lock(ctx_->m_);
        FakeDevice& d = ctx_->devices_[index_];
        const bool in = (endpoint & 0x80) != 0;
        FakeTransfer t{std::string(kind) + (in ? "-in" : "-out"), endpoint, {}, timeoutMs};
        // Only out transfers carry caller data worth logging; for an in transfer the buffer has
        // not been filled yet. The length test keeps a negative length out of the pointer
        // arithmetic.
        if (!in && length > 0) t.data.assign(data, data + length);
        ctx_->transfers_.push_back(t);
        if (d.unplugged) return kErrNoDevice;
        bool known = false;
        // Address and type must both match, so a bulk transfer on an interrupt endpoint stalls
        // like one on an address that does not exist.
        for (const auto& e : info_.endpoints) known = known || (e.address == endpoint && e.type == type);
        if (!known || length < 0) return kErrPipe;
        if (!in) return length;
        if (type == TransferType::Interrupt) {
            if (!d.interrupts.empty() && d.added + d.interrupts.front().after <= dispatch::now()) {
                return takeInterrupt(d, data, length);
            }
            return kErrTimeout;
        }
        // An empty queue times out at once, without waiting for timeoutMs, which is only logged.
        if (d.bulkReplies.empty()) return kErrTimeout;
        auto reply = std::move(d.bulkReplies.front());
        // The reply leaves the queue before its size is checked, so one that does not fit is lost
        // and the next read gets the reply after it. takeInterrupt treats packets the same way.
        d.bulkReplies.pop_front();
        if (reply.size() > static_cast<std::size_t>(length)) return kErrOverflow;
        std::memcpy(data, reply.data(), reply.size());
        return static_cast<int>(reply.size());
    }

    // The first due packet (lock held).
    static int takeInterrupt(FakeDevice& d, std::uint8_t* data, int length) {
        auto packet = std::move(d.interrupts.front().data);
        d.interrupts.pop_front();
        if (packet.size() > static_cast<std::size_t>(length)) return kErrOverflow;
        std::memcpy(data, packet.data(), packet.size());
        return static_cast<int>(packet.size());
    }

    std::shared_ptr<FakeContext> ctx_;
    // Position in the context's devices_. unplug marks a device and leaves it in the list, so
    // positions do not shift.
    std::size_t index_;
    InterfaceInfo info_;
};

std::shared_ptr<FakeContext> FakeContext::shared() {
    // Loaded once, on first use; later changes to the environment variable have no effect. A file
    // that cannot be read or loaded is reported on stderr and the context is still returned.
    static std::shared_ptr<FakeContext> ctx = [] {
        auto c = std::make_shared<FakeContext>();
        if (const char* file = std::getenv("ORBELLINA_SIMSCANNER"); file != nullptr && *file != '\0') {
            std::string why;
            const auto root = foundation::plist::readFile(file);
            if (!root || !c->load(*root, &why)) {
                std::fprintf(stderr, "usb: the simulator configuration %s has no usable devices: %s\n", file,
                             why.c_str());
            }
        }
        return c;
    }();
    return ctx;
}

std::size_t FakeContext::add(FakeDevice device) {
    std::lock_guard<std::mutex> lock(m_);
    device.info.bus = 1;
    // Addresses follow the position: the first device gets 2, the second 3. Together with the bus
    // they are what open matches on, so values the caller put in info are overwritten.
    device.info.address = static_cast<std::uint8_t>(devices_.size() + 2);
    // Zero point for the due times of the device's interrupt packets.
    device.added = dispatch::now();
    devices_.push_back(std::move(device));
    return devices_.size() - 1;
}

void FakeContext::unplug(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    if (index < devices_.size()) devices_[index].unplugged = true;
}

void FakeContext::setOpenError(std::size_t index, int error) {
    std::lock_guard<std::mutex> lock(m_);
    if (index < devices_.size()) devices_[index].openError = error;
}

void FakeContext::addInterrupt(std::size_t index, dispatch::Duration after, std::vector<std::uint8_t> data) {
    std::lock_guard<std::mutex> lock(m_);
    if (index >= devices_.size()) return;
    FakeDevice& d = devices_[index];
    // The caller counts from now, the queue from the time of adding. For a device added at 10 s, a
    // call at 12 s with after = 3 s stores 5 s.
    const auto due = dispatch::now() - d.added + after;
    // Reads look only at the front packet, so the queue must stay sorted by due time. Passing over
    // equal times keeps packets due together in the order they were added.
    auto at = d.interrupts.begin();
    while (at != d.interrupts.end() && at->after <= due) ++at;
    d.interrupts.insert(at, FakeInterrupt{due, std::move(data)});
}

void FakeContext::clear() {
    std::lock_guard<std::mutex> lock(m_);
    devices_.clear();
    transfers_.clear();
}

std::vector<FakeTransfer> FakeContext::transfers() const {
    std::lock_guard<std::mutex> lock(m_);
    return transfers_;
}

// The first two bytes give the whole length, high byte first and themselves included: 29
// characters make 31 bytes that start 0, 31.
std::vector<std::uint8_t> FakeContext::deviceIdAnswer(const std::string& text) {
    const std::size_t n = text.size() + 2;
    std::vector<std::uint8_t> out(n);
    out[0] = static_cast<std::uint8_t>(n >> 8);
    out[1] = static_cast<std::uint8_t>(n);
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

std::vector<InterfaceInfo> FakeContext::interfaces() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<InterfaceInfo> out;
    for (const auto& d : devices_) {
        if (!d.unplugged) out.push_back(d.info);
    }
    return out;
}

std::unique_ptr<Interface> FakeContext::open(const InterfaceInfo& info, int* error) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const FakeDevice& d = devices_[i];
        if (d.info.bus != info.bus || d.info.address != info.address ||
            d.info.bInterfaceNumber != info.bInterfaceNumber) {
            continue;
        }
        // Unplugged wins over a scripted open error.
        const int err = d.unplugged ? kErrNoDevice : d.openError;
        if (err != 0) {
            if (error != nullptr) *error = err;
            return nullptr;
        }
        // shared_from_this needs a context owned by a shared_ptr. One on the stack can load, list
        // and refuse an open, but not complete one.
        return std::make_unique<FakeInterface>(shared_from_this(), i, d.info);
    }
    if (error != nullptr) *error = kErrNoDevice;
    return nullptr;
}

bool FakeContext::load(const foundation::Value& root, std::string* why) {
    const foundation::Value* devices = root.find("devices");
    if (devices == nullptr || devices->asArray() == nullptr) {
        *why = "no devices array";
        return false;
    }
    // A missing key gives the fallback and leaves *ok alone; a key that is present with a
    // non-integer or a value outside lo..hi clears it. One flag gathers the faults of a whole
    // interface and is tested once at the end.
    auto number = [](const foundation::Value& v, const char* key, std::int64_t lo, std::int64_t hi,
                     std::int64_t fallback, bool* ok) -> std::int64_t {
        const auto* x = v.find(key);
        if (x == nullptr) return fallback;
        if (!x->asInteger() || *x->asInteger() < lo || *x->asInteger() > hi) {
            *ok = false;
            return fallback;
        }
        return *x->asInteger();
    };
    for (const auto& dev : *devices->asArray()) {
        const foundation::Value* section = dev.find("usb");
        // Entries without a usb section are passed over, not treated as errors.
        if (section == nullptr) continue;
        const foundation::Value* list = section->find("interfaces");
        if (list == nullptr || list->asArray() == nullptr) {
            *why = "a usb section without an interfaces array";
            return false;
        }
        // Each interface becomes a device of its own, with its own address. They are added one by
        // one, so when a later one fails those before it stay in the context.
        for (const auto& iv : *list->asArray()) {
            bool ok = true;
            FakeDevice d;
            d.info.idVendor = static_cast<std::uint16_t>(number(iv, "idVendor", 0, 0xFFFF, 0, &ok));
            d.info.idProduct = static_cast<std::uint16_t>(number(iv, "idProduct", 0, 0xFFFF, 0, &ok));
            d.info.bInterfaceNumber = static_cast<std::uint8_t>(number(iv, "interfaceNumber", 0, 255, 0, &ok));
            d.info.bInterfaceProtocol = static_cast<std::uint8_t>(number(iv, "protocol", 0, 255, 255, &ok));
            d.info.bInterfaceClass = static_cast<std::uint8_t>(number(iv, "class", 0, 255, 255, &ok));
            d.info.bConfigurationValue = static_cast<std::uint8_t>(number(iv, "configurationValue", 0, 255, 1, &ok));
            if (const auto* eps = iv.find("endpoints"); eps != nullptr && eps->asArray() != nullptr) {
                for (const auto& ev : *eps->asArray()) {
                    Endpoint e;
                    e.address = static_cast<std::uint8_t>(number(ev, "address", 0, 255, 0, &ok));
                    const auto* type = ev.find("type");
                    const std::string t = type != nullptr && type->asString() != nullptr ? *type->asString() : "bulk";
                    if (t == "bulk")
                        e.type = TransferType::Bulk;
                    else if (t == "interrupt")
                        e.type = TransferType::Interrupt;
                    else
                        ok = false;
                    d.info.endpoints.push_back(e);
                }
            }
            d.info.bNumEndpoints = static_cast<std::uint8_t>(d.info.endpoints.size());
            if (const auto* id = iv.find("deviceId"); id != nullptr && id->asString() != nullptr) {
                d.deviceIdReply = deviceIdAnswer(*id->asString());
            }
            if (const auto* replies = iv.find("bulkReplies"); replies != nullptr && replies->asArray() != nullptr) {
                for (const auto& r : *replies->asArray()) {
                    if (r.asString() != nullptr)
                        d.bulkReplies.emplace_back(r.asString()->begin(), r.asString()->end());
                    else if (r.asData() != nullptr)
                        d.bulkReplies.push_back(*r.asData());
                    else
                        ok = false;
                }
            }
            if (const auto* busy = iv.find("busy"); busy != nullptr && busy->asBool().value_or(false)) {
                d.openError = kErrBusy;
            }
            if (const auto* list = iv.find("interrupts"); list != nullptr && list->asArray() != nullptr) {
                for (const auto& pv : *list->asArray()) {
                    FakeInterrupt packet;
                    const auto* after = pv.find("after");
                    const double secs = after != nullptr ? after->asReal().value_or(-1) : 0;
                    // Written as a negated range so that NaN is refused too. A missing "after"
                    // means due at once, while one that is not a number becomes -1 and fails here.
                    if (!(secs >= 0 && secs <= 1e6))
                        ok = false;
                    else
                        packet.after =
                            std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(secs));
                    const auto* data = pv.find("data");
                    if (data != nullptr && data->asData() != nullptr) {
                        // Packet bytes come as plist data or as a string of hex digits, which
                        // hexBytes decodes inside the condition. A packet without "data" is an
                        // error.
                        packet.data = *data->asData();
                    } else if (data != nullptr && data->asString() != nullptr &&
                               hexBytes(*data->asString(), &packet.data)) {
                    } else {
                        ok = false;
                    }
                    d.interrupts.push_back(std::move(packet));
                }
                // The file may list packets in any order, but reads take the front one. The stable
                // sort keeps file order among equal times.
                std::stable_sort(d.interrupts.begin(), d.interrupts.end(),
                                 [](const FakeInterrupt& a, const FakeInterrupt& b) { return a.after < b.after; });
            }
            if (!ok) {
                *why = "a usb interface with a value out of range";
                return false;
            }
            add(std::move(d));
        }
    }
    return true;
}

}  // namespace usb
