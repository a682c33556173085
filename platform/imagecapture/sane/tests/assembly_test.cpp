// Page assembly from SANE frames, option descriptors and the units they give.
#include <gtest/gtest.h>
#include <sane/saneopts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "imagecapture/sane/api.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/frame.h"
#include "imagecapture/sane/identity.h"
#include "imagecapture/sane/options.h"
#include "imagecapture/sane/units.h"
#include "sanetest/standin.h"

namespace {

using namespace imagecapture;
using namespace imagecapture::sane;

// Takes pixels before bytes per line, while SANE_Parameters stores bytes per line first; hence the
// changed order in the initialiser.
SANE_Parameters params(SANE_Frame f, int ppl, int bpl, int lines, int depth, bool last = true) {
    return SANE_Parameters{f, last ? SANE_TRUE : SANE_FALSE, bpl, ppl, lines, depth};
}

// Feeds a whole frame in odd-sized pieces.
long feedAll(FrameAssembler& a, const std::vector<std::uint8_t>& bytes, std::size_t piece = 5) {
    // Pieces of 5 bytes split lines and samples between calls. The first code other than 0 ends
    // the feeding, and otherwise the code of endFrame is returned, so one check covers the whole
    // frame.
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        if (long c = a.feed(bytes.data() + i, std::min(piece, bytes.size() - i))) return c;
    }
    return a.endFrame();
}

// Whatever the depth of the frame, the page is expected to hold one byte per sample.
TEST(FrameAssembler, EveryFrameFormatBecomesEightBitRows) {
    {  // Depth 1: most significant bit first, 1 black; the padding of the line is skipped.
        FrameAssembler a;
        // Ten pixels fill two bytes, but a line has three, so the third byte of each line is
        // padding. It is 0xFF in the first line, which would show as black pixels if it were read.
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_GRAY, 10, 3, 2, 1)), 0);
        ASSERT_EQ(feedAll(a, {0x80, 0x40, 0xFF, 0x00, 0xFF, 0x00}), 0);
        const SanePage p = a.takePage();
        EXPECT_EQ(p.width, 10u);
        EXPECT_EQ(p.height, 2u);
        // 0x80 sets the first pixel, and 0x40 sets the second bit of the second byte, the tenth
        // pixel. Set bits come out as 0 and all others as 255.
        const std::vector<std::uint8_t> row0{0, 255, 255, 255, 255, 255, 255, 255, 255, 0};
        // 0x00 gives eight white pixels and the top two bits of 0xFF two black ones; its other six
        // bits lie past the width.
        const std::vector<std::uint8_t> row1{255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
        EXPECT_EQ(std::vector<std::uint8_t>(p.pixels.begin(), p.pixels.begin() + 10), row0);
        EXPECT_EQ(std::vector<std::uint8_t>(p.pixels.begin() + 10, p.pixels.end()), row1);
    }
    {  // Depth 16 in native byte order: the high byte stays.
        FrameAssembler a;
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_RGB, 1, 6, 1, 16)), 0);
        // Copied as they lie in memory, so the test holds on either byte order. 0x12FF must give
        // 0x12, which shows that the low byte is cut off and not rounded.
        const std::uint16_t samples[3] = {0x12FF, 0xAB00, 0x0001};
        std::vector<std::uint8_t> bytes(6);
        std::memcpy(bytes.data(), samples, 6);
        // With pieces of 5, the six bytes split the last sample between two feeds.
        ASSERT_EQ(feedAll(a, bytes), 0);
        EXPECT_EQ(a.takePage().pixels, (std::vector<std::uint8_t>{0x12, 0xAB, 0x00}));
    }
    {  // Three-pass: the colour frames in any order make one R, G, B page.
        FrameAssembler a;
        // Red carries 1, green 2 and blue 3, so a page assembled in order of arrival would read 3,
        // 1, 2 and fail.
        const SANE_Frame order[3] = {SANE_FRAME_BLUE, SANE_FRAME_RED, SANE_FRAME_GREEN};
        const std::uint8_t value[3] = {3, 1, 2};
        for (int f = 0; f < 3; ++f) {
            ASSERT_EQ(a.beginFrame(params(order[f], 2, 2, 1, 8, f == 2)), 0);
            ASSERT_EQ(feedAll(a, {value[f], value[f]}), 0);
            // Only the third frame is marked as the last one, and the page must not count as
            // complete before it has ended.
            EXPECT_EQ(a.complete(), f == 2);
        }
        EXPECT_EQ(a.takePage().pixels, (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3}));
    }
    {  // Lines -1: the lines that came; a partial last line is dropped.
        FrameAssembler a;
        // SANE uses -1 for a page whose number of lines is not known in advance.
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_GRAY, 4, 4, -1, 8)), 0);
        // At 4 bytes a line, 4003 bytes are 1000 whole lines and 3 bytes over. Pieces of 333 are
        // no multiple of 4, so lines are also split between feeds.
        std::vector<std::uint8_t> bytes(4 * 1000 + 3, 7);
        ASSERT_EQ(feedAll(a, bytes, 333), 0);
        const SanePage p = a.takePage();
        EXPECT_EQ(p.height, 1000u);
        EXPECT_EQ(p.pixels.size(), 4000u);
    }
}

