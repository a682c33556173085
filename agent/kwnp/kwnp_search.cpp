/*
 * Finds scanners by broadcast, keeps a list of those that answer and posts a notification when the
 * set changes. loop() starts one interfaceWorker() per interface; each discovery reply adds a
 * worker that runs queryDevice() and puts the result in list_. Meanwhile registerDevices()
 * compares list_ with registered_ about once a second, and from the second full round on
 * dropUnanswering() asks stale devices again. m_ guards stop_ and registered_, while the device
 * list and the thread list have locks of their own. After stop() the search can be started again.
 */
#include "kwnp/kwnp_search.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "agent/button_event.h"
#include "agent/log.h"
#include "foundation/notification.h"
#include "udp/udp.h"

namespace agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kGatherWindow = 5s;  // replies to one discovery
constexpr auto kRetryAfterFailure = 5s;
constexpr auto kRegisterEvery = 1s;

// acceptDiscoveryReply() checks the sequence, so a random one makes a late reply to an earlier
// discovery unlikely to match.
std::uint16_t firstSequence() {
    std::random_device rd;
    return static_cast<std::uint16_t>(rd());
}

}  // namespace

// ---- Signal ------------------------------------------------------------------------------------

void KELVR_SIGNAL::set() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = true;
}

bool KELVR_SIGNAL::isSet() const {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

// ---- Device list ---------------------------------------------------------------------------------

std::string KELVAGENT_PrinterItem::key() const {
    // An item lacking its address, MAC or product has no key; update() refuses it and
    // queryDevice() gives nothing for it.
    if (ip.empty() || mac.empty() || product.empty()) return {};
    return ip + ";" + mac + ";" + product;
}

bool KELVAGENT_PrinterList::update(const KELVAGENT_PrinterItem& item) {
    const std::string key = item.key();
    if (key.empty()) return false;
    std::lock_guard<std::mutex> lock(m_);
    for (auto& i : items_) {
        if (i.key() == key) {
            // Overwriting in place brings in the new lastSeen, which keeps a device that goes on
            // answering from turning stale.
            i = item;
            return true;
        }
    }
    // The same device at a new address replaces its older item.
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& i) { return i.mac == item.mac; }),
                 items_.end());
    items_.push_back(item);
    return true;
}

bool KELVAGENT_PrinterList::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_);
    const auto before = items_.size();
    // The whole key must match, so removing a device's old entry leaves alone an item for the same
    // MAC at a new address.
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& i) { return i.key() == key; }),
                 items_.end());
    return items_.size() != before;
}

std::vector<KELVAGENT_PrinterItem> KELVAGENT_PrinterList::copy() const {
    std::lock_guard<std::mutex> lock(m_);
    return items_;
}

// ---- Worker threads ------------------------------------------------------------------------------

KELVAGENT_THREAD_LIST::~KELVAGENT_THREAD_LIST() { joinAll(); }

bool KELVAGENT_THREAD_LIST::add(std::function<void()> work) {
    auto item = std::make_unique<KELVAGENT_THREAD_ITEM>();
    // The item lives on the heap, so this pointer stays good when the unique_ptr moves into items_
    // below.
    KELVAGENT_THREAD_ITEM* it = item.get();
    try {
        it->thread = std::thread([it, work = std::move(work)] {
            it->status = KELVAGENT_THREAD_ITEM::kRunning;
            it->start.set();
            // An exception leaving a thread's function would end the process. Caught here, it also
            // lets end be set, without which running() would stay true.
            try {
                work();
            } catch (const std::exception& e) {
                log("KwNP search: a worker ended by an exception: {}", e.what());
            }
            it->status = KELVAGENT_THREAD_ITEM::kEnded;
            it->end.set();
        });
    } catch (const std::system_error& e) {
        log("KwNP search: a worker cannot start: {}", e.what());
        return false;
    }
    // The item joins the list after its thread has started. A device worker is still covered
    // meanwhile, because the interface worker calling add() has not ended and keeps running()
    // true.
    std::lock_guard<std::mutex> lock(m_);
    items_.push_back(std::move(item));
    return true;
}

bool KELVAGENT_THREAD_LIST::running() const {
    std::lock_guard<std::mutex> lock(m_);
    return std::any_of(items_.begin(), items_.end(), [](const auto& i) { return !i->end.isSet(); });
}

void KELVAGENT_THREAD_LIST::joinAll() {
    // Workers may add workers while this waits: taken in rounds.
    for (;;) {
        std::vector<std::unique_ptr<KELVAGENT_THREAD_ITEM>> items;
        {
            // The joins happen outside the lock because a worker calling add() needs m_ to finish.
            // Once a round is joined, what its workers added is in items_ for the next round, so
            // an empty round means none is left. A worker must not call this, as it would join
            // itself.
            std::lock_guard<std::mutex> lock(m_);
            items.swap(items_);
        }
        if (items.empty()) return;
        for (auto& i : items) {
            if (i->thread.joinable()) i->thread.join();
        }
    }
}

// ---- Device records ------------------------------------------------------------------------------

