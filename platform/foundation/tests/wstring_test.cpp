#include "foundation/wstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

namespace foundation {
namespace {

WString W(std::string_view utf8) {
    auto w = WString::fromUtf8(utf8);
    EXPECT_TRUE(w.has_value()) << "invalid literal";
    return w.value_or(WString());
}

// U+1F600 (4 bytes in UTF-8, a surrogate pair in UTF-16).
const char* const kGrin = "\xF0\x9F\x98\x80";

TEST(Utf8Test, ValidTextConvertsAndCountsUtf16Units) {
    struct Case {
        std::string bytes;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"scan.jpg", 8},
        {"caf\xC3\xA9", 4},   // 2-byte sequence
        {"\xE2\x82\xAC", 1},  // 3-byte sequence
        {kGrin, 2},           // outside the BMP: two units
        {std::string("a") + kGrin + "b", 4},
        {"\xEF\xBF\xBF", 1},          // U+FFFF
        {"\xF4\x8F\xBF\xBF", 2},      // U+10FFFF, the last code point
        {std::string("a\0b", 3), 3},  // NUL is a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_TRUE(utf8::isValid(c.bytes));
        EXPECT_EQ(utf8::utf16Length(c.bytes), c.units);
        const auto w = WString::fromUtf8(c.bytes);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->length(), c.units);
        EXPECT_EQ(w->toUtf8(), c.bytes);
    }
}

TEST(Utf8Test, InvalidTextIsRefused) {
    const std::string cases[] = {
        "\x80",              // stray continuation byte
        "a\xBF",             // stray continuation after ASCII
        "\xC0\xAF",          // overlong '/'
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong 3-byte
        "\xF0\x80\x80\xAF",  // overlong 4-byte
        "\xED\xA0\x80",      // high surrogate
        "\xED\xBF\xBF",      // low surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // lead byte never valid
        "\xFF",              // never valid
        "\xE2\x82",          // truncated at the end
        "\xE2\x82z",         // truncated by a following ASCII byte
        "\xF0\x9F\x98",      // truncated 4-byte
        "\xC3\xA9\xC3",      // valid then truncated
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_FALSE(utf8::isValid(bytes));
        EXPECT_FALSE(utf8::utf16Length(bytes).has_value());
        EXPECT_FALSE(WString::fromUtf8(bytes).has_value());
        EXPECT_TRUE(WString::fromUtf8Lossless(bytes).empty());
    }
}

TEST(Utf8Test, UnpairedSurrogatesBecomeReplacementCharacters) {
    const WString w(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)});
    EXPECT_EQ(w.toUtf8(),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_TRUE(utf8::isValid(w.toUtf8()));
}

TEST(Utf8Test, CutsNeverSplitASequence) {
    // "a€b😀": a | E2 82 AC | b | F0 9F 98 80
    const std::string text = std::string(
                                 "a\xE2\x82\xAC"
                                 "b") +
                             kGrin;
    const std::size_t expected[] = {0, 1, 1, 1, 4, 5, 5, 5, 5, 9, 9, 9};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        SCOPED_TRACE(max);
        const std::size_t cut = utf8::cutLength(text, max);
        EXPECT_EQ(cut, expected[max]);
        EXPECT_TRUE(utf8::isValid(text.substr(0, cut)));
    }
}

TEST(Utf8Test, CutsAtStrayBytesOnlyBackUpOverARealSequence) {
    struct Case {
        std::string bytes;
        std::size_t max, cut;
    } cases[] = {
        {"\x80\x80\x80\x80\x80", 3, 3},   // no lead byte at all
        {"\xC3\xA9\xBF\xBF", 3, 3},       // é then strays: é fits whole
        {"x\xE2\x82\xAC\x80\x80", 5, 5},  // strays after a whole €
        {"x\xE2\x82\xAC\x80\x80", 3, 1},  // inside the €
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " max " + std::to_string(c.max));
        EXPECT_EQ(utf8::cutLength(c.bytes, c.max), c.cut);
    }
}

TEST(WStringTest, PrefixNeverSplitsASurrogatePair) {
    const WString w = W(std::string("a") + kGrin + "b");  // a, D83D, DE00, b
    const std::string expected[] = {"", "a", "a", std::string("a") + kGrin, std::string("a") + kGrin + "b"};
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(w.prefix(n).toUtf8(), expected[n]);
    }
    EXPECT_EQ(w.prefix(100), w);
}

