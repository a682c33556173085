/*
 * Checks how scanner selections and device records are stored, sent and updated. A selection goes
 * out to a property list or an Apple event and is read back, and the devices are compared field by
 * field; the update tests instead set a current selection against a stored one and look at push
 * dates and pull flags. Driver folders, connection entries and the notify byte layout are covered
 * as well. Time zone and clock are process-wide state, so tests that depend on them install a
 * scoped replacement first and let it restore the old one on leaving.
 */
#include "lorrow/nw_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "dispatch/clock.h"
#include "foundation/plist.h"
#include "lorrow/tarn_notify.h"
#include "orbtest/sandbox.h"

namespace fs = std::filesystem;
namespace ae = appleevents;
using foundation::Value;

namespace {

// Whole seconds only, which is also the precision of the date text, so dates made here survive a
// round trip unchanged.
Kelvo_ICADevice::Date at(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

// Builds a device that is complete except for what the caller leaves out: a null Bonjour name or a
// missing date stays unset. The uuid is the same for every device, so tests must tell devices
// apart by model or Bonjour name.
std::shared_ptr<Kelvo_ICADevice> device(const char* model, const char* bonjour, bool pull, bool push,
                                        std::optional<Kelvo_ICADevice::Date> date = std::nullopt) {
    auto d = std::make_shared<Kelvo_ICADevice>();
    d->modelName = model;
    if (bonjour != nullptr) d->bonjourName = bonjour;
    d->nwConnect = true;
    d->nwPull = pull;
    d->nwPush = push;
    d->nwPushLatest = date;
    d->interface = 2;
    d->uuid = "5A3B7E1005404C6A9F00000000000540";
    d->usbLocationID = 0;
    return d;
}

// Uses EXPECT throughout, so one run reports every field that differs. The optional fields compare
// as optionals: an unset date equals only another unset date, not some default time.
void expectSameDevice(const Kelvo_ICADevice& a, const Kelvo_ICADevice& b) {
    EXPECT_EQ(a.modelName, b.modelName);
    EXPECT_EQ(a.bonjourName, b.bonjourName);
    EXPECT_EQ(a.nwConnect, b.nwConnect);
    EXPECT_EQ(a.nwPull, b.nwPull);
    EXPECT_EQ(a.nwPush, b.nwPush);
    EXPECT_EQ(a.nwPushLatest, b.nwPushLatest);
    EXPECT_EQ(a.interface, b.interface);
    EXPECT_EQ(a.uuid, b.uuid);
    EXPECT_EQ(a.usbLocationID, b.usbLocationID);
}

// Switches the process time zone for one scope. The C library keeps its own copy of the zone, so
// tzset must follow each change of TZ or date conversions would go on using the former one.
struct ScopedTZ {
    std::string old;
    explicit ScopedTZ(const char* tz) {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv replaces the value.
        if (const char* o = std::getenv("TZ")) old = o;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTZ() {
        ::setenv("TZ", old.c_str(), 1);
        ::tzset();
    }
};

}  // namespace

// The zone is given as a full rule, so the result does not hang on the host's zone database. The
// second device covers the other end of the range: no Bonjour name, no date, interface 0 and a
// negative USB location, which must come back with its sign.
TEST(NWSelect, ListRoundTripsThroughItsFile) {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    Kelvo_ICANWSelect s;
    s.nwAllPush = false;
    s.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{
        device("Vessa ZA540", "Vessa ZA540 [Type2,Foo]", true, true, at(1718000000)),
        device("Vessa ZA210 USB", nullptr, false, false)};
    (*s.nwDevices)[1]->interface = 0;
    (*s.nwDevices)[1]->usbLocationID = -5;
    const fs::path file = orbtest::sandboxRoot() / "KelvNWSelector.plist";
    ASSERT_TRUE(s.writeToURL(file));
    const auto back = Kelvo_ICANWSelect::initWithContentsOfURL(file);
    ASSERT_TRUE(back && back->nwDevices);
    EXPECT_FALSE(back->nwAllPush);
    ASSERT_EQ(back->nwDevices->size(), 2u);
    // Compared by index, so the file has to keep the order of the devices as well as their values.
    for (std::size_t i = 0; i < 2; ++i) expectSameDevice(*(*back->nwDevices)[i], *(*s.nwDevices)[i]);

    // Keys in writing order; optional ones left out.
    const auto root = foundation::plist::readFile(file);
    const Value& second = (*root->find("nwDevices")->asArray())[1];
    std::vector<std::string> keys;
    for (const auto& kv : *second.asDictionary()) keys.push_back(kv.first);
    // The second device has neither a Bonjour name nor a push date, so seven of the nine keys
    // remain. Comparing vectors rather than sets makes the order part of the check.
    EXPECT_EQ(keys, (std::vector<std::string>{"modelName", "nwConnect", "nwPull", "nwPush", "interface", "uuid",
                                              "usbLocationID"}));
    // 1718000000 is 06:13:20 UTC on 10 June 2024. Summer time applies then, two hours ahead, hence
    // 08:13:20 with +0200; a winter date would carry +0100.
    EXPECT_EQ(*(*root->find("nwDevices")->asArray())[0].find("nwPushLatest")->asString(), "2024-06-10T08:13:20+0200");
}

// Both keys are written even when nothing was chosen: push defaults to on and the device list is
// an empty array, not an absent key.
TEST(NWSelect, AFreshSelectionWritesPushOnAndAnEmptyList) {
    const fs::path file = orbtest::sandboxRoot() / "fresh.plist";
    ASSERT_TRUE(Kelvo_ICANWSelect().writeToURL(file));
    const auto root = foundation::plist::readFile(file);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->find("nwAllPush")->asBool(), true);
    ASSERT_NE(root->find("nwDevices")->asArray(), nullptr);
    EXPECT_TRUE(root->find("nwDevices")->asArray()->empty());
    // A file that cannot be read gives no selection at all, which a caller can tell apart from an
    // empty one.
    EXPECT_FALSE(Kelvo_ICANWSelect::initWithContentsOfURL(orbtest::sandboxRoot() / "missing.plist"));
}

// Reads the file with an independent parser, so an error shared by our own writer and reader
// cannot cancel out. The name is printed as hex to keep the output plain ASCII whatever the
// locale; c3a9 at its end is the accented letter.
TEST(NWSelect, PythonsPlistlibReadsTheWrittenList) {
    Kelvo_ICANWSelect s;
    s.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{
        device("Vessa ZA540", "Vessa ZA540 \xC3\xA9", true, true, at(1700000000))};
    const fs::path file = orbtest::sandboxRoot() / "py.plist";
    ASSERT_TRUE(s.writeToURL(file));
    const std::string cmd =
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "x=d['nwDevices'][0]; print(d['nwAllPush'], x['bonjourName'].encode('utf-8').hex(), "
        "x['nwPushLatest'], x['interface'], x['usbLocationID'])\" '" +
        file.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // One byte less than the buffer is read, and the count n decides the string's length, so the
    // text does not depend on a terminator.
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    // The exit status is checked before the text, so a Python error shows up as such and not as a
    // puzzling mismatch.
    ASSERT_EQ(::pclose(p), 0);
    // 1700000000 is 22:13:20 UTC on 14 November 2023. The offset +0000 holds only while the
    // process runs at UTC, since this test sets no zone itself.
    EXPECT_EQ(std::string(buf, n), "True 5665737361205a4135343020c3a9 2023-11-14T22:13:20+0000 2 0\n");
}

// Reading and writing treat the interface differently. A dictionary without the key reads as 0,
// while no dictionary at all leaves -1. In writing, 0 stays 0, but a fresh device and a value of 1
// both come out as 2, so 1 does not survive a trip through the file.
TEST(ICADevice, InterfaceReadsUSBWhenMissingAndWritesTarnWhenUnset) {
    Value dict{Value::Dictionary{}};
    dict.set("modelName", "Vessa ZA540");
    EXPECT_EQ(Kelvo_ICADevice::initWithDictionary(&dict).interface, 0);
    EXPECT_EQ(Kelvo_ICADevice::initWithDictionary(nullptr).interface, -1);
    Kelvo_ICADevice fresh;
    EXPECT_EQ(fresh.dictionaryRepresentation().find("interface")->asInteger(), 2);
    fresh.interface = 1;
    EXPECT_EQ(fresh.dictionaryRepresentation().find("interface")->asInteger(), 2);
    fresh.interface = 0;
    EXPECT_EQ(fresh.dictionaryRepresentation().find("interface")->asInteger(), 0);
}

// Four devices are sent and three come back. The one without a Bonjour name keeps its place in the
// list but carries no items, and the reader drops it; a missing push date does not make a device
// incomplete.
TEST(NWSelect, AppleEventFormRoundTripsAndSkipsIncompleteDevices) {
    Kelvo_ICANWSelect s;
    s.nwAllPush = true;
    s.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{
        device("Vessa ZA540", "Vessa ZA540 [Type2,Foo]", true, true, at(1718000000)),
        device("Vessa ZA210", nullptr, true, false, at(1718000000)),  // no Bonjour name
        device("Vessa ZA220", "Vessa ZA220", true, false),            // no push date: travels with empty text
        device("Vessa ZA230", "Vessa ZA230", false, true, at(1600000000))};
    (*s.nwDevices)[3]->interface = 1;  // sent unchanged, not remapped as in the file
    const ae::Descriptor prdt = s.appleEventDescriptorRepresentation();
    // The device without a Bonjour name still travels, as an empty item list.
    ASSERT_EQ(prdt.descriptorAtIndex(1)->descriptorAtIndex(2)->numberOfItems(), 4);
    // The path from outside in: item 1 is the inner list, its item 2 the device list, item 2 of
    // that the second device, and item 1 of the device its item list.
    EXPECT_EQ(
        prdt.descriptorAtIndex(1)->descriptorAtIndex(2)->descriptorAtIndex(2)->descriptorAtIndex(1)->numberOfItems(),
        0);
    const auto back = Kelvo_ICANWSelect::initWithAppleEventDescriptor(prdt);
    EXPECT_TRUE(back.nwAllPush);
    ASSERT_TRUE(back.nwDevices);
    ASSERT_EQ(back.nwDevices->size(), 3u);
    expectSameDevice(*(*back.nwDevices)[0], *(*s.nwDevices)[0]);
    // From here the indexes differ by one, because the second device sent was dropped: result 1 is
    // source 2, and result 2 is source 3.
    expectSameDevice(*(*back.nwDevices)[1], *(*s.nwDevices)[2]);
    expectSameDevice(*(*back.nwDevices)[2], *(*s.nwDevices)[3]);

    // Without the inner list, the flag or the device list: no flag, no devices.
    ae::Descriptor noList = ae::Descriptor::list();
    // Holds the flag but no device list. The flag is true on purpose, so the false expected below
    // proves that it is not taken over from an incomplete form.
    ae::Descriptor flagOnly = ae::Descriptor::list();
    ae::Descriptor inner = ae::Descriptor::list();
    inner.insertDescriptor(ae::Descriptor::boolean(true));
    flagOnly.insertDescriptor(inner);
    ae::Descriptor notBool = ae::Descriptor::list();
    ae::Descriptor inner2 = ae::Descriptor::list();
    // An integer 1 stands where the boolean belongs. It must not be read as true, even though the
    // device list after it is well formed.
    inner2.insertDescriptor(ae::Descriptor::int32(1));
    inner2.insertDescriptor(ae::Descriptor::list());
    notBool.insertDescriptor(inner2);
    for (const auto* d : {&noList, &flagOnly, &notBool}) {
        const auto r = Kelvo_ICANWSelect::initWithAppleEventDescriptor(*d);
        EXPECT_FALSE(r.nwAllPush);
        EXPECT_FALSE(r.nwDevices);
    }
}

// Starts from a descriptor that decodes, then bends one item at a time. Without the first
// assertion the later refusals would prove nothing, as the base form might be the one refused.
TEST(ICADevice, DeviceDescriptorsWithAWrongItemAreRefused) {
    const ae::Descriptor good = device("M", "B", true, true, at(1718000000))->appleEventDescriptorRepresentation();
    ASSERT_TRUE(Kelvo_ICADevice::initWithAppleEventDescriptor(good));
    {
        // A date text that is neither empty nor a date.
        ae::Descriptor items = *good.descriptorAtIndex(1);
        ae::Descriptor bent = ae::Descriptor::list();
        for (long k = 1; k <= 9; ++k) {
            // Item 6 is the push date. Empty text there means no date and is accepted, so only
            // text that is neither empty nor a valid date leads to refusal.
            bent.insertDescriptor(k == 6 ? ae::Descriptor::utf8("yesterday") : *items.descriptorAtIndex(k));
        }
        ae::Descriptor d = ae::Descriptor::list();
        d.insertDescriptor(bent);
        EXPECT_FALSE(Kelvo_ICADevice::initWithAppleEventDescriptor(d));
    }
    // Every one of the nine positions is tried, the date included: an unset date must travel as
    // empty text, and a null descriptor does not stand in for it. The index is printed to name the
    // item wrongly accepted.
    for (long i = 1; i <= 9; ++i) {
        // Replace item i by a null descriptor.
        ae::Descriptor items = ae::Descriptor::list();
        for (long k = 1; k <= 9; ++k) {
            items.insertDescriptor(k == i ? ae::Descriptor() : *good.descriptorAtIndex(1)->descriptorAtIndex(k));
        }
        ae::Descriptor d = ae::Descriptor::list();
        d.insertDescriptor(items);
        EXPECT_FALSE(Kelvo_ICADevice::initWithAppleEventDescriptor(d)) << i;
    }
}

// A device is stamped when push is on and something was newly switched on: there was no previous
// state, push was off before, or pull is on now and was off before. With push off, or with nothing
// new, the old date stays. The return value tells whether a stamp was made.
TEST(ICADevice, PushDateIsStampedOnlyWhenPushIsSwitchedOn) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const auto old = at(1600000000);
    struct Case {
        bool push, pull;
        bool hasPrev, prevPush, prevPull;
        bool stamped;
    };
    const Case cases[] = {
        {true, false, false, false, false, true},   // new device with push
        {true, true, true, false, true, true},      // push switched on
        {true, true, true, true, false, true},      // pull switched on again
        {true, true, true, true, true, false},      // push and pull were on: keeps the old date
        {true, false, true, true, false, false},    // nothing switched on
        {false, true, false, false, false, false},  // push off
    };
    for (const auto& c : cases) {
        Kelvo_ICADevice d;
        d.nwPush = c.push;
        d.nwPull = c.pull;
        d.nwPushLatest = old;
        // Filled in for every case, but handed over only when hasPrev is set; otherwise the call
        // gets null, meaning the device was not known before.
        Kelvo_ICADevice prev;
        prev.nwPush = c.prevPush;
        prev.nwPull = c.prevPull;
        EXPECT_EQ(d.updateNWPushLatest(c.hasPrev ? &prev : nullptr), c.stamped);
        // The stamp is cut to whole seconds, so the clock's time is cut the same way before
        // comparing. In the unstamped cases the date set above must be untouched.
        EXPECT_EQ(*d.nwPushLatest,
                  c.stamped ? std::chrono::time_point_cast<std::chrono::seconds>(clock->wallNow()) : old);
    }
}

