#include "HpackTestUtil.h"

#include <netsdk/http2/Hpack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hpacktest;

namespace {

// RFC 7541 Appendix C: each series runs on one context pair, block by block.
struct Series {
    const char* name;
    std::uint32_t tableSize;
    bool huffman;
    std::vector<std::pair<std::string, std::string>> blocks;  // header text, block hex
};

const std::string kResponse1 =
        ":status: 302\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:21 GMT\r\n"
        "location: https://www.example.com\r\n";
const std::string kResponse2 =
        ":status: 307\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:21 GMT\r\n"
        "location: https://www.example.com\r\n";
const std::string kResponse3 =
        ":status: 200\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:22 GMT\r\n"
        "location: https://www.example.com\r\ncontent-encoding: gzip\r\n"
        "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\r\n";

const std::vector<Series>& appendixC() {
    static const std::vector<Series> series = {
            {"C.3 requests",
             4096,
             false,
             {{":method: GET\r\n:scheme: http\r\n:path: /\r\n:authority: www.example.com\r\n",
               "828684410f7777772e6578616d706c652e636f6d"},
              {":method: GET\r\n:scheme: http\r\n:path: /\r\n:authority: www.example.com\r\ncache-control: "
               "no-cache\r\n",
               "828684be58086e6f2d6361636865"},
              {":method: GET\r\n:scheme: https\r\n:path: /index.html\r\n:authority: www.example.com\r\n"
               "custom-key: custom-value\r\n",
               "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}}},
            {"C.4 requests, Huffman",
             4096,
             true,
             {{":method: GET\r\n:scheme: http\r\n:path: /\r\n:authority: www.example.com\r\n",
               "828684418cf1e3c2e5f23a6ba0ab90f4ff"},
              {":method: GET\r\n:scheme: http\r\n:path: /\r\n:authority: www.example.com\r\ncache-control: "
               "no-cache\r\n",
               "828684be5886a8eb10649cbf"},
              {":method: GET\r\n:scheme: https\r\n:path: /index.html\r\n:authority: www.example.com\r\n"
               "custom-key: custom-value\r\n",
               "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}}},
            {"C.5 responses, table of 256",
             256,
             false,
             {{kResponse1,
               "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e17"
               "68747470733a2f2f7777772e6578616d706c652e636f6d"},
              {kResponse2, "4803333037c1c0bf"},
              {kResponse3,
               "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d41"
               "53444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b207665727369"
               "6f6e3d31"}}},
            {"C.6 responses, table of 256, Huffman",
             256,
             true,
             {{kResponse1,
               "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97"
               "c8e9ae82ae43d3"},
              {kResponse2, "4883640effc1c0bf"},
              {kResponse3,
               "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd"
               "5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"}}},
    };
    return series;
}

TEST(HpackExamples, EncodeAndDecodeTheRfcExamples) {
    for (const Series& s : appendixC()) {
        Context encoder(s.tableSize, 0);
        Context decoder(s.tableSize, 1);
        for (const auto& [text, hex] : s.blocks) {
            EXPECT_EQ(encode(encoder, text, s.huffman), hex) << s.name;
            EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString(hex)), text) << s.name;
        }
    }
}

TEST(HpackExamples, FieldFormsTheEncoderNeverWrites) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
            {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key: custom-header\r\n"},
            {"040c2f73616d706c652f70617468", ":path: /sample/path\r\n"},     // without indexing
            {"100870617373776f726406736563726574", "password: secret\r\n"},  // never indexed
            {"3f9a0a82", ":method: GET\r\n"},                                // size update to 1337
            {"3fe11f82", ":method: GET\r\n"},                                // size update to exactly 4096
    };
    for (const Case& c : cases) {
        Context decoder(4096, 1);
        EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString(c.hex)), c.text) << c.hex;
    }
    // Only the literal with indexing adds an entry.
    Context decoder(4096, 1);
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("040c2f73616d706c652f70617468"
                                                         "100870617373776f726406736563726574")),
              ":path: /sample/path\r\npassword: secret\r\n");
    EXPECT_EQ(decodeResult(decoder, "be"), -1);
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("400a637573746f6d2d6b65790d637573746f6d2d686561646572be")),
              "custom-key: custom-header\r\ncustom-key: custom-header\r\n");
}

}  // namespace
