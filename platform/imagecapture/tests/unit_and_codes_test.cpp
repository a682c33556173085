/*
 * Checks the driver error codes, the settings of a functional unit and the values of a scanner
 * feature. The code tests walk the tables that driverCodes and saneCodes hand out as a pointer and
 * a count, and hold each entry against the lookups. The unit tests each build their own unit from
 * the flatbed() spec, so no setting passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "imagecapture/driver_codes.h"
#include "imagecapture/functional_unit.h"
#include "imagecapture/sane/codes.h"

namespace imagecapture {
namespace {

TEST(DriverCodes, TableHasUniqueCodesAndNamesThatResolve) {
    std::size_t n = 0;
    const DriverCodeInfo* codes = driverCodes(&n);
    // Stops the test here, since with an empty table the loop below would pass without checking
    // anything.
    ASSERT_GT(n, 0u);
    std::set<long> seen;
    std::set<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
        // insert().second is false for a value already in the set, so a duplicate fails at its
        // second entry.
        EXPECT_TRUE(seen.insert(codes[i].code).second) << codes[i].name;
        EXPECT_TRUE(names.insert(codes[i].name).second) << codes[i].name;
        EXPECT_EQ(driverCodeByName(codes[i].name), codes[i].code);
        // Compares addresses: the lookup must return the table's own entry, not a copy with equal
        // fields.
        EXPECT_EQ(driverCodeInfo(codes[i].code), &codes[i]);
    }
    EXPECT_EQ(driverCodeByName("PaperJam"), kDriverPaperJam);
    EXPECT_EQ(driverCodeByName("kDriverCancelled"), kDriverCancelled);
    // 0 stands for an unknown name, so it cannot also serve as a driver code.
    EXPECT_EQ(driverCodeByName("NoSuchCode"), 0);
    // Literal numbers, so that renumbering a constant fails here even if table and lookups still
    // agree.
    EXPECT_EQ(kDriverCancelled, -9924);
    EXPECT_EQ(kDriverBusy, -9926);
    EXPECT_EQ(kDriverSessionBusy, -9925);
    EXPECT_EQ(kDriverOpenFailed, -9900);
}

TEST(DriverCodes, AMeaningSaneHasTooTakesItsNumberAndOurOwnMeaningsNoneOfSanes) {
    struct Shared {
        long code;
        SANE_Status status;
    };
    const Shared shared[] = {
        {kDriverCancelled, SANE_STATUS_CANCELLED},      {kDriverBusy, SANE_STATUS_DEVICE_BUSY},
        {kDriverNotSupported, SANE_STATUS_UNSUPPORTED}, {kDriverPaperJam, SANE_STATUS_JAMMED},
        {kDriverNoDocument, SANE_STATUS_NO_DOCS},       {kDriverCoverOpen, SANE_STATUS_COVER_OPEN},
        {kDriverIOFailure, SANE_STATUS_IO_ERROR},
    };
    std::set<long> sharedCodes;
    for (const auto& s : shared) {
        EXPECT_EQ(s.code, sane::saneDriverCode(s.status)) << driverCodeInfo(s.code)->name;
        sharedCodes.insert(s.code);
    }
    // Every other code of ours: neither in SANE's table nor anywhere in its
    // numbering, -(9950 + status).
    std::set<long> saneTable;
    // n is filled twice, first with the size of SANE's table and then with that of the driver
    // table; each loop must run before the next call overwrites it.
    std::size_t n = 0;
    const sane::SaneCodeInfo* saneCodes = sane::saneCodes(&n);
    for (std::size_t i = 0; i < n; ++i) saneTable.insert(saneCodes[i].code);
    const DriverCodeInfo* codes = driverCodes(&n);
    for (std::size_t i = 0; i < n; ++i) {
        // Shared codes were matched to their SANE status above; the rest must stay clear of SANE.
        if (sharedCodes.count(codes[i].code) != 0) continue;
        EXPECT_EQ(saneTable.count(codes[i].code), 0u) << codes[i].name;
        // Bars 64 numbers, -9950 (status 0) down to -10013 (status 63); -10014 is allowed again.
        EXPECT_FALSE(codes[i].code <= -9950 && codes[i].code > -9950 - 64) << codes[i].name;
    }
}

TEST(DriverCodes, ErrorsCarryTheDomainTheCodeAndTheText) {
    const auto e = driverError(kDriverPaperJam);
    EXPECT_EQ(e.domain, kDriverErrorDomain);
    EXPECT_EQ(e.code, kDriverPaperJam);
    EXPECT_FALSE(e.message.empty());
    const auto m = driverMessage("CCAP_SOURCE_TYPE,6");
    EXPECT_EQ(m.code, kDriverMessage);
    EXPECT_EQ(m.message, "CCAP_SOURCE_TYPE,6");
}

// The spec leaves out 1200 dpi, 16 bits and RGB, and sets neither document types nor duplex; the
// refusals tested below rest on these gaps.
FunctionalUnitSpec flatbed() {
    FunctionalUnitSpec s;
    s.type = FunctionalUnitType::Flatbed;
    s.physicalSizeInches = Size{8.5, 11.0};
    s.nativeXResolution = s.nativeYResolution = 600;
    s.resolutions = {75, 150, 300, 600};
    s.bitDepths = {1, 8};
    s.pixelTypes = {kPixelBW, kPixelGray};
    return s;
}

TEST(FunctionalUnit, RefusesWhatItDoesNotSupportAndKeepsItsValue) {
    ICScannerFunctionalUnit u(flatbed());
    // A supported value goes in first, so that the getter can show the refused one did not replace
    // it.
    ASSERT_TRUE(u.setResolution(150));
    EXPECT_FALSE(u.setResolution(1200));
    EXPECT_EQ(u.resolution(), 150u);
    ASSERT_TRUE(u.setBitDepth(1));
    EXPECT_FALSE(u.setBitDepth(16));
    EXPECT_EQ(u.bitDepth(), 1u);
    ASSERT_TRUE(u.setPixelDataType(kPixelGray));
    EXPECT_FALSE(u.setPixelDataType(kPixelRGB));
    EXPECT_EQ(u.pixelDataType(), kPixelGray);
    EXPECT_FALSE(u.setMeasurementUnit(2));
    EXPECT_EQ(u.measurementUnit(), kUnitInches);
    // A unit without a feeder's document types refuses any.
    EXPECT_FALSE(u.setDocumentType(1));
    // Duplex stays off without duplex support.
    u.setDuplexScanningEnabled(true);
    EXPECT_FALSE(u.duplexScanningEnabled());
}

TEST(FunctionalUnit, PixelsMeanNativeResolutionForTheGlassAndCurrentResolutionForTheArea) {
    ICScannerFunctionalUnit u(flatbed());
    ASSERT_TRUE(u.setResolution(300));
    EXPECT_EQ(u.physicalSize(), (Size{8.5, 11.0}));
    ASSERT_TRUE(u.setMeasurementUnit(kUnitPixels));
    // 8.5 x 600 = 5100 and 11 x 600 = 6600; the current 300 dpi would give 2550 x 3300.
    EXPECT_EQ(u.physicalSize(), (Size{5100, 6600}));
    u.setScanArea(Rect{0, 0, 2480, 3000});
    EXPECT_EQ(u.scanArea(), (Rect{0, 0, 2480, 3000}));
    // The area is kept on the paper: at 150 dpi it has half the pixels.
    ASSERT_TRUE(u.setResolution(150));
    EXPECT_EQ(u.scanArea(), (Rect{0, 0, 1240, 1500}));
    ASSERT_TRUE(u.setMeasurementUnit(kUnitInches));
    // Divided by 300, the resolution when the area was set, not the current 150: about 8.27
    // inches.
    EXPECT_DOUBLE_EQ(u.scanArea().width, 2480.0 / 300);
}

TEST(FunctionalUnit, ProgressObserversSeeChangesOnlyUntilRemoved) {
    ICScannerFunctionalUnit u(flatbed());
    std::vector<double> seen;
    // The observer holds seen by reference, and seen is destroyed before u, so it must be removed
    // before the test ends.
    const auto token = u.addProgressObserver([&](double p) { seen.push_back(p); });
    u.setScanProgressPercentDone(5);
    u.setScanProgressPercentDone(5);  // no change, no call
    u.setScanProgressPercentDone(10);
    u.removeProgressObserver(token);
    u.setScanProgressPercentDone(15);
    EXPECT_EQ(seen, (std::vector<double>{5, 10}));
}

TEST(ScannerFeature, EnumerationTakesOnlyItsValuesButMayReportAnother) {
    auto f = ICScannerFeature::enumeration("CVF_X", {0, 2, 4}, 7, 2);
    // 7 is outside the list, yet the feature holds it; only setCurrentValue checks against the
    // list.
    EXPECT_EQ(f->currentValue(), 7);  // as the device reports it
    EXPECT_FALSE(f->hasValue(7));
    EXPECT_FALSE(f->setCurrentValue(3));
    EXPECT_TRUE(f->setCurrentValue(4));
    EXPECT_EQ(f->currentValue(), 4);
    // Starts as true, so that reading false afterwards proves setValue took effect.
    auto b = ICScannerFeature::boolean("CVF_B", true);
    EXPECT_EQ(b->type(), FeatureType::Boolean);
    b->setValue(false);
    EXPECT_FALSE(b->value());
}

}  // namespace
}  // namespace imagecapture