// Switching pull on for one scanner switches it off for others of the same model. Only a change
// against the stored selection counts: A newly on turns B off and reports true, whereas A already
// on before leaves both on. A newly on without a second scanner of its model changes nothing and
// gives false.
TEST(NWSelect, PullIsExclusivePerModel) {
    struct Case {
        const char* name;
        bool storedPullA;  // A had pull on before
        bool hasB;         // a second scanner of the same model, pull on
        bool expectChanged;
    };
    const Case cases[] = {
        {"switching on one of two", false, true, true},
        {"one of its model alone", false, false, false},
        {"already on before", true, true, false},
    };
    for (const auto& c : cases) {
        Kelvo_ICANWSelect now;
        now.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{device("Vessa ZA540", "A", true, false)};
        if (c.hasB) now.nwDevices->push_back(device("Vessa ZA540", "B", true, false));
        now.nwDevices->push_back(device("Vessa ZA210", "C", true, false));
        // The stored side lists B in every case, even where the current one lacks it, so a device
        // known only from storage must not count as a change.
        Kelvo_ICANWSelect stored;
        stored.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{
            device("Vessa ZA540", "A", c.storedPullA, false), device("Vessa ZA540", "B", true, false),
            device("Vessa ZA210", "C", true, false)};
        EXPECT_EQ(now.updateNWPull(stored), c.expectChanged) << c.name;
        // Index 1 is B only when hasB is set; without it C moves up to that place, so the check is
        // skipped.
        if (c.hasB) {
            EXPECT_EQ((*now.nwDevices)[1]->nwPull, !c.expectChanged) << c.name;
        }
        EXPECT_TRUE(now.nwDevices->back()->nwPull) << c.name;  // another model is left alone
    }
}

