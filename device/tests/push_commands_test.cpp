// The vendor commands of the push check and the parsers of what scanners answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorrow/push_support.h"
#include "simnetscanner/sim_net_scanner.h"

using foundation::Value;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Feeds the command builders and reply parsers of the push check with bytes held in memory, so no
// socket or USB transfer takes part. The XML mode shift exchange comes first, then the binary
// status exchange, the device ID string and the split of an HTTP reply. Where a class owns its
// response buffer, a test fills the buffer, sets the received size and then asks for the verdict.
// The simulated scanner is used only as a source of reply texts.
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The length is passed along with the pointer, so NUL bytes inside or after the text reach the
// parser.
bool parse(const std::string& xml, Value* out) {
    const Bytes b = bytes(xml);
    return RiroForScan::analyzeXML(b.data(), b.size(), out);
}

// The depth counts the cmd element itself: nested(3) gives cmd holding two nested x elements.
std::string nested(int depth) {
    std::string s = "<cmd>";
    for (int i = 1; i < depth; ++i) s += "<x>";
    for (int i = 1; i < depth; ++i) s += "</x>";
    return s + "</cmd>";
}

}  // namespace

TEST(RiroForScan, ModeShiftCommandIsTheDocumentWithTheMakersNamespacesAndTwoNULs) {
    MakerNamespaces ns;
    ns.riro = "urn:a";
    ns.vvsx = "urn:bb";
    RiroForScan riro(ns);
    const std::string expect =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><cmd xmlns:riro=\"urn:a\" xmlns:vvsx=\"urn:bb\"><riro:contents>"
        "<riro:operation>VendorCmd</riro:operation><riro:param_set servicetype=\"scan\"><riro:jobID></riro:jobID>"
        "<vvsx:zuvoperation>ModeShift</vvsx:zuvoperation><vvsx:zuvmode>1</vvsx:zuvmode></riro:param_set>"
        "</riro:contents></cmd>";
    Bytes want = bytes(expect);
    // The two NULs belong to the command and count towards its size.
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(riro.getModeShiftCommand(), want);
    // With the maker's table the length follows its URIs.
    RiroForScan fromTable;
    const auto& table = makerNamespaces();
    ASSERT_TRUE(table.loaded);
    // Only the two URIs differ between the commands, so the 5 bytes of "urn:a" and the 6 of
    // "urn:bb" are taken off and the lengths from the table added.
    EXPECT_EQ(fromTable.getModeShiftCommandSize(),
              want.size() - ns.riro.size() - ns.vvsx.size() + table.riro.size() + table.vvsx.size());
}

TEST(RiroForScan, RepliesAreWalkedIntoDictionariesByElementKind) {
    Value info;
    // The reply arrives with two NULs after it, which the parser has to accept.
    ASSERT_TRUE(
        parse(simnet::SimNetScanner::modeShiftReplyText(simnet::ModeShiftReply::Ok) + std::string(2, '\0'), &info));
    const Value* params = info.find("cmd")->find("riro:contents")->find("riro:param_set");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(*params->find("riro:response")->asString(), "OK");
    // The attributes of an element sit in a dictionary of their own under the key "atttribute",
    // and readers must use exactly this spelling.
    EXPECT_EQ(*params->find("atttribute")->find("servicetype")->asString(), "scan");
    // Unknown elements are passed through: their known children land in the enclosing dictionary.
    ASSERT_TRUE(
        parse("<cmd><wrap><riro:response>A</riro:response><riro:response>B</riro:response></wrap></cmd>", &info));
    // Both responses land in cmd because wrap is unknown, and the later value B replaces A.
    EXPECT_EQ(*info.find("cmd")->find("riro:response")->asString(), "B");
    EXPECT_EQ(RiroForScan::GetElementType("riro:param_set"), RiroForScan::kContainer);
    EXPECT_EQ(RiroForScan::GetElementType("vvsx:zuvmode"), RiroForScan::kUnknown);
}

