/*
 * Checks the facts that the core writes into the model at start: installed OCR languages, folders,
 * the temporary folder and the registered devices. Each test prepares the fake model or the file
 * system, runs one initialisation call and reads the result back by numeric key. The keys are
 * plain numbers here, so a changed key in the core shows up as a failed expectation.
 */
#include "core/facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/interface.h"
#include "core/model_bridge.h"
#include "coretest/fake_driver.h"
#include "coretest/recording_hosts.h"
#include "foundation/paths.h"
#include "modelfake/model_fake.h"

namespace fs = std::filesystem;

namespace {

class FactsTest : public ::testing::Test {
  protected:
    // The assertion ends a test before its body when the UI control can't start, because the calls
    // under test expect an initialised model.
    void SetUp() override { ASSERT_TRUE(core::m_UIControll.Initialize(core::kFirstStartToken)); }
    coretest::CoreFixture fixture_;
    modelfake::FakeModel& model_ = modelfake::FakeModel::instance();
};

TEST_F(FactsTest, OcrLanguagesFollowTheDataFilesPresent) {
    const fs::path data = fs::temp_directory_path() / "tessdata-facts";
    fs::create_directories(data);
    for (const char* lang : {"eng", "kor"}) std::ofstream(data / (std::string(lang) + ".traineddata")) << "x";
    // A folder of that name is not a language file.
    fs::create_directories(data / "jpn.traineddata");
    ::setenv("TESSDATA_PREFIX", data.c_str(), 1);
    // The data folder is taken from TESSDATA_PREFIX during this call, so the variable has to be
    // set before it and can be dropped straight after.
    core::CInterface::InitializeOSInfomation(core::kFirstStartToken);
    ::unsetenv("TESSDATA_PREFIX");

    const uint32_t version = core::OcrEngineVersion();
    // The packed version holds the major number in its top byte, so 5.3.0 is 0x05030000 and the
    // shift gives 5.
    ASSERT_GE(version >> 24, 4u) << "Tesseract 4 or later is what the OCR road uses";
    struct Row {
        uint32_t installed, versionId;
        bool present;
    };
    // Two rows are present, matching the two files written above. An absent language must store
    // both the not-installed value and a version of 0.
    for (const Row& r : {Row{0x1000c, 0x10011, true}, Row{0x1000f, 0x10014, true}, Row{0x1000b, 0x10010, false},
                         Row{0x1000d, 0x10012, false}, Row{0x1000e, 0x10013, false}}) {
        SCOPED_TRACE(r.installed);
        EXPECT_EQ(model_.storedValue(r.installed), uint32_t(r.present ? core::kInstalled : core::kNotInstalled));
        EXPECT_EQ(model_.storedValue(r.versionId), r.present ? version : 0u);
    }
    EXPECT_EQ(model_.storedString(0x20007), foundation::Paths::preferencesFolder().string());
    EXPECT_TRUE(fs::is_directory(foundation::Paths::preferencesFolder()));
    EXPECT_EQ(model_.storedString(0x20002), foundation::Paths::resourcesFolder().string());
    EXPECT_EQ(model_.storedString(0xa000f), ORB_VERSION);
}

TEST(PackVersionTest, PacksFourNumbersAByteEach) {
    struct Case {
        const char* text;
        uint32_t packed;
    };
    // Missing parts count as 0, a part without leading digits is 0, a suffix such as -rc2 is
    // dropped, and a fifth number is ignored. A part above 255 is capped, so 300.1 gives
    // 0xFF010000 rather than spilling into its neighbour.
    for (const Case& c :
         {Case{"5.3.0", 0x05030000}, Case{"1.2.3.4", 0x01020304}, Case{"4.1.1-rc2", 0x04010100}, Case{"", 0},
          Case{"x.2", 0x00020000}, Case{"300.1", 0xFF010000}, Case{"1.2.3.4.5", 0x01020304}}) {
        EXPECT_EQ(core::PackVersion(c.text), c.packed) << c.text;
    }
}

TEST_F(FactsTest, TemporaryFolderReplacedOnlyWhenMissing) {
    model_.setString(0xa0009, "/no/such/folder");
    // All bits set marks the value as unset: the call then fills it from 0x10001, here 4662. The
    // second half stores 4661 first and expects it to survive.
    model_.setValue(0x50000, uint32_t(-1));
    model_.setValue(0x10001, 4662);
    core::CInterface::InitializeOSInfomation2(core::kFirstStartToken);
    const std::string work = model_.storedString(0xa0009);
    EXPECT_TRUE(fs::is_directory(work)) << work;
    EXPECT_EQ(model_.storedValue(0x50000), 4662u);

    const fs::path own = fs::temp_directory_path() / "own-temp";
    fs::create_directories(own);
    model_.setString(0xa0009, own.string());
    model_.setValue(0x50000, 4661);
    core::CInterface::InitializeOSInfomation2(core::kFirstStartToken);
    EXPECT_EQ(model_.storedString(0xa0009), own.string());
    EXPECT_EQ(model_.storedValue(0x50000), 4661u);
}

TEST_F(FactsTest, DeviceRegistrationWritesItsSlot) {
    model_.setValue(0x10018, 5050);
    // The index counts from 0 while the keys count from 1, so index 2 writes the keys ending in 3,
    // such as 0x2000003, and index 0 further down writes 0x1040001.
    ASSERT_TRUE(core::CInterface::SetDevice(core::kFirstStartToken, "Vessa Q", 2));
    EXPECT_EQ(model_.storedString(0x2000003), "Vessa Q");
    EXPECT_EQ(model_.storedString(0x2020003), "Vessa Q");
    EXPECT_TRUE(fs::is_regular_file(model_.storedString(0x2030003))) << model_.storedString(0x2030003);
    EXPECT_EQ(model_.storedString(0x2010003), foundation::Paths::preferencesFolder().string());
    EXPECT_EQ(model_.storedValue(0x1040003), uint32_t(core::kManualPresent));

    // Without the 5050 switch the manual is looked for, and none is installed.
    model_.setValue(0x10018, 0);
    ASSERT_TRUE(core::CInterface::SetDevice(core::kFirstStartToken, "Vessa Q", 0));
    EXPECT_EQ(model_.storedValue(0x1040001), uint32_t(core::kManualAbsent));
}

TEST_F(FactsTest, FakeDriverRegistersDevicesSortedOrTheCurrentOneAlone) {
    coretest::FakeDriverScope driver;
    // Given in reverse order so that the expected A before B can only come from sorting.
    driver->setDevices({"Vessa B", "Vessa A"});
    ASSERT_TRUE(core::GetScanDriver()->UpdateDeviceInfomation(core::kFirstStartToken));
    EXPECT_EQ(model_.storedString(0x2000001), "Vessa A");
    EXPECT_EQ(model_.storedString(0x2000002), "Vessa B");
    EXPECT_EQ(model_.storedValue(0x200ffff), 2u);

    // The current-device value names the key of slot 1. Only that slot is then registered: Vessa C
    // stays although the driver doesn't list it, and slot 2 remains empty.
    model_.setValue(0x2000000, 0x2000001);
    model_.setString(0x2000001, "Vessa C");
    model_.setString(0x2000002, "");
    ASSERT_TRUE(core::GetScanDriver()->InitializeDeviceInfomation(core::kFirstStartToken));
    EXPECT_EQ(model_.storedString(0x2000001), "Vessa C");
    EXPECT_EQ(model_.storedString(0x2000002), "");
}

}  // namespace
