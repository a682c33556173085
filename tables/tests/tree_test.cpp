// Block trees: LZW expansion (with libtiff as the independent decoder and
// encoder), the decoding stages, sub-trees, broken trees and CSGetTable.
#include "quillet/tree.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "quillet/kwvs.h"
#include "table_files.h"

namespace {

using namespace tabletest;
using quillet::writer::Keys;
using quillet::writer::TreeEntry;

// Every encodeTree call scrambles with these keys, yet plainTree takes no key argument, so the
// decoder has to undo the scrambling without being told them.
const Keys kTreeKeys = {0x12, 0x34, 0x56, 0x78};
// 16 MiB, far above the largest stream expanded here (256 * 1200 = 307200 bytes), so only tests
// that pass their own cap can run into it.
constexpr int64_t kCap = int64_t{16} << 20;

// Results of lzwDecode, plainTree and CSGetTable belong to the caller and go back through
// KwVSDisposePTR, not delete. unique_ptr skips the deleter on null, so failed calls need no
// special handling.
struct Freer {
    void operator()(void* p) const { KwVSDisposePTR(p); }
};
using Plain = std::unique_ptr<uint8_t, Freer>;

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Packs codes most significant bit first, widening the codes the way a TIFF
// writer does: one bit more once the next free code reaches (1 << width) - 1.
Bytes packCodes(const std::vector<uint32_t>& codes) {
    Bytes out;
    // Only the low `bits` bits are still pending, at most 7 + 12 = 19. Older bits drift upwards,
    // and the cast to uint8_t below drops them.
    uint64_t acc = 0;
    int bits = 0;
    int width = 9;
    // 256 is the clear code and 257 the end code, so the first free dictionary code is 258.
    uint32_t next = 258;
    // Set until the first code after a clear has passed. That code has no predecessor to extend,
    // so it adds no dictionary entry and must not advance `next`.
    bool fresh = true;
    for (uint32_t c : codes) {
        acc = acc << width | c;
        bits += width;
        // For 256, 65 the first nine bits 100000000 give 0x80 and leave one 0. Adding 001000001
        // makes ten bits, which give 0x10 and leave 01 for the next byte.
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
        // The reset comes after the code was packed, so a clear is itself written at the old width
        // and only the codes after it return to 9 bits.
        if (c == 256) {
            width = 9;
            next = 258;
            fresh = true;
        } else if (c != 257 && !fresh) {
            ++next;
            // At width 9 the limit is 511, reached after 253 additions to 258. The code that
            // reaches it is already written, so the 255th code after a clear is the first with 10
            // bits. The width stays at 12 once there.
            if (next >= (1u << width) - 1 && width < 12) ++width;
        } else if (c != 257) {
            fresh = false;
        }
    }
    // Left-aligns the remaining bits and fills up with zeros. 256, 257 take 18 bits, so the last
    // two are shifted by 6 into a third byte.
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

// The expanded stream, or "fail".
std::string expand(const Bytes& stream, int64_t cap = kCap) {
    // A decoder that succeeds without setting the length leaves -1, which becomes a huge size_t
    // and makes the string constructor throw instead of passing unnoticed.
    int64_t length = -1;
    // Null alone means failure. An empty result must be a non-null pointer with length 0, which
    // keeps "" distinct from "fail".
    Plain out(quillet::lzwDecode(stream.data(), static_cast<int64_t>(stream.size()), cap, &length));
    if (!out) return "fail";
    return std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(length));
}

// With 65, 66 the decoder stores "AB" as 258, so a following 258 yields ABAB. In 65, 258 the code
// is not stored yet when it arrives, so it stands for the previous string plus its own first
// character, "AA", giving AAA. After a clear and 67 the next free code is 258 again, so 259 is out
// of reach.
TEST(TreeLzw, CodeStreamsExpand) {
    std::vector<uint32_t> fullDictionary = {256};
    // The first of the 3839 codes adds no entry, and the other 3838 fill 258 to 4095 exactly, the
    // last code that fits 12 bits.
    for (int i = 0; i < 3839; ++i) fullDictionary.push_back('x');
    // One more code would need entry 4096, which has no 12-bit code, so the whole stream must be
    // refused and not just its tail.
    std::vector<uint32_t> pastFull = fullDictionary;
    pastFull.push_back('x');
    const struct {
        const char* name;
        Bytes stream;
        std::string expected;
    } cases[] = {
        {"dictionary codes", packCodes({256, 65, 66, 258, 257}), "ABAB"},
        {"code equal to the next free code", packCodes({256, 65, 258, 257}), "AAA"},
        {"no end code", packCodes({256, 65, 66, 258}), "ABAB"},
        {"input ends inside a code", Bytes{0x80, 0x10, 0x50}, "A"},
        {"a clear empties the dictionary", packCodes({256, 65, 66, 256, 67, 259}), "fail"},
        {"a clear resets the codes", packCodes({256, 65, 66, 256, 67, 68, 258, 257}), "ABCDCD"},
        {"bytes after the end code are ignored", packCodes({256, 65, 257, 66}), "A"},
        {"code above the next free code", packCodes({256, 65, 66, 260}), "fail"},
        {"dictionary code right after a clear", packCodes({256, 258}), "fail"},
        {"empty input", Bytes{}, ""},
        {"a full dictionary still decodes", packCodes(fullDictionary), std::string(3839, 'x')},
        {"one code past a full dictionary", packCodes(pastFull), "fail"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(c.stream), c.expected) << c.name;
}

// The cap is an inclusive count of output bytes: 5000 bytes pass at 5000 and fail at 4999, with no
// truncated result. A cap of 0 still accepts a stream that produces nothing.
TEST(TreeLzw, OutputStopsAtTheCap) {
    const Bytes input(5000, 'q');
    const Bytes stream = quillet::writer::lzwEncode(input);
    EXPECT_EQ(expand(stream, 5000), std::string(5000, 'q'));
    EXPECT_EQ(expand(stream, 4999), "fail");
    EXPECT_EQ(expand(stream, 0), "fail");
    EXPECT_EQ(expand(packCodes({256, 257}), 0), "");
}

// Data that drives the codes to 12 bits and the dictionary through several
// clears: runs, repeats and noise from a small alphabet.
Bytes sample(size_t size, unsigned seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failing size fails again
    // with the same data on the next run.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        switch (rng() % 3) {
            case 0:
                // Runs of one byte, up to 39 long, make an encoder emit codes that equal the next
                // free code, the special case of LZW decoding.
                out.insert(out.end(), rng() % 40, static_cast<uint8_t>(rng()));
                break;
            case 1:
                for (int i = rng() % 60; i > 0; --i) out.push_back(static_cast<uint8_t>('a' + rng() % 6));
                break;
            default:
                for (int i = rng() % 30; i > 0; --i) out.push_back(static_cast<uint8_t>(rng()));
                break;
        }
    }
    // The last round can overshoot, and writeTiff needs whole rows of 256 bytes, so the data is
    // cut to the exact size.
    out.resize(size);
    return out;
}

