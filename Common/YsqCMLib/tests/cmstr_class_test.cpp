/*
 * Drives the string object behind ICMSTR_CLASS from its factories to its deletion and reads the
 * text back as UTF-8 after each change. A Str holder owns the object that a factory makes and
 * deletes it at the end of the scope, also when an ASSERT leaves a test early. An object is in one
 * of two states, with a text or without one, and many calls refuse in the second. Error codes are
 * checked together with the text, because a refused change has to leave the old text in place.
 */
#include "cmstr_class.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "tamsin_test_support.h"

using foundation::WString;

namespace {

using tamsintest::text;

// An object made by one of the factories, deleted at the end.
struct Str {
    Str() = default;
    // Taking the pointer leaves null in the source, so only one of the two holders deletes the
    // object. withText needs this move, as it returns a named Str by value and copying is ruled
    // out.
    Str(Str&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    Str(const Str&) = delete;
    // Handed to the factories by address. They refuse a pointer that is already set, so it must be
    // null on entry, and a failed factory leaves it null.
    ICMSTR_CLASS* p = nullptr;
    ~Str() {
        // Skips a holder that was moved from or never filled; DELETE_CMSTR_CLASS would answer a
        // null object with CMERR_BAD_ARGUMENT.
        if (p != nullptr) DELETE_CMSTR_CLASS(&p);
    }
    // Needs a non-null p. The marker keeps an object without a text apart from one whose text is
    // empty.
    std::string utf8() const { return p->ComGetWString() ? p->ComGetWString()->toUtf8() : "<none>"; }
};

// max becomes the object's maximum, the value that ComGetMaxLength reports. The default of 256 is
// well above the lengths used here, so only tests that pass their own maximum see a cut.
Str withText(const char* utf8, unsigned int max = 256) {
    Str s;
    EXPECT_EQ(NEW_CMSTR_CLASS_STR_LEN(&s.p, utf8, max), 0u);
    return s;
}

// NEW_CMSTR_CLASS makes an object with no text at all, which differs from an empty text:
// ComGetWString returns null. The test takes one object from that state to a text with
// ComAllocWString and back with ComReleaseWString.
TEST(StringObject, WithoutATextMostOperationsRefuse) {
    Str s;
    ASSERT_EQ(NEW_CMSTR_CLASS(&s.p), 0u);
    const WString arg = text("abc");
    WString out;
    unsigned int length = 0;
    int result = 0;
    char buffer[8];
    // The arguments are valid ones, so the missing text is the reason left for a refusal. The
    // lambdas capture by reference and run later, one after the other, on the same object.
    const std::pair<const char*, std::function<unsigned int()>> calls[] = {
        {"ComWStrcpy", [&] { return s.p->ComWStrcpy(&arg); }},
        {"ComWStrncpy", [&] { return s.p->ComWStrncpy(&arg, 1); }},
        {"ComWStrcat", [&] { return s.p->ComWStrcat(&arg); }},
        {"ComSetString", [&] { return s.p->ComSetString("x"); }},
        {"ComWSprintf", [&] { return s.p->ComWSprintf(&arg); }},
        {"ComSetStrInit", [&] { return s.p->ComSetStrInit(); }},
        {"ComReleaseWString", [&] { return s.p->ComReleaseWString(); }},
        {"ComCopyString", [&] { return s.p->ComCopyString(buffer, sizeof buffer); }},
        {"ComWStrlen", [&] { return s.p->ComWStrlen(&length); }},
        {"ComWStrcmp", [&] { return s.p->ComWStrcmp(&arg, &result); }},
        {"ComWStrStr", [&] { return s.p->ComWStrStr(&arg, 0, &result); }},
        {"ComWStrMacth", [&] { return s.p->ComWStrMacth(&arg, &result); }},
        {"ComWAddSlash", [&] { return s.p->ComWAddSlash(); }},
        {"ComWGetFileName", [&] { return s.p->ComWGetFileName(&out, 0); }},
        {"ComWGetDirectoryName", [&] { return s.p->ComWGetDirectoryName(&out, 0); }},
        {"ComWExchangeExtension", [&] { return s.p->ComWExchangeExtension(&arg); }},
    };
    // A refused call must not give the object a text by the way, or the calls after it would find
    // one and stop returning CMERR_NO_OBJECT.
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), CMERR_NO_OBJECT) << name;
    EXPECT_EQ(s.p->ComGetWString(), nullptr);
    // This query has no return code; it reports the missing text as an empty optional.
    EXPECT_FALSE(s.p->ComWGetExtension().has_value());
    // A narrow format on an object without a text stores nothing and succeeds.
    EXPECT_EQ(s.p->ComSprintf("%d", 5), 0u);
    EXPECT_EQ(s.p->ComGetWString(), nullptr);