TEST(FrameAssembler, UntrustedParametersAndShortDataFailWithTheirCodes) {
    struct Case {
        const char* name;
        SANE_Parameters p;
        long code;
    };
    // The 29 bytes are one short of ten RGB pixels. The large page would need 3 TiB and the large
    // line nearly 2 GiB; both must be refused by beginFrame, before any data is fed.
    const Case cases[] = {
        {"depth 4", params(SANE_FRAME_GRAY, 10, 10, 10, 4), kSaneInvalid},
        {"no pixels", params(SANE_FRAME_GRAY, 0, 10, 10, 8), kSaneInvalid},
        {"line shorter than its pixels", params(SANE_FRAME_RGB, 10, 29, 10, 8), kSaneInvalid},
        {"lines below -1", params(SANE_FRAME_GRAY, 10, 10, -2, 8), kSaneInvalid},
        {"unknown frame", params(static_cast<SANE_Frame>(9), 10, 10, 10, 8), kSaneInvalid},
        {"page above the budget", params(SANE_FRAME_RGB, 1 << 20, 3 << 20, 1 << 20, 8), kSaneNoMemory},
        {"line above the budget", params(SANE_FRAME_GRAY, 1, 0x7FFFFFFF, 1, 8), kSaneNoMemory},
        {"zero lines", params(SANE_FRAME_GRAY, 10, 10, 0, 8), kSaneNoImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A budget of 64 MiB, which the small cases stay far below, so they fail for their own
        // reason.
        FrameAssembler a(std::uint64_t{64} << 20);
        EXPECT_EQ(a.beginFrame(c.p), c.code);
    }
    {  // A page of unknown length that grows above the budget.
        // With the length unknown, beginFrame has no size to check, so the limit has to act while
        // data arrives: 2000 bytes against a budget of 1000.
        FrameAssembler a(1000);
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_GRAY, 10, 10, -1, 8)), 0);
        std::vector<std::uint8_t> bytes(2000, 1);
        EXPECT_EQ(a.feed(bytes.data(), bytes.size()), kSaneNoMemory);
    }
    {  // End of data before a whole line.
        FrameAssembler a;
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_GRAY, 10, 10, 5, 8)), 0);
        // Three bytes of a ten-byte line leave no whole line, which is no image rather than a
        // short one.
        EXPECT_EQ(feedAll(a, {1, 2, 3}), kSaneNoImage);
    }
    {  // A colour frame twice, or a grey frame after a colour one.
        FrameAssembler a;
        // A finished red frame that is not the last leaves the assembler waiting for other colours
        // of the same size. Each call below breaks that in another way: a repeated colour, a gray
        // frame, and a width of 3 against 2.
        ASSERT_EQ(a.beginFrame(params(SANE_FRAME_RED, 2, 2, 1, 8, false)), 0);
        ASSERT_EQ(feedAll(a, {1, 1}), 0);
        EXPECT_EQ(a.beginFrame(params(SANE_FRAME_RED, 2, 2, 1, 8, false)), kSaneInvalid);
        EXPECT_EQ(a.beginFrame(params(SANE_FRAME_GRAY, 2, 2, 1, 8)), kSaneInvalid);
        EXPECT_EQ(a.beginFrame(params(SANE_FRAME_GREEN, 3, 3, 1, 8)), kSaneInvalid);  // another width
    }
}

