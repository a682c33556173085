/*
 * Checks the property list reader and writer from three sides: values are written and read back as
 * XML and binary, files are exchanged with Python's plistlib and xmllint, and malformed, oversized
 * or unrepresentable input must be refused with an error. Good input comes from Value literals,
 * while broken binary input is put together byte by byte with bplist, ref and nestedBinary. Tests
 * that take paths from fresh share one sandbox folder and are kept apart by file name alone. The
 * write fault hook and the locale are process-wide, so the tests that change them set them back
 * before their closing checks.
 */
#include "foundation/plist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "orbtest/cpu_time.h"
#include "orbtest/sandbox.h"

namespace foundation {
namespace {
namespace fs = std::filesystem;

using Dict = Value::Dictionary;
using Arr = Value::Array;
using plist::Format;

// The ends of the signed 64-bit range must survive both forms and Python. One step past kMax,
// 9223372036854775808, is among the inputs that BadInputGivesAnError expects to be refused.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Readable failures: the value as text.
void PrintTo(const Value& v, std::ostream* os) {
    // gtest finds this function by argument-dependent lookup in the namespace of Value. That
    // lookup does not see into unnamed namespaces, which is why the definition stands between the
    // two of them.
    switch (v.kind()) {
        case Value::Kind::Null:
            *os << "null";
            break;
        case Value::Kind::Bool:
            *os << (*v.asBool() ? "true" : "false");
            break;
        case Value::Kind::Integer:
            *os << *v.asInteger();
            break;
        // The suffix keeps a real apart from an integer in a failure message: Value(1) prints 1
        // and Value(1.0) prints 1r. The two compare unequal, so without it a mismatch would show
        // the same text twice.
        case Value::Kind::Real:
            *os << *v.asReal() << "r";
            break;
        case Value::Kind::String:
            *os << '"' << *v.asString() << '"';
            break;
        case Value::Kind::Date:
            *os << "date(" << v.asDate()->seconds << ")";
            break;
        // Prints the length and not the bytes, so two data values of equal size but different
        // content look alike in a failure message.
        case Value::Kind::Data:
            *os << "data[" << v.asData()->size() << "]";
            break;
        case Value::Kind::Array:
            *os << "[";
            for (const auto& item : *v.asArray()) {
                PrintTo(item, os);
                *os << ", ";
            }
            *os << "]";
            break;
        case Value::Kind::Dictionary:
            *os << "{";
            // Entries are printed in stored order, so a failure caused by order alone can be seen
            // in the output.
            for (const auto& [k, item] : *v.asDictionary()) {
                *os << k << ": ";
                PrintTo(item, os);
                *os << ", ";
            }
            *os << "}";
            break;
    }
}

namespace {

// The result is more than a label: it ends file names and is passed to the Python writer script,
// which compares it with "binary" to choose its format. Changing that word would make the script
// write XML for both forms.
const char* formatName(Format f) { return f == Format::Xml ? "xml" : "binary"; }

// Every kind, in a dictionary whose keys are deliberately not sorted.
Value everyKind() {
    // The integers sit on both sides of the one-byte and two-byte limits, such as 255 and 256,
    // because the binary form picks a width by size. The real 5.0 must come back as a real, not as
    // the integer 5. One key is split into two literals because a hex escape would otherwise take
    // the following letter e as another digit. Null is left out, since neither form can be written
    // with it.
    return Value(Dict{
        {"zeta", Value(true)},
        {"alpha", Value(false)},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         Value(std::int64_t{-1})},  // non-ASCII key
        {"\xE6\x97\xA5\xE6\x9C\xAC", Value(kMin)},
        {"max", Value(kMax)},
        {"sizes", Value(Arr{Value(0), Value(255), Value(256), Value(65535), Value(65536), Value(std::int64_t{1} << 40),
                            Value(-129)})},
        {"reals", Value(Arr{Value(0.1), Value(-2.5), Value(1e300), Value(5.0)})},
        {"text", Value("Scan \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 <&> \"q\"")},
        {"empty", Value("")},
        {"before2001", Value(PlistDate{-31536000})},    // 2000-01-01
        {"long ago", Value(PlistDate{-3187296000.0})},  // 1900-01-01, beyond 32-bit seconds
        {"later", Value(PlistDate{7.5e8})},
        {"year 1000", Value(PlistDate{-31588531200.0})},  // the first and last seconds XML carries
        {"year 9999", Value(PlistDate{252423993599.0})},
        {"data", Value(Value::Data{0, 1, 0xFF, 0x80, '<'})},
        {"no data", Value(Value::Data{})},
        {"nested", Value(Arr{Value(Dict{{"b", Value(1)}, {"a", Value(Arr{})}}), Value(Dict{})})},
    });
}

TEST(PlistTest, EveryKindRoundTripsInBothForms) {
    const Value v = everyKind();
    for (Format f : {Format::Xml, Format::Binary}) {
        SCOPED_TRACE(formatName(f));
        Error e;
        const auto bytes = plist::serialize(v, f, &e);
        ASSERT_TRUE(bytes) << e.message;
        const auto back = plist::parse(*bytes, &e);
        ASSERT_TRUE(back) << e.message;
        EXPECT_EQ(*back, v);
        // Order is part of equality; check it outright as well.
        std::vector<std::string> keys;
        // Collects the keys as they come out of the reader. "zeta" before "alpha" shows that
        // neither the writer nor the reader sorted them.
        for (const auto& [k, _] : *back->asDictionary()) keys.push_back(k);
        EXPECT_EQ(keys.front(), "zeta");
        EXPECT_EQ(keys[1], "alpha");
    }
}

TEST(PlistTest, ScalarRootsRoundTrip) {
    // A plist root need not be a container, so each of these values is written as the whole
    // document.
    const Value cases[] = {Value(7), Value("alone"), Value(PlistDate{0}), Value(true), Value(Value::Data{9})};
    for (Format f : {Format::Xml, Format::Binary}) {
        for (const auto& v : cases) {
            const auto bytes = plist::serialize(v, f);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(plist::parse(*bytes), v) << formatName(f) << ": " << *bytes;
        }
    }
}

TEST(PlistTest, BinaryKeepsFractionalDatesOnBothSidesOfTheEpoch) {
    // libplist's own date getter turns -0.5 into +0.5 and -1.5 into -0.5.
    for (double s : {-0.5, -1.5, 0.25, -1234567.125, 1e10 + 0.5}) {
        const Value v(PlistDate{s});
        const auto bytes = plist::serialize(v, Format::Binary);
        ASSERT_TRUE(bytes);
        const auto back = plist::parse(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->asDate()->seconds, s);
    }
}

TEST(PlistTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    const auto v = plist::parse(
        "<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
        "<key>a</key><integer>3</integer></dict></plist>");
    ASSERT_TRUE(v);
    // The second "a" overwrites 1 with 3 but does not move behind "b". As order counts in
    // equality, a reader that dropped the first entry and appended the new one would fail here.
    EXPECT_EQ(*v, Value(Dict{{"a", Value(3)}, {"b", Value(2)}}));
}

TEST(PlistTest, ValueSetReplacesInPlaceAndFindLooksUp) {
    // A default Value is null, and the first set turns it into a dictionary.
    Value v;
    v.set("one", 1);
    v.set("two", 2);
    v.set("one", "first");
    EXPECT_EQ(v, Value(Dict{{"one", Value("first")}, {"two", Value(2)}}));
    // An integer can be read through asReal, so 2 comes back as 2.0, although the last check shows
    // that the integer 1 and the real 1.0 are different values.
    EXPECT_EQ(v.find("two")->asReal(), 2.0);
    EXPECT_EQ(v.find("three"), nullptr);
    // Looking up a key in something that is not a dictionary gives nullptr, the same answer as for
    // a missing key.
    EXPECT_EQ(Value(1).find("one"), nullptr);
    // Value treats NaN as equal to NaN, unlike plain doubles. Round-trip comparisons of a NaN real
    // depend on this.
    EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
    EXPECT_NE(Value(1), Value(1.0));
}

// ---------------------------------------------------------------------------
// Independent readers and writers: python3's plistlib.

struct ShellResult {
    // Stays -1 when the command could not be started or did not end by a normal exit, so a
    // comparison with 0 covers those cases too.
    int status = -1;
    std::string output;
};

ShellResult runShell(const std::string& command) {
    ShellResult r;
    // Error output is merged into the same stream, so messages from the tool show up in the
    // failure text. It also means that a warning on stderr breaks a test comparing the output
    // exactly.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    // The pipe is read to its end before this waits for the child, which could otherwise block on
    // a full pipe and never exit.
    const int status = ::pclose(p);
    // pclose returns a wait status, not an exit code, so it has to be unpacked. A child ended by a
    // signal has no exit code and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Creates the folder but not the file, and does not remove a file already there, so two tests
// using the same name would overwrite each other.
fs::path fresh(const std::string& name) {
    const fs::path folder = orbtest::sandboxRoot() / "plist";
    fs::create_directories(folder);
    return folder / name;
}

TEST(PlistTest, PythonReadsWhatWeWrite) {
    // plistlib turns the file into JSON-able data: dates as seconds since 2001,
    // data as hex, dictionaries keeping their order (checked by key lists).
    const std::string script = R"PY(
import plistlib, sys, json, datetime
epoch = datetime.datetime(2001, 1, 1)
def plain(v):
    if isinstance(v, dict): return [[k, plain(x)] for k, x in v.items()]
    if isinstance(v, list): return [plain(x) for x in v]
    if isinstance(v, datetime.datetime): return ["date", (v - epoch).total_seconds()]
    if isinstance(v, bytes): return ["data", v.hex()]
    return v
with open(sys.argv[1], "rb") as f:
    print(json.dumps(plain(plistlib.load(f)), ensure_ascii=False))
)PY";
    const fs::path scriptPath = fresh("plain.py");
    ASSERT_TRUE(writeFileAtomically(scriptPath, script));

    // The date is a whole number of seconds so that the same expected text fits both forms.
    const Value v(Dict{
        {"z", Value(Arr{Value(kMin), Value(kMax), Value(-1), Value(300)})},
        {"\xC3\xA9", Value("\xF0\x9F\x98\x80 <&>")},
        {"r", Value(0.1)},
        {"t", Value(true)},
        {"d", Value(PlistDate{-86400})},
        {"b", Value(Value::Data{0xDE, 0xAD})},
    });
    // Dictionaries appear as lists of pairs, which puts key order into the text that is compared.
    // The last piece is the newline that Python's print adds.
    const std::string expected =
        R"([["z", [-9223372036854775808, 9223372036854775807, -1, 300]], ["é", "😀 <&>"], ["r", 0.1], )"
        R"(["t", true], ["d", ["date", -86400.0]], ["b", ["data", "dead"]]])"
        "\n";
    for (Format f : {Format::Xml, Format::Binary}) {
        SCOPED_TRACE(formatName(f));
        const fs::path file = fresh(std::string("out.") + formatName(f));
        Error e;
        ASSERT_TRUE(plist::writeFile(file, v, f, &e)) << e.message;
        const ShellResult r = runShell("python3 " + scriptPath.string() + " " + file.string());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, expected);
    }
}

TEST(PlistTest, WeReadWhatPythonWrites) {
    const std::string script = R"PY(
import plistlib, sys, datetime
v = {"neg": -5, "big": 2**40, "min": -2**63, "small": 200, "name": "Ger\u00e4t \U0001F600",
     "when": datetime.datetime(1999, 12, 31, 12, 0, 0), "raw": b"\x00\x01",
     "list": [1.5, False, {}], "order": {"b": 1, "a": 2}}
fmt = plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML
with open(sys.argv[1], "wb") as f:
    plistlib.dump(v, f, fmt=fmt, sort_keys=False)
)PY";
    const fs::path scriptPath = fresh("write.py");
    ASSERT_TRUE(writeFileAtomically(scriptPath, script));
    // 200 is 0xC8 and fits in one byte, so a reader taking that byte as signed would give -56. The
    // key order b, a relies on sort_keys=False in the script, as plistlib sorts keys by default.
    const Value expected(Dict{
        {"neg", Value(-5)},
        {"big", Value(std::int64_t{1} << 40)},
        {"min", Value(kMin)},
        {"small", Value(200)},
        {"name", Value("Ger\xC3\xA4t \xF0\x9F\x98\x80")},
        {"when", Value(PlistDate{-31665600})},  // 366 days and 12 hours before 2001
        {"raw", Value(Value::Data{0, 1})},
        {"list", Value(Arr{Value(1.5), Value(false), Value(Dict{})})},
        {"order", Value(Dict{{"b", Value(1)}, {"a", Value(2)}})},
    });
    for (Format f : {Format::Xml, Format::Binary}) {
        SCOPED_TRACE(formatName(f));
        const fs::path file = fresh(std::string("py.") + formatName(f));
        const ShellResult r = runShell("python3 " + scriptPath.string() + " " + file.string() + " " + formatName(f));
        ASSERT_EQ(r.status, 0) << r.output;
        Error e;
        const auto v = plist::readFile(file, &e);
        ASSERT_TRUE(v) << e.message;
        EXPECT_EQ(*v, expected);
    }
}

