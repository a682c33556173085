// What the engine relies on of its neighbours, run against the doubles and the
// real modules: the save module Quenby through its SM_* entry points here, and
// the device facade (its suite is shared with the road's program, which runs
// it against the device layer). A double that passes these behaves, for the
// engine, as the real one does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "contract/device_facade_contract.h"
#include "foundation/paths.h"
#include "orbtest/fake_device_facade.h"
#include "orbtest/fake_save_module.h"
#include "pardew/bindings.h"

namespace pardewtest {
namespace {

// ---- The save module ----------------------------------------------------------------

struct SaveModule {
    const char* name;
    bool fake;
};

void PrintTo(const SaveModule& m, std::ostream* os) { *os << m.name; }

// Owns one object of a NEW_* and DELETE_* pair: NEW_* fills p through its address, and the
// destructor hands the same address to Delete. A null p, as after a NEW_* that was never reached,
// is left alone.
template <class T, unsigned int (*Delete)(T**)>
struct Owned {
    T* p = nullptr;
    ~Owned() {
        if (p != nullptr) Delete(&p);
    }
};

// Runs its bodies through sm_, a table of entry points taken from the real module or from the
// fake, so no body needs to know which one it tests.
class SaveModuleContract : public ::testing::TestWithParam<SaveModule> {
  protected:
    void SetUp() override {
        if (GetParam().fake) fake_ = std::make_unique<orbtest::FakeSaveModule>();
        sm_ = GetParam().fake ? &orbtest::FakeSaveModule::EntryPoints() : &pardew::QuenbyEntryPoints();
        // Mind the two conventions: the entry points answer 1 for success and 0 for failure, while
        // NEW_* and SetXformType answer 0 for success.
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
    // sm_ is set before the first ASSERT in SetUp, so it is valid here even when SetUp stopped
    // early. The Owned members go later, with the fixture object.
    void TearDown() override { sm_->TerminateSaveModule(); }

    std::uint32_t Kept() const {
        // Starts at a value other than 0, so a call that answers 1 without writing cannot pass for
        // "no code kept".
        std::uint32_t code = 0xFFFFFFFF;
        EXPECT_EQ(sm_->GetErrorMessage(&code), 1u);
        return code;
    }
    void SetJob(std::uint32_t input, std::uint32_t output) {
        // ASSERT leaves SetJob alone: after a failure here the calling test is marked failed but
        // goes on.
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
    // Setting the flag succeeds and at the same time makes the module keep 0xA0B0D, which is what
    // the refusals below rest on.
    EXPECT_EQ(sm_->SetCancelFlag(), 1u);
    EXPECT_EQ(Kept(), 0xA0B0Du);
    EXPECT_EQ(sm_->StartXform(), 0u);
    EXPECT_EQ(sm_->CreateImageInstance(page_.p), 0u);
    EXPECT_EQ(sm_->ReleaseImageInstance(options_.p), 0u);
    EXPECT_EQ(sm_->EndXform(), 0u);
    // Four refusals later the code is unchanged: a refused job call puts no code of its own in its
    // place.
    EXPECT_EQ(Kept(), 0xA0B0Du);
    // The engine hands over its folders and the job whatever is kept.
    ICMSTR_CLASS* folder = nullptr;
    const foundation::WString temp = foundation::WString::fromUtf8Lossless(foundation::Paths::workFolder().string());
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
    // The flag is accepted, but its 0xA0B0D does not displace the 0xACA02 that the start without a
    // job left.
    EXPECT_EQ(sm_->SetCancelFlag(), 1u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

TEST_P(SaveModuleContract, AnIdleModuleIsDone) {
    SM_ProgressInfo_struct info{};
    // Both counts start at 9, so the zeros below prove that the call wrote them.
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
    // Clears the 0xACA02 of the calls above; otherwise the last check would pass on the old code,
    // whatever the null folder did.
    ASSERT_EQ(sm_->InitializeSaveModule(), 1u);
    EXPECT_EQ(sm_->SetHessomDictionaryFolderPath(nullptr), 0u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

// Pages the engine could hand over wrongly are refused with 0xACA02.
struct BadPage {
    const char* name;
    std::uint32_t output;
    // In UTF-16 units: the test fills each path with that many letters, so 0 makes an empty path.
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
        // As the first code wins, each case needs a fresh start: a code left by the case before
        // would refuse the page by itself and satisfy Kept() too.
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
    // SetJob expects the module to take output 4331; the refusal comes later, from StartXform here
    // and from CreateImageInstance in the first case above.
    SetJob(4322, 4331);
    EXPECT_EQ(sm_->StartXform(), 0u);
    EXPECT_EQ(Kept(), 0xACA02u);
}

// Each body runs twice, for example as Modules/SaveModuleContract.TheFirstCodeWins/quenby and the
// same name ending in /fake.
INSTANTIATE_TEST_SUITE_P(Modules, SaveModuleContract,
                         ::testing::Values(SaveModule{"quenby", false}, SaveModule{"fake", true}),
                         [](const ::testing::TestParamInfo<SaveModule>& i) { return std::string(i.param.name); });

// ---- The device facade ---------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Facades, DeviceFacadeContract,
    ::testing::Values(Facade{
        "fake",
        [](int pages, int waitAt) {
            orbtest::FakeDeviceScript script;
            // The name must be the same in the list, on the device and in the FacadeUnderTest
            // below, since the suite looks for f.name in the list and then asks for the device by
            // it.
            script.names = {"Contract Scanner"};
            script.deviceName = "Contract Scanner";
            script.pages.resize(static_cast<std::size_t>(pages));
            // waitAt counts from 1 and 0 means no wait, hence the shift: make(3, 2) gives three
            // pages and pauses pages[1].
            if (waitAt > 0) script.pages[static_cast<std::size_t>(waitAt - 1)].pause = true;
            return FacadeUnderTest{nullptr, std::make_shared<orbtest::FakeDeviceFacade>(script), "Contract Scanner"};
        }}),
    FacadeName);

}  // namespace
}  // namespace pardewtest
