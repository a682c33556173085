/*
 * Checks the error helpers: codes that turn into exceptions, a holder that keeps one code for
 * several threads, and an error filled through an optional out parameter.
 */
#include "foundation/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace foundation {
namespace {

TEST(CodeErrorTest, CheckThrowsOnlyNonZeroCodes) {
    EXPECT_NO_THROW(check(0));
    try {
        check(0xDCA01);
        FAIL() << "no throw";
    } catch (const CodeError& e) {
        EXPECT_EQ(e.code(), 0xDCA01u);
        EXPECT_STREQ(e.what(), "error 0xDCA01");
    }
}

TEST(FirstErrorTest, KeepsOnlyTheFirstCodeAcrossThreads) {
    FirstError first;
    EXPECT_EQ(first.keep(0), 0u);  // zero never counts as an error
    std::vector<std::thread> threads;
    // The eight threads race with codes 0xA0001 to 0xA0008, so which one wins is open. The test
    // can only bound the kept value, then see a later 0xBBBBB answered with it.
    for (std::uint32_t i = 1; i <= 8; ++i) threads.emplace_back([&first, i] { first.keep(0xA0000 + i); });
    for (auto& t : threads) t.join();
    const std::uint32_t kept = first.get();
    EXPECT_GE(kept, 0xA0001u);
    EXPECT_LE(kept, 0xA0008u);
    EXPECT_EQ(first.keep(0xBBBBB), kept);
    first.reset();
    EXPECT_EQ(first.keep(0xBBBBB), 0xBBBBBu);
}

TEST(ErrorTest, SetErrorIgnoresNullOutParameter) {
    setError(nullptr, "d", 1, "m");
    Error e;
    setError(&e, "domain", -3, "message");
    EXPECT_TRUE(e.isSet());
    EXPECT_EQ(e.code, -3);
    e.clear();
    EXPECT_FALSE(e.isSet());
}

}  // namespace
}  // namespace foundation