TEST(Identity, NamesTransportsAndIds) {
    const SaneDeviceEntry test0{"test:0", "Noname", "frontend-tester", "virtual device"};
    const SaneDeviceEntry office{"airscan:e1:Office Printer", "eSCL", "Office", "eSCL"};
    // The name is the scanner's, not the SANE name's: a re-plugged scanner keeps
    // it, and only a second identical one gets the first free suffix.
    struct Named {
        SaneDeviceEntry entry;
        std::vector<std::string> inUse;
        const char* name;
    };
    // The second case is the same scanner at another USB address, and keeps its name. With the
    // plain name and (2) both in use the next is (3), whatever their order in the list. In the
    // last case the plain name is free again and is taken, although (2) is still in use.
    for (const Named& c :
         {Named{{"genesys:libusb:002:006", "Canon", "LiDE 220", "flatbed"}, {}, "Canon LiDE 220"},
          Named{{"genesys:libusb:002:009", "Canon", "LiDE 220", "flatbed"}, {"eSCL Office"}, "Canon LiDE 220"},
          Named{test0, {"Noname frontend-tester"}, "Noname frontend-tester (2)"},
          Named{test0, {"Noname frontend-tester (2)", "Noname frontend-tester"}, "Noname frontend-tester (3)"},
          Named{test0, {"Noname frontend-tester (2)"}, "Noname frontend-tester"}}) {
        const DeviceInfo info = deviceInfoFor(c.entry, c.inUse);
        EXPECT_EQ(info.name, c.name) << c.entry.name;
        EXPECT_EQ(info.locationDescription, c.entry.name);
        // The UUID follows from the final name, suffix included: a scanner that keeps its name
        // keeps its UUID, and two identical ones differ.
        EXPECT_EQ(info.UUIDString, nameBasedUUID(c.name));
    }
    const DeviceInfo second = deviceInfoFor(test0, {"Noname frontend-tester"});
    // The module path is built from the backend's part of the SANE name, here the text before the
    // colon.
    EXPECT_EQ(second.modulePath, "sane:test");
    const DeviceInfo net = deviceInfoFor(office, {});
    EXPECT_EQ(net.transportType, kTransportTypeTCPIP);
    EXPECT_NE(net.type & kDeviceLocationBonjour, 0u);
    // Shown as "bonjourServiceName: <instance>" in the device's description.
    EXPECT_EQ(net.bonjourServiceName, "Office Printer");

    struct Case {
        const char* name;
        bool tcp;
    };
    // The transport is told from the SANE name alone. "net" counts as a part of its own, after a
    // colon or between slashes, but not as the end of a model name, as the fifth case shows.
    for (const Case& c :
         {Case{"net:host:test:0", true}, Case{"escl:https://10.0.0.2:443", true},
          Case{"hpaio:/net/Officejet?ip=1.2.3.4", true}, Case{"hpaio:/usb/Officejet?serial=CN12", false},
          Case{"pixma:MX920_net", false}, Case{"epson2:net:10.0.0.3", true}, Case{"genesys:libusb:001:004", false}}) {
        EXPECT_EQ(transportTypeFor(c.name) == kTransportTypeTCPIP, c.tcp) << c.name;
    }
    // The instance is what follows the second colon, later colons included. The second name, with
    // w1 in the middle, gives none.
    EXPECT_EQ(bonjourInstanceFor("airscan:e0:Canon MF:x"), "Canon MF:x");
    EXPECT_EQ(bonjourInstanceFor("airscan:w1:Canon"), "");
    unsigned bus = 0, dev = 0;
    // The digits are decimal in spite of their leading zeros: 017 is 17, where an octal reading
    // would give 15.
    ASSERT_TRUE(parseLibusbAddress("genesys:libusb:002:017", &bus, &dev));
    EXPECT_EQ(bus, 2u);
    EXPECT_EQ(dev, 17u);
    EXPECT_FALSE(parseLibusbAddress("test:0", &bus, &dev));
}