TEST(PlistTest, XmlWeWriteIsWellFormed) {
    const fs::path file = fresh("lint.plist");
    // No format is given, so this relies on XML being the default of writeFile. The content holds
    // <, & and quotes, which break the document unless they are escaped.
    ASSERT_TRUE(plist::writeFile(file, everyKind()));
    const ShellResult r = runShell("xmllint --noout " + file.string());
    EXPECT_EQ(r.status, 0) << r.output;
}

// ---------------------------------------------------------------------------
// Binary fixtures made by hand: objects with 1-byte offsets and references.

std::string bplist(const std::vector<std::string>& objects, unsigned top = 0, unsigned refSize = 1) {
    // The layout is the magic, the objects, the offset table and a 32-byte trailer. Objects are
    // taken as raw bytes without any check, which is what lets the tests describe broken files.
    // References inside them must already be refSize bytes wide.
    std::string b = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(b.size());
        b += o;
    }
    const std::uint64_t table = b.size();
    // Objects all start before the table, so a width that can hold the table's own position can
    // hold every offset. With the table at 190 one byte is enough, at 300 it takes two.
    const unsigned offsetSize = table > 0xFFFF ? 4 : (table > 0xFF ? 2 : 1);
    for (auto off : offsets) {
        for (int i = static_cast<int>(offsetSize) - 1; i >= 0; --i) b += static_cast<char>((off >> (8 * i)) & 0xFF);
    }
    // Appends a 64-bit number with the highest byte first, the order used throughout the binary
    // form.
    auto be = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The trailer is 6 unused bytes, two size bytes and three 8-byte numbers, 32 in total. Counted
    // from the end of the file, the offset size is therefore at 26 and the last byte of the root
    // index at 9, which BadInputGivesAnError uses to damage them.
    b.append(6, '\0');
    b += static_cast<char>(offsetSize);
    b += static_cast<char>(refSize);
    be(objects.size());
    be(top);
    be(table);
    return b;
}