TEST(RiroForScan, MalformedDeepEmptyOrDoctypeRepliesAreRefused) {
    Value info;
    // The greatest depth is still accepted; the first row below goes one deeper and is refused.
    // This success also leaves info filled for the loop.
    EXPECT_TRUE(parse(nested(RiroForScan::kMaxDepth), &info));
    // The last row gives its length, 5 + 1 + 6 = 12 bytes, because a string built from the pointer
    // alone would end at the NUL.
    const std::pair<const char*, std::string> bad[] = {
        {"one level too deep", nested(RiroForScan::kMaxDepth + 1)},
        {"150 deep", simnet::SimNetScanner::modeShiftReplyText(simnet::ModeShiftReply::Deep)},
        {"malformed", simnet::SimNetScanner::modeShiftReplyText(simnet::ModeShiftReply::Malformed)},
        {"empty", ""},
        {"only NULs", std::string(4, '\0')},
        {"doctype", "<!DOCTYPE cmd [<!ENTITY e \"x\">]><cmd>&e;</cmd>"},
        {"NUL inside", std::string("<cmd>\0</cmd>", 12)},
    };
    for (const auto& [name, xml] : bad) {
        EXPECT_FALSE(parse(xml, &info)) << name;
        // A refusal must leave an empty dictionary, not the result of the parse before it.
        EXPECT_TRUE(info.asDictionary() != nullptr && info.asDictionary()->empty()) << name;
    }
}

TEST(RiroForScan, OnlyAnOkModeShiftReplyPassesTheCheck) {
    const std::pair<simnet::ModeShiftReply, int> table[] = {{simnet::ModeShiftReply::Ok, 0},
                                                            {simnet::ModeShiftReply::Ng, -1},
                                                            {simnet::ModeShiftReply::Malformed, -1},
                                                            {simnet::ModeShiftReply::Deep, -1},
                                                            {simnet::ModeShiftReply::Empty, -1}};
    for (const auto& [kind, expect] : table) {
        // A new object for each kind keeps the bytes of one reply out of the check of the next.
        RiroForScan riro;
        const std::string text = simnet::SimNetScanner::modeShiftReplyText(kind);
        ASSERT_LE(text.size() + 2, riro.getModeShiftResponseBufferSize());
        std::uint8_t* buf = riro.getModeShiftResponseBuffer();
        std::copy(text.begin(), text.end(), buf);
        // The size counts two bytes after the text that are not copied here; they are what the new
        // object's buffer already holds.
        riro.setModeShiftResponseSize(text.size() + 2);
        EXPECT_EQ(riro.checkModeShiftResponse(), expect) << static_cast<int>(kind);
    }
}