// Stored devices are matched by Bonjour name, not by model, which is "M" for both here. "A" had
// push and pull on before and keeps its date; "New" finds no match and is treated as newly added.
// An empty selection has nothing to stamp and gives false.
TEST(NWSelect, PushDatesFollowTheStoredDevicesByBonjourName) {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    Kelvo_ICANWSelect stored;
    stored.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{device("M", "A", true, true, at(1500000000))};
    Kelvo_ICANWSelect now;
    now.nwDevices = std::vector<std::shared_ptr<Kelvo_ICADevice>>{device("M", "A", true, true, at(1500000000)),
                                                                  device("M", "New", true, true)};
    EXPECT_TRUE(now.updateNWPushLatest(stored));  // the last device is new: stamped
    EXPECT_EQ((*now.nwDevices)[0]->nwPushLatest, at(1500000000));
    EXPECT_TRUE((*now.nwDevices)[1]->nwPushLatest);
    EXPECT_FALSE(Kelvo_ICANWSelect().updateNWPushLatest(stored));
}

// Sorted by date, 300, 200 and 100 give d, e, b. The two undated devices compare as equal, so
// stable_sort leaves a before c; a plain sort could swap them and make the expected text
// unreliable.
TEST(ICADevice, CompareByDatePutsNewestFirstAndUndatedLast) {
    std::vector<std::shared_ptr<Kelvo_ICADevice>> v = {device("a", "a", 0, 1), device("b", "b", 0, 1, at(100)),
                                                       device("c", "c", 0, 1), device("d", "d", 0, 1, at(300)),
                                                       device("e", "e", 0, 1, at(200))};
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x->compareByDate(*y) < 0; });
    std::string order;
    for (const auto& d : v) order += *d->modelName;
    EXPECT_EQ(order, "debac");
}