    // Given a text, even with maximum 0, copying works and keeps everything.
    EXPECT_EQ(s.p->ComAllocWString(0u), 0u);
    // Twenty characters against a maximum of 0: a copy that obeyed the maximum could not bring
    // them all back.
    const WString twenty = text("twenty characters...");
    EXPECT_EQ(s.p->ComWStrcpy(&twenty), 0u);
    EXPECT_EQ(s.utf8(), "twenty characters...");
    EXPECT_EQ(s.p->ComGetMaxLength(), 0u);

    // Releasing ends the text, not the object, which goes on answering calls as it did when it was
    // new.
    EXPECT_EQ(s.p->ComReleaseWString(), 0u);
    EXPECT_EQ(s.p->ComGetWString(), nullptr);
    EXPECT_EQ(s.p->ComWAddSlash(), CMERR_NO_OBJECT);
}

// The maximum counts UTF-8 bytes with one set aside for the terminator, so maximum 8 keeps 7 of 20
// letters. A character that would be split is dropped whole: maximum 3 leaves 2 bytes, which is a
// and half of the é, so only a stays.
TEST(StringObject, NarrowFormatsAreCutToTheMaximumAtCharacterBoundaries) {
    struct Case {
        const char* name;
        unsigned int max;
        const char* value;
        const char* expected;
    };
    // The last two cases mark the edge: maximum 4 leaves 3 bytes, too few for the 4-byte
    // character, while maximum 5 leaves exactly 4, so it stays and the z behind it goes.
    const Case cases[] = {
        {"20 bytes into maximum 8 keeps 7", 8, "abcdefghijklmnopqrst", "abcdefg"},
        {"fits", 32, "abc", "abc"},
        {"maximum 0 empties the text", 0, "abc", ""},
        {"cut inside a 2-byte character", 3, "a\xC3\xA9", "a"},
        {"cut inside a 3-byte character", 5, "ab\xE2\x82\xAC", "ab"},
        {"cut inside a 4-byte character", 4, "\xF0\x9F\x98\x80", ""},
        {"whole 4-byte character fits", 5, "\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        // Starts from a different text, so the expected value also shows that formatting replaces
        // and does not append.
        Str s = withText("before", c.max);
        EXPECT_EQ(s.p->ComSprintf("%s", c.value), 0u) << c.name;
        EXPECT_EQ(s.utf8(), c.expected) << c.name;
    }

    // The maximum limits only narrow formats.
    Str s = withText("", 8);
    const WString format = text("%@-%d"), twenty = text("twenty characters...");
    // %@ takes a pointer to a WString. The result has 20 + 1 + 5 = 26 characters, far over the
    // maximum of 8, and is kept in full.
    EXPECT_EQ(s.p->ComWSprintf(&format, &twenty, 12345), 0u);
    EXPECT_EQ(s.utf8(), "twenty characters...-12345");
    // Text from a narrow format that is not UTF-8 is refused; the text stays.
    EXPECT_EQ(s.p->ComSprintf("%s", "\xFF"), CMERR_NO_MEMORY);
    EXPECT_EQ(s.utf8(), "twenty characters...-12345");
    EXPECT_EQ(s.p->ComSprintf(nullptr), CMERR_BAD_ARGUMENT);
}

// The calls build on each other: each expected text or result depends on the changes made to the
// same object before it.
TEST(StringObject, SettersAndQueries) {
    Str s = withText("scan.jpg");
    EXPECT_EQ(s.p->ComSetString("\xC3\xA9t\xC3\xA9"), 0u);
    EXPECT_EQ(s.utf8(), "\xC3\xA9t\xC3\xA9");
    // \xC3 opens a 2-byte character that never comes. ComSetString reports this as
    // CMERR_PLATFORM_OBJECT, whereas ComSprintf answers bytes that are not UTF-8 with
    // CMERR_NO_MEMORY.
    EXPECT_EQ(s.p->ComSetString("bad \xC3"), CMERR_PLATFORM_OBJECT);
    EXPECT_EQ(s.utf8(), "\xC3\xA9t\xC3\xA9");

    // Four UTF-16 units: a, the two halves of a surrogate pair, and z. A count of 2 would end
    // between the halves, so the copy stops after a.
    const WString face = text("a\xF0\x9F\x98\x80z");
    EXPECT_EQ(s.p->ComWStrncpy(&face, 2), 0u);  // never half a pair
    EXPECT_EQ(s.utf8(), "a");
    EXPECT_EQ(s.p->ComWStrcpy(&face), 0u);
    unsigned int length = 0;
    EXPECT_EQ(s.p->ComWStrlen(&length), 0u);
    EXPECT_EQ(length, 4u);

    // Four bytes leave 3 for text. The a takes one and the next character needs 4, so only a is
    // copied, and the shortened copy still returns 0.
    char small[4];
    EXPECT_EQ(s.p->ComCopyString(small, sizeof small), 0u);
    EXPECT_STREQ(small, "a");
    EXPECT_EQ(s.p->ComCopyString(nullptr, 4), CMERR_BAD_ARGUMENT);

    Str jpg = withText("/scans/page.jpg");
    // Outputs start at 42, which is none of the expected results, so an output that was never
    // written would show.
    int notFound = 42;
    const WString upper = text("JPG");
    // Mode 1 ignores case and mode 0 does not. The output is inverted: 0 means found, 1 means not
    // found.
    EXPECT_EQ(jpg.p->ComWStrStr(&upper, 1, &notFound), 0u);
    EXPECT_EQ(notFound, 0);
    EXPECT_EQ(jpg.p->ComWStrStr(&upper, 0, &notFound), 0u);
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(jpg.p->ComWStrStr(&upper, 2, &notFound), CMERR_BAD_ARGUMENT);
    int noMatch = 42;
    // The star covers /scans and each ? takes one letter of jpg. As in the search, 0 stands for a
    // match.
    const WString pattern = text("*/page.???");
    EXPECT_EQ(jpg.p->ComWStrMacth(&pattern, &noMatch), 0u);
    EXPECT_EQ(noMatch, 0);
    int order = 42;
    // The texts first differ after /scans/, with p before z, so the object's own text is the
    // smaller left side and the result is -1.
    const WString later = text("/scans/zz");
    EXPECT_EQ(jpg.p->ComWStrcmp(&later, &order), 0u);
    EXPECT_EQ(order, -1);
    EXPECT_EQ(jpg.p->ComWStrcmp(nullptr, &order), CMERR_BAD_ARGUMENT);
    // The refused call replaced the earlier -1 with 0, which also means equal, so a caller has to
    // look at the return code first.
    EXPECT_EQ(order, 0);

    // The text is emptied but still exists, which is why the slash can be added next instead of
    // being refused with CMERR_NO_OBJECT.
    EXPECT_EQ(jpg.p->ComSetStrInit(), 0u);
    EXPECT_EQ(jpg.utf8(), "");
    EXPECT_EQ(jpg.p->ComWAddSlash(), 0u);
    EXPECT_EQ(jpg.utf8(), "/");
}

// The file name is what follows the last slash, and the extension is what follows the last dot
// within that name, so the dot in /a.d/readme does not count.
TEST(StringObject, PathParts) {
    struct Case {
        const char* path;
        // Expected from the file name and the folder query alike; both texts are compared only
        // when it is 0.
        unsigned int fileRc;
        const char* file;
        const char* folder;
        const char* extension;  // null: none
    };
    // The folder loses the slashes before the name, so /a//b gives /a, but the root keeps its own.
    // A path that ends in a slash has no file name, and an empty path has an error code of its
    // own.
    const Case cases[] = {
        {"/a/b.jpg", 0, "b.jpg", "/a", "jpg"},
        {"/scans/2024/scan.tif", 0, "scan.tif", "/scans/2024", "tif"},
        {"b.jpg", 0, "b.jpg", "", "jpg"},
        {"/b.jpg", 0, "b.jpg", "/", "jpg"},
        {"/a//b", 0, "b", "/a", nullptr},
        {"/a.d/readme", 0, "readme", "/a.d", nullptr},
        {"/a/archive.tar.gz", 0, "archive.tar.gz", "/a", "gz"},
        {"/a/trailing.", 0, "trailing.", "/a", nullptr},
        {"/a/b/", CMERR_BAD_ARGUMENT, "", "", nullptr},
        {"", CMERR_NO_SUCH_FILE, "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Str s = withText(c.path);
        // The start value shows whether a refused call has written to the file name.
        WString file = text("untouched"), folder = text("untouched");
        EXPECT_EQ(s.p->ComWGetFileName(&file, 0), c.fileRc);
        EXPECT_EQ(s.p->ComWGetDirectoryName(&folder, 0), c.fileRc);
        if (c.fileRc == 0) {
            EXPECT_EQ(file.toUtf8(), c.file);
            EXPECT_EQ(folder.toUtf8(), c.folder);
        } else {
            EXPECT_EQ(file.toUtf8(), "untouched");
        }
        const auto extension = s.p->ComWGetExtension();
        // ASSERT leaves the test here on a mismatch, before an empty optional could be
        // dereferenced.
        ASSERT_EQ(extension.has_value(), c.extension != nullptr);
        if (c.extension != nullptr) {
            EXPECT_EQ(extension->toUtf8(), c.extension);
        }
    }
    Str s = withText("/a/b.jpg");
    EXPECT_EQ(s.p->ComWGetFileName(nullptr, 0), CMERR_BAD_ARGUMENT);
}

TEST(StringObject, ExchangingTheExtension) {
    struct Case {
        const char* path;
        const char* extension;
        unsigned int rc;
        const char* result;
    };
    // Only the part after the last dot changes, so archive.tar.gz becomes archive.tar.zip. A path
    // with no dot anywhere is refused, and so is an extension that holds a slash; the text then
    // stays as it was.
    const Case cases[] = {
        {"/scans/scan.tif", "pdf", 0, "/scans/scan.pdf"},
        {"/scans/archive.tar.gz", "zip", 0, "/scans/archive.tar.zip"},
        // A dot only in the folder: the name gains the extension.
        {"/scans.d/readme", "txt", 0, "/scans.d/readme.txt"},
        {"/scans/readme", "txt", CMERR_BAD_ARGUMENT, "/scans/readme"},
        {"/scans/", "txt", CMERR_BAD_ARGUMENT, "/scans/"},
        {"/scans/scan.tif", "a/b", CMERR_PLATFORM_CALL, "/scans/scan.tif"},
    };
    for (const Case& c : cases) {
        Str s = withText(c.path);
        const WString extension = text(c.extension);
        EXPECT_EQ(s.p->ComWExchangeExtension(&extension), c.rc) << c.path;
        EXPECT_EQ(s.utf8(), c.result) << c.path;
    }
    Str empty = withText("");
    const WString pdf = text("pdf");
    EXPECT_EQ(empty.p->ComWExchangeExtension(&pdf), CMERR_NO_SUCH_FILE);
    // Both the text and the argument are unusable here, and the code is the one for the argument.
    EXPECT_EQ(empty.p->ComWExchangeExtension(nullptr), CMERR_BAD_ARGUMENT);
}

TEST(StringObject, Factories) {
    // A non-null out pointer: cleared and refused, except by the WSTR factory,
    // which leaves it as it is. The earlier object is not destroyed.
    Str earlier = withText("earlier");
    const WString name = text("name");
    struct Case {
        const char* name;
        std::function<unsigned int(ICMSTR_CLASS**)> make;
        bool leavesPointer;
    };
    const Case cases[] = {
        {"plain", [](ICMSTR_CLASS** p) { return NEW_CMSTR_CLASS(p); }, false},
        {"length", [](ICMSTR_CLASS** p) { return NEW_CMSTR_CLASS_LEN(p, 4); }, false},
        {"UTF-8", [](ICMSTR_CLASS** p) { return NEW_CMSTR_CLASS_STR_LEN(p, "x", 4); }, false},
        {"string", [&](ICMSTR_CLASS** p) { return NEW_CMSTR_CLASS_WSTR_LEN(p, &name, 4); }, true},
        {"clone", [&](ICMSTR_CLASS** p) { return NEW_CMSTR_CLASS_CLONE(p, earlier.p); }, false},
    };
    for (const Case& c : cases) {
        // The factory gets a copy of the pointer. Clearing it leaves earlier.p alone, so the
        // holder can still read and delete the object.
        ICMSTR_CLASS* p = earlier.p;
        EXPECT_EQ(c.make(&p), CMERR_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(p, c.leavesPointer ? earlier.p : nullptr) << c.name;
        EXPECT_EQ(earlier.utf8(), "earlier");
    }

    // Text that is not UTF-8 fails the factory with the pointer left null.
    Str bad;
    // \xC3 calls for a continuation byte, and the bracket is not one.
    EXPECT_EQ(NEW_CMSTR_CLASS_STR_LEN(&bad.p, "\xC3(", 8), CMERR_NO_MEMORY);
    EXPECT_EQ(bad.p, nullptr);

    // A clone copies text and maximum and is independent of its source.
    Str source = withText("/scans/\xC3\xA9.jpg", 77);
    Str clone;
    ASSERT_EQ(NEW_CMSTR_CLASS_CLONE(&clone.p, source.p), 0u);
    EXPECT_EQ(clone.utf8(), "/scans/\xC3\xA9.jpg");
    // 77 differs from the default of withText, so a clone made with a fixed maximum would fail
    // here.
    EXPECT_EQ(clone.p->ComGetMaxLength(), 77u);
    // Changing the source after cloning shows that the two objects do not share one text.
    EXPECT_EQ(source.p->ComSetString("changed"), 0u);
    EXPECT_EQ(clone.utf8(), "/scans/\xC3\xA9.jpg");

    Str textless, none;
    ASSERT_EQ(NEW_CMSTR_CLASS(&textless.p), 0u);
    // A source without a text is refused just like a null source.
    EXPECT_EQ(NEW_CMSTR_CLASS_CLONE(&none.p, textless.p), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(NEW_CMSTR_CLASS_CLONE(&none.p, nullptr), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(none.p, nullptr);

    ICMSTR_CLASS* gone = nullptr;
    EXPECT_EQ(DELETE_CMSTR_CLASS(&gone), CMERR_BAD_ARGUMENT);
    EXPECT_EQ(DELETE_CMSTR_CLASS(nullptr), CMERR_BAD_ARGUMENT);
}

}  // namespace
