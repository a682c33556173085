/*
 * Ties the agent's parts together: a receiver takes Apple events, a Bonjour directory finds
 * scanners, and a manager keeps the pollers in step with the stored selection. A timer, a first
 * one-shot, directory updates and newly stored selections lead to the same refresh on queue_.
 * applicationWillFinishLaunching has to succeed before applicationDidFinishLaunching builds the
 * directory and the manager. applicationWillTerminate undoes this within a time budget and does
 * its work once.
 */
#include "agent/agent_app.h"

#include <sys/stat.h>

#include "agent/log.h"
#include "agent/tarn_poller.h"
#include "agent/usb_poller.h"
#include "lorrow/nw_records.h"

namespace agent {

namespace fs = std::filesystem;
namespace ae = appleevents;

// An empty path in the options selects the default inside the agent's container. The initializers
// read options_, not the moved-from parameter, so options_ must stay declared ahead of the members
// that use it.
KELVAGENT_AppDelegate::KELVAGENT_AppDelegate(AgentOptions options)
    : options_(std::move(options)),
      selectionFile_(options_.selectionFile.empty() ? agentSelectionFile() : options_.selectionFile),
      eventFolder_(options_.eventFolder.empty() ? eventFileFolder() : options_.eventFolder),
      queue_(dispatch::SerialQueue::create("brisklet.refresh")),
      directoryQueue_(dispatch::SerialQueue::create("brisklet.directory")),
      shutdownDeadline_(std::make_shared<std::atomic<std::int64_t>>(0)) {
    // The container holds the selection; only the user reads it.
    std::error_code ec;
    // A failure stays in ec and does not stop the start. The mode is set again at each start, so
    // an existing folder is narrowed to the user as well.
    fs::create_directories(selectionFile_.parent_path(), ec);
    ::chmod(selectionFile_.parent_path().c_str(), 0700);
}

// Harmless after an explicit applicationWillTerminate, because the exchange on terminating_ turns
// the second call into a no-op.
KELVAGENT_AppDelegate::~KELVAGENT_AppDelegate() { applicationWillTerminate(); }

bool KELVAGENT_AppDelegate::applicationWillFinishLaunching(foundation::Error* error) {
    // Events can come in as soon as this listens, before polling_ exists. A selection stored that
    // early is read from its file by the first refresh.
    receiver_ = ae::Receiver::listen(
        options_.bundleId, [this](const ae::AppleEvent& e, const ae::Peer&) { return handleAppleEvent(e); }, error);
    return receiver_ != nullptr;
}

// A factory in the options replaces the whole choice below. A null result ends the manager's
// current pass over its candidates.
std::shared_ptr<KELVAGENT_Network_Polling> KELVAGENT_AppDelegate::makePoller(const PollerCandidate& c) {
    if (options_.factory) return options_.factory(c);
    PollerEnvironment env;
    // Weak, because the manager owns the pollers and a poller keeps this callback; a strong
    // pointer would close a cycle and neither would be freed.
    std::weak_ptr<KELVAGENT_Polling> manager = polling_;
    env.addresses = [manager](AddressRequest& request) {
        if (auto m = manager.lock()) m->rcvUpdateBonjourRequest(request);
    };
    env.launcher = options_.launcher;
    env.userName = options_.userName;
    env.computerName = options_.computerName;
    env.eventFolder = eventFolder_;
    // Shared rather than copied, so a poller made now sees the deadline that
    // applicationWillTerminate stores later. It holds 0 until then.
    env.shutdownDeadline = shutdownDeadline_;
    switch (c.kind) {
        case PollerKind::USB:
            return std::make_shared<KELVAGENT_USB_Polling>(std::move(env), options_.usbContext, options_.usbVendorID);
        case PollerKind::Tarn:
            return std::make_shared<KELVAGENT_Tarn_Polling>(std::move(env));
        case PollerKind::File:
            return std::make_shared<File_Polling>(std::move(env));
        case PollerKind::KwNP:
            break;  // the manager chooses no KwNP poller
    }
    return nullptr;
}

void KELVAGENT_AppDelegate::applicationDidFinishLaunching() {
    directory_ = KELVAGENT_Bonjour::create(options_.bonjourBackend, directoryQueue_);
    // Set before startBrowse, so that the first scanner resolved already triggers a refresh.
    directory_->setUpdateHandler([this] { updatePolling(); });
    KELVAGENT_Polling::Config config;
    config.selectionFile = selectionFile_;
    config.eventFolder = eventFolder_;
    config.bundleVersion = options_.version;
    config.directory = directory_;
    config.factory = [this](const PollerCandidate& c) { return makePoller(c); };
    polling_ = std::make_shared<KELVAGENT_Polling>(std::move(config));
    directory_->startBrowse();
    auto polling = polling_;
    // Both blocks hold the manager itself, so one that runs late still has a live object; after
    // stopAll its refresh returns at once.
    timer_ = dispatch::every(std::chrono::seconds(20), queue_, [polling] { polling->refreshPollingThread(); });
    first_ = dispatch::after(std::chrono::seconds(1), queue_, [polling] { polling->refreshPollingThread(); });
    log("started, version {}", options_.version);
}

// Runs the refresh on queue_ and not on the caller's thread, since stopping pollers can block for
// a while and callers are event and directory callbacks.
void KELVAGENT_AppDelegate::updatePolling() {
    if (terminating_ || !polling_) return;
    auto polling = polling_;
    // refreshPollingThread catches what a refresh throws; this guards the rest.
    queue_->post([polling] {
        try {
            polling->refreshPollingThread();
        } catch (...) {
            log("refresh failed");
        }
    });
}

// Answers -1708 for events it does not take and 0 for the rest. An open event without a property
// list, or a selection that could not be stored, also gives 0, so the sender learns of a failed
// write from the log alone.
int KELVAGENT_AppDelegate::handleAppleEvent(const ae::AppleEvent& event) {
    try {
        if (event.eventClass != ae::kCoreEventClass) return -1708;
        if (event.eventID == ae::kAEQuitApplication) {
            log("quit asked");
            if (quit_) quit_();
            return 0;
        }
        if (event.eventID != ae::kAEOpenApplication) return -1708;
        const ae::Descriptor* prdt = event.paramDescriptorForKeyword(ae::keyAEPropData);
        if (prdt == nullptr || !prdt->isList()) return 0;
        const Kelvo_ICANWSelect select = Kelvo_ICANWSelect::initWithAppleEventDescriptor(*prdt);
        // The file must be written before updatePolling, because the refresh takes its candidates
        // from that file and not from the event.
        if (!select.writeToURL(selectionFile_)) {
            log("the network selection cannot be stored in {}; dropped", selectionFile_.string());
            return 0;
        }
        log("network selection stored: {} devices", select.nwDevices ? select.nwDevices->size() : 0);
        updatePolling();
        return 0;
    } catch (const std::exception& e) {
        log("an event was dropped: {}", e.what());
    } catch (...) {
        log("an event was dropped");
    }
    return 0;
}

void KELVAGENT_AppDelegate::applicationWillTerminate() {
    if (terminating_.exchange(true)) return;
    timer_.cancel();
    first_.cancel();
    const auto start = dispatch::now();
    // The Cancel of a stopping notify poller gets most of the budget; the
    // threads get the rest before they are left behind.
    const auto cancelBy = start + options_.shutdownBudget * 3 / 4;
    // Stored before stopAll, so pollers find it when they are asked to stop. With a budget of 4 s
    // the value lies 3 s after start, which leaves 1 s for the threads. It is a raw tick count of
    // the steady clock, so readers must use the same clock and unit.
    shutdownDeadline_->store(cancelBy.time_since_epoch().count());
    // The pollers stop first, while the directory they get addresses from is still in place.
    if (polling_) polling_->stopAll(start + options_.shutdownBudget);
    if (directory_) directory_->stopBrowse();
    if (receiver_) receiver_->stop();
    log("stopped");
}

}  // namespace agent
