/*
 * Checks frame reassembly, the limit on frame lengths and UUID parsing, without loading a plug-in.
 * The reassembly test feeds a reader the rest of each piece until it is used up, taking each frame
 * as it completes. The other two tests try values on both sides of what is accepted.
 */
#include "netplugin/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "netplugin/plugin.h"

using netplugin::FrameReader;
using Bytes = std::vector<std::uint8_t>;

TEST(Frames, ReassembledFromAnySplitOfTheStream) {
    Bytes stream;
    // The empty payload checks that a frame can complete without a body, and 300 needs two of the
    // length bytes. The stream holds 7 + 4 + 304 = 315 bytes.
    for (const Bytes& payload : {Bytes{1, 2, 3}, Bytes{}, Bytes(300, 9)}) {
        const Bytes f = netplugin::encodeFrame(payload.data(), payload.size());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(5), stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader r;
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(piece, stream.size() - at);
            std::size_t off = 0;
            // One piece may hold several frames, as the whole stream does, and feed stops after
            // each, so the remainder is fed again after take.
            while (off < n) {
                std::size_t used = 0;
                const auto st = r.feed(stream.data() + at + off, n - off, &used);
                ASSERT_NE(st, FrameReader::State::Malformed);
                off += used;
                if (st == FrameReader::State::Frame)
                    got.push_back(r.take());
                else if (used == 0)
                    break;
            }
            at += n;
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
        EXPECT_TRUE(got[1].empty());
        EXPECT_EQ(got[2], Bytes(300, 9));
        // After the last take the reader waits for a new four-byte header.
        EXPECT_EQ(r.missing(), 4u);
    }
}

TEST(Frames, LengthsOverTheLimitAreMalformedAndStayMalformed) {
    // The limit itself is accepted; one more and the largest 32-bit length are not.
    for (std::uint32_t n : {VSXMPU2_MAX_FRAME, VSXMPU2_MAX_FRAME + 1, 0xFFFFFFFFu}) {
        const Bytes header = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        FrameReader r;
        std::size_t used = 0;
        const auto st = r.feed(header.data(), header.size(), &used);
        if (n <= VSXMPU2_MAX_FRAME) {
            EXPECT_EQ(st, FrameReader::State::NeedMore);
            EXPECT_EQ(r.missing(), n);
        } else {
            EXPECT_EQ(st, FrameReader::State::Malformed);
            EXPECT_EQ(r.feed(header.data(), header.size(), &used), FrameReader::State::Malformed);
            EXPECT_EQ(used, 0u);
        }
    }
}

TEST(PlugInIds, UUIDTextParsesOnlyInItsCanonicalShape) {
    const auto id = netplugin::parseUUID(VSXMPU2_FACTORY_UUID);
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0], 0x66);
    EXPECT_EQ((*id)[15], 0x28);
    EXPECT_EQ(netplugin::parseUUID("66abd596-1816-4b16-af41-5adcb7d22228"), id);
    // The first three have 0, 33 and 35 characters instead of 36. The fourth has 36 but ends in G,
    // and the last has its first dash at index 7, where a second digit is due.
    for (const char* bad : {"", "66ABD596181640B16AF415ADCB7D22228", "66ABD596-1816-4B16-AF41-5ADCB7D2222",
                            "66ABD596-1816-4B16-AF41-5ADCB7D2222G", "66ABD59-61816-4B16-AF41-5ADCB7D22228"}) {
        EXPECT_FALSE(netplugin::parseUUID(bad)) << bad;
    }
}
