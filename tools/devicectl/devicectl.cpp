// devicectl: the device layer's lists from the command line.
//
//   devicectl refresh [--clock-scale N] [--agent PATH]
//       refreshes the device list (probing new scanners; a running agent is
//       stopped meanwhile and started again from PATH) and prints it
//   devicectl list
//       prints the connected-devices list
//   devicectl nw-set NAME [--pull] [--push] [--usb LOCATIONID --uuid UUID] [--agent PATH]
//       saves NAME (a Bonjour name) in the network selection with the given
//       choices and hands the selection to the running agent; with --usb the
//       entry is a USB scanner (interface 0) at that location id
//   devicectl agent on|off [--agent PATH]
//       enables or disables the agent's login item (starting or stopping it)
//
// A list line: "<model name>  interface=<n>  <key>=<value> ..." with the
// capabilities in their stored order.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/process.h"
#include "foundation/program_info.h"
#include "imagecapture/device_thread.h"
#include "loginitem/loginitem.h"
#include "lorrow/ica_browse.h"
#include "lorrow/ica_capability.h"
#include "lorrow/ica_scanner.h"
#include "lorrow/ica_utility.h"
#include "lorrow/process_start.h"

using foundation::Value;

namespace {

constexpr const char* kSynopsis =
    "usage: devicectl refresh [--clock-scale N] [--agent PATH]\n"
    "       devicectl list\n"
    "       devicectl nw-set NAME [--pull] [--push] [--usb LOCATIONID --uuid UUID] [--agent PATH]\n"
    "       devicectl agent on|off [--agent PATH]\n"
    "       devicectl --help | --version\n";

constexpr const char* kDescription =
    "\n"
    "Orbellina's scanner lists from the command line.\n"
    "  refresh          looks for scanners (probing new ones) and prints the connected-devices list\n"
    "  list             prints the connected-devices list as saved\n"
    "  nw-set NAME      saves the scanner NAME (a Bonjour name) in the network selection, connected,\n"
    "                   with pull (--pull) and push scanning (--push), and hands the selection to\n"
    "                   the running button agent; --usb and --uuid make it a USB scanner\n"
    "  agent on|off     switches the button agent's login item on (starting the agent) or off\n"
    "  --agent PATH     the agent program to start (default: brisklet beside devicectl)\n"
    "  --clock-scale N  runs the clock N times faster (simulated scanners)\n"
    "  -h, --help       prints this help and ends\n"
    "  --version        prints the version and ends\n"
    "Exit codes: 0 done, 1 failed, 2 bad arguments.\n";

int usage() {
    std::fputs(kSynopsis, stderr);
    return 2;
}

std::string text(const Value& v) {
    if (const auto* s = v.asString()) return *s;
    if (auto b = v.asBool()) return *b ? "true" : "false";
    if (auto i = v.asInteger()) return std::to_string(*i);
    if (auto r = v.asReal()) return fmt::format("{}", *r);
    return "?";
}

void printList() {
    for (const auto& e : Kelvo_ICAUtility::readConnectDevicePlist().value_or(Value::Array{})) {
        const Value* model = e.find("modelName");
        const Value* iface = e.find("interface");
        std::string line = (model != nullptr ? text(*model) : "?") + "  interface=" + (iface ? text(*iface) : "?");
        if (const Value* caps = e.find("capabilities"); caps != nullptr && caps->asDictionary() != nullptr) {
            for (const auto& [k, v] : *caps->asDictionary()) {
                if (k == "name" || k == "locationDescription" || k == "modulePath" || k == "UUIDString" ||
                    k == "transportType") {
                    continue;
                }
                line += "  " + k + "=" + text(v);
            }
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string help = std::string(kSynopsis) + kDescription;
    if (const std::optional<int> code = foundation::answerInfoRequest(argc, argv, "devicectl", help)) return *code;
    if (argc < 2) return usage();
    // Before any thread starts: it sets an environment variable.
    PrepareScannerLibraries();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    double scale = 0;
    std::string agent, name, uuid;
    bool pull = false, push = false;
    std::optional<std::int32_t> usbLocation;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasNext = i + 1 < args.size();
        if (a == "--clock-scale" && hasNext) {
            char* end = nullptr;
            scale = std::strtod(args[++i].c_str(), &end);
            if (*end != '\0' || !(scale > 0 && scale <= 10000)) return usage();
        } else if (a == "--agent" && hasNext) {
            agent = args[++i];
        } else if (a == "--pull") {
            pull = true;
        } else if (a == "--push") {
            push = true;
        } else if (a == "--usb" && hasNext) {
            char* end = nullptr;
            const long long v = std::strtoll(args[++i].c_str(), &end, 0);
            if (*end != '\0' || v <= 0 || v > 0x7FFFFFFF) return usage();
            usbLocation = static_cast<std::int32_t>(v);
        } else if (a == "--uuid" && hasNext) {
            uuid = args[++i];
        } else if (name.empty() && (command == "nw-set" || command == "agent") && a.rfind("--", 0) != 0) {
            name = a;
        } else {
            return usage();
        }
    }
    foundation::setBundleIdentifier(foundation::kAppBundleId);
    std::unique_ptr<dispatch::ScopedClock> scoped;
    if (scale > 0) scoped = std::make_unique<dispatch::ScopedClock>(std::make_shared<dispatch::ScaledClock>(scale));
    // Through the environment: the library's copy of the login item reads it too.
    if (!agent.empty()) ::setenv(loginitem::kAgentProgramEnv, std::filesystem::absolute(agent).c_str(), 1);

    int rc = 0;
    if (command == "list") {
        printList();
    } else if (command == "refresh") {
        auto& browser = Kelvo_ICABrowse::sharedInstance();
        browser.startBrowse();
        browser.RefreshList_Start();
        browser.RefreshList_Wait();
        // The list printed holds the probes' findings, which may follow the refresh.
        if (!endCapabilityProbes(120)) std::fprintf(stderr, "devicectl: a probe did not end\n");
        browser.stopBrowse();
        printList();
    } else if (command == "nw-set" && !name.empty()) {
        foundation::Error error;
        auto select = Kelvo_ICAScanner::YsqICA_GetNWDevices(&error);
        if (!select) select = std::make_shared<Kelvo_ICANWSelect>();
        if (!select->nwDevices) select->nwDevices.emplace();
        // Saved entries of scanners the device list does not hold (a USB
        // scanner named here, a network scanner not probed yet) stay.
        if (const auto saved = Kelvo_ICANWSelect::initWithContentsOfURL(Kelvo_ICAUtility::nwSelectorPlistURL())) {
            for (const auto& s : saved->nwDevices.value_or(std::vector<std::shared_ptr<Kelvo_ICADevice>>{})) {
                bool listed = false;
                for (const auto& d : *select->nwDevices) listed = listed || d->bonjourName == s->bonjourName;
                if (!listed && s->bonjourName) select->nwDevices->push_back(s);
            }
        }
        std::shared_ptr<Kelvo_ICADevice> device;
        for (const auto& d : *select->nwDevices) {
            if (d->bonjourName == name) device = d;
        }
        if (!device) {
            device = std::make_shared<Kelvo_ICADevice>();
            device->modelName = device->bonjourName = name;
            device->interface = 2;
            device->uuid = "";
            select->nwDevices->push_back(device);
        }
        if (usbLocation) {
            device->interface = 0;
            device->usbLocationID = *usbLocation;
            device->uuid = uuid;
        }
        device->nwConnect = true;
        device->nwPull = pull;
        device->nwPush = push;
        error.clear();
        if (Kelvo_ICAScanner::YsqICA_SetNWDevices(select.get(), &error)) {
            std::printf("sent %zu devices\n", select->nwDevices->size());
        } else {
            std::printf("saved, not sent: error 0x%lX\n", static_cast<unsigned long>(error.code));
            rc = 1;
        }
    } else if (command == "agent" && (name == "on" || name == "off")) {
        foundation::Error error;
        if (!loginitem::SMLoginItemSetEnabled(foundation::kAgentBundleId, name == "on", &error)) {
            std::fprintf(stderr, "devicectl: %s\n", error.message.c_str());
            rc = 1;
        }
    } else {
        rc = usage();
    }
    imagecapture::shutdownDeviceThread();
    return rc;
}
