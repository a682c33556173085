// The names a network device answers to, and the order of the browser's devices.
#include <gtest/gtest.h>

#include "lorrow/ica_browse.h"

namespace {

// The overrides do nothing and report no open session, so a Device is only a carrier for the
// DeviceInfo it was built from. The name and sort checks below read nothing else from it.
struct Device : imagecapture::ICDevice {
    using ICDevice::ICDevice;
    bool hasOpenSession() const override { return false; }
    void requestOpenSession() override {}
    void requestCloseSession() override {}
    void requestEjectOrDisconnect() override {}
    void requestSendMessage(std::uint32_t, std::vector<std::uint8_t>, std::size_t, MessageCompletion) override {}
};

// The default module path lies outside both Image Capture folders used in the sort test, and an
// empty bonjour name leaves the description without a name of its own.
std::shared_ptr<Device> net(const std::string& name, const std::string& location, const std::string& bonjour = {},
                            const std::string& module = "/usr/lib/x") {
    imagecapture::DeviceInfo i;
    i.name = name;
    i.locationDescription = location;
    i.bonjourServiceName = bonjour;
    i.modulePath = module;
    i.transportType = imagecapture::kTransportTypeTCPIP;
    return std::make_shared<Device>(i);
}

}  // namespace

TEST(DeviceNames, CandidatesInOrderWithTheDescriptionsNameInFront) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::shared_ptr<Device> device;
        V names;
    };
    // With "Vessa ZA900" and "lab" the candidates run: the name, both joined directly, joined by a
    // space, joined by " _", then the location alone. When one string already contains the other
    // at the tested end, only the name and one more entry remain. Duplicates are kept, so an empty
    // location gives the name twice. A description's name moves to the front: "Vessa ZA900 lab"
    // leaves its old place, "Office scanner" is simply added.
    const Case cases[] = {
        {"neither begins nor ends the other", net("Vessa ZA900", "lab"),
         V{"Vessa ZA900", "Vessa ZA900lab", "Vessa ZA900 lab", "Vessa ZA900 _lab", "lab"}},
        {"location begins with the name", net("Vessa ZA900", "Vessa ZA900 hall"), V{"Vessa ZA900", "Vessa ZA900 hall"}},
        {"name ends with the location", net("Vessa ZA900 lab", "lab"), V{"Vessa ZA900 lab", "Vessa ZA900 lab"}},
        {"no location", net("Vessa ZA900", ""), V{"Vessa ZA900", "Vessa ZA900"}},
        {"description's name among them", net("Vessa ZA900", "lab", "Vessa ZA900 lab"),
         V{"Vessa ZA900 lab", "Vessa ZA900", "Vessa ZA900lab", "Vessa ZA900 _lab", "lab"}},
        {"description's name new", net("Vessa ZA900", "lab", "Office scanner"),
         V{"Office scanner", "Vessa ZA900", "Vessa ZA900lab", "Vessa ZA900 lab", "Vessa ZA900 _lab", "lab"}},
    };
    // Comparing whole vectors checks order and repeated entries as well as the content.
    for (const auto& c : cases) EXPECT_EQ(Kelvo_ICABrowse::getBonjourNames(*c.device), c.names) << c.what;
    EXPECT_TRUE(Kelvo_ICABrowse::matchBonjourName("Vessa ZA900 _lab", *net("Vessa ZA900", "lab")));
    // This device is made with the TCP/IP transport, and the name with " USB" is not among its
    // candidates.
    EXPECT_FALSE(Kelvo_ICABrowse::matchBonjourName("Vessa ZA900 USB", *net("Vessa ZA900", "lab")));
}

TEST(DeviceNames, SortGroupsKeepTheirOrder) {
    imagecapture::DeviceInfo usb;
    usb.name = "usb";
    // This path lies in neither Image Capture folder, just like that of "other", yet the device
    // has to come first while "other" comes last. The path alone therefore does not decide its
    // place.
    usb.modulePath = "/opt/usb";
    const auto u = std::make_shared<Device>(usb);
    const auto sys = net("sys", "", "", "/System/Library/Image Capture/Devices/A.app");
    const auto lib1 = net("lib1", "", "", "/Library/Image Capture/Devices/B.app");
    const auto lib2 = net("lib2", "", "", "/Library/Image Capture/Devices/C.app");
    const auto other = net("other", "", "", "/usr/lib/sane/x.so");
    // The input is deliberately out of order: "other" stands first and has to end last. "lib1"
    // stands before "lib2" in the same folder, and the sort has to keep them that way round.
    std::vector<std::shared_ptr<imagecapture::ICDevice>> in = {other, lib1, sys, u, lib2};
    std::vector<std::string> order;
    for (const auto& d : Kelvo_ICABrowse::GetSortedDevices(in)) order.push_back(d->name());
    EXPECT_EQ(order, (std::vector<std::string>{"usb", "sys", "lib1", "lib2", "other"}));
    EXPECT_TRUE(Kelvo_ICABrowse::matchBonjourName("usb USB", *u));
}