// EST5 is five hours behind UTC with no summer time, so time 0 prints as 19:00 on the previous
// day. When reading, the offset in the text decides and not the process zone: 12:30 at +0130 is
// 11:00 UTC, which is 1709204400.
TEST(ICADevice, DateTextIsStrictAndFollowsTheTimeZone) {
    ScopedTZ tz("EST5");
    EXPECT_EQ(Kelvo_ICADevice::convertStringFromDate(at(0)), "1969-12-31T19:00:00-0500");
    EXPECT_EQ(Kelvo_ICADevice::convertDateFromString(std::string("1969-12-31T19:00:00-0500")), at(0));
    EXPECT_EQ(Kelvo_ICADevice::convertDateFromString(std::string("2024-02-29T12:30:00+0130")), at(1709204400));
    // Each text breaks one rule: real calendar days (30 February fails even in a leap year), hours
    // up to 23, a T between date and time, an offset of sign and four digits below 24 hours, and
    // four plain digits for the year. The last two are well formed but their years lie outside the
    // accepted range.
    for (const char* bad :
         {"", "2024-02-30T12:00:00+0000", "2024-13-01T00:00:00+0000", "2024-01-01 00:00:00+0000",
          "2024-01-01T24:00:00+0000", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+2400",
          "+024-01-01T00:00:00+0000", "4048-06-01T00:00:00+0000", "1000-01-01T00:00:00+0000"}) {
        EXPECT_FALSE(Kelvo_ICADevice::convertDateFromString(std::string(bad))) << bad;
    }
    EXPECT_FALSE(Kelvo_ICADevice::convertDateFromString(std::nullopt));
}

