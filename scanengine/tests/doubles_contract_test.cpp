// What the engine relies on of its neighbours, run against the doubles and,
// where it exists, the real module: the save module Quenby through its SM_*
// entry points, and the device facade. A double that passes these behaves, for
// the engine, as the real one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/paths.h"
#include "orbtest/fake_device_facade.h"
#include "orbtest/fake_save_module.h"
#include "pardew/bindings.h"

namespace pardewtest {
namespace {

namespace fs = std::filesystem;

// ---- The save module ----------------------------------------------------------------

struct SaveModule {
    const char* name;
    bool fake;
};

void PrintTo(const SaveModule& m, std::ostream* os) { *os << m.name; }

template <class T, unsigned int (*Delete)(T**)>
struct Owned {
    T* p = nullptr;
    ~Owned() {
        if (p != nullptr) Delete(&p);
    }
};

class SaveModuleContract : public ::testing::TestWithParam<SaveModule> {
protected:
    void SetUp() override {
        if (GetParam().fake) fake_ = std::make_unique<orbtest::FakeSaveModule>();
        sm_ = GetParam().fake ? &orbtest::FakeSaveModule::EntryPoints() : &pardew::QuenbyEntryPoints();
        ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
        ASSERT_EQ(NEW_SM_XFORM_INFO(&xform_.p), 0u);
        ASSERT_EQ(NEW_SM_IMAGE_INFO(&page_.p), 0u);
        ASSERT_EQ(NEW_SM_OPTION_INFO(&options_.p), 0u);
        const foundation::WString in = foundation::WString::fromUtf8Lossless("/scan/page.tif");
        const foundation::WString out = foundation::WString::fromUtf8Lossless("/out/IMG_0001.jpg");
        page_.p->SetInFilePath(&in);
        page_.p->SetOutFilePath(&out);
        const SM_ImageProperty_Struct property{100, 100, 8, 3, 300.0, 300.0};
        page_.p->SetImageProperty(&property);
    }
    void TearDown() override { sm_->TerminateSaveModule(); }

    std::uint32_t Kept() const {
        std::uint32_t code = 0xFFFFFFFF;
        EXPECT_EQ(sm_->GetErrorMessage(&code), 1u);
        return code;
    }
    void SetJob(std::uint32_t input, std::uint32_t output) {
        ASSERT_EQ(xform_.p->SetXformType(input, output), 0u);
        ASSERT_EQ(sm_->SetXformInformation(xform_.p), 1u);
    }

