// The device layer's capability probe on SANE devices played by the scripted
// stand-in: it runs to its end and keeps what it learnt from the options
// alone. No SANE device gets the probe's test scan, local or network; a
// scanner with only a feeder is probed as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "imagecapture/sane/backend.h"
#include "lorrow/ica_capability.h"
#include "sanetest/harness.h"
#include "sanetest/standin.h"

namespace sanefacade {
namespace {

using foundation::Value;

// Records the capabilities the probe hands over.
struct Got : ysqica_capability_delegate {
    explicit Got(std::shared_ptr<sanetest::Recorder> r) : rec(std::move(r)) {}
    void GotCapability(ysqica_capability& probe) override {
        dic = probe.GetDic();
        rec->add({"capability", ""});
    }
    std::shared_ptr<sanetest::Recorder> rec;
    Value dic;
};

TEST(SaneProbe, RunsToItsEndFromTheOptionsAloneOnLocalNetworkAndFeederOnlyDevices) {
    struct Case {
        const char* saneName;
        bool feederOnly;
    };
    for (const Case c : {Case{"stand:0", false}, Case{"net:host:stand:0", false}, Case{"stand:1", true}}) {
        SCOPED_TRACE(c.saneName);
        sanetest::StandIn standIn;  // a flatbed and a feeder
        if (c.feederOnly) {
            auto options = sanetest::StandIn::defaultOptions();
            for (auto& o : options) {
                if (o.name == "source") o = sanetest::stringList("source", {"ADF", "ADF Duplex"}, "ADF");
            }
            standIn.setOptions(std::move(options));
        }
        standIn.addDevice(c.saneName, "Stand", "In");
        auto backend = imagecapture::sane::SaneBackend::create(standIn.api());
        auto rec = std::make_shared<sanetest::Recorder>();
        backend->startBrowsing(rec);
        ASSERT_TRUE(rec->waitFor("add"));
        auto device = std::static_pointer_cast<imagecapture::ICScannerDevice>(rec->devices().front());

        auto got = std::make_shared<Got>(rec);
        auto probe = ysqica_capability::initWith("Stand In", 0);
        probe->setDelegate(got);
        probe->GetCapability(device);
        ASSERT_TRUE(rec->waitFor("capability"));
        const Value& dic = got->dic;
        ASSERT_NE(dic.find("modulePath"), nullptr);
        EXPECT_EQ(*dic.find("modulePath")->asString(), std::string("sane:") + (c.saneName[0] == 'n' ? "net" : "stand"));
        for (const char* key : {"adf_width_pixel", "adf_native_resolution", "supportsDuplexScanning"}) {
            EXPECT_NE(dic.find(key), nullptr) << key;
        }
        EXPECT_EQ(dic.find("supportsDuplexScanning")->asBool().value_or(false), c.feederOnly);
        for (const char* key : {"flatbed_width", "flatbed_height_pixel", "flatbed_native_resolution"}) {
            EXPECT_EQ(dic.find(key) != nullptr, !c.feederOnly) << key;
        }
        if (!c.feederOnly) {
            EXPECT_NEAR(dic.find("flatbed_width")->asReal().value_or(0), 216 / 25.4, 1e-9);
        }
        // No test scan, so no "cr" and no push support.
        EXPECT_EQ(standIn.starts(), 0);
        EXPECT_TRUE(probe->testScanFolder().empty());
        EXPECT_EQ(dic.find("cr"), nullptr);
        EXPECT_EQ(dic.find("push"), nullptr);
        // No driver message came (it would have ended the probe), and the
        // session is closed.
        EXPECT_FALSE(device->hasOpenSession());
        EXPECT_EQ(standIn.closes(), 1);
        EXPECT_EQ(device->delegate(), nullptr);
        backend->shutdown();
    }
}

}  // namespace
}  // namespace sanefacade