// A one-strip, 8-bit grey TIFF file of `data`, LZW-compressed by libtiff or
// holding `raw` as its compressed strip.
std::string writeTiff(const Bytes& data, const Bytes* raw) {
    // Every call overwrites the same sandbox file, so a caller has to finish with one strip before
    // it asks for the next.
    const std::string path = (orbtest::sandboxRoot() / "strip.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    const uint32_t width = 256;
    // Taken from the uncompressed data even when `raw` is stored, because the TIFF header
    // describes the decoded image. The size must be a multiple of 256, or the remainder would be
    // lost: 10240 bytes give 40 rows.
    const uint32_t height = static_cast<uint32_t>(data.size() / width);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A strip as tall as the image puts all data into strip 0, the only one the tests read or
    // write.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (raw) {
        // Stores the bytes as they are, bypassing libtiff's encoder, so that reading them back
        // tests our encoder against libtiff's decoder. The const_cast is there because libtiff
        // takes a non-const pointer.
        EXPECT_EQ(TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(raw->data()), static_cast<tmsize_t>(raw->size())),
                  static_cast<tmsize_t>(raw->size()));
    } else {
        EXPECT_EQ(TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(data.data()), static_cast<tmsize_t>(data.size())),
                  static_cast<tmsize_t>(data.size()));
    }
    // Closing writes out the directory. Until then the file cannot be opened for reading.
    TIFFClose(t);
    return path;
}