KELVAGENT_DeviceInfo KELVAGENT_DeviceInfo::fromItem(const KELVAGENT_PrinterItem& item, dispatch::WallTime seen) {
    KELVAGENT_DeviceInfo d;
    d.deviceName = item.product;
    d.name = item.product;
    d.macAddress = item.mac;
    d.ipAddress = item.ip;
    // registerDevices() builds a record when its key first appears, so this is the time of
    // registration and later answers do not move it.
    d.latestAccess = eventTimeString(seen) + "000";
    d.noPushScan = item.noPush;
    return d;
}

foundation::Value KELVAGENT_DeviceInfo::dictionary() const {
    foundation::Value d{foundation::Value::Dictionary{}};
    // Observers read the record by these exact keys, including the spelling "MACAdress". The IP
    // address and noPushScan are not passed on.
    d.set("DeviceName", deviceName);
    d.set("BonjourName", name);
    d.set("MACAdress", macAddress);
    d.set("LatestAccess", latestAccess);
    d.set("PC", pc);
    d.set("Panel", panel);
    return d;
}

std::string KELVAGENT_DeviceInfo::displayName() const {
    // The agent has one language; "UI_RADIO_SELECT_NONE" reads "None".
    if (dummy) return "None";
    return !name.empty() ? name : macAddress;
}

// ---- Interfaces ----------------------------------------------------------------------------------

std::vector<KwNPInterface> kwnpInterfaces() {
    std::vector<KwNPInterface> out;
    for (const udp::Interface& i : udp::broadcastInterfaces()) {
        KwNPInterface k;
        k.name = i.name;
        k.address = i.address;
        k.netmask = i.netmask;
        out.push_back(k);
    }
    return out;
}

// ---- Search --------------------------------------------------------------------------------------

KELVAGENT_KwNP_Search::KELVAGENT_KwNP_Search(Options options) : options_(std::move(options)) {
    if (!options_.interfaces) options_.interfaces = kwnpInterfaces;
}

KELVAGENT_KwNP_Search::~KELVAGENT_KwNP_Search() { stop(); }

bool KELVAGENT_KwNP_Search::start() {
    std::lock_guard<std::mutex> lock(m_);
    // The thread stays joinable until stop() joins it, so a second start() before that is refused.
    if (thread_.joinable()) return false;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void KELVAGENT_KwNP_Search::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the lock so that pause() cannot miss the wake-up between its check and its
        // wait. The join comes after the lock is released, since the search thread and its workers
        // take m_ in stopping(). Calling stop() from the search thread would make it join itself.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool KELVAGENT_KwNP_Search::stopping() const {
    std::lock_guard<std::mutex> lock(m_);
    return stop_;
}

bool KELVAGENT_KwNP_Search::pause(dispatch::Duration d) {
    std::unique_lock<std::mutex> lock(m_);
    dispatch::waitFor(cv_, lock, d, [this] { return stop_; });
    return !stop_;
}

std::vector<KELVAGENT_DeviceInfo> KELVAGENT_KwNP_Search::devices() const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<KELVAGENT_DeviceInfo> out;
    for (const auto& [key, d] : registered_) out.push_back(d);
    return out;
}

std::optional<KELVAGENT_PrinterItem> KELVAGENT_KwNP_Search::queryDevice(const std::string& ip, const std::string& mac,
                                                                        std::uint16_t port,
                                                                        const std::function<bool()>& stop) {
    kwnp::Transfer transfer(ip, port, stop);
    std::vector<std::uint8_t> reply;
    if (transfer.exchange(kwnp::kDeviceId, {0, 0, 0, 0}, &reply) != kwnp::Transfer::kOk) return std::nullopt;
    const auto id = kwnp::decodeDeviceIdReply(reply.data(), reply.size());
    if (!id) return std::nullopt;
    const kwnp::DeviceIdFields fields = kwnp::parseDeviceId(*id);
    KELVAGENT_PrinterItem item;
    item.ip = ip;
    item.mac = mac;
    item.product = fields.product;
    item.manufacturer = fields.manufacturer;
    item.soj = fields.soj;
    item.lastSeen = dispatch::now();
    // This second question is optional: without a usable answer noPush keeps its default and the
    // device still counts.
    if (kwnp::answersServiceAttribute(fields) &&
        transfer.exchange(kwnp::kServiceAttribute, {}, &reply) == kwnp::Transfer::kOk) {
        if (const auto value = kwnp::decodeNumberReply(reply.data(), reply.size())) {
            item.noPush = kwnp::noPushFromServiceAttribute(*value);
        }
    }
    if (item.key().empty()) return std::nullopt;
    return item;
}