// Encodes an object index with the highest byte first. Index 300 with a refSize of 2 gives the
// bytes 01 2C. Higher bytes that do not fit are dropped, so the caller must choose a wide enough
// size.
std::string ref(std::uint64_t index, unsigned refSize) {
    std::string r;
    for (int i = static_cast<int>(refSize) - 1; i >= 0; --i) r += static_cast<char>((index >> (8 * i)) & 0xFF);
    return r;
}

// Arrays nested `depth` deep, each holding the next, the innermost empty.
std::string nestedBinary(unsigned depth) {
    // The width follows the depth because the largest index is depth - 1. A depth of 100000 needs
    // 4 bytes, as 2 bytes end at 65535.
    const unsigned refSize = depth > 0xFFFF ? 4 : (depth > 0xFF ? 2 : 1);
    std::vector<std::string> objects;
    // 0xA1 marks an array with one element, here a reference to the next object. The loop makes
    // depth - 1 of these and the empty array 0xA0 ends the chain, so a depth of 1 is the empty
    // array alone.
    for (unsigned i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + ref(i + 1, refSize));
    objects.push_back("\xA0");
    return bplist(objects, 0, refSize);
}

std::string nestedXml(unsigned depth, bool closed = true) {
    std::string s = "<?xml version=\"1.0\"?><plist>";
    for (unsigned i = 0; i < depth; ++i) s += "<array>";
    // Stops after the opening tags, leaving a document that is both too deep and unfinished.
    if (!closed) return s;
    s += "<string>x</string>";
    for (unsigned i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
}

TEST(PlistTest, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
    // The limit counts containers: the XML sample with 64 arrays also holds a string inside the
    // innermost one and is still accepted.
    for (unsigned depth : {1u, 64u}) {
        EXPECT_TRUE(plist::parse(nestedBinary(depth))) << depth;
        EXPECT_TRUE(plist::parse(nestedXml(depth))) << depth;
    }
    // 100,000 binary or 300,000 XML levels overflow libplist's stack: the
    // pre-scan must refuse them before it sees them.
    for (unsigned depth : {65u, 100000u}) {
        Error e;
        EXPECT_FALSE(plist::parse(nestedBinary(depth), &e)) << depth;
        EXPECT_NE(e.message.find("deep"), std::string::npos) << e.message;
    }
    for (unsigned depth : {65u, 300000u}) {
        Error e;
        // The 300000-level sample is left unclosed. The error must still speak of depth, so the
        // limit has to be noticed while the tags are opening and not after the end is found
        // missing.
        EXPECT_FALSE(plist::parse(nestedXml(depth, depth < 1000), &e)) << depth;
        EXPECT_NE(e.message.find("deep"), std::string::npos) << e.message;
    }
    // Starts with one empty array and wraps it 64 times, which makes 65 levels, one more than the
    // reader takes. The writer has to refuse it as well.
    const Value deep = [] {
        Value v(Arr{});
        for (int i = 0; i < 64; ++i) v = Value(Arr{v});
        return v;
    }();
    Error e;
    EXPECT_FALSE(plist::serialize(deep, Format::Xml, &e));
    EXPECT_EQ(e.code, plist::kWriteInvalidError);
}

TEST(PlistTest, SharedReferenceBombIsRefused) {
    // Each array holds the next one twice: 60 levels stand for 2^60 nodes once
    // libplist copies every reference.
    std::vector<std::string> objects;
    // The arrays are 60 deep, below the nesting limit, and the whole file is only 283 bytes, so
    // neither the depth check nor the size check would stop it. The reader has to notice the
    // sharing itself.
    for (unsigned i = 0; i < 60; ++i) objects.push_back(std::string("\xA2") + ref(i + 1, 1) + ref(i + 1, 1));
    objects.push_back("\x10\x01");
    Error e;
    EXPECT_FALSE(plist::parse(bplist(objects), &e));
    EXPECT_NE(e.message.find("shared"), std::string::npos) << e.message;
}

TEST(PlistTest, OversizeInputIsRefused) {
    // The text alone is as long as the limit, and the tags around it push the document over.
    std::string big = "<plist><string>" + std::string(plist::kMaxInputBytes, 'a') + "</string></plist>";
    Error e;
    EXPECT_FALSE(plist::parse(big, &e));
    EXPECT_EQ(e.code, plist::kReadCorruptError);

    const fs::path file = fresh("big.plist");
    ASSERT_TRUE(writeFileAtomically(file, big));
    // Without clearing, the error left by the parse above would satisfy the isSet check even if
    // readFile reported nothing.
    e.clear();
    EXPECT_FALSE(plist::readFile(file, &e));
    EXPECT_TRUE(e.isSet());
}

// The writer refuses what the reader would refuse: a file it wrote is always
// read back, and the old file stays.
TEST(PlistTest, WhatIsTooLargeToReadIsNeverWritten) {
    const fs::path file = fresh("large.plist");
    ASSERT_TRUE(plist::writeFile(file, Value(Dict{{"v", Value(1)}})));
    const std::size_t limit = plist::kMaxInputBytes;
    for (Format f : {Format::Xml, Format::Binary}) {
        const Value large(Dict{{"s", Value(std::string(limit, 'a'))}});
        Error e;
        EXPECT_FALSE(plist::serialize(large, f, &e)) << formatName(f);
        EXPECT_EQ(e.code, plist::kWriteInvalidError);
        EXPECT_FALSE(plist::writeFile(file, large, f)) << formatName(f);
        EXPECT_EQ(plist::readFile(file), Value(Dict{{"v", Value(1)}}));
        // Just under the limit is written and read back.
        const Value fits(std::string(limit - 200, 'a'));
        const auto bytes = plist::serialize(fits, f, &e);
        ASSERT_TRUE(bytes) << e.message;
        EXPECT_EQ(plist::parse(*bytes), fits);
    }
}

// One dictionary of as many keys as the size limit allows is read in about
// the time of its bytes, not of the square of its keys: under a second of CPU
// time on a quiet machine, 80 s before (bench/local_input_bench measures it).
// The bound lies far from both: a loaded virtual machine inflates the thread's
// CPU time ten times over (12 s seen), and the growth with the keys is no
// steadier a measure, since the larger inputs leave the processor's caches.
TEST(PlistTest, ADictionaryOfManyKeysIsReadInLinearTime) {
    std::string xml = "<plist><dict>";
    std::size_t keys = 0;
    // A pair with a six-digit number takes 25 bytes and the ending added below takes 36. Together
    // these 61 bytes fit in the 64 kept free, so the finished document stays within the limit.
    while (xml.size() + 64 < plist::kMaxInputBytes) {
        xml += "<key>k" + std::to_string(keys++) + "</key><true/>";
    }
    xml += "<key>k0</key><false/></dict></plist>";  // a repeated key
    std::optional<Value> v;
    const auto spent = orbtest::cpuTimeOf([&] { v = plist::parse(xml); });
    ASSERT_TRUE(v);
    // The repeated k0 adds no entry. It replaces the value of the first one with false, which the
    // next check looks for at the front.
    ASSERT_EQ(v->asDictionary()->size(), keys);
    EXPECT_EQ(v->asDictionary()->front(), (std::pair<std::string, Value>{"k0", Value(false)}));
    EXPECT_GT(keys, 150000u);
    // The time bound is skipped when kSanitized is set, while the checks of the content above run
    // in every build.
    if (!orbtest::kSanitized) {
        EXPECT_LT(spent, std::chrono::seconds(40)) << "a search per key";
    }
}

TEST(PlistTest, BadInputGivesAnError) {
    const std::string good = *plist::serialize(Value(Dict{{"k", Value(Arr{Value(1), Value("s")})}}), Format::Binary);
    const std::string goodXml = *plist::serialize(Value(Dict{{"k", Value(1)}}));
    std::string badTrailerSizes = good;
    badTrailerSizes[good.size() - 26] = 0;  // offset size 0
    std::string badTop = good;
    badTop[good.size() - 9] = 99;  // root beyond the object count
    std::string badTable = good;
    badTable[good.size() - 1] = static_cast<char>(0xF0);  // table offset past the end
    std::string badOffset = good;
    // The file is shorter than 256 bytes, so the last byte of the trailer is the whole table
    // position. The byte found there is the first entry of the offset table, and 0xFE points it
    // past the end of the file.
    badOffset[static_cast<unsigned char>(good[good.size() - 1])] = static_cast<char>(0xFE);

    // In the handmade objects the high half of the first byte is the type and the low half a
    // length: 0x53 is a 3-byte ASCII string, 0x61 a UTF-16 string of one unit, and 0x14 an integer
    // of 2^4 = 16 bytes. Strings holding a NUL are built with an explicit length, because a plain
    // literal would end at the NUL.
    const struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"garbage", "hello"},
        {"truncated binary", good.substr(0, good.size() - 10)},
        {"magic only", "bplist00"},
        {"other binary version", "bplist01" + good.substr(8)},
        {"trailer offset size", badTrailerSizes},
        {"trailer root", badTop},
        {"trailer table", badTable},
        {"object offset", badOffset},
        {"reference cycle", bplist({"\xA1\x00"})},
        {"reference out of range", bplist({"\xA1\x05"})},
        {"array past the table", bplist({"\xAF\x10\x7F\x00"})},
        {"key not a string", bplist({"\xD1\x01\x01", "\x10\x01"})},
        // libplist aborts on these rather than failing.
        {"NUL in an ASCII key", bplist({"\xD1\x01\x02",
                                        std::string("\x53"
                                                    "a\0b",
                                                    4),
                                        "\x09"})},
        {"NUL in a UTF-16 key", bplist({"\xD1\x01\x02", std::string("\x61\0\0", 3), "\x09"})},
        {"16-byte integer", bplist({"\x14" + std::string(16, '\x01')})},
        {"NaN date", bplist({"\x33\x7F\xF8" + std::string(6, '\0')})},
        {"uid", bplist({"\x80\x01"})},
        {"invalid UTF-8 string", bplist({"\x52\xC3\x28"})},
        {"truncated XML", goodXml.substr(0, goodXml.size() / 2)},
        {"mismatched tag", "<plist><array></dict></plist>"},
        {"unknown tag", "<plist><foo/></plist>"},
        {"garbage integer", "<plist><integer>12abc</integer></plist>"},
        {"octal-looking integer", "<plist><integer>010</integer></plist>"},
        {"integer too large", "<plist><integer>9223372036854775808</integer></plist>"},
        {"integer too small", "<plist><integer>-99999999999999999999</integer></plist>"},
        {"empty integer", "<plist><integer/></plist>"},
        {"garbage real", "<plist><real>1.5x</real></plist>"},
        {"garbage date", "<plist><date>yesterday</date></plist>"},
        {"impossible date", "<plist><date>2023-02-30T00:00:00Z</date></plist>"},
        {"garbage data", "<plist><data>!!!</data></plist>"},
        {"invalid UTF-8 XML", "<plist><string>\xC3\x28</string></plist>"},
        {"NUL in XML", std::string("<plist><string>a\0b</string></plist>", 35)},
        {"unterminated comment", "<plist><!-- <array></plist>"},
        {"quote hiding the end of an instruction", "<?xml \" ?> <plist> \" ?><plist><true/></plist>"},
        {"instruction inside the document", "<plist><array><?x ?></array></plist>"},
        {"document type inside the document", "<plist><!DOCTYPE x></plist>"},
        {"internal subset", "<!DOCTYPE plist [ <!ENTITY a \"b\"> ]><plist><true/></plist>"},
        {"no root", "<?xml version=\"1.0\"?>"},
    };
    for (const auto& c : cases) {
        Error e;
        EXPECT_FALSE(plist::parse(c.bytes, &e)) << c.what;
        // Domain and code must be the same for every kind of damage, so callers can recognise a
        // corrupt file without looking at the message.
        EXPECT_EQ(e.domain, plist::kCocoaErrorDomain) << c.what;
        EXPECT_EQ(e.code, plist::kReadCorruptError) << c.what << ": " << e.message;
    }
}