// Zero counts as a value, so an entry whose second argument is 0 is complete. The copies below
// each spoil one thing: no date, capabilities that are a number instead of a dictionary, no model
// name.
TEST(ConnectDevice, OnlyEntriesWithAllFourValuesAreComplete) {
    Value caps{Value::Dictionary{}};
    caps.set("cr", 0);
    auto e = Kelvo_ConnectDevice::initWithModelName("Vessa ZA540", 0, foundation::PlistDate{1.0}, caps);
    EXPECT_TRUE(e.isComplete());
    const Value dict = e.dictionaryRepresentation();
    const auto back = Kelvo_ConnectDevice::initWithDictionary(&dict);
    ASSERT_TRUE(back);
    // Compares the written forms, so a field lost in reading would show up as a missing key.
    EXPECT_EQ(back->dictionaryRepresentation(), dict);
    auto noDate = e;
    noDate.connectLatest.reset();
    auto noCaps = e;
    noCaps.capabilities = Value(1);
    auto noName = e;
    noName.modelName.reset();
    for (const auto* x : {&noDate, &noCaps, &noName}) EXPECT_FALSE(x->isComplete());
    EXPECT_FALSE(Kelvo_ConnectDevice::initWithDictionary(nullptr));
}

TEST(ICASupport, DriversFolderYieldsModelsWithOrbelleAndYear) {
    const fs::path root = orbtest::sandboxRoot() / "drivers";
    // An ASSERT that fails in here leaves only the lambda; the test itself goes on and then fails
    // at the count of models.
    auto driver = [&](const char* folder, Value models) {
        const fs::path res = root / folder / "Contents" / "Resources";
        fs::create_directories(res);
        ASSERT_TRUE(foundation::plist::writeFile(res / "VessaDevice.plist", models));
    };
    // A key is added only when asked for, so the cases below can test an absent key, which is not
    // the same as a false or null value.
    auto model = [](bool orbelle, std::optional<std::int64_t> year, bool vsxmpu) {
        Value sdl{Value::Dictionary{}};
        if (orbelle) sdl.set("Orbelle", true);
        if (year) sdl.set("LLD_YEAR", *year);
        if (vsxmpu) sdl.set("VSXMPU", "v2");
        Value m{Value::Dictionary{}};
        m.set("KelvSDL", sdl);
        return m;
    };
    Value a{Value::Dictionary{}};
    // Of these four models only the first qualifies. The others lack the year, lack the Orbelle
    // mark or have a negative year, which could not be held in the unsigned year of the result.
    a.set("Vessa ZA540", model(true, 2021, true));
    a.set("Vessa ZA541", model(true, std::nullopt, false));
    a.set("Vessa ZA542", model(false, 2020, false));
    a.set("Vessa ZA543", model(true, -1, false));
    driver("Vessa ZuvScanner.app", a);
    // Another letter case and an extra letter after the common part of the folder name: this
    // folder must still be picked up.
    Value b{Value::Dictionary{}};
    b.set("Vessa ZA210", model(true, 2019, false));
    driver("VESSA ZUVSCANNERX.app", b);
    Value c{Value::Dictionary{}};
    c.set("Vessa ZX-10", model(true, 2018, false));
    driver("Vessa TreskScanner.app", c);  // not one of ours
    // A matching folder without a device list inside is passed over and does not stop the scan.
    fs::create_directories(root / "Vessa ZuvScannerBroken.app");

    const auto got = Kelvo_ICASupport::readSupportDevices(root);
    // The order is fixed as ZA210 before ZA540, although the ZA540 folder was created first, so
    // callers do not depend on the order in which the directory is listed.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].modelName, "Vessa ZA210");
    EXPECT_EQ(got[0].lld_year, 2019u);
    // A model without the VSXMPU key is still listed; its value is just left empty.
    EXPECT_FALSE(got[0].vsxmpu);
    EXPECT_EQ(got[1].modelName, "Vessa ZA540");
    EXPECT_EQ(got[1].vsxmpu, Value("v2"));
    EXPECT_TRUE(Kelvo_ICASupport::readSupportDevices(root / "none").empty());
    EXPECT_TRUE(Kelvo_ICASupport::sharedInstance().isEnableTarnScan("anything"));
}