TEST(MpcmForScan, StatusHeaderAndButtonTables) {
    struct Case {
        Bytes header;
        int code;
    };
    // The first two bytes must agree and choose the code: 0x06 gives 0, 0x15 gives -1 and 0x14
    // gives -2. In these rows a nonzero fourth byte is accepted only with 0x14; other nonzero
    // bytes or an unequal pair give -3.
    const Case headers[] = {
        {{0x06, 0x06, 0, 0, 0, 0, 0, 0}, 0},  {{0x15, 0x15, 0, 0, 0, 0, 0, 0}, -1},
        {{0x14, 0x14, 0, 0, 0, 0, 0, 0}, -2}, {{0x14, 0x14, 0, 9, 0, 0, 0, 0}, -2},
        {{0x14, 0x14, 1, 0, 0, 0, 0, 0}, -3}, {{0x06, 0x06, 0, 0, 0, 0, 0, 1}, -3},
        {{0x15, 0x15, 0, 1, 0, 0, 0, 0}, -3}, {{0x06, 0x15, 0, 0, 0, 0, 0, 0}, -3},
    };
    for (const auto& c : headers) {
        mpcmForScan m;
        std::copy(c.header.begin(), c.header.end(), m.getScannerStatusResponseBuffer());
        m.setScannerStatusResponseSize(32);
        EXPECT_EQ(m.checkScannerStatusResponse(), c.code) << int(c.header[0]) << " " << int(c.header[3]);
    }
    // Byte 17 is returned as it is for 1, 129, 130 and 255, while values outside that set, such as
    // 7 and 128, count as 0. No size is set first, as getButtonType reads the buffer directly.
    const std::pair<int, int> buttons[] = {{0, 0}, {1, 1}, {7, 0}, {129, 129}, {130, 130}, {255, 255}, {128, 0}};
    for (const auto& [byte, type] : buttons) {
        mpcmForScan m;
        m.getScannerStatusResponseBuffer()[17] = static_cast<std::uint8_t>(byte);
        EXPECT_EQ(m.getButtonType(), type) << byte;
    }
    mpcmForScan m;
    const std::uint8_t* cmd = m.getScannerStatusCommand();
    EXPECT_EQ(Bytes(cmd, cmd + 16), (Bytes{0xF3, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));
}

TEST(DeviceId, TheUIDIsReadOverTheBytesReceived) {
    // Puts a big-endian two-byte length before the text. An honest length includes these two
    // bytes: 34 characters give 36.
    auto answer = [](const std::string& text, std::uint16_t claimed) {
        Bytes b = {static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes data;
        std::size_t transferred;
        std::optional<std::string> uid;
    };
    const Bytes good = answer("MFG:Vessa;MDL:ZA210;UID:5a3b-7e10;", 36);
    const Bytes liar = answer("MFG:Vessa;UID:AB;", 4000);
    // The bytes transferred set the limit, not the claimed length: the answer claiming 4000 has 19
    // bytes and still yields AB. A transfer of 12 ends right after "MFG:Vessa;", so there is no
    // UID. The value is put in upper case; a blank before the key is skipped, but one after the
    // value is kept.
    const Case cases[] = {
        {"lower case", good, good.size(), "5A3B-7E10"},
        {"claims more than came", liar, liar.size(), "AB"},
        {"cut before the UID", good, 12, std::nullopt},
        {"only the length", good, 2, std::nullopt},
        {"no UID field", answer("MFG:Vessa;MDL:ZA210;", 22), 22, std::nullopt},
        {"UID as the only item", answer("UID:x", 7), 7, "X"},
        {"two items", answer(" UID:Q1 ;CMD:Z;", 17), 17, "Q1 "},
    };
    for (const auto& c : cases) EXPECT_EQ(uuidStringFromDeviceID(c.data.data(), c.transferred), c.uid) << c.name;
}

TEST(HttpSplit, HeadersLengthsAndChunksAreChecked) {
    struct Case {
        const char* name;
        std::string input;
        int result;
        std::string content;
    };
    // 0 means a complete reply, 1 that more bytes are needed and -1 that the reply is refused. A
    // body shorter than its Content-Length gives 1, but a chunk of 9 with only 5 bytes after its
    // size line gives -1. Bytes past the stated length are dropped, so "abcdef" with length 3
    // yields "abc". With neither header the reply is complete and its content empty.
    const Case cases[] = {
        {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 1, ""},
        {"whole", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", 0, "abc"},
        {"short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 1, ""},
        {"length overflows", "H\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", -1, ""},
        {"chunked", "H\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0, "abcde"},
        {"chunk past the end", "H\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc\r\n", -1, ""},
        {"chunk size overflows", "H\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nabc\r\n", -1, ""},
        {"chunk size line open", "H\r\nTransfer-Encoding: chunked\r\n\r\n3", 1, ""},
        {"nothing after the header", "H\r\nTransfer-Encoding: chunked\r\n\r\n", 1, ""},
        {"neither", "H\r\nServer: x\r\n\r\nrest", 0, ""},
    };
    for (const auto& c : cases) {
        std::string header;
        Bytes content;
        const Bytes in = bytes(c.input);
        EXPECT_EQ(RiroForScan::analyzeHTTP(in.data(), in.size(), &header, &content), c.result) << c.name;
        // The content is compared only for complete replies, so the empty strings in the other
        // rows are placeholders.
        if (c.result == 0) {
            EXPECT_EQ(std::string(content.begin(), content.end()), c.content) << c.name;
        }
    }
}