TEST(PlistTest, CommentsCharacterDataAndMarkOfByteOrderAreRead) {
    // The comment contains an opening array tag that must not count as nesting. The other parts
    // show that character data joins the text around it, and that an integer may have spaces, a
    // sign and hex digits, so -0x10 gives -16.
    const auto v = plist::parse(
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><!-- a comment with <array> -->\n"
        "<array><string>a<![CDATA[<b>]]></string><integer> -0x10 </integer><real>nan</real></array></plist>");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(Arr{Value("a<b>"), Value(-16), Value(std::nan(""))}));
}

TEST(PlistTest, WhatLibplistWouldLoseIsRefusedOnWrite) {
    const struct Case {
        const char* what;
        Value v;
        // Tells whether the binary form can hold the value. XML is expected to refuse every case
        // in the table.
        bool binaryOk;
    } cases[] = {
        {"null", Value(), false},
        {"null inside", Value(Arr{Value(1), Value()}), false},
        {"NUL in string", Value(std::string("a\0b", 3)), false},
        {"NUL in key", Value(Dict{{std::string("a\0b", 3), Value(1)}}), false},
        {"duplicate key", Value(Dict{{"a", Value(1)}, {"a", Value(2)}}), false},
        {"invalid UTF-8", Value("\xC3\x28"), false},
        {"NaN date", Value(PlistDate{std::nan("")}), false},
        {"control character", Value("bell\x07"), true},
        // XML carries dates of the years 1000 to 9999 only.
        {"date in the year 10000", Value(PlistDate{252423993600.0}), true},
        {"date in the year 999", Value(PlistDate{-31588531201.0}), true},
        {"date beyond 64-bit seconds", Value(PlistDate{-3.3e189}), true},
    };
    for (const auto& c : cases) {
        for (Format f : {Format::Xml, Format::Binary}) {
            Error e;
            const auto bytes = plist::serialize(c.v, f, &e);
            // A control character or a date outside the XML years is a limit of the text form
            // only, so binary must accept it and, as checked below, give back an equal value.
            const bool expectOk = f == Format::Binary && c.binaryOk;
            EXPECT_EQ(bytes.has_value(), expectOk) << c.what << " " << formatName(f);
            if (!expectOk) {
                EXPECT_EQ(e.code, plist::kWriteInvalidError) << c.what;
            }
            if (bytes) {
                EXPECT_EQ(plist::parse(*bytes), c.v) << c.what;
            }
        }
    }
}

