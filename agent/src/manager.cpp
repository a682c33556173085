/*
 * Brings the running pollers in line with the selection file: a refresh reads the wanted devices,
 * stops the pollers no longer wanted and starts the missing ones. USB and Tarn pollers live in one
 * list, event-file pollers in a second that is filled while the event folder is usable. listMutex_
 * guards both lists, and refreshMutex_ the two flags that merge overlapping refreshes. Pollers are
 * taken out of a list under the lock but stopped outside it, as a stop can take long. stopAll
 * closes the manager for good.
 */
#include "agent/manager.h"

#include <algorithm>

#include "agent/log.h"
#include "foundation/plist.h"

namespace agent {

namespace fs = std::filesystem;
using foundation::Value;

namespace {

// A missing key and a value that is not a string both give nullopt, so a malformed field reads
// like an absent one.
std::optional<std::string> textOf(const Value& entry, const char* key) {
    const Value* v = entry.find(key);
    if (v == nullptr || v->asString() == nullptr) return std::nullopt;
    return *v->asString();
}

bool boolOf(const Value& entry, const char* key) {
    const Value* v = entry.find(key);
    return v != nullptr && v->asBool().value_or(false);
}

std::int64_t integerOf(const Value& entry, const char* key, std::int64_t fallback) {
    const Value* v = entry.find(key);
    return v != nullptr && v->asInteger() ? *v->asInteger() : fallback;
}

bool named(const std::vector<PollerCandidate>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const PollerCandidate& c) { return c.bonjourName == name; });
}

}  // namespace

KELVAGENT_Polling::KELVAGENT_Polling(Config config) : config_(std::move(config)) {}

// The pollers share one stopLimit here, since stopAll works towards a single deadline.
KELVAGENT_Polling::~KELVAGENT_Polling() { stopAll(dispatch::now() + config_.stopLimit); }

// Reads the file anew at each call. An unreadable file or nwAllPush switched off gives an empty
// list, which makes the refresh stop the running pollers. With eventFiles set, the same devices
// come back as File candidates.
std::vector<PollerCandidate> KELVAGENT_Polling::candidates(bool eventFiles) const {
    std::vector<PollerCandidate> out;
    const auto root = foundation::plist::readFile(config_.selectionFile);
    if (!root || root->asDictionary() == nullptr || !boolOf(*root, "nwAllPush")) return out;
    const Value* devices = root->find("nwDevices");
    if (devices == nullptr || devices->asArray() == nullptr) return out;
    for (const Value& entry : *devices->asArray()) {
        // An entry without either key ends the reading, while the candidates gathered before it
        // stay.
        if (entry.asDictionary() == nullptr || entry.find("nwPush") == nullptr || entry.find("nwPull") == nullptr)
            break;
        if (!boolOf(entry, "nwPush") && !boolOf(entry, "nwPull")) continue;
        const auto name = textOf(entry, "bonjourName");
        if (!name) continue;
        PollerCandidate c;
        c.bonjourName = *name;
        c.latest = textOf(entry, "nwPushLatest");
        c.model = textOf(entry, "modelName");
        c.uuid = textOf(entry, "uuid");
        // USB needs both an interface of 0 and a location other than 0. An entry with interface 0
        // and no location, or with no interface at all (-1), is handled as a network device.
        if (integerOf(entry, "interface", -1) == 0 && integerOf(entry, "usbLocationID", 0) != 0) {
            c.kind = PollerKind::USB;
        } else {
            const auto& dir = config_.directory;
            // A network device without a known address is no candidate, so its running poller is
            // stopped at the next refresh and a new one is made once the address is back.
            if (!dir || (!dir->ipAddressForBonjourName(*name) && !dir->ipAddressV6ForBonjourName(*name))) continue;
            c.kind = PollerKind::Tarn;
        }
        // Set after the checks above, so event-file pollers exist for the same reachable devices
        // as the real ones.
        if (eventFiles) c.kind = PollerKind::File;
        out.push_back(std::move(c));
    }
    return out;
}