// Numbers are sent with the high byte first: command 4 gives 00 04, the stamp 0x01020304 fills
// bytes 4 to 7 in reading order, and the 16 in number96 lands in byte 99, the last of its four.
// The name begins at byte 8.
TEST(TarnNotify, RequestLayoutAndReplyLengthsAreChecked) {
    tagTarnNotifyCMDRequest r;
    r.command = kTarnNotifyCancel;
    r.stamp = 0x01020304;
    r.number96 = 16;
    r.name[0] = 0xAA;
    const auto b = encodeTarnNotifyRequest(r);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x04);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[7], 0x04);
    EXPECT_EQ(b[8], 0xAA);
    EXPECT_EQ(b[99], 16);

    // A reply is exactly 272 bytes; one less or one more is refused. Lengths inside it are limited
    // instead of refused: both 200 and the far larger value with 0xFF in its top byte come out as
    // 128, so later code can use them as counts.
    std::vector<std::uint8_t> reply(272, 0);
    reply[3] = 1;
    reply[8] = 0xFF;   // interrupt length far over 128
    reply[143] = 200;  // application-info length over 128
    const auto d = decodeTarnNotifyResponse(reply.data(), reply.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 1);
    EXPECT_EQ(d->interruptLength, 128u);
    EXPECT_EQ(d->appInfoLength, 128u);
    EXPECT_FALSE(decodeTarnNotifyResponse(reply.data(), 271));
    EXPECT_FALSE(decodeTarnNotifyResponse(reply.data(), 273));
}