// A small copy of the kernel's USB device tree: a root hub, a device behind a
// hub, its interface, and a device whose ids cannot be read.
TEST(Identity, UsbIdsComeFromTheKernelsDeviceTree) {
    // The tree is built under TMPDIR, which has to be set in the environment for this test.
    const std::filesystem::path root = std::filesystem::path(std::getenv("TMPDIR")) / "usb-devices";
    // Makes one folder per device with one small file per attribute, each ending in a newline that
    // the reader has to cope with.
    auto device = [&](const std::string& dir, const std::map<std::string, std::string>& files) {
        std::filesystem::create_directories(root / dir);
        for (const auto& [name, text] : files) std::ofstream(root / dir / name) << text << "\n";
    };
    device("usb2", {{"busnum", "2"}, {"devnum", "1"}, {"idVendor", "1d6b"}, {"idProduct", "0002"}});
    device("2-1.4.3", {{"busnum", "2"}, {"devnum", "17"}, {"idVendor", "04a9"}, {"idProduct", "1909"}});
    // The interface repeats the bus and device numbers of its device, so a search by these alone
    // could stop here. Its ids of ffff would make such a wrong match visible.
    device("2-1.4.3:1.0", {{"busnum", "2"}, {"devnum", "17"}, {"idVendor", "ffff"}, {"idProduct", "ffff"}});
    device("3-2", {{"busnum", "3"}, {"devnum", "5"}, {"idVendor", "zz"}, {"idProduct", "0001"}});
    device("1-12", {{"busnum", "1"}, {"devnum", "9"}, {"idVendor", "04b8"}, {"idProduct", "0142"}});

    struct Case {
        unsigned bus, dev;
        bool found;
        UsbIds ids;
    };
    // The top byte of a location id is the bus, and the ports follow one nibble each from the
    // left, the rest being zero: bus 2 with ports 1, 4 and 3 gives 0x02143000.
    const Case cases[] = {
        {2, 17, true, {0x04a9, 0x1909, 0x02143000}},  // bus 2, ports 1.4.3 in nibbles
        {1, 9, true, {0x04b8, 0x0142, 0x01C00000}},   // port 12 in one nibble
        {2, 1, false, {}},                            // the root hub is no device of a port
        {3, 5, false, {}},                            // unreadable vendor id
        {4, 1, false, {}},                            // not attached
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bus) + ":" + std::to_string(c.dev));
        UsbIds ids;
        EXPECT_EQ(usbIdsFromSysfs(root, c.bus, c.dev, &ids), c.found);
        // The ids are compared only for devices that should be found.
        if (!c.found) continue;
        EXPECT_EQ(ids.vendorID, c.ids.vendorID);
        EXPECT_EQ(ids.productID, c.ids.productID);
        EXPECT_EQ(ids.locationID, c.ids.locationID);
    }
    UsbIds ids;
    // A tree that is not there gives the same answer as a device that is not attached.
    EXPECT_FALSE(usbIdsFromSysfs(root / "missing", 2, 17, &ids));
}