// Exceptions from the factory become null, which callers take as the end of their pass. The name
// and the other details are set here, before the caller starts the thread.
std::shared_ptr<KELVAGENT_Network_Polling> KELVAGENT_Polling::make(const PollerCandidate& c) const {
    std::shared_ptr<KELVAGENT_Network_Polling> p;
    try {
        p = config_.factory ? config_.factory(c) : nullptr;
    } catch (const std::exception& e) {
        log("a {} poller for {} cannot be made: {}", kindName(c.kind), c.bonjourName, e.what());
        return nullptr;
    } catch (...) {
        log("a {} poller for {} cannot be made", kindName(c.kind), c.bonjourName);
        return nullptr;
    }
    if (!p) return nullptr;
    p->setBundleVersion(config_.bundleVersion);
    p->setPollingInfo(c.bonjourName, c.latest, c.model, c.uuid);
    p->setEventSize(32);
    return p;
}

// Lets one thread refresh at a time. A call during a refresh sets again_ and returns true at once;
// three such calls lead to one more pass, not three. That pass runs on the thread already
// refreshing and reads the file again, so it sees the latest selection.
bool KELVAGENT_Polling::refreshPollingThread() {
    {
        std::lock_guard<std::mutex> lock(refreshMutex_);
        if (nowRefreshing_) {
            again_ = true;
            return true;
        }
        nowRefreshing_ = true;
    }
    bool result = false;
    for (;;) {
        try {
            result = refreshOnce();
        } catch (const std::exception& e) {
            log("refresh failed: {}", e.what());
        } catch (...) {
            log("refresh failed");
        }
        // again_ is tested and nowRefreshing_ cleared under one lock; between two locks a request
        // could slip in and be lost.
        std::lock_guard<std::mutex> lock(refreshMutex_);
        if (!again_) {
            nowRefreshing_ = false;
            return result;
        }
        again_ = false;
    }
}

bool KELVAGENT_Polling::refreshOnce() {
    // An early way out; the checks of closed_ under listMutex_ are what keep pollers from starting
    // after stopAll.
    if (closed_) return false;
    const auto wanted = candidates(false);
    // Stopping comes first, because it frees places under kMaxButton for the pollers started next.
    deletePollingThread(wanted);
    const bool any = detatchPollingThread(wanted);
    std::error_code ec;
    if (File_Polling::usableFolder(config_.eventFolder)) {
        detatchPollingThreadEmulator(candidates(true));
    } else {
        // symlink_status looks at the link itself, so even a dangling link counts as present and
        // is logged. A folder that simply does not exist is passed over silently.
        if (fs::exists(fs::symlink_status(config_.eventFolder, ec))) {
            log("the event-file folder {} is not a folder of this user; no event-file pollers",
                config_.eventFolder.string());
        }
        deletePollingThreadEmulator();
    }
    return any;
}

void KELVAGENT_Polling::deletePollingThread(const std::vector<PollerCandidate>& wanted) {
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> stopping;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Walks backwards, stepping before it looks. With A, B, C and B unwanted, erasing B
        // returns the place of C, and the next step leads to A, so nothing is skipped or seen
        // twice.
        for (auto it = mPollingObjects.end(); it != mPollingObjects.begin();) {
            --it;
            if (!named(wanted, (*it)->getBonjourName())) {
                stopping.push_back(*it);
                it = mPollingObjects.erase(it);
            }
        }
    }
    // All are asked to stop before the first wait, so they wind down side by side and the waits do
    // not simply add up.
    for (auto& p : stopping) p->requestStop();
    for (auto& p : stopping) p->deletePollingThread(config_.stopLimit);
}