// libtiff encodes and our decoder expands. The raw read skips libtiff's own decoding, so `raw`
// holds the compressed codes.
TEST(TreeLzw, LibtiffStripsExpandIdentically) {
    for (size_t size : {size_t{256}, size_t{256} * 40, size_t{256} * 1200}) {
        const Bytes data = sample(size, static_cast<unsigned>(size));
        TIFF* t = TIFFOpen(writeTiff(data, nullptr).c_str(), "r");
        ASSERT_NE(t, nullptr);
        Bytes raw(static_cast<size_t>(TIFFRawStripSize(t, 0)));
        ASSERT_EQ(TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size())),
                  static_cast<tmsize_t>(raw.size()));
        TIFFClose(t);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 300 KB of
        // binary data.
        EXPECT_TRUE(expand(raw) == std::string(data.begin(), data.end())) << size;
    }
}

// The opposite direction: libtiff decodes what lzwEncode produced. The seed is one higher than in
// the test above, so the data differs at equal sizes.
TEST(TreeLzw, OurStripsExpandInLibtiff) {
    for (size_t size : {size_t{256}, size_t{256} * 40, size_t{256} * 1200}) {
        const Bytes data = sample(size, static_cast<unsigned>(size) + 1);
        const Bytes raw = quillet::writer::lzwEncode(data);
        TIFF* t = TIFFOpen(writeTiff(data, &raw).c_str(), "r");
        ASSERT_NE(t, nullptr);
        Bytes decoded(data.size());
        EXPECT_EQ(TIFFReadEncodedStrip(t, 0, decoded.data(), static_cast<tmsize_t>(decoded.size())),
                  static_cast<tmsize_t>(decoded.size()));
        TIFFClose(t);
        EXPECT_TRUE(decoded == data) << size;
        // The same stream must also pass our own decoder, which shows whether a failure lies in
        // the encoder or in the agreement with libtiff.
        EXPECT_TRUE(expand(raw) == std::string(data.begin(), data.end())) << size;
    }
}

// ---- Trees ----

int32_t le32(const uint8_t* p) { return quillet::readLe32(p); }

// A plain tree written out entry by entry, sub-trees nested in braces.
std::string describe(const uint8_t* t) {
    // Reads without bounds checks, so the argument must be a well-formed plain tree, as layoutTree
    // builds it or plainTree returns it.
    std::ostringstream o;
    o << "{";
    // Printed only when nonzero. A decoder that leaves a stage flag set in the header thus gives a
    // text that differs from the plain tree's.
    if (le32(t + 12) != 0) o << "flags " << std::hex << le32(t + 12) << std::dec << " ";
    const int32_t count = le32(t + 8);
    auto hex = [&](const uint8_t* p, int64_t n) {
        static const char digits[] = "0123456789abcdef";
        for (int64_t i = 0; i < n; ++i) o << digits[p[i] >> 4] << digits[p[i] & 15];
    };
    // Entries start at byte 16, 8 bytes each: a descriptor, then an offset counted from the start
    // of this tree, not of an enclosing one.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t d = le32(t + 16 + 8 * i);
        const uint8_t* data = t + le32(t + 20 + 8 * i);
        const auto top = static_cast<uint32_t>(d) >> 24;
        if (d >= 0) {
            // Bits 26 to 29 hold the width less one, the low 26 bits the element count. 0x04000003
            // is three elements of 2 bytes, so 6 bytes are printed. Descriptor 0 reads as an empty
            // array of width 1.
            const int width = ((d >> 26) & 15) + 1;
            o << " a" << width << ":";
            hex(data, int64_t{width} * (d & 0x3FFFFFF));
        } else if (top == 0x9A) {
            o << " b:";
            hex(data, d & 0xFFFFFF);
        } else if (top == 0xDC) {
            // The data of a sub-tree begins with its own header, so the same function can print it
            // with its own offsets.
            o << " " << describe(data);
        } else {
            o << " e";
        }
    }
    o << " }";
    return o.str();
}

