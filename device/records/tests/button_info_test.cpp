// The button-event record: its list form both ways and its dictionary form.
#include "lorrow/button_info.h"

#include <gtest/gtest.h>

#include "appleevents/codec.h"

namespace ae = appleevents;

namespace {

// The 32 bytes follow i * 7, from 0 up to 217 without wrapping, so each position holds a different
// value and a shifted or reordered copy fails the comparison. Byte 19 would be 133 and is set to
// 5, a value the pattern cannot produce, so that one position can be checked by itself after
// decoding.
KELVAGENT_ButtonInfo sample() {
    std::vector<std::uint8_t> data(32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    data[19] = 5;
    return KELVAGENT_ButtonInfo::initWithAppName(KELVOAGENT_MPPS_VAL_APP_NAME, KELVOAGENT_MPPS_VAL_CONNECTION_LAN,
                                                 "ZA540", data, KELVOAGENT_MPPS_VAL_FILEID, "1.2.3", "Vessa ZA540 lab",
                                                 "20250102030405");
}

}  // namespace

TEST(ButtonInfo, ListFormRoundTripsThroughTheEventCodec) {
    const KELVAGENT_ButtonInfo info = sample();
    const ae::AppleEvent event = buttonLaunchEvent(info);
    EXPECT_EQ(event.eventClass, ae::kCoreEventClass);
    EXPECT_EQ(event.eventID, ae::kAEOpenApplication);
    EXPECT_EQ(event.target.stringValue(), "com.vessa.orbellina");
    const auto bytes = ae::encodeEvent(event);
    ASSERT_TRUE(bytes);
    const auto back = ae::decodeEvent(bytes->data(), bytes->size());
    ASSERT_TRUE(back);
    // Asserted rather than expected, because the pointer is dereferenced on the next lines. The
    // record travels as the property-data parameter: an outer list with one item, which is the
    // list of eight fields.
    const ae::Descriptor* prdt = back->paramDescriptorForKeyword(ae::keyAEPropData);
    ASSERT_NE(prdt, nullptr);
    ASSERT_EQ(prdt->numberOfItems(), 1);
    // Descriptor lists count from 1, so the last of the eight fields is item 8.
    const ae::Descriptor* inner = prdt->descriptorAtIndex(1);
    ASSERT_EQ(inner->numberOfItems(), 8);
    // The event bytes keep a descriptor type of their own, while the text fields travel as UTF-8
    // text. The decoder relies on this difference to refuse swapped types.
    EXPECT_EQ(inner->descriptorAtIndex(4)->descriptorType(), typeKelvAgentEventData);
    EXPECT_EQ(inner->descriptorAtIndex(1)->descriptorType(), ae::typeUTF8Text);
    const auto decoded = KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(*prdt);
    EXPECT_EQ(decoded, info);
    ASSERT_TRUE(decoded.eventData);
    EXPECT_EQ((*decoded.eventData)[19], 5);
}

// With one field unset the outer list keeps its single item but the inner list is empty: no
// partial record is sent. Reading that form back gives an incomplete record again.
TEST(ButtonInfo, IncompleteRecordGivesOneEmptyInnerList) {
    KELVAGENT_ButtonInfo info = sample();
    info.version.reset();
    EXPECT_FALSE(info.isComplete());
    const ae::Descriptor list = info.appleEventDescriptorRepresentation();
    ASSERT_EQ(list.numberOfItems(), 1);
    EXPECT_EQ(list.descriptorAtIndex(1)->numberOfItems(), 0);
    EXPECT_FALSE(KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(list).isComplete());
}

TEST(ButtonInfo, MalformedListsGiveNoItems) {
    const ae::Descriptor good = sample().appleEventDescriptorRepresentation();
    const ae::Descriptor goodInner = *good.descriptorAtIndex(1);
    // Rebuilds the eight good items in order and swaps only the one at the 1-based index, so a
    // refusal can only come from that item.
    auto withItem = [&](long index, ae::Descriptor d) {
        ae::Descriptor inner = ae::Descriptor::list();
        for (long i = 1; i <= 8; ++i) inner.insertDescriptor(i == index ? d : *goodInner.descriptorAtIndex(i));
        ae::Descriptor outer = ae::Descriptor::list();
        outer.insertDescriptor(inner);
        return outer;
    };
    ae::Descriptor sevenItems = ae::Descriptor::list();
    {
        ae::Descriptor inner = ae::Descriptor::list();
        for (long i = 1; i <= 7; ++i) inner.insertDescriptor(*goodInner.descriptorAtIndex(i));
        sevenItems.insertDescriptor(inner);
    }
    const struct {
        const char* what;
        ae::Descriptor list;
    } cases[] = {
        {"not a list", ae::Descriptor::utf8("x")},
        {"no inner list", ae::Descriptor::list()},
        {"inner item not a list",
         [] {
             ae::Descriptor l = ae::Descriptor::list();
             l.insertDescriptor(ae::Descriptor::utf8("x"));
             return l;
         }()},
        {"seven items", sevenItems},
        {"event bytes as text", withItem(4, ae::Descriptor::utf8("abc"))},
        {"a text item as bytes", withItem(3, ae::Descriptor::bytes(typeKelvAgentEventData, {1, 2}))},
        {"a text item as a number", withItem(8, ae::Descriptor::int32(20250102))},
    };
    // Comparison with a default record shows that no field read before the bad item survives: with
    // item 8 wrong, the seven good ones ahead of it are dropped too.
    for (const auto& c : cases) {
        EXPECT_EQ(KELVAGENT_ButtonInfo::initWithAppleEventDescriptor(c.list), KELVAGENT_ButtonInfo{}) << c.what;
    }
}

// The dictionary is the named counterpart of the positional list; a renamed key makes find fail
// here even if the list form still round-trips.
TEST(ButtonInfo, DictionaryFormHasTheEightKeys) {
    const foundation::Value d = sample().dictionaryRepresentation();
    ASSERT_NE(d.asDictionary(), nullptr);
    EXPECT_EQ(d.asDictionary()->size(), 8u);
    EXPECT_EQ(*d.find("AppName")->asString(), "Vessa Orbelle");
    EXPECT_EQ(*d.find("Connection")->asString(), "Network");
    EXPECT_EQ(d.find("EventData")->asData()->size(), 32u);
    EXPECT_EQ(*d.find("FileID")->asString(), "VessaKw_PushScan");
    EXPECT_EQ(*d.find("EventTime")->asString(), "20250102030405");
}