// Goes from the last candidate to the first, so at the limit the front of the selection loses out:
// with two free places and A, B, C wanted, C and B get pollers. The result says whether anything
// was wanted, not whether a poller started.
bool KELVAGENT_Polling::detatchPollingThread(const std::vector<PollerCandidate>& wanted) {
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            if (mPollingObjects.size() >= kMaxButton) break;
            // Ended pollers are still in the list and count as present. The test also skips a
            // second candidate with the same name.
            const bool running = std::any_of(mPollingObjects.begin(), mPollingObjects.end(),
                                             [&](const auto& p) { return p->getBonjourName() == it->bonjourName; });
            if (running) continue;
        }
        auto p = make(*it);
        if (!p) break;
        std::lock_guard<std::mutex> lock(listMutex_);
        // The lock was released while the poller was made, so stopAll may have run. It sets
        // closed_ under this same lock: a poller is either in the list before stopAll empties it,
        // or is not started.
        if (closed_) break;
        // A poller whose thread did not start is kept as ended, so that it is
        // not started again while its device stays selected.
        p->detatchPollingThread();
        mPollingObjects.push_back(std::move(p));
    }
    return !wanted.empty();
}

// Does for the event-file pollers what the two methods above do for the others, but in selection
// order and without the kMaxButton limit.
void KELVAGENT_Polling::detatchPollingThreadEmulator(const std::vector<PollerCandidate>& wanted) {
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> stopping;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (auto it = mPollingObjectsEmulator.begin(); it != mPollingObjectsEmulator.end();) {
            if (!named(wanted, (*it)->getBonjourName())) {
                stopping.push_back(*it);
                it = mPollingObjectsEmulator.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : stopping) p->requestStop();
    for (auto& p : stopping) p->deletePollingThread(config_.stopLimit);
    for (const auto& c : wanted) {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            const bool running = std::any_of(mPollingObjectsEmulator.begin(), mPollingObjectsEmulator.end(),
                                             [&](const auto& p) { return p->getBonjourName() == c.bonjourName; });
            if (running) continue;
        }
        auto p = make(c);
        if (!p) break;
        std::lock_guard<std::mutex> lock(listMutex_);
        if (closed_) break;
        p->detatchPollingThread();
        mPollingObjectsEmulator.push_back(std::move(p));
    }
}

void KELVAGENT_Polling::deletePollingThreadEmulator() {
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> stopping;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        stopping.swap(mPollingObjectsEmulator);
    }
    for (auto& p : stopping) p->requestStop();
    for (auto& p : stopping) p->deletePollingThread(config_.stopLimit);
}

// Pollers get what is left until one common deadline. If it is 4 s away and the first takes 3 s,
// the second has 1 s, and any after the deadline get zero rather than a negative wait.
void KELVAGENT_Polling::stopAll(dispatch::SteadyTime deadline) {
    std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> stopping;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        // Set together with emptying the lists, so a refresh under way cannot add a poller that
        // nobody would stop.
        closed_ = true;
        stopping.swap(mPollingObjects);
        stopping.insert(stopping.end(), mPollingObjectsEmulator.begin(), mPollingObjectsEmulator.end());
        mPollingObjectsEmulator.clear();
    }
    for (auto& p : stopping) p->requestStop();
    for (auto& p : stopping) {
        const auto left = deadline - dispatch::now();
        p->deletePollingThread(left > dispatch::Duration::zero() ? left : dispatch::Duration::zero());
    }
}

// Pollers reach this through the callback in their environment. When no address is known the
// request is left untouched, so the caller must have cleared flag beforehand to tell the cases
// apart.
void KELVAGENT_Polling::rcvUpdateBonjourRequest(AddressRequest& request) const {
    const auto& dir = config_.directory;
    if (!dir || request.bonjourName.empty()) return;
    const auto ip = dir->ipAddressForBonjourName(request.bonjourName);
    const auto ipv6 = dir->ipAddressV6ForBonjourName(request.bonjourName);
    if (!ip && !ipv6) return;
    request.flag = true;
    request.ip = ip;
    request.ipv6 = ipv6;
}

// The copy shares ownership, so a poller in it stays alive even after a refresh has removed it
// from the list.
std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> KELVAGENT_Polling::pollers() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return mPollingObjects;
}

std::vector<std::shared_ptr<KELVAGENT_Network_Polling>> KELVAGENT_Polling::eventFilePollers() const {
    std::lock_guard<std::mutex> lock(listMutex_);
    return mPollingObjectsEmulator;
}

}  // namespace agent