// A description starts with a brace, so "null" cannot be mistaken for one.
std::string plainOf(const Bytes& tree, int64_t cap = kCap) {
    Plain p(quillet::plainTree(tree.data(), static_cast<int64_t>(tree.size()), cap));
    return p ? describe(p.get()) : "null";
}

TreeEntry array(int width, std::vector<int32_t> values) {
    return {TreeEntry::Array, width, quillet::writer::integerData(width, values)};
}
// A literal arrives through const char* and would end at its first zero byte, so test strings must
// not contain one.
TreeEntry bytes(std::string s) { return {TreeEntry::ByteString, 1, toBytes(s)}; }
// Takes finished tree bytes, so nested trees are built from the inside out and each level can
// carry its own flags.
TreeEntry subTree(Bytes tree) { return {TreeEntry::SubTree, 1, std::move(tree)}; }
TreeEntry empty() { return {TreeEntry::Empty, 1, {}}; }

using quillet::writer::encodeTree;
using quillet::writer::layoutTree;
constexpr uint32_t S = quillet::kTreeScrambled, L = quillet::kTreeLzw, D = quillet::kTreeDelta;

// Compares raw bytes instead of descriptions, so header, offsets and padding must come through
// unchanged too.
TEST(TreePlain, FlagsZeroIsReturnedAsRead) {
    const Bytes tree = layoutTree({array(2, {5, 1, 1}), bytes("abc"), empty(), subTree(layoutTree({array(4, {9})}))});
    Plain p(quillet::plainTree(tree.data(), static_cast<int64_t>(tree.size()), kCap));
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(p.get(), p.get() + tree.size()), tree);
}

// layoutTree only sets the flag and stores the entries as given, so they are the differences
// themselves. 5, 1, 1 becomes 5, 6, 7; in one byte 200 + 100 = 300 wraps to 44, and the next sum
// is 45. The first element stays as it is.
TEST(TreePlain, DeltaCodedEntriesBecomeRunningSums) {
    const struct {
        TreeEntry entry;
        TreeEntry expected;
    } cases[] = {
        {array(2, {5, 1, 1}), array(2, {5, 6, 7})},
        {array(1, {200, 100, 1}), array(1, {200, 44, 45})},  // wraps at the element's width
        {array(4, {-1, 2, 3}), array(4, {-1, 1, 4})},
        {bytes("\x01\x02\x03"), bytes("\x01\x03\x06")},
        {array(1, {7}), array(1, {7})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plainOf(layoutTree({c.entry, empty()}, D)), plainOf(layoutTree({c.expected, empty()})));
    }
}

