// The settings model's small helpers: settings-file paths by host tag and the
// web manual's device key.
#include <gtest/gtest.h>

#include <fstream>

#include "Class/UC_Utility.h"
#include "orbtest/sandbox.h"

namespace fennick {
namespace {

// A host tag goes between the base name and the extension after an underscore, so "Pdr" gives
// UICOM_Pdr.DAT. A null pointer, an empty tag, a name that is not accepted such as "Viewer", and a
// tag holding a slash or an asterisk all fall back to plain UICOM.DAT.
TEST(Utility, CreatePathAddsOnlyASafeHostTag) {
    const std::string folder = (orbtest::sandboxRoot() / "paths").string() + "/";
    struct Case {
        std::optional<std::string> host;
        const char* path;
    };
    const Case cases[] = {
        {std::nullopt, "UICOM.DAT"},
        {std::string("Fhw_Scan"), "UICOM_Fhw_Scan.DAT"},
        {std::string("Pdr"), "UICOM_Pdr.DAT"},
        {std::string("Viewer"), "UICOM.DAT"},
        {std::string("Fhw/../x"), "UICOM.DAT"},
        {std::string("Fhw*"), "UICOM.DAT"},
        {std::string(""), "UICOM.DAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        const std::string* host = c.host ? &*c.host : nullptr;
        EXPECT_EQ(UC_Utility::CreatePath(folder, "UICOM", host, ".DAT"), folder + c.path);
        std::string path;
        // The path must be filled in even when the answer is false. False depends on no such file
        // existing yet, so this loop has to run before the file below is created.
        EXPECT_FALSE(UC_Utility::CreatePathAndExist(&path, folder, "UICOM", host, ".DAT"));
        EXPECT_EQ(path, folder + c.path);
    }
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "UICOM_Fhw_Scan.DAT") << "x";
    const std::string tag = "Fhw_Scan";
    std::string path;
    EXPECT_TRUE(UC_Utility::CreatePathAndExist(&path, folder, "UICOM", &tag, ".DAT"));
}

// Null and an empty key are distinct answers: "Pelloran K1" lacks a word and gives null, while
// "Pelloran" alone gives an empty key. "Mark" is skipped, so "Pelloran K1 Mark III" gives K1+III.
TEST(Utility, WebManualKeys) {
    struct Case {
        const char* model;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"Pelloran K1 20", std::string("K1+20")},
        {"Pelloran K1 Mark III", std::string("K1+III")},
        {"Vessa Skell 30 series", std::string("30+series")},
        {"Pelloran", std::string("")},
        {"Vessa ZA540", std::string("")},
        {"Vessa Pelloran K1 20", std::string("")},  // the line's name only at the start
        {"Pelloran K1", std::nullopt},              // the second word runs past the end
        {"Pelloran K1 Mark", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetDeviceForWebManual(c.model), c.key) << c.model;
    }
}

}  // namespace
}  // namespace fennick