// The name is 32 units of 16 bits, high byte first, in 64 bytes: user, two blanks, host, then
// zeros. A longer name is cut at a whole character.
TEST(TarnNotify, RegistrationNameIsCutWithoutSplittingASurrogatePair) {
    const auto shortName = tarnRegistrationName("ann", "host");
    ASSERT_TRUE(shortName);
    const std::uint8_t expect[] = {0, 'a', 0, 'n', 0, 'n', 0, ' ', 0, ' ', 0, 'h', 0, 'o', 0, 's', 0, 't', 0, 0};
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), shortName->begin()));
    // 28 units, two blanks, one more unit, then a pair that would need units 32 and 33.
    const auto cut = tarnRegistrationName(std::string(28, 'u'), "h\xF0\x9F\x98\x80");
    ASSERT_TRUE(cut);
    // The 31st unit fills bytes 60 and 61. Only one unit is left and the pair needs two, so bytes
    // 62 and 63 stay zero instead of holding half a character.
    EXPECT_EQ((*cut)[61], 'h');
    EXPECT_EQ((*cut)[62], 0);
    EXPECT_EQ((*cut)[63], 0);
    const auto longName = tarnRegistrationName(std::string(40, 'x'), "host");
    // Forty letters fill all 32 units, so a full name has no zero at its end and readers must go
    // by the fixed length.
    EXPECT_EQ((*longName)[63], 'x');
    EXPECT_FALSE(tarnRegistrationName("", "host"));
    EXPECT_FALSE(tarnRegistrationName("ann", ""));
    // A lone 0xC3 starts a two-byte UTF-8 character that never ends, so the text cannot be
    // converted and no name is made.
    EXPECT_FALSE(tarnRegistrationName("\xC3", "host"));
}