TEST(TreePlain, EveryStageCombinationDecodes) {
    const Bytes child = layoutTree({array(2, {1, 2}), bytes("sub")});
    const std::vector<TreeEntry> entries = {
        array(2, {5, 6, 7}),
        array(4, {100000, -3}),
        array(1, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
        bytes("hello tree"),
        empty(),
        {TreeEntry::Array, 1, {}},  // descriptor 0: empty array
        subTree(child),
        array(4, std::vector<int32_t>(300, 42)),
    };
    const std::string expected = plainOf(layoutTree(entries));
    // Without this check, a decoder that refuses everything would return "null" on both sides and
    // pass all comparisons below.
    ASSERT_NE(expected, "null");
    // All eight subsets of the three stages. The entries are plain values here, since encodeTree
    // applies the stages itself, and every subset must lead back to the same description.
    for (uint32_t flags : {0u, S, L, D, S | L, S | D, L | D, S | L | D}) {
        EXPECT_EQ(plainOf(encodeTree(entries, flags, kTreeKeys)), expected) << std::hex << flags;
    }
}

TEST(TreePlain, ExpandedSubTreesAreRebuiltWithNewOffsets) {
    const std::vector<TreeEntry> leaf = {array(2, {1, 2, 3}), bytes(std::string(200, 'z'))};
    const std::vector<TreeEntry> middle = {bytes("m"), subTree(layoutTree(leaf)), array(4, {7})};
    // The sub-tree sits in the middle on purpose: when it grows on expansion, the data of the
    // entries after it has to move and their offsets must change.
    auto outer = [](Bytes sub) {
        return std::vector<TreeEntry>{array(1, {1, 2, 3}), subTree(std::move(sub)), bytes("after"), empty(),
                                      array(2, {4})};
    };
    // Expected: every level laid out plain.
    const Bytes plainMiddle = layoutTree(middle);
    const Bytes expected = layoutTree(outer(plainMiddle));
    // Like `middle`, but with its leaf encoded, so the leaf has to be expanded before the size of
    // the middle tree is known.
    const std::vector<TreeEntry> middleCompressed = {bytes("m"), subTree(encodeTree(leaf, L | S, kTreeKeys)),
                                                     array(4, {7})};
    const struct {
        const char* name;
        Bytes tree;
    } cases[] = {
        {"compressed sub-tree under a compressed parent",
         encodeTree(outer(encodeTree(middle, L, kTreeKeys)), L, kTreeKeys)},
        {"compressed sub-tree under a plain parent", layoutTree(outer(encodeTree(middle, L | D, kTreeKeys)))},
        {"compressed at every level", encodeTree(outer(encodeTree(middleCompressed, L, kTreeKeys)), L | S, kTreeKeys)},
    };
    for (const auto& c : cases) {
        Plain p(quillet::plainTree(c.tree.data(), static_cast<int64_t>(c.tree.size()), kCap));
        ASSERT_TRUE(p) << c.name;
        // Byte for byte: offsets recomputed, data moved, padding to 8 bytes.
        EXPECT_EQ(Bytes(p.get(), p.get() + expected.size()), expected) << c.name;
        // plainTree reports no length, so the total in the header is the only size a reader has,
        // and it must be that of the rebuilt tree.
        EXPECT_EQ(le32(p.get() + 4), static_cast<int32_t>(expected.size())) << c.name;
    }
}

TEST(TreePlain, NestingIsLimited) {
    // `depth` counts the wrappings around the innermost tree, so the outermost tree is level 0 and
    // kMaxTreeDepth levels of sub-trees are still accepted.
    auto nested = [](int depth) {
        Bytes t = layoutTree({array(1, {1})});
        for (int i = 0; i < depth; ++i) t = layoutTree({subTree(t)});
        return t;
    };
    EXPECT_NE(plainOf(nested(quillet::kMaxTreeDepth)), "null");
    EXPECT_EQ(plainOf(nested(quillet::kMaxTreeDepth + 1)), "null");
}

// Each copy expands to a little over 3000 bytes. One fits into 4000; two need over 6000, which
// 4000 refuses and 8000 allows. A cap applied to each sub-tree separately would let both pass at
// 4000.
TEST(TreePlain, ExpansionsShareOneCap) {
    const Bytes big = encodeTree({bytes(std::string(3000, 'a'))}, L, kTreeKeys);
    const Bytes one = layoutTree({subTree(big)});
    const Bytes two = layoutTree({subTree(big), subTree(big)});
    EXPECT_NE(plainOf(one, 4000), "null");
    EXPECT_EQ(plainOf(two, 4000), "null");
    EXPECT_NE(plainOf(two, 8000), "null");
}

// Patches a 32-bit word of a tree.
Bytes patched(Bytes tree, size_t at, int32_t value) {
    // The tree came in by value, so each case damages its own copy and the good tree stays intact
    // for the next.
    quillet::writer::setLe32(tree.data() + at, value);
    return tree;
}

TEST(TreePlain, BrokenTreesAreRefused) {
    // Entries at 16 (array), 24 (byte string), 32 (sub-tree); data from 40.
    const Bytes child = layoutTree({array(4, {1, 2})});
    const Bytes good = layoutTree({array(2, {5, 6, 7}), bytes("abc"), subTree(child)});
    const size_t subAt = 40 + 8 + 8;  // after the array (6 -> 8 bytes) and the string (3 -> 8)
    // The cases below patch the sub-tree's header relative to subAt. If the layout changed, they
    // would hit other bytes and might be refused for the wrong reason.
    ASSERT_EQ(le32(good.data() + 36), static_cast<int32_t>(subAt));
    // Proves that the unpatched tree decodes, so each refusal comes from the one change made.
    ASSERT_NE(plainOf(good), "null");
    // 88 bytes: 56 up to the sub-tree plus its 32 (header 16, one entry 8, data 8).
    const int32_t n = static_cast<int32_t>(good.size());

    // Drops the last 8 bytes but leaves 88 in the header, so the total exceeds the 80 bytes
    // supplied.
    Bytes shortBlock(good.begin(), good.end() - 8);
    Bytes lzwGarbage = layoutTree({}, L);
    lzwGarbage.resize(24, 0);
    // The total has to cover the added payload, or the tree would be refused for its size before
    // the code stream is looked at.
    quillet::writer::setLe32(lzwGarbage.data() + 4, 24);
    lzwGarbage[16] = 0x80;  // 256, then 511 right after the clear
    lzwGarbage[17] = 0x7F;
    lzwGarbage[18] = 0xC0;
    Bytes oddExpansion = layoutTree({}, L);
    {
        // Twelve bytes form a valid stream whose expansion is no multiple of 8. The payload is
        // then padded to 8 and the total updated, so the expanded length is the only thing wrong.
        Bytes payload = quillet::writer::lzwEncode(Bytes(12, 0));
        payload.resize((payload.size() + 7) / 8 * 8, 0);
        oddExpansion.insert(oddExpansion.end(), payload.begin(), payload.end());
        quillet::writer::setLe32(oddExpansion.data() + 4, static_cast<int32_t>(oddExpansion.size()));
    }
    // Six bytes are two whole 3-byte elements, so the length is consistent and the width under the
    // delta flag is left as the reason to refuse.
    const Bytes width3 = layoutTree({TreeEntry{TreeEntry::Array, 3, Bytes(6, 1)}}, D);

    // Offsets 16, 24 and 32 hold the descriptors, 20, 28 and 36 the data offsets. Count 0x20000001
    // times 8 is 0x100000008, which would wrap to a harmless-looking 8 in 32 bits. With n = 88,
    // ten entries would end at 96, and a sub-tree at 80 would have 8 bytes left for its 16-byte
    // header.
    const struct {
        const char* name;
        Bytes tree;
    } cases[] = {
        {"wrong magic", patched(good, 0, 0x12345678)},
        {"total past the block", shortBlock},
        {"total below a header", patched(good, 4, 8)},
        {"total of -1", patched(good, 4, -1)},
        {"total not a multiple of 8", patched(good, 4, n - 4)},
        {"negative entry count", patched(good, 8, -1)},
        {"entries past the total", patched(good, 8, (n - 16) / 8 + 1)},
        {"entry count whose size wraps", patched(good, 8, 0x20000001)},
        {"unknown flag", patched(good, 12, 1)},
        {"array offset inside the entries", patched(good, 20, 16)},
        {"negative array offset", patched(good, 20, -8)},
        {"array offset past the end", patched(good, 20, n + 8)},
        {"array longer than the tree", patched(good, 16, quillet::writer::arrayDescriptor(2, 0x3FFFFFF))},
        {"byte string longer than the tree", patched(good, 24, static_cast<int32_t>(0x9A000000u | 0xFFFFFFu))},
        {"overlapping entries", patched(good, 28, 40)},
        {"unknown negative descriptor", patched(good, 16, static_cast<int32_t>(0x80000003u))},
        {"positive descriptor with bit 30", patched(good, 16, 0x40000003)},
        {"sub-tree header past the end", patched(good, 36, n - 8)},
        {"sub-tree total past its parent", patched(good, subAt + 4, static_cast<int32_t>(child.size()) + 8)},
        {"sub-tree total below a header", patched(good, subAt + 4, 8)},
        {"sub-tree with a wrong magic", patched(good, subAt, 0)},
        {"sub-tree entries past its total", patched(good, subAt + 8, 100)},
        {"delta over 3-byte elements", width3},
        {"scrambled without a payload", layoutTree({}, S)},
        {"broken code stream", lzwGarbage},
        {"expansion not a multiple of 8", oddExpansion},
    };
    for (const auto& c : cases) EXPECT_EQ(plainOf(c.tree), "null") << c.name;
    // A null block must be refused even though the given length would cover a header.
    EXPECT_EQ(quillet::plainTree(nullptr, 16, kCap), nullptr);
}

// ---- CSGetTable ----

TreeEntry numbers() { return array(2, {5, 1, 1}); }

// Runs CSGetTable against a real file. For an id, index table 1005 must yield exactly two rows,
// one naming the tag (80) and one the block id (81); the tree stored under that pair is then
// decoded. SetUp writes the file and fetch turns the result into text for comparison.
class TreeFetch : public ::testing::Test {
  protected:
    static constexpr int32_t W = quillet::kWildcard;
    // Binary-index rows keyed on (table id, slot 5): (80, tag) and (81, block id).
    static Row bin(int32_t id, int32_t slot5, int32_t what, int32_t value) {
        // The two keys belong to slots 1 and 5, as the map {1, 5} of the index says. bin(7, W, 80,
        // 12) becomes the keys 7, W with the values 80, 12, 0.
        return row({id, slot5}, {what, value, 0});
    }

    void SetUp() override {
        // Stored twice, fully encoded as block 3000 and plain as block 3001, so ids 7 and 8 must
        // give the same text by different routes.
        const std::vector<TreeEntry> entries = {numbers(), bytes("leaf")};
        FileBuilder b;
        // add scrambles the two tables with keys derived from their ids. The trees go in through
        // raw untouched, because their own flags describe how they are encoded. Block 3003 has its
        // magic zeroed.
        b.add(1000, formatTable())
            .add(1005, table(3, {1, 5},
                             {
                                 bin(7, W, 80, 12),   bin(7, W, 81, 3000),   // under the second tag
                                 bin(8, W, 81, 3001), bin(8, W, 80, 8),      // under the main tag, rows swapped
                                 bin(9, 1, 80, 12),   bin(9, 1, 81, 3000),   // picked by slot 5
                                 bin(9, 2, 80, 12),   bin(9, 2, 81, 3002),   //
                                 bin(10, W, 80, 12),  bin(10, W, 82, 3000),  // a row other than 80/81
                                 bin(11, W, 80, 12),                         // one row
                                 bin(12, W, 80, 0),   bin(12, W, 81, 3000),  // tag 0
                                 bin(13, W, 80, 12),  bin(13, W, 81, 3999),  // no such block
                                 bin(14, W, 80, 12),  bin(14, W, 81, 3000), bin(14, W, 81, 3000),
                                 bin(15, W, 80, 12),  bin(15, W, 81, 3003),  // a broken tree
                                 bin(16, W, 80, 12),  bin(16, W, 80, 12),    // no block row
                             }))
            .raw(3000, encodeTree(entries, S | L | D, kTreeKeys), 12)
            .raw(3001, layoutTree(entries), 8)
            .raw(3002, layoutTree({bytes("other")}), 12)
            .raw(3003, patched(layoutTree(entries), 0, 0), 12);
        folder_ = b.write("bin.TBL");
        expected_ = describe(layoutTree(entries).data());
    }

    // The conditions are taken by value, which gives CSGetTable a modifiable array. With none, the
    // count passed is 0.
    std::string fetch(int id, std::vector<tagCSCommonV> conditions, const char* name = "bin.TBL") {
        Plain p(static_cast<uint8_t*>(
            CSGetTable(name, folder_.c_str(), id, conditions.data(), static_cast<int16_t>(conditions.size()))));
        return p ? describe(p.get()) : "null";
    }

    std::string folder_;
    std::string expected_;
};

// Id 99 has no rows, so its case succeeds only if the condition on slot 1 takes the place of the
// id. Slots 300 and -1 are tried with id 7, which works without conditions, so the slot number
// must be what fails.
TEST_F(TreeFetch, TheIndexNamesTagAndBlock) {
    const std::string other = describe(layoutTree({bytes("other")}).data());
    const struct {
        const char* name;
        int id;
        std::vector<tagCSCommonV> conditions;
        std::string expected;  // empty: the fixture's tree
    } cases[] = {
        {"second tag, all stages", 7, {}, ""},
        {"main tag, plain", 8, {}, ""},
        {"conditions pick the rows", 9, {{5, 2, 0}}, other},
        {"conditions pick the other rows", 9, {{5, 1, 0}}, ""},
        {"no row matches", 9, {{5, 3, 0}}, "null"},
        {"a row other than 80 or 81", 10, {}, "null"},
        {"one row", 11, {}, "null"},
        {"tag 0", 12, {}, "null"},
        {"block not in the list", 13, {}, "null"},
        {"three rows", 14, {}, "null"},
        {"broken tree", 15, {}, "null"},
        {"two tag rows", 16, {}, "null"},
        {"slot 300", 7, {{300, 1, 0}}, "null"},
        {"negative slot", 7, {{-1, 1, 0}}, "null"},
        {"slot 1 replaces the table id", 99, {{1, 7, 0}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch(c.id, c.conditions), c.expected.empty() ? expected_ : c.expected) << c.name;
    }
    EXPECT_EQ(fetch(7, {}, "missing.TBL"), "null");
    // Has no result to check; the test passes if freeing null returns normally.
    CSFreeTable(nullptr);
}

TEST_F(TreeFetch, BrokenFormatOrIndexGivesNull) {
    const Bytes tree = layoutTree({numbers()});
    // Keyed on slot 1 alone, so the id is enough to find the tag row and the block row.
    TableSpec index = table(3, {1}, {row({7}, {80, 12, 0}), row({7}, {81, 3000, 0})});
    TableSpec unusable = index;
    unusable.status = 1;
    TableSpec textIndex = table(3, {1}, {Row{{7}, quillet::writer::textData("80")}}, 256, 1);
    const struct {
        const char* name;
        TableSpec format, index;
    } cases[] = {
        {"inconsistent format table", formatTable(1, 1), index},
        {"negative format type", formatTable(0, -1), index},
        {"index status nonzero", formatTable(), unusable},
        {"index of texts", formatTable(), textIndex},
    };
    for (const auto& c : cases) {
        // The tree block is valid in every case and only the format or index varies, so a null
        // must come from those tables. Each round replaces the file.
        FileBuilder().add(1000, c.format).add(1005, c.index).raw(3000, tree, 12).write("broken.TBL");
        EXPECT_EQ(fetch(7, {}, "broken.TBL"), "null") << c.name;
    }
    // The counterpart to the cases above: the same index and tree with a sound format table must
    // work, which rules out a fault in the shared parts.
    FileBuilder().add(1000, formatTable()).add(1005, index).raw(3000, tree, 12).write("good.TBL");
    EXPECT_EQ(fetch(7, {}, "good.TBL"), describe(tree.data()));
}

}  // namespace
