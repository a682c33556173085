/*
 * Checks free space for an existing and a missing folder, then symbol lookup through one library
 * handle before it is closed.
 */
#include "foundation/system.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "orbtest/sandbox.h"

namespace foundation {
namespace {

TEST(SystemTest, FreeSpaceIsKnownForAFolderAndUnknownForNothing) {
    const auto bytes = freeSpace(orbtest::sandboxRoot());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0u);
    EXPECT_FALSE(freeSpace(orbtest::sandboxRoot() / "missing" / "folder").has_value());
}

TEST(SystemTest, SymbolsComeFromALoadedLibraryUntilItIsClosed) {
    void* handle = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(librarySymbol(handle, "cos"), nullptr);
    EXPECT_EQ(librarySymbol(handle, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(librarySymbol(handle, nullptr), nullptr);
    // With glibc a null handle equals RTLD_DEFAULT, which plain dlsym would search process-wide,
    // so null needs its own refusal.
    EXPECT_EQ(librarySymbol(nullptr, "cos"), nullptr);
    // Comes after the lookups, as the handle is invalid once closed.
    EXPECT_TRUE(closeLibrary(handle));
    EXPECT_FALSE(closeLibrary(nullptr));
}

}  // namespace
}  // namespace foundation