TEST(Units, SourceNamesGiveUnitTypes) {
    struct Case {
        const char* source;
        std::optional<FunctionalUnitType> type;
        bool duplex;
    };
    // The names cover each word group, including a feeder that is not called ADF and "Film" on its
    // own, which counts as negative. "Camera" has no known word and must give no type, not a
    // default one.
    const Case cases[] = {
        {"Flatbed", FunctionalUnitType::Flatbed, false},
        {"Automatic Document Feeder", FunctionalUnitType::DocumentFeeder, false},
        {"ADF Duplex", FunctionalUnitType::DocumentFeeder, true},
        {"ADF Front", FunctionalUnitType::DocumentFeeder, false},
        {"Transparency Unit", FunctionalUnitType::PositiveTransparency, false},
        {"TMA Slides", FunctionalUnitType::PositiveTransparency, false},
        {"Negative Film", FunctionalUnitType::NegativeTransparency, false},
        {"Film", FunctionalUnitType::NegativeTransparency, false},
        {"Camera", std::nullopt, false},
    };
    for (const auto& c : cases) {
        bool duplex = false;
        EXPECT_EQ(unitTypeForSource(c.source, &duplex), c.type) << c.source;
        EXPECT_EQ(duplex, c.duplex) << c.source;
    }
}

// net-SNMP, which network backends load at sane_init, announces on the terminal
// every state folder it makes: it gets a private one, made beforehand, unless
// the user chose one.
TEST(QuietBackends, NetSnmpGetsAPrivateStateFolderUnlessTheUserChoseOne) {
    const std::filesystem::path cache = std::filesystem::path(std::getenv("TMPDIR")) / "quiet-cache";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::unsetenv("SNMP_PERSISTENT_DIR");
    ::unsetenv("SNMPCONFPATH");
    // With neither SNMP variable set, the folder is placed under XDG_CACHE_HOME and its path
    // returned.
    const std::filesystem::path dir = quietBackendLibraries();
    EXPECT_EQ(dir, cache / "orbellina/snmp");
    struct stat st {};
    // The subfolder has to exist already, or the library would make it and announce it.
    ASSERT_EQ(::stat((dir / "cert_indexes").c_str(), &st), 0);
    // The mask leaves the permission bits: access for the owner and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_STREQ(std::getenv("SNMP_PERSISTENT_DIR"), dir.c_str());
    EXPECT_EQ(std::getenv("SNMPCONFPATH"), nullptr);  // the system's configuration stays
    EXPECT_EQ(quietBackendLibraries(), dir);          // again: the folders are there

    ::setenv("SNMP_PERSISTENT_DIR", "/elsewhere", 1);
    // A folder the user has set is returned as it is and the variable is left alone.
    EXPECT_EQ(quietBackendLibraries(), "/elsewhere");
    EXPECT_STREQ(std::getenv("SNMP_PERSISTENT_DIR"), "/elsewhere");
    ::unsetenv("SNMP_PERSISTENT_DIR");
    ::unsetenv("SNMPCONFPATH");
    ::unsetenv("XDG_CACHE_HOME");
}

// SANE starts on the backend's worker while other threads read the
// environment: starting it must leave the environment block as it is.
TEST(QuietBackends, StartingSaneOnAWorkerLeavesTheEnvironmentAsItIs) {
    ::unsetenv("SNMP_PERSISTENT_DIR");  // SANE_CONFIG_DIR: the sandbox's, with no backend
    // The address of the block is kept along with a copy of each entry: adding a variable can move
    // the block, while changing one may leave it in place.
    char** const block = environ;
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);

    const auto api = libsaneApi();
    std::atomic<bool> started{false};
    SANE_Status status = SANE_STATUS_INVAL;
    // The main thread keeps calling getenv while init runs. A setenv inside init would race with
    // those calls, which is the situation this test stands for.
    std::thread worker([&] {
        status = api->init(nullptr, declineAuthorization);
        started = true;
    });
    while (!started) (void)std::getenv("HOME");
    // status is read only after the join, when the worker can no longer write it.
    worker.join();
    ASSERT_EQ(status, SANE_STATUS_GOOD);
    api->exit();

    // The same address rules out a moved block, and the equal entries below rule out an edit in
    // place.
    EXPECT_EQ(environ, block);
    std::vector<std::string> after;
    for (char** e = environ; *e != nullptr; ++e) after.emplace_back(*e);
    EXPECT_EQ(after, entries);
    EXPECT_EQ(std::getenv("SNMP_PERSISTENT_DIR"), nullptr);
}

