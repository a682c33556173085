/*
 * Tests what the library reports about its surroundings: bytes per image line, fixed folders and
 * platform answers, a sibling application, library loading, pools and the Bonjour selection. The
 * path tests depend on XDG_CONFIG_HOME and the sandbox folder, and the sibling test writes the
 * very settings list that the search reads. Two tests touch the global
 * strOptionBonjourSelectGlobal: one expects it to be unset, the other sets it from a second thread
 * and clears it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "foundation/paths.h"
#include "foundation/plist.h"
#include "orbtest/sandbox.h"
#include "ysqcml_func.h"

using foundation::WString;

namespace {

// A line too long for 32 bits comes back as 0xFFFFFFFF. Wrapping would give a small number
// instead, and a buffer sized by it would be too short for the line.
TEST(BytesPerLine, WidthsIncludingThoseWhoseLinesOverflow32Bits) {
    struct Case {
        const char* name;
        unsigned int (*fn)(unsigned int);
        unsigned int width;
        unsigned int bytes;
    };
    // BW packs 8 pixels into a byte and rounds up, so 9 pixels take 2 bytes; in 32 bits,
    // 0xFFFFFFFF + 7 would wrap to 6 and give 0. The limits are the last widths that fit:
    // 0x7FFFFFFF * 2 = 0xFFFFFFFE and 0x2AAAAAAA * 6 = 0xFFFFFFFC. For Color24, 0x55555555 * 3 is
    // exactly 0xFFFFFFFF, so there a true size equals the overflow value.
    const Case cases[] = {
        {"BW 1", ComGetBytesPerLineForBW, 1, 1},
        {"BW 8", ComGetBytesPerLineForBW, 8, 1},
        {"BW 9", ComGetBytesPerLineForBW, 9, 2},
        {"BW 0", ComGetBytesPerLineForBW, 0, 0},
        {"BW widest", ComGetBytesPerLineForBW, 0xFFFFFFFFu, 0x20000000u},  // no wrap of width + 7
        {"Gray8", ComGetBytesPerLineForGray8, 5100, 5100},
        {"Gray16", ComGetBytesPerLineForGray16, 5100, 10200},
        {"Gray16 at the limit", ComGetBytesPerLineForGray16, 0x7FFFFFFFu, 0xFFFFFFFEu},
        {"Gray16 beyond", ComGetBytesPerLineForGray16, 0x80000000u, 0xFFFFFFFFu},
        {"Color24", ComGetBytesPerLineForColor24, 5100, 15300},
        {"Color24 at the limit", ComGetBytesPerLineForColor24, 0x55555555u, 0xFFFFFFFFu},
        {"Color24 beyond", ComGetBytesPerLineForColor24, 0x55555556u, 0xFFFFFFFFu},
        {"Color48", ComGetBytesPerLineForColor48, 5100, 30600},
        {"Color48 at the limit", ComGetBytesPerLineForColor48, 0x2AAAAAAAu, 0xFFFFFFFCu},
        {"Color48 beyond", ComGetBytesPerLineForColor48, 0x2AAAAAABu, 0xFFFFFFFFu},
        {"Color48 widest", ComGetBytesPerLineForColor48, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.width), c.bytes) << c.name;
}

TEST(FixedPaths, FoldersAndFacts) {
    WString out;
    ASSERT_EQ(ComGetTempPath(0, &out), 0u);
    // XDG_CONFIG_HOME must be set, since a std::string cannot be made from a null pointer. This
    // path ends in a slash, ready for a file name; the library path below does not.
    EXPECT_EQ(out.toUtf8(), std::string(std::getenv("XDG_CONFIG_HOME")) + "/Vessa/Driftel/");
    ASSERT_EQ(ComGetDrumletLibraryPath(0, &out), 0u);
    EXPECT_EQ(out.toUtf8(), (foundation::Paths::pluginsFolder() / "KelvSDC.framework").string());
    EXPECT_EQ(ComGetTempPath(0, nullptr), CMERR_BAD_ARGUMENT);

    EXPECT_EQ(ComWinOrNot(), 0);
    EXPECT_EQ(ComMacOrNot(), 1);
    EXPECT_EQ(ComTWAINExist(), 0);
    EXPECT_EQ(YsqCheckCryptProtectMemory(), 1);

    // The sibling search reads its list from this path, and the next test writes it there.
    EXPECT_EQ(tamsin::utilitySettingsPath(),
              foundation::Paths::installerVessaFolder() / "Orbellina" / "KelvUtilitySetting.plist");
}

// The list holds a path under AppInfo, Orbelle, AppPath. Only the folder of that path matters: the
// search looks in it for a folder named Vessa Orbelle.app. So Other.app beside the bundle gives 1,
// while a path inside the bundle gives 0. A list that is missing or has another shape gives 0 as
// well.
TEST(FixedPaths, SiblingApplicationIsFoundThroughTheUtilitySettingsList) {
    namespace fs = std::filesystem;
    using foundation::Value;
    const fs::path list = tamsin::utilitySettingsPath();
    const fs::path apps = orbtest::sandboxRoot() / "Applications";
    fs::create_directories(apps / "Vessa Orbelle.app" / "Contents");
    fs::create_directories(apps / "plain");
    std::ofstream(apps / "plain" / "Vessa Orbelle.app") << "a file, not a bundle";

    // Builds the nested dictionaries from the inside out. It takes a Value and not a string, so a
    // case can put a number where the path belongs.
    auto withPath = [](Value appPath) {
        Value orbelle;
        orbelle.set("AppPath", std::move(appPath));
        Value info;
        info.set("Orbelle", std::move(orbelle));
        Value root;
        root.set("AppInfo", std::move(info));
        return root;
    };
    const std::string bundle = (apps / "Vessa Orbelle.app").string();
    const struct Case {
        const char* what;
        std::optional<Value> contents;  // nullopt: no file
        int expected;
    } cases[] = {
        {"no list", std::nullopt, 0},
        {"the sibling's own path", withPath(Value(bundle)), 1},
        {"any path in its folder", withPath(Value((apps / "Other.app").string())), 1},
        {"trailing slash", withPath(Value(bundle + "/")), 1},
        {"folder without the bundle", withPath(Value((apps / "Vessa Orbelle.app" / "Contents" / "x").string())), 0},
        {"bundle name is a file", withPath(Value((apps / "plain" / "x").string())), 0},
        {"relative path", withPath(Value("Applications/x")), 0},
        {"path not a string", withPath(Value(7)), 0},
        {"no Orbelle", Value(Value::Dictionary{{"AppInfo", Value(Value::Dictionary{})}}), 0},
        {"no AppInfo", Value(Value::Dictionary{{"Other", Value(1)}}), 0},
        {"root not a dictionary", Value(Value::Array{Value(bundle)}), 0},
    };
    for (const auto& c : cases) {
        // The list path is the same for all cases, so without this the case with no list would
        // find one left from before.
        fs::remove(list);
        if (c.contents) {
            fs::create_directories(list.parent_path());
            ASSERT_TRUE(foundation::plist::writeFile(list, *c.contents)) << c.what;
        }
        EXPECT_EQ(ComOrbelle1Exist(), c.expected) << c.what;
    }
    // The list as the installer may write it: binary, or damaged.
    ASSERT_TRUE(foundation::plist::writeFile(list, withPath(Value(bundle)), foundation::plist::Format::Binary));
    EXPECT_EQ(ComOrbelle1Exist(), 1) << "binary list";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the search reads it.
    std::ofstream(list, std::ios::trunc) << "<plist><dict><key>AppInfo</key>";
    EXPECT_EQ(ComOrbelle1Exist(), 0) << "truncated list";
}

TEST(LibrariesAndPools, NothingIsLoaded) {
    // Where this file exists, a real loader would return a handle for it, so null shows that the
    // call does not load.
    const WString path = WString::fromUtf8Lossless("/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(ComLoadLibrary(&path), nullptr);
    EXPECT_EQ(ComLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(ComGetProcAddress(nullptr, "malloc"), nullptr);
    EXPECT_EQ(ComUnloadLibrary(nullptr), CMERR_BAD_ARGUMENT);

    // The pools are nested and deleted from the inside out; the handles only have to be non-null.
    void* outer = ComCreateAutoPool();
    void* inner = ComCreateAutoPool();
    EXPECT_NE(outer, nullptr);
    EXPECT_NE(inner, nullptr);
    EXPECT_EQ(ComDeleteAutoPool(inner), 0u);
    EXPECT_EQ(ComDeleteAutoPool(outer), 0u);
}

TEST(BonjourSelection, KeepsACopyOrNothing) {
    tamsin::BonjourSelection selection;
    EXPECT_FALSE(selection.get().has_value());
    WString name = WString::fromUtf8Lossless("Scanner \xC3\xA9 (A1)");
    selection.set(&name);
    // The caller's string is changed in place after set, so a selection that kept a pointer to it
    // would show the new text.
    name.units().assign(u"changed by the caller");
    ASSERT_TRUE(selection.get().has_value());
    EXPECT_EQ(selection.get()->toUtf8(), "Scanner \xC3\xA9 (A1)");
    selection.set(nullptr);
    EXPECT_FALSE(selection.get().has_value());
    EXPECT_FALSE(strOptionBonjourSelectGlobal.get().has_value());  // null at load
}

// The two names differ in both length and letter, so a value put together from parts of both would
// equal neither.
TEST(BonjourSelection, ReadersSeeWholeNamesWhileAnotherThreadSetsThem) {
    // The application sets the name on one thread, the device layer reads it on
    // another; a reader sees one of the names or none, never a mixture.
    const WString names[] = {WString(std::u16string(300, u'a')), WString(std::u16string(7, u'b'))};
    // Set by the reading loop and polled by the writer; with a plain bool this would be a data
    // race.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // i % 3 runs through 0, 1 and 2: the first name, the second name, then nothing, so readers
        // meet changes between all three states.
        for (int i = 0; !stop; ++i) strOptionBonjourSelectGlobal.set(i % 3 == 2 ? nullptr : &names[i % 3]);
    });
    for (int i = 0; i < 20000; ++i) {
        const auto seen = strOptionBonjourSelectGlobal.get();
        if (seen) {
            // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still
            // joinable, which ends the whole program.
            EXPECT_TRUE(*seen == names[0] || *seen == names[1]);
        }
    }
    // Must come before the join, as the writer loops until it sees the flag.
    stop = true;
    writer.join();
    // The writer may have stopped at any of the three states, and the test above expects the
    // global to be unset.
    strOptionBonjourSelectGlobal.set(nullptr);
}

}  // namespace
