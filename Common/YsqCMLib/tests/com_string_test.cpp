/*
 * Tests the string functions in two groups: narrow ones that write UTF-8 into a caller's buffer of
 * a given size, and wide ones that work on WString values. The narrow tests wrap the destination
 * in Buffer, whose guard bytes reveal a write past the end. Both groups must cut between
 * characters, never inside one, whether the limit counts bytes or UTF-16 units. Results come
 * through an output beside the return code, and the tests check the two together because a refused
 * call may leave a 0 that looks like an answer.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tamsin_test_support.h"
#include "ysqcml_func.h"

using foundation::WString;

namespace {

using tamsintest::text;

// "a" then é (2 bytes), € (3 bytes) and U+1F600 (4 bytes).
constexpr const char* kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// A buffer with guard bytes after `size` usable bytes.
struct Buffer {
    // The usable part is filled with # as well, so a missing terminator shows: str() would run on
    // into the guards.
    explicit Buffer(unsigned int size) : size(size), bytes(size + 4, '#') {}
    char* data() { return bytes.data(); }
    // Reads up to the first zero byte. The terminator that std::string keeps behind the guards
    // bounds this even when the tested function wrote none.
    std::string str() const { return std::string(bytes.data()); }
    bool guardsIntact() const { return bytes.compare(size, 4, "####") == 0; }
    unsigned int size;
    std::string bytes;
};

// The size includes the terminator. kMixed takes 1 + 2 + 3 + 4 = 10 bytes, so 11 holds it exactly,
// while 10 leaves 9 and the last character goes whole, keeping 6 bytes. A shortened copy still
// returns 0.
TEST(NarrowStrings, BoundedCopiesKeepWholeCharactersAndTerminate) {
    struct Case {
        const char* name;
        unsigned int size;
        std::string expected;
    };
    const Case cases[] = {
        {"everything fits", 32, kMixed},
        {"exactly fits", 11, kMixed},
        {"cut before the 4-byte character", 10, "a\xC3\xA9\xE2\x82\xAC"},
        {"cut inside the 3-byte character", 5, "a\xC3\xA9"},
        {"cut inside the 2-byte character", 3, "a"},
        {"room for the terminator only", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer copy(c.size);
        EXPECT_EQ(ComStrcpy(copy.data(), c.size, kMixed), 0u);
        EXPECT_EQ(copy.str(), c.expected);
        EXPECT_TRUE(copy.guardsIntact());

        Buffer printed(c.size);
        EXPECT_EQ(ComSprintf(printed.data(), c.size, "%s", kMixed), 0u);
        EXPECT_EQ(printed.str(), c.expected);
        EXPECT_TRUE(printed.guardsIntact());

        // This one starts from UTF-16, yet has to cut at the same byte limits as the narrow
        // copies.
        Buffer wide(c.size);
        const WString source = text(kMixed);
        EXPECT_EQ(ComWcharToMchar(wide.data(), c.size, &source), 0u);
        EXPECT_EQ(wide.str(), c.expected);
        EXPECT_TRUE(wide.guardsIntact());

        // Appending to "" behaves as copying.
        Buffer appended(c.size);
        // Turns the filled buffer into an empty string; without a terminator within the size,
        // ComStrcat would refuse it.
        appended.bytes[0] = '\0';
        EXPECT_EQ(ComStrcat(appended.data(), c.size, kMixed), 0u);
        EXPECT_EQ(appended.str(), c.expected);
        EXPECT_TRUE(appended.guardsIntact());
    }
}

// The size covers the text already there. In 7 bytes, abcd and the terminator leave 2 spare, too
// few for the €. The x after it would fit, but the text ends at the first character that does not.
TEST(NarrowStrings, AppendFillsWhatIsLeftWithWholeCharacters) {
    Buffer b(7);
    std::strcpy(b.data(), "ab");
    EXPECT_EQ(ComStrcat(b.data(), b.size,
                        "cd\xE2\x82\xAC"
                        "x"),
              0u);  // "abcd" + € would need 7 bytes + 1
    EXPECT_EQ(b.str(), "abcd");
    EXPECT_TRUE(b.guardsIntact());

    // A destination not terminated within its size is refused, not overrun.
    Buffer full(4);
    // memcpy writes no terminator, so the text fills the buffer and the next bytes are the guards.
    std::memcpy(full.data(), "abcd", 4);
    EXPECT_EQ(ComStrcat(full.data(), full.size, "x"), CMERR_BAD_ARGUMENT);
    EXPECT_TRUE(full.guardsIntact());
}

// A count that leaves no room for the terminator is refused, while the bounded copies above
// shorten the text: count 3 copies abc into 4 bytes and nothing into 3.
TEST(NarrowStrings, CountedCopiesRespectTheDestinationSize) {
    struct Case {
        const char* name;
        unsigned int size;
        unsigned int count;
        unsigned int rc;
        std::string expected;  // of ComStrncpy when it succeeds
    };
    // The largest count guards against wrapping: 0xFFFFFFFF + 1 is 0 in 32 bits, so a check that
    // adds the terminator first would let it through.
    const Case cases[] = {
        {"count fits with its terminator", 4, 3, 0, "abc"},
        {"count shorter than the source", 8, 2, 0, "ab"},
        {"source shorter than the count", 8, 7, 0, "abcdef"},
        {"count without room for the terminator", 3, 3, CMERR_BAD_ARGUMENT, ""},
        {"count far beyond the size", 4, 100, CMERR_BAD_ARGUMENT, ""},
        {"largest count", 4, 0xFFFFFFFFu, CMERR_BAD_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(c.size);
        EXPECT_EQ(ComStrncpy(b.data(), c.size, "abcdef", c.count), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(b.str(), c.expected);
        } else {
            EXPECT_EQ(b.bytes, std::string(c.size + 4, '#'));  // nothing written
        }
        EXPECT_TRUE(b.guardsIntact());
    }
    // A count that would end inside a character stops before it.
    Buffer cut(8);
    // The first 4 bytes are a, é and one byte of the €, so only 3 are copied.
    EXPECT_EQ(ComStrncpy(cut.data(), cut.size, kMixed, 4), 0u);
    EXPECT_EQ(cut.str(), "a\xC3\xA9");

    // ComMemcpy copies everything or nothing: 5 bytes for a size of 4 change nothing. The buffer
    // is longer than the size it is given, which shows that the fitting copy adds no terminator
    // behind its 4 bytes.
    std::string dest(8, '#');
    EXPECT_EQ(ComMemcpy(dest.data(), 4, "12345", 5), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(dest, "########");
    EXPECT_EQ(ComMemcpy(dest.data(), 4, "12345", 4), 0u);
    EXPECT_EQ(dest, "1234####");
}

TEST(NarrowStrings, FormattingAndComparisonResults) {
    char buffer[16];
    EXPECT_EQ(ComSprintf(buffer, sizeof buffer, "%s-%04d", "scan", 7), 0u);
    EXPECT_STREQ(buffer, "scan-0007");
    EXPECT_EQ(ComSprintf(nullptr, 4, "x"), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComSprintf(buffer, 0, "x"), CMERR_BAD_ARGUMENT);

    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    // The results are -1, 0 or 1, not a difference. Bytes compare as unsigned: é begins with 0xC3,
    // above the 0x7A of z, whereas as a signed char it would be negative and sort first.
    for (const Case& c :
         {Case{"abc", "abd", -1}, Case{"abc", "abc", 0}, Case{"b", "abc", 1}, Case{"\xC3\xA9", "z", 1}}) {
        int result = 99;
        EXPECT_EQ(ComStrcmp(c.left, c.right, &result), 0u);
        EXPECT_EQ(result, c.expected) << c.left << " vs " << c.right;
    }
    int result = 99;
    EXPECT_EQ(ComStrcmp(nullptr, "a", &result), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(result, 0);  // cleared before the check

    unsigned int length = 0;
    // The second argument caps the length: abcdef with 4 gives 4, while ab ends before the cap and
    // gives 2.
    EXPECT_EQ(ComStrlen("abcdef", 4, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(ComStrlen("ab", 4, &length), 0u);
    EXPECT_EQ(length, 2u);
}

// After the first call the text is passed as null, and the third argument is null too, so the
// function itself has to remember its place between calls.
TEST(NarrowStrings, TokenisingKeepsItsPlacePerThread) {
    // Two threads take turns, one token each per step; shared state would hand
    // one thread the other's tokens.
    std::barrier step(2);
    // The input comes by value, so each thread works on a text of its own.
    auto tokenise = [&step](std::string input, std::vector<std::string>& out) {
        char* token = nullptr;
        char* next = input.data();
        for (;;) {
            EXPECT_EQ(ComStrTok(next, ",;", nullptr, &token), 0u);
            // Null asks for the next token of the text given before.
            next = nullptr;
            // Both threads meet here after every call, so neither can finish its text before the
            // other starts. Each input has three tokens and needs four calls; with unequal
            // numbers, one thread would leave and the other would wait at the barrier for ever.
            step.arrive_and_wait();
            if (token == nullptr) break;
            out.emplace_back(token);
        }
    };
    std::vector<std::string> first, second;
    // std::thread passes on copies of its arguments, which cannot bind to the vector reference;
    // std::ref hands over the caller's own vector, to be read only after the joins.
    std::thread a(tokenise, "a1,a2;a3", std::ref(first));
    std::thread b(tokenise, "b1;b2,b3", std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(second, (std::vector<std::string>{"b1", "b2", "b3"}));
}

// A character above U+FFFF is a surrogate pair and counts as 2, so a, the emoji and z make 1 + 2 +
// 1 = 4.
TEST(WideStrings, LengthsCountUtf16Units) {
    struct Case {
        const char* utf8;
        unsigned int units;
    };
    for (const Case& c : {Case{"", 0}, Case{"scan", 4}, Case{"\xC3\xA9t\xC3\xA9", 3}, Case{"\xF0\x9F\x98\x80", 2},
                          Case{"a\xF0\x9F\x98\x80z", 4}}) {
        const WString s = text(c.utf8);
        unsigned int length = 99;
        EXPECT_EQ(ComWStrlen(&s, 0, &length), 0u);
        EXPECT_EQ(length, c.units) << c.utf8;
    }
}

TEST(WideStrings, CopiesAppendsAndPrefixes) {
    WString dest = text("old");
    const WString face = text("a\xF0\x9F\x98\x80z");
    EXPECT_EQ(ComWStrcpy(&dest, 0, &face), 0u);
    EXPECT_EQ(dest, face);
    // Source and destination are one object, so the append must not lose its source while the text
    // grows from 4 units to 8.
    EXPECT_EQ(ComWStrcat(&dest, 0, &dest), 0u);  // appending itself
    EXPECT_EQ(dest, text("a\xF0\x9F\x98\x80za\xF0\x9F\x98\x80z"));

    struct Case {
        unsigned int count;
        const char* expected;
    };
    // A count that ends between the two halves of a pair keeps neither half.
    for (const Case& c :
         {Case{0, ""}, Case{1, "a"}, Case{2, "a"}, Case{3, "a\xF0\x9F\x98\x80"}, Case{99, "a\xF0\x9F\x98\x80z"}}) {
        // Each copy replaces the whole destination, so nothing is left of the round before. Count
        // 3 takes a and both halves of the pair; 99 exceeds the 4 units and takes them all.
        EXPECT_EQ(ComWStrncpy(&dest, 0, &face, c.count), 0u);
        EXPECT_EQ(dest, text(c.expected)) << c.count;
    }

    EXPECT_EQ(ComWStrcpy(nullptr, 0, &face), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(ComWStrcat(&dest, 0, nullptr), CMERR_BAD_ARGUMENT);
}

TEST(WideStrings, SearchMatchAndCompare) {
    struct Search {
        const char* haystack;
        const char* needle;
        // 0 compares exactly and 1 ignores case. Other values are refused with the output set to
        // 0, which would read as found, so the return code has to be looked at first.
        int mode;
        unsigned int rc;
        int notFound;
    };
    // An empty needle counts as not found.
    const Search searches[] = {
        {"scan.jpg", "jpg", 0, 0, 0},
        {"scan.jpg", "JPG", 0, 0, 1},
        {"scan.jpg", "JPG", 1, 0, 0},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t", 1, 0, 0},  // É matches é ignoring case
        {"scan.jpg", "png", 1, 0, 1},
        {"scan.jpg", "", 0, 0, 1},
        {"scan.jpg", "jpg", 2, CMERR_BAD_ARGUMENT, 0},
        {"scan.jpg", "jpg", -1, CMERR_BAD_ARGUMENT, 0},
    };
    for (const Search& s : searches) {
        const WString hay = text(s.haystack), needle = text(s.needle);
        int notFound = 42;
        EXPECT_EQ(ComWStrStr(&hay, &needle, s.mode, &notFound), s.rc) << s.haystack << " / " << s.needle;
        EXPECT_EQ(notFound, s.notFound) << s.haystack << " / " << s.needle << " mode " << s.mode;
    }

    struct Match {
        const char* name;
        const char* pattern;
        int noMatch;
    };
    // The pattern has to cover the whole name, so scan does not match scan.jpg, and case counts. A
    // star also matches nothing, which lets it accept the empty name.
    const Match matches[] = {
        {"scan.jpg", "*.jpg", 0},    {"scan.JPG", "*.jpg", 1},
        {"scan.jpg", "sca?.jpg", 0}, {"a\xF0\x9F\x98\x80", "a?", 0},  // a non-BMP character is one character
        {"scan.jpg", "scan", 1},     {"", "*", 0},
    };
    for (const Match& m : matches) {
        const WString name = text(m.name), pattern = text(m.pattern);
        int noMatch = 42;
        EXPECT_EQ(ComWStrMacth(&name, &pattern, &noMatch), 0u);
        EXPECT_EQ(noMatch, m.noMatch) << m.name << " LIKE " << m.pattern;
    }

    const WString a = text("abc"), b = text("abd");
    int result = 42;
    EXPECT_EQ(ComWStrcmp(&a, &b, &result), 0u);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ComWStrcmp(&b, &a, &result), 0u);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ComWStrcmp(&a, nullptr, &result), CMERR_BAD_ARGUMENT);
    // The output held 1 from the comparison before; a refused call resets it to 0, the same value
    // as for equal texts.
    EXPECT_EQ(result, 0);
}

// A slash is added only where none ends the text, so a second call changes nothing. The empty text
// becomes /, which turns an empty folder into the root.
TEST(WideStrings, AddSlash) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"", "/"}, Case{"/tmp/", "/tmp/"}, Case{"/tmp", "/tmp/"}, Case{"a", "a/"}}) {
        WString s = text(c.in);
        EXPECT_EQ(ComWAddSlash(&s, 0), 0u);
        EXPECT_EQ(s, text(c.out)) << c.in;
    }
}

TEST(WideStrings, ConversionsAndFormatting) {
    WString dest = text("kept");
    EXPECT_EQ(ComMcharToWchar(&dest, 0, "\xC3\xA9t\xC3\xA9"), 0u);
    EXPECT_EQ(dest, text("\xC3\xA9t\xC3\xA9"));
    // Bytes that are not UTF-8 are refused and leave the destination alone.
    EXPECT_EQ(ComMcharToWchar(&dest, 0, "ab\xC3"), CMERR_NO_MEMORY);
    // 0xC0 0xAF is an overlong spelling of the slash, a form that UTF-8 forbids.
    EXPECT_EQ(ComMcharToWchar(&dest, 0, "\xC0\xAF"), CMERR_NO_MEMORY);
    EXPECT_EQ(dest, text("\xC3\xA9t\xC3\xA9"));

    // %@ takes a pointer to a WString and %s takes narrow text; %03d pads 7 to 007.
    const WString format = text("%@_%03d.%s");
    const WString prefix = text("IMG\xC3\xA9");
    EXPECT_EQ(ComWSprintf(&dest, 0, &format, &prefix, 7, "jpg"), 0u);
    EXPECT_EQ(dest, text("IMG\xC3\xA9_007.jpg"));
    // A format it cannot make leaves the destination as it was.
    const WString refused = text("%n");
    // In printf, %n stores a number through a pointer argument instead of making text; here the
    // format is refused.
    EXPECT_EQ(ComWSprintf(&dest, 0, &refused, nullptr), CMERR_NO_MEMORY);
    EXPECT_EQ(dest, text("IMG\xC3\xA9_007.jpg"));
}

}  // namespace