TEST(PlistTest, FailedWriteKeepsTheOldFile) {
    const fs::path file = orbtest::sandboxRoot() / "keep" / "Devices.plist";
    fs::create_directories(file.parent_path());
    const Value old(Dict{{"v", Value(1)}});
    ASSERT_TRUE(plist::writeFile(file, old));
    // The hook is asked at each step of the atomic write, and a nonzero result acts as the errno
    // of that step. Failing at Sync means the new content has been started but has not yet
    // replaced the old file.
    setAtomicFileFaultHook(
        [](AtomicFileStep step, const fs::path&) { return step == AtomicFileStep::Sync ? ENOSPC : 0; });
    Error e;
    EXPECT_FALSE(plist::writeFile(file, Value(Dict{{"v", Value(2)}}), Format::Xml, &e));
    // Removed before the checks, because the hook would otherwise stay in force for later writes
    // in this process.
    setAtomicFileFaultHook({});
    EXPECT_EQ(e.code, ENOSPC);
    EXPECT_EQ(plist::readFile(file), old);
    // The folder holds just Devices.plist, so the failed write left no temporary file behind. This
    // needs a folder that no other test writes to.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(PlistTest, RealsSurviveADecimalCommaLocale) {
    // Build a German locale into the sandbox; libplist's number functions
    // follow LC_NUMERIC, which a GUI program sets from the user's locale.
    const fs::path locales = orbtest::sandboxRoot() / "locales";
    fs::create_directories(locales);
    const ShellResult made = runShell("localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string());
    ::setenv("LOCPATH", locales.c_str(), 1);
    // Whether the locale was built is judged by loading it, not by the exit status of localedef,
    // whose output is shown as the reason for skipping. LOCPATH must be set before this call for
    // the C library to search the sandbox.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "cannot build a de_DE locale here: " << made.output;
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const auto xml = plist::serialize(Value(Arr{Value(1.5), Value(PlistDate{0.0})}));
    const auto back = xml ? plist::parse(*xml) : std::nullopt;
    // Both the writing and the reading ran under the comma locale. It is reset before the
    // assertions below, since a failed ASSERT returns at once and would leave the locale in place
    // for later tests.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(xml);
    // A successful round trip is not enough, as a writer and reader that both used commas would
    // agree with each other. The text itself must have the point.
    EXPECT_NE(xml->find("<real>1.5</real>"), std::string::npos) << *xml;
    EXPECT_EQ(back, Value(Arr{Value(1.5), Value(PlistDate{0.0})}));
}

}  // namespace
}  // namespace foundation