void KELVAGENT_KwNP_Search::interfaceWorker(const KwNPInterface& on, KELVAGENT_THREAD_LIST& workers) {
    udp::Socket socket;
    std::string why;
    if (!udp::Socket::broadcastFrom(on.address, &socket, &why)) {
        log("KwNP search: cannot use {}: {}", on.name, why);
        return;
    }
    kwnp::Header h;
    h.type = kwnp::kRequest;
    h.code = kwnp::kNetworkInfo;
    h.sequence = firstSequence();
    const auto packet = kwnp::encodePacket(h, {});
    if (!socket.sendTo(on.broadcast(), options_.port, packet, &why)) {
        log("KwNP search: no discovery on {}: {}", on.name, why);
        return;
    }
    // Room for the largest IPv4 UDP payload, so no reply is cut short; decodeHeader() rejects one
    // whose size and length field disagree.
    std::vector<std::uint8_t> buf(kwnp::kMaxDatagram);
    std::vector<std::uint32_t> asked;
    const auto deadline = dispatch::now() + kGatherWindow;
    while (dispatch::now() < deadline && !stopping()) {
        // Short receives let the loop notice a stop or the end of the gather window within about
        // 10 ms, even when nothing arrives.
        const auto received = socket.receive(buf, std::chrono::milliseconds(10));
        if (!received || !received->fromIPv4) continue;
        const auto info = kwnp::acceptDiscoveryReply(buf.data(), received->size, h.sequence, *received->fromIPv4,
                                                     on.address, on.netmask);
        // A device may reply more than once; its address in asked keeps it to one query per
        // discovery on this interface.
        if (!info || std::find(asked.begin(), asked.end(), info->ipv4) != asked.end()) continue;
        asked.push_back(info->ipv4);
        const std::string ip = kwnp::ipv4Text(info->ipv4);
        const std::string mac = kwnp::macText(info->mac);
        // The address and MAC are captured by value because this worker can outlive the function.
        // If it cannot start, the device is left for a later round.
        workers.add([this, ip, mac] {
            if (auto item = queryDevice(ip, mac, options_.port, [this] { return stopping(); })) list_.update(*item);
        });
    }
}

void KELVAGENT_KwNP_Search::registerDevices() {
    const auto items = list_.copy();
    const auto wall = dispatch::wallNow();
    foundation::Value::Array records;
    {
        std::lock_guard<std::mutex> lock(m_);
        bool changed = false;
        for (const auto& item : items) {
            const std::string key = item.key();
            // A known key keeps its record untouched. A device that moves to a new address gets a
            // new key, so the old record goes and the new one comes in the same pass, with one
            // notification.
            if (registered_.count(key) == 0) {
                registered_[key] = KELVAGENT_DeviceInfo::fromItem(item, wall);
                changed = true;
            }
        }
        for (auto it = registered_.begin(); it != registered_.end();) {
            const bool listed =
                std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.key() == it->first; });
            if (listed) {
                ++it;
            } else {
                it = registered_.erase(it);
                changed = true;
            }
        }
        if (!changed) return;
        // The notification carries the full set of records, not just the differences.
        for (const auto& [key, d] : registered_) records.push_back(d.dictionary());
    }
    foundation::Value info{foundation::Value::Dictionary{}};
    info.set(kKwNPDeviceNotificationDevices, foundation::Value(std::move(records)));
    // Posted after m_ is released, so an observer that calls devices() from its handler does not
    // deadlock.
    foundation::NotificationCenter::defaultCenter().post(kKwNPDeviceNotification, this, std::move(info));
}

void KELVAGENT_KwNP_Search::dropUnanswering() {
    const auto now = dispatch::now();
    // Working on a copy keeps the list unlocked during the queries, so a slow device does not hold
    // up other users of the list.
    for (const auto& item : list_.copy()) {
        if (stopping()) return;
        if (!item.stale(now)) continue;
        // An answer under another key, such as a changed product name, counts as gone. A stop also
        // ends the query without a reply, which proves nothing about the device, so the removal
        // checks stopping() first.
        if (auto again = queryDevice(item.ip, item.mac, options_.port, [this] { return stopping(); });
            again && again->key() == item.key()) {
            list_.update(*again);
        } else if (!stopping()) {
            log("KwNP search: {} ({}) no longer answers", item.product, item.ip);
            list_.remove(item.key());
        }
    }
}

void KELVAGENT_KwNP_Search::loop() {
    bool first = true;
    while (!stopping()) {
        const std::vector<KwNPInterface> interfaces = options_.interfaces();
        // The workers hold a reference to this list, so it must outlive them; its destructor joins
        // any that are left.
        KELVAGENT_THREAD_LIST workers;
        int started = 0;
        for (const auto& on : interfaces) {
            // The interface workers add the device workers to the same list.
            started += workers.add([this, on, &workers] { interfaceWorker(on, workers); }) ? 1 : 0;
        }
        if (started == 0) {
            // No network to look on: what was found is asked again all the same.
            if (!first) {
                dropUnanswering();
                registerDevices();
            }
            if (!pause(kRetryAfterFailure)) break;
            continue;
        }
        while (workers.running() && pause(kRegisterEvery)) registerDevices();
        // The wait above also ends on a stop, with workers still running, so they are joined
        // before anything else happens.
        workers.joinAll();
        if (stopping()) break;
        // After the first full round the list holds what was just found, so there is nothing older
        // to ask again.
        if (!first) dropUnanswering();
        first = false;
        // Picks up devices that answered since the last one-second pass, and the removals just
        // made.
        registerDevices();
    }
}

}  // namespace agent
