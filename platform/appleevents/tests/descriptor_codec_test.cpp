/*
 * Checks the event and descriptor codec from both directions: values built through the API must
 * come back equal, and byte strings built by hand must be accepted or refused as the format
 * demands. putU32 and rawDescriptor write that format without the encoder, so the decoder also
 * meets input the encoder would not produce. A descriptor is a four-byte type, a four-byte
 * big-endian payload length and the payload; a list's payload is its items end to end, a record's
 * is key and descriptor in turn. The tests share no state, since the helpers return fresh values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "appleevents/codec.h"
#include "appleevents/descriptor.h"
#include "orbtest/cpu_time.h"

namespace ae = appleevents;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Lists within lists around a record, so that one round trip covers nesting, a negative
// transaction ID, text beyond ASCII, the smallest int32, raw bytes including 0 and 255, and a
// default descriptor stored under a key. Tests index into this shape, so reordering the inserts
// changes the paths they follow.
ae::AppleEvent sampleEvent() {
    ae::AppleEvent e;
    e.eventClass = ae::kCoreEventClass;
    e.eventID = ae::kAEOpenApplication;
    e.target = ae::Descriptor::bundleID("com.vessa.orbellina.Brisklet");
    e.returnID = 77;
    e.transactionID = -5;
    ae::Descriptor inner = ae::Descriptor::list();
    inner.insertDescriptor(ae::Descriptor::boolean(true));
    ae::Descriptor devices = ae::Descriptor::list();
    ae::Descriptor rec = ae::Descriptor::record();
    rec.setDescriptor(ae::Descriptor::utf8("Vessa ZA540 \xC3\xA9"), ae::fourCC("name"));
    rec.setDescriptor(ae::Descriptor::int32(-2147483647 - 1), ae::fourCC("numb"));
    rec.setDescriptor(ae::Descriptor::bytes(ae::typeData, {0, 255, 16}), ae::fourCC("data"));
    rec.setDescriptor(ae::Descriptor(), ae::fourCC("none"));
    devices.insertDescriptor(rec);
    devices.insertDescriptor(ae::Descriptor::list());  // an empty item list is kept
    inner.insertDescriptor(devices);
    ae::Descriptor outer = ae::Descriptor::list();
    outer.insertDescriptor(inner);
    e.setParamDescriptor(outer, ae::keyAEPropData);
    return e;
}

// Wraps from the inside out: depth 0 gives the bare int32, depth 2 gives a list holding a list
// holding 1. The int32 is not counted in depth.
ae::Descriptor nestedLists(int depth) {
    ae::Descriptor d = ae::Descriptor::int32(1);
    for (int i = 0; i < depth; ++i) {
        ae::Descriptor l = ae::Descriptor::list();
        l.insertDescriptor(d);
        d = l;
    }
    return d;
}

void putU32(Bytes& b, std::uint32_t v) {
    // Highest byte first: 0x01020304 is pushed as 01 02 03 04. The shift count must be signed,
    // because the loop ends when it drops to -8.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length counts the payload alone, not the eight header bytes, so a boolean with payload {1}
// takes 9 bytes. The payload is not checked against the type, which is what lets the tests build
// malformed descriptors.
Bytes rawDescriptor(ae::FourCharCode type, const Bytes& payload) {
    Bytes b;
    putU32(b, type);
    putU32(b, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace

TEST(AppleEventCodec, EventRoundTripsWithEveryKindOfDescriptor) {
    const ae::AppleEvent e = sampleEvent();
    const auto bytes = ae::encodeEvent(e);
    ASSERT_TRUE(bytes);
    std::string why;
    const auto back = ae::decodeEvent(bytes->data(), bytes->size(), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(*back, e);
    const ae::Descriptor* prdt = back->paramDescriptorForKeyword(ae::keyAEPropData);
    ASSERT_NE(prdt, nullptr);
    // Positions count from 1: the outer list's only item, then its second item (the devices list,
    // after the boolean), then the record at the head of that.
    const ae::Descriptor* rec = prdt->descriptorAtIndex(1)->descriptorAtIndex(2)->descriptorAtIndex(1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->descriptorForKeyword(ae::fourCC("name"))->stringValue(), "Vessa ZA540 \xC3\xA9");
    EXPECT_EQ(rec->descriptorForKeyword(ae::fourCC("numb"))->int32Value(), -2147483647 - 1);
    EXPECT_EQ(back->target.stringValue(), "com.vessa.orbellina.Brisklet");
}

TEST(AppleEventDescriptor, ListsAreOneBasedAndTypedValuesCheckTheirType) {
    ae::Descriptor l = ae::Descriptor::list();
    EXPECT_TRUE(l.insertDescriptor(ae::Descriptor::int32(2)));
    // Position 1 puts the new item in front, so the list reads 1, 2. Position 5 would leave a gap
    // after two items; it is refused and the count stays at 2.
    EXPECT_TRUE(l.insertDescriptor(ae::Descriptor::int32(1), 1));
    EXPECT_FALSE(l.insertDescriptor(ae::Descriptor::int32(9), 5));
    ASSERT_EQ(l.numberOfItems(), 2);
    EXPECT_EQ(l.descriptorAtIndex(0), nullptr);
    EXPECT_EQ(l.descriptorAtIndex(3), nullptr);
    EXPECT_EQ(l.descriptorAtIndex(1)->int32Value(), 1);
    EXPECT_EQ(l.descriptorAtIndex(2)->int32Value(), 2);
    // An int32 of 1 is not converted to true or to text; a getter of the wrong type yields
    // nothing.
    EXPECT_FALSE(l.descriptorAtIndex(1)->booleanValue());
    EXPECT_FALSE(l.descriptorAtIndex(1)->stringValue());
    EXPECT_EQ(l.descriptorForKeyword(ae::keyAEPropData), nullptr);
    EXPECT_FALSE(ae::Descriptor::utf8("x").insertDescriptor(ae::Descriptor()));
    // The hex escape in the literal stops at z, which is no hex digit, so the code is a, b, byte
    // 1, z. Only the unprintable byte is escaped in the text.
    EXPECT_EQ(ae::fourCCText(ae::fourCC("ab\x01z")), "'ab\\x01z'");
}

TEST(AppleEventCodec, NestingUpToTheLimitDecodesAndDeeperIsRefusedBothWays) {
    // The last depth that fits and the first that does not, so an off-by-one in either the encoder
    // or the decoder shows.
    for (int depth : {ae::kMaxDepth, ae::kMaxDepth + 1}) {
        SCOPED_TRACE(depth);
        const bool fits = depth <= ae::kMaxDepth;
        EXPECT_EQ(ae::encodeDescriptor(nestedLists(depth)).has_value(), fits);
        // Build the bytes by hand so that the decoder meets the deep form too.
        Bytes b = rawDescriptor(ae::typeSInt32, {0, 0, 0, 1});
        // Each pass makes the bytes so far the payload of a new list and adds 8 header bytes: the
        // int32 takes 12 bytes, so depth 2 takes 28.
        for (int i = 0; i < depth; ++i) b = rawDescriptor(ae::typeAEList, b);
        std::string why;
        EXPECT_EQ(ae::decodeDescriptor(b.data(), b.size(), &why).has_value(), fits) << why;
    }
}

TEST(AppleEventCodec, DecodingRefusesMalformedInput) {
    // An empty payload is a valid record. It is the counter-check at the end, showing that the
    // decoder does not simply refuse everything.
    const Bytes goodRecord = rawDescriptor(ae::typeAERecord, {});
    Bytes repeated;
    for (int i = 0; i < 2; ++i) {
        putU32(repeated, ae::fourCC("name"));
        const Bytes v = rawDescriptor(ae::typeBoolean, {1});
        repeated.insert(repeated.end(), v.begin(), v.end());
    }
    Bytes pastEnd = rawDescriptor(ae::typeAEList, rawDescriptor(ae::typeSInt32, {0, 0, 0, 1}));
    // Bytes 4 to 7 hold the list's length and byte 7 is the lowest, so 12 becomes 13 while 12
    // bytes follow.
    pastEnd[7] += 1;  // the list claims one byte more than there is
    Bytes innerPastEnd = rawDescriptor(ae::typeAEList, rawDescriptor(ae::typeSInt32, {0, 0, 0, 1}));
    // Bytes 12 to 15 hold the item's length. It claims 9 where the list has 4 bytes left after the
    // item's header; the list's own length still matches the buffer, so the item has to be checked
    // against its list.
    innerPastEnd[15] = 9;  // the item claims more than its list holds
    Bytes trailing = rawDescriptor(ae::typeNull, {});
    trailing.push_back(0);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each entry breaks one rule. In the text cases, 0xC3 opens a two-byte sequence that 0x28
    // cannot continue, and 0xC0 0xAF is a two-byte spelling of a character that fits in one.
    const Case cases[] = {
        {"empty", {}},
        {"truncated header", {'l', 'i', 's'}},
        {"length past the end", pastEnd},
        {"item past its list", innerPastEnd},
        {"boolean 2", rawDescriptor(ae::typeBoolean, {2})},
        {"boolean of two bytes", rawDescriptor(ae::typeBoolean, {1, 0})},
        {"int32 of three bytes", rawDescriptor(ae::typeSInt32, {0, 0, 1})},
        {"null with bytes", rawDescriptor(ae::typeNull, {1})},
        {"invalid UTF-8", rawDescriptor(ae::typeUTF8Text, {0xC3, 0x28})},
        {"overlong UTF-8 bundle id", rawDescriptor(ae::typeApplicationBundleID, {0xC0, 0xAF})},
        {"repeated record key", rawDescriptor(ae::typeAERecord, repeated)},
        {"record key without value", rawDescriptor(ae::typeAERecord, {'n', 'a', 'm', 'e'})},
        {"trailing bytes", trailing},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(ae::decodeDescriptor(c.bytes.data(), c.bytes.size(), &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    EXPECT_TRUE(ae::decodeDescriptor(goodRecord.data(), goodRecord.size()));
}

// A record of as many keys as the size limit allows decodes in the time of
// its bytes, a tenth of a second of CPU time (a search per key took 16 s;
// bench/local_input_bench measures it), and a key repeated at its end is
// still found.
TEST(AppleEventCodec, ARecordOfManyKeysDecodesInLinearTime) {
    Bytes fields;
    const Bytes value = rawDescriptor(ae::typeBoolean, {1});
    std::uint32_t keys = 0;
    // An entry is 4 key bytes and a 9-byte boolean, 13 in all. The condition leaves room for two
    // entries and the record's 8-byte header: one entry for this pass, one for the repeated key
    // added later. That second record is thus still under the limit and cannot be refused for its
    // size.
    while (fields.size() + 2 * (4 + value.size()) + 8 < ae::kMaxMessageBytes) {
        putU32(fields, 0x10000000u + keys++);
        fields.insert(fields.end(), value.begin(), value.end());
    }
    const Bytes record = rawDescriptor(ae::typeAERecord, fields);
    std::optional<ae::Descriptor> decoded;
    const auto spent = orbtest::cpuTimeOf([&] { decoded = ae::decodeDescriptor(record.data(), record.size()); });
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->recordItems().size(), keys);
    // Guards the timing check against a smaller limit: with few keys even a search per key would
    // finish within the bound.
    EXPECT_GT(keys, 80000u);
    if (!orbtest::kSanitized) {
        EXPECT_LT(spent, std::chrono::seconds(4)) << "a search per key";
    }

    // The last key used above, since keys is one past the highest offset. The earlier record has
    // its own copy of the fields and is not changed by this.
    putU32(fields, 0x10000000u + keys - 1);
    fields.insert(fields.end(), value.begin(), value.end());
    const Bytes repeated = rawDescriptor(ae::typeAERecord, fields);
    std::string why;
    EXPECT_FALSE(ae::decodeDescriptor(repeated.data(), repeated.size(), &why));
    // The exact reason matters, because a refusal for size or length would also return nothing.
    EXPECT_EQ(why, "repeated record key");
}

TEST(AppleEventCodec, EventsOverTheSizeLimitOrWithoutMagicAreRefused) {
    ae::AppleEvent big;
    // The data alone fills the limit, so the headers around it push the event over.
    big.setParamDescriptor(ae::Descriptor::bytes(ae::typeData, Bytes(ae::kMaxMessageBytes, 7)), ae::keyAEPropData);
    EXPECT_FALSE(ae::encodeEvent(big));

    ae::AppleEvent nearly;
    // The 64 bytes left over hold the magic, the numbers and the headers around the data.
    nearly.setParamDescriptor(ae::Descriptor::bytes(ae::typeData, Bytes(ae::kMaxMessageBytes - 64, 7)),
                              ae::keyAEPropData);
    const auto ok = ae::encodeEvent(nearly);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ae::decodeEvent(ok->data(), ok->size()));
    Bytes over = *ok;
    // Still begins with the valid message; zeros pad it to one byte past the limit.
    over.resize(ae::kMaxMessageBytes + 1);
    EXPECT_FALSE(ae::decodeEvent(over.data(), over.size()));

    Bytes noMagic = *ae::encodeEvent(sampleEvent());
    noMagic[0] = 'X';
    EXPECT_FALSE(ae::decodeEvent(noMagic.data(), noMagic.size()));

    // Parameters that are not a record.
    Bytes listParams = {'O', 'A', 'E', '1'};
    // Four 32-bit numbers stand between the magic and the target descriptor.
    for (int i = 0; i < 4; ++i) putU32(listParams, 0);
    const Bytes target = rawDescriptor(ae::typeNull, {});
    // An empty list differs from an empty record in its type alone, so the type of the parameters
    // is what the decoder has to object to.
    const Bytes params = rawDescriptor(ae::typeAEList, {});
    listParams.insert(listParams.end(), target.begin(), target.end());
    listParams.insert(listParams.end(), params.begin(), params.end());
    EXPECT_FALSE(ae::decodeEvent(listParams.data(), listParams.size()));
}