    const pardew::SaveModuleEntryPoints* sm_ = nullptr;
    std::unique_ptr<orbtest::FakeSaveModule> fake_;
    Owned<ISM_XFORM_INFO, DELETE_SM_XFORM_INFO> xform_;
    Owned<ISM_IMAGE_INFO, DELETE_SM_IMAGE_INFO> page_;
    Owned<ISM_OPTION_INFO, DELETE_SM_OPTION_INFO> options_;
};

TEST_P(SaveModuleContract, AKeptCodeRefusesTheJobCallsButNotTheSetters) {
    SetJob(4322, 4321);
    EXPECT_EQ(sm_->SetCancelFlag(), 1u);
    EXPECT_EQ(Kept(), 0xA0B0Du);
    EXPECT_EQ(sm_->StartXform(), 0u);
    EXPECT_EQ(sm_->CreateImageInstance(page_.p), 0u);
    EXPECT_EQ(sm_->ReleaseImageInstance(options_.p), 0u);
    EXPECT_EQ(sm_->EndXform(), 0u);
    EXPECT_EQ(Kept(), 0xA0B0Du);
    // The engine hands over its folders and the job whatever is kept.
    ICMSTR_CLASS* folder = nullptr;
    const foundation::WString temp = foundation::WString::fromUtf8Lossless(foundation::Paths::privateTempFolder().string());
    ASSERT_EQ(NEW_CMSTR_CLASS_WSTR_LEN(&folder, &temp, 1024), 0u);
    EXPECT_EQ(sm_->SetTempFolderPath(folder), 1u);
    EXPECT_EQ(sm_->SetHessomDictionaryFolderPath(folder), 1u);
    DELETE_CMSTR_CLASS(&folder);
    EXPECT_EQ(sm_->SetXformInformation(xform_.p), 1u);
    // Only a new initialisation clears it.
    ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
    EXPECT_EQ(Kept(), 0u);
}

TEST_P(SaveModuleContract, TheFirstCodeWins) {
    EXPECT_EQ(sm_->StartXform(), 0u) << "no job";
    EXPECT_EQ(Kept(), 0xACA02u);
    EXPECT_EQ(sm_->SetCancelFlag(), 1u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

TEST_P(SaveModuleContract, AnIdleModuleIsDone) {
    SM_ProgressInfo_struct info{};
    info.totalImgCount = info.finishedImgCount = 9;
    EXPECT_EQ(sm_->GetProgressInfo(&info), 1u);
    EXPECT_EQ(info.totalImgCount, 0u);
    EXPECT_EQ(info.finishedImgCount, 0u);
    EXPECT_EQ(info.done, 1);
}

TEST_P(SaveModuleContract, NullArgumentsFail) {
    EXPECT_EQ(sm_->GetErrorMessage(nullptr), 0u);
    EXPECT_EQ(sm_->GetProgressInfo(nullptr), 0u);
    EXPECT_EQ(Kept(), 0xACA02u);
    ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
    EXPECT_EQ(sm_->SetHessomDictionaryFolderPath(nullptr), 0u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

// Pages the engine could hand over wrongly are refused with 0xACA02.
struct BadPage {
    const char* name;
    std::uint32_t output;
    std::size_t inLength, outLength;
};

TEST_P(SaveModuleContract, BadPagesAndJobsAreRefused) {
    const BadPage cases[] = {
        {"automatic_output", 4331, 10, 10},
        {"empty_input_path", 4321, 0, 10},
        {"output_path_of_1024", 4321, 10, 1024},
    };
    for (const BadPage& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
        SetJob(4322, c.output);
        const foundation::WString in(std::u16string(c.inLength, u'i'));
        const foundation::WString out(std::u16string(c.outLength, u'o'));
        page_.p->SetInFilePath(&in);
        page_.p->SetOutFilePath(&out);
        EXPECT_EQ(sm_->CreateImageInstance(page_.p), 0u);
        EXPECT_EQ(Kept(), 0xACA02u);
    }
    ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
    SetJob(4322, 4331);
    EXPECT_EQ(sm_->StartXform(), 0u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

INSTANTIATE_TEST_SUITE_P(Modules, SaveModuleContract,
                         ::testing::Values(SaveModule{"quenby", false}, SaveModule{"fake", true}),
                         [](const ::testing::TestParamInfo<SaveModule>& i) { return std::string(i.param.name); });

// ---- The device facade ---------------------------------------------------------------

// Makes a facade that lists `name`, finds it and scans `pages` plain pages.
using FacadeMaker = std::function<std::shared_ptr<pardew::ScanDeviceFacade>(const std::string& name, int pages)>;

struct Facade {
    const char* name;
    FacadeMaker make;
};

void PrintTo(const Facade& f, std::ostream* os) { *os << f.name; }

class DeviceFacadeContract : public ::testing::TestWithParam<Facade> {
protected:
    void SetUp() override {
        ASSERT_EQ(NEW_SM_SCAN_PARAM(&settings_.p), 0u);
        folder_ = foundation::Paths::privateTempFolder() / "contract";
        fs::create_directories(folder_);
    }
    Owned<ISM_SCAN_PARAM, DELETE_SM_SCAN_PARAM> settings_;
    fs::path folder_;
};

TEST_P(DeviceFacadeContract, PagesComeOneByOneThenTheSequenceEnds) {
    const auto facade = GetParam().make("Contract Scanner", 2);
    foundation::Error error;
    const auto names = facade->YsqICA_GetDSNames(&error);
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "Contract Scanner"), names->end());
    const auto device = facade->YsqICA_GetScanDevice("Contract Scanner", settings_.p, &error);
    ASSERT_TRUE(device);
    const pardew::ScanSize size;
    ASSERT_TRUE(facade->YsqICA_RequestScan(device, settings_.p, &size, (folder_ / "IMG_0001__").string(), &error));
    // Events 1 and 2 are accepted and change nothing.
    EXPECT_TRUE(facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_END_MULTIPAGE, &error));
    EXPECT_TRUE(facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_NEXT, &error));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto page = facade->YsqICA_GetImageProperty(device, settings_.p, &error);
        ASSERT_TRUE(page);
        EXPECT_FALSE(error.isSet());
        EXPECT_TRUE(fs::exists(page->imageURL));
        ASSERT_TRUE(page->imageProperty);
        EXPECT_GT(page->imageProperty->width, 0u);
        EXPECT_TRUE(facade->YsqICA_GetStatus(device, &error));
    }
    EXPECT_FALSE(facade->YsqICA_GetImageProperty(device, settings_.p, &error));
    EXPECT_FALSE(error.isSet());
}

TEST_P(DeviceFacadeContract, AnUnknownScannerIsNotFound) {
    const auto facade = GetParam().make("Contract Scanner", 1);
    foundation::Error error;
    EXPECT_FALSE(facade->YsqICA_GetScanDevice("No Such Scanner", settings_.p, &error));
    EXPECT_TRUE(error.isSet());
    EXPECT_NE(error.domain, pardew::kICADriverErrorDomain);
    EXPECT_EQ(error.code, 0xF9200);
}

TEST_P(DeviceFacadeContract, ACancelEndsTheSequenceWithTheDriversCancelCode) {
    const auto facade = GetParam().make("Contract Scanner", 3);
    foundation::Error error;
    const auto device = facade->YsqICA_GetScanDevice("Contract Scanner", settings_.p, &error);
    ASSERT_TRUE(device);
    const pardew::ScanSize size;
    ASSERT_TRUE(facade->YsqICA_RequestScan(device, settings_.p, &size, (folder_ / "IMG_0001__").string(), &error));
    ASSERT_TRUE(facade->YsqICA_GetImageProperty(device, settings_.p, &error));
    EXPECT_TRUE(facade->YsqICA_SetEvent(device, YSQICA_SETEVENT_CANCEL, &error));
    EXPECT_FALSE(facade->YsqICA_GetImageProperty(device, settings_.p, &error));
    EXPECT_EQ(error.domain, pardew::kICADriverErrorDomain);
    EXPECT_EQ(error.code, pardew::kICADriverCancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Facades, DeviceFacadeContract,
    ::testing::Values(Facade{"fake",
                             [](const std::string& name, int pages) -> std::shared_ptr<pardew::ScanDeviceFacade> {
                                 orbtest::FakeDeviceScript script;
                                 script.names = {name};
                                 script.deviceName = name;
                                 script.pages.resize(static_cast<std::size_t>(pages));
                                 return std::make_shared<orbtest::FakeDeviceFacade>(script);
                             }}),
    [](const ::testing::TestParamInfo<Facade>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pardewtest