TEST(WStringTest, LikeMatchesTheWholeTextWithStarAndQuestionMark) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"scan.jpg", "*.jpg", true},
        {"scan.JPG", "*.jpg", false},  // case-sensitive
        {"scan.jpg", "scan.jpg", true},
        {"scan.jpg", "scan", false},  // whole text, not a prefix
        {"scan.jpg", "jpg", false},
        {"scan.jpg", "s?an.*", true},
        {"scan.jpg", "????????", true},
        {"scan.jpg", "?????????", false},
        {"", "", true},
        {"", "*", true},
        {"", "?", false},
        {"a", "", false},
        {"abc", "***", true},
        {"abc", "a*b*c", true},
        {"abc", "a*c*b", false},
        {"aXbXc", "*X*X*", true},
        {"aXbc", "*X*X*", false},
        {"abab", "*ab", true},    // last piece anchored at the end
        {"aaa", "aa*aa", false},  // anchored pieces may not overlap
        {"aaaa", "aa*aa", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*iss*ppi", true},
        {"mississippi", "m*iss*iss*iss*ppi", false},
        {"a.b", "a.b", true},  // '.' and other characters are literal
        {"axb", "a.b", false},
        {"a[b]", "a[b]", true},
        {"ab", "a[b]", false},
        {"caf\xC3\xA9", "caf?", true},
        {"\xF0\x9F\x98\x80", "?", true},  // a surrogate pair is one character
        {"\xF0\x9F\x98\x80", "??", false},
        {"x\xF0\x9F\x98\x80y", "x?y", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
        EXPECT_EQ(W(c.text).matchesLike(W(c.pattern)), c.match);
    }
}

TEST(WStringTest, LikeStaysFastOnPatternsThatDefeatBacktracking) {
    // "a*a*a*...*b" against "aaaa...": exponential for a backtracking matcher.
    std::string text(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "a*";
    pattern += "b";
    EXPECT_FALSE(W(text).matchesLike(W(pattern)));
    text += "b";
    EXPECT_TRUE(W(text).matchesLike(W(pattern)));
}

TEST(WStringTest, FindCountsUtf16UnitsAndFoldsCaseByCUtf8Tables) {
    // The process runs in the "C" locale, whose own tables fold only ASCII: the
    // non-ASCII cases show the search uses C.UTF-8's tables instead.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    struct Case {
        std::string text, needle;
        bool ignoreCase;
        std::size_t pos;
    } cases[] = {
        {"scan.jpg", "jpg", false, 5},
        {"scan.jpg", "JPG", false, WString::npos},
        {"scan.jpg", "JPG", true, 5},
        {"SCAN.JPG", "jpg", true, 5},
        {"CAF\xC3\x89 caf\xC3\xA9", "caf\xC3\xA9", false, 5},
        {"CAF\xC3\x89", "caf\xC3\xA9", true, 0},            // É folds to é
        {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89", true, 0},  // ΣΩ vs σω
        {std::string(kGrin) + "JPG", "jpg", true, 2},       // position in units
        {std::string(kGrin) + "jpg", "jpg", false, 2},
        {"abc", "", false, WString::npos},  // empty needle: not found
        {"abc", "", true, WString::npos},
        {"ab", "abc", true, WString::npos},
        {"", "a", false, WString::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.needle + (c.ignoreCase ? " (ignoring case)" : ""));
        EXPECT_EQ(W(c.text).find(W(c.needle), c.ignoreCase), c.pos);
    }
}

TEST(WStringTest, CompareOrdersByUtf16Units) {
    struct Case {
        std::string a, b;
        int order;
    } cases[] = {
        {"a", "b", -1},
        {"b", "a", 1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"", "", 0},
        {"B", "a", -1},  // no case folding
        // U+1F600 (units D83D DE00) sorts before U+FFFF in unit order, although
        // its code point is larger.
        {kGrin, "\xEF\xBF\xBF", -1},
        {"\xEF\xBF\xBF", kGrin, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " <=> " + c.b);
        EXPECT_EQ(W(c.a).compare(W(c.b)), c.order);
    }
}

TEST(WStringTest, AppendEndsWithAndClear) {
    WString w = W("scan");
    w.append(W(".jpg"));
    EXPECT_EQ(w.toUtf8(), "scan.jpg");
    EXPECT_TRUE(w.endsWith(u".jpg"));
    EXPECT_FALSE(w.endsWith(u".JPG"));
    EXPECT_FALSE(w.endsWith(u"long scan.jpg"));
    EXPECT_TRUE(w.endsWith(u""));
    w.clear();
    EXPECT_TRUE(w.empty());
}

}  // namespace
}  // namespace foundation