// Opens a stand-in handle with the given options.
struct OptionsFixture {
    // Declared first and so destroyed last, after the option set that works on its handle.
    sanetest::StandIn standIn;
    SANE_Handle handle = nullptr;
    OptionSet set;
    explicit OptionsFixture(std::vector<sanetest::StandInOption> options) {
        standIn.setOptions(std::move(options));
        standIn.addDevice("stand:0");
        auto api = standIn.api();
        EXPECT_EQ(api->open("stand:0", &handle), SANE_STATUS_GOOD);
        set = OptionSet(api.get(), handle);
        EXPECT_TRUE(set.reload());
    }
};

TEST(Options, EveryConstraintKindIsKeptAndWritesHonourInexactAndReload) {
    using namespace sanetest;
    std::vector<StandInOption> o;
    // The numbers after the name begin with the lowest value, the highest and the step: 4 to 192
    // by 2.
    o.push_back(intRange("int-range", 4, 192, 2, 4));
    o.push_back(fixedRange("fixed-range", 0, 100, 0.5, 10));
    o.push_back(wordList("word-list", SANE_TYPE_INT, {-42, 0, 17, 42}, 0));
    o.push_back(stringList("string-list", {"Color", "Gray"}, "Color"));
    o.push_back(boolean("bool", false));
    o.push_back(button("button"));
    auto inexact = intRange("inexact", 0, 100, 0, 0);
    // Stands for a device that only takes whole tens: 57 / 10 * 10 = 50 in integer arithmetic. The
    // INEXACT flag tells write to read the value back.
    inexact.onSet = [](StandInOption& self, std::vector<StandInOption>&) {
        self.words[0] = self.words[0] / 10 * 10;
        return SANE_Int(SANE_INFO_INEXACT);
    };
    o.push_back(inexact);
    auto dependent = boolean("dependent", false);
    // Inactive at first, so a write must be refused until the option below clears the flag.
    dependent.d.cap |= SANE_CAP_INACTIVE;
    o.push_back(dependent);
    auto reload = boolean("enables-dependent", false);
    // Changes the capabilities of another option and asks for a reload. Until write rebuilds the
    // list, the set still holds the old copy of "dependent".
    reload.onSet = [](StandInOption& self, std::vector<StandInOption>& all) {
        for (auto& x : all) {
            if (x.name == "dependent") {
                x.d.cap = self.words[0] ? (x.d.cap & ~SANE_CAP_INACTIVE) : (x.d.cap | SANE_CAP_INACTIVE);
            }
        }
        return SANE_Int(SANE_INFO_RELOAD_OPTIONS);
    };
    o.push_back(reload);
    auto readOnly = boolean("read-only", true);
    // With detection as its only capability, the option can be read but not set.
    readOnly.d.cap = SANE_CAP_SOFT_DETECT;
    o.push_back(readOnly);
    OptionsFixture f(o);

    const auto* range = f.set.find("int-range");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->constraint, ConstraintKind::Range);
    EXPECT_EQ(f.set.find("word-list")->words, (std::vector<SANE_Word>{-42, 0, 17, 42}));
    EXPECT_EQ(f.set.find("string-list")->strings, (std::vector<std::string>{"Color", "Gray"}));

    // Values are brought inside their constraint before they are written.
    EXPECT_EQ(f.set.setNumber("int-range", 7), SANE_STATUS_GOOD);
    // 7 lies halfway between the steps 6 and 8, and halves go up.
    EXPECT_EQ(f.set.number("int-range"), 8);
    EXPECT_EQ(f.set.setNumber("int-range", 1000), SANE_STATUS_GOOD);
    // 1000 is cut to the upper end, which is itself a step: 4 + 94 * 2 = 192.
    EXPECT_EQ(f.set.number("int-range"), 192);
    EXPECT_EQ(f.set.setNumber("fixed-range", 33.3), SANE_STATUS_GOOD);
    // The nearest half to 33.3 is 33.5, which 16.16 holds exactly, so the strict comparison is
    // sound.
    EXPECT_DOUBLE_EQ(*f.set.number("fixed-range"), 33.5);
    EXPECT_EQ(f.set.setNumber("word-list", 20), SANE_STATUS_GOOD);
    // 20 is 3 away from 17 and 22 away from 42.
    EXPECT_EQ(f.set.number("word-list"), 17);
    // The text differs from the list only in case, and the value read back has the device's
    // spelling.
    EXPECT_EQ(f.set.setFromText("string-list", "gray"), SANE_STATUS_GOOD);
    EXPECT_EQ(f.set.string("string-list"), "Gray");
    // Text outside the list is refused, unlike a number, which is moved to the nearest allowed
    // value.
    EXPECT_EQ(f.set.setString("string-list", "Lineart"), SANE_STATUS_INVAL);
    EXPECT_EQ(f.set.setFromText("bool", "yes"), SANE_STATUS_GOOD);
    EXPECT_EQ(f.set.boolean("bool"), true);
    EXPECT_EQ(f.set.press("button"), SANE_STATUS_GOOD);

    // INEXACT: the device's own value is what is read back.
    EXPECT_EQ(f.set.setNumber("inexact", 57), SANE_STATUS_GOOD);
    EXPECT_EQ(f.set.lastInfo() & SANE_INFO_INEXACT, SANE_INFO_INEXACT);
    EXPECT_EQ(f.set.number("inexact"), 50);

    // Inactive and read-only options are never written; a reload makes the
    // dependent option writable.
    EXPECT_EQ(f.set.setBoolean("dependent", true), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(f.set.setBoolean("read-only", false), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(f.set.boolean("read-only"), true);
    // Compared as a difference, so the test does not depend on how many reloads came before.
    const int reloads = f.set.reloads();
    EXPECT_EQ(f.set.setBoolean("enables-dependent", true), SANE_STATUS_GOOD);
    EXPECT_EQ(f.set.reloads(), reloads + 1);
    // Looked up anew, as the reload has replaced the descriptors and earlier pointers no longer
    // hold.
    EXPECT_TRUE(f.set.find("dependent")->writable());
    EXPECT_EQ(f.set.setBoolean("dependent", true), SANE_STATUS_GOOD);
}

TEST(Options, UnusableDescriptorsAreSkipped) {
    using namespace sanetest;
    std::vector<StandInOption> o;
    auto badSize = intRange("bad-size", 0, 10, 0, 0);
    // Three bytes cannot hold a word, so the option as a whole must be left out.
    badSize.d.size = 3;
    o.push_back(badSize);
    auto badCount = wordList("bad-count", SANE_TYPE_INT, {1, 2}, 1);
    // The first word of the list is its count, and -5 cannot be a length.
    badCount.wordList[0] = -5;
    o.push_back(badCount);
    auto badType = boolean("bad-type", false);
    badType.d.type = static_cast<SANE_Value_Type>(77);
    o.push_back(badType);
    // The lowest value, 10, lies above the highest, 0.
    auto emptyRange = intRange("inverted-range", 10, 0, 0, 0);
    o.push_back(emptyRange);
    o.push_back(boolean("good", true));
    OptionsFixture f(o);
    EXPECT_EQ(f.set.find("bad-size"), nullptr);
    EXPECT_EQ(f.set.find("bad-type"), nullptr);
    // A wrong size or type costs the option, a wrong constraint only the constraint: these two
    // stay in the set as unconstrained.
    ASSERT_NE(f.set.find("bad-count"), nullptr);
    EXPECT_EQ(f.set.find("bad-count")->constraint, ConstraintKind::None);
    EXPECT_EQ(f.set.find("inverted-range")->constraint, ConstraintKind::None);
    // Reading the last option shows that it kept its own SANE number although others before it
    // were skipped.
    EXPECT_EQ(f.set.boolean("good"), true);
}

TEST(Units, OptionsGiveUnitsWithTheirCapabilities) {
    using namespace sanetest;
    std::vector<StandInOption> o = StandIn::defaultOptions();
    for (auto& x : o) {
        if (x.name == SANE_NAME_SCAN_SOURCE)
            x = stringList(SANE_NAME_SCAN_SOURCE, {"Flatbed", "ADF", "ADF Duplex", "TMA Slides"}, "ADF");
        if (x.name == SANE_NAME_SCAN_MODE) x = stringList(SANE_NAME_SCAN_MODE, {"Color", "Gray"}, "Gray");
        // Listed out of order on purpose of the check below, which expects 150, 300, 600.
        if (x.name == SANE_NAME_SCAN_RESOLUTION)
            x = wordList(SANE_NAME_SCAN_RESOLUTION, SANE_TYPE_INT, {600, 150, 300}, 300, SANE_UNIT_DPI);
    }
    OptionsFixture f(o);
    const auto units = unitSources(f.set);
    // Four sources give three units, as the two feeder names share one.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].type, FunctionalUnitType::Flatbed);
    // The slides come second although the device lists them last: the order is that of the
    // enumeration.
    EXPECT_EQ(units[1].type, FunctionalUnitType::PositiveTransparency);
    EXPECT_EQ(units[2].type, FunctionalUnitType::DocumentFeeder);
    EXPECT_EQ(units[2].source, "ADF");
    EXPECT_EQ(units[2].duplexSource, "ADF Duplex");
    // The source option currently holds "ADF", which is the feeder's one-sided source.
    EXPECT_EQ(currentUnitType(f.set, units), FunctionalUnitType::DocumentFeeder);

    // duplexBoolean is false here, so the duplex support expected below can only come from the
    // "ADF Duplex" source.
    const FunctionalUnitSpec feeder = unitSpec(f.set, units[2], false);
    EXPECT_EQ(feeder.resolutions, (std::vector<unsigned>{150, 300, 600}));
    // The native resolution is the highest one offered.
    EXPECT_EQ(feeder.nativeXResolution, 600);
    EXPECT_TRUE(feeder.supportsDuplex);
    EXPECT_EQ(feeder.documentTypes, std::vector<int>{1});
    // Pixel type 0 is offered and scanned as Gray on a device without line art.
    EXPECT_EQ(feeder.pixelTypes, (std::vector<int>{kPixelBW, kPixelGray, kPixelRGB}));
    EXPECT_EQ(modeFor(f.set, kPixelBW), "Gray");
    // The bottom-right options reach 216 by 297 mm, about 8.50 by 11.69 inches.
    EXPECT_NEAR(feeder.physicalSizeInches.width, 216 / 25.4, 1e-9);
    EXPECT_NEAR(feeder.physicalSizeInches.height, 297 / 25.4, 1e-9);

    // The unit's settings go to the options, the area converted, clamped and
    // bounded by the glass.
    ICScannerFunctionalUnit unit(feeder);
    unit.setPixelDataType(kPixelRGB);
    unit.setResolution(600);
    // The area runs from 1 to 21 inches across, and 533.4 mm is cut to the 216 mm of the glass.
    // Down the page it runs from 2 to 5 inches, so its end at 127 mm fits and stays.
    unit.setScanArea(Rect{1, 2, 20, 3});
    applyUnitSettings(f.set, unit);
    EXPECT_EQ(f.set.string(SANE_NAME_SCAN_MODE), "Color");
    EXPECT_EQ(f.set.number(SANE_NAME_SCAN_RESOLUTION), 600);
    // The tolerance leaves room for fixed-point rounding: 25.4 is stored as 1664614 / 65536,
    // slightly less than 25.4.
    EXPECT_NEAR(*f.set.number(SANE_NAME_SCAN_TL_X), 25.4, 1e-3);
    EXPECT_NEAR(*f.set.number(SANE_NAME_SCAN_TL_Y), 50.8, 1e-3);
    EXPECT_NEAR(*f.set.number(SANE_NAME_SCAN_BR_X), 216, 1e-3);
    EXPECT_NEAR(*f.set.number(SANE_NAME_SCAN_BR_Y), 127, 1e-3);
    EXPECT_TRUE(documentLoaded(f.set));
}

}  // namespace
