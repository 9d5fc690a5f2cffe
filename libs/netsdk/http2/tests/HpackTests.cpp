/*
 * Checks the HPACK encoder and decoder against known bytes and against each other. The tests pair
 * an encoding and a decoding context and feed them blocks in order, since the meaning of a block
 * depends on the entries earlier blocks left in the table. Published examples come first, then
 * blocks that must be refused, then what the encoder does with resizes, eviction, long strings and
 * short buffers. The byte 0xbe recurs as a probe: it is index 62, the newest entry of the dynamic
 * table, and decodes only when that table holds something.
 */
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
    // Printed when a block of the series fails.
    const char* name;
    // Given to both contexts; the two sides evict alike only when their sizes agree.
    std::uint32_t tableSize;
    // Steers the encoder only. The decoder finds the string form in each string's own length byte.
    bool huffman;
    // The order matters: later blocks refer to entries that earlier ones added.
    std::vector<std::pair<std::string, std::string>> blocks;  // header text, block hex
};

// In a table of 256 the four entries cost 42 + 52 + 65 + 63 = 222 bytes, each being name, value
// and 32.
const std::string kResponse1 =
        ":status: 302\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:21 GMT\r\n"
        "location: https://www.example.com\r\n";
// Only the status differs. Its entry of 42 bytes would bring the table to 264, so the oldest,
// :status 302, is evicted. The other three fields then sit at 65, 64 and 63, which gives the c1 c0
// bf at the end of the block.
const std::string kResponse2 =
        ":status: 307\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:21 GMT\r\n"
        "location: https://www.example.com\r\n";
// The status 200 is in the static table at index 8 and becomes the single byte 88. The new date,
// the encoding and the cookie are added and push out older entries.
const std::string kResponse3 =
        ":status: 200\r\ncache-control: private\r\ndate: Mon, 21 Oct 2013 20:13:22 GMT\r\n"
        "location: https://www.example.com\r\ncontent-encoding: gzip\r\n"
        "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\r\n";

// Built on the first call and kept, so the reference stays good for the whole run.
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

// The decoder gets the expected bytes and not the encoder's output, so a fault on one side does
// not hide or cause a failure on the other.
TEST(HpackExamples, EncodeAndDecodeTheRfcExamples) {
    for (const Series& s : appendixC()) {
        // New contexts for each series, as each starts from an empty table; within a series they
        // are kept.
        Context encoder(s.tableSize, 0);
        Context decoder(s.tableSize, 1);
        for (const auto& [text, hex] : s.blocks) {
            EXPECT_EQ(encode(encoder, text, s.huffman), hex) << s.name;
            EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString(hex)), text) << s.name;
        }
    }
}

// The decoder has to read every field form a peer may choose. The size updates work out as 3f 9a
// 0a = 31 + 26 + 10 * 128 = 1337 and 3f e1 1f = 31 + 97 + 31 * 128 = 4096, the largest allowed
// here; an update adds no text of its own.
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
    // Both literals decode, yet the table stays empty, so the index 62 that follows has nothing to
    // name.
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("040c2f73616d706c652f70617468"
                                                         "100870617373776f726406736563726574")),
              ":path: /sample/path\r\npassword: secret\r\n");
    EXPECT_EQ(decodeResult(decoder, "be"), -1);
    // The same context still works after the refused block. The literal with indexing enters the
    // table at once, so the be right behind it in the same block finds it.
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("400a637573746f6d2d6b65790d637573746f6d2d686561646572be")),
              "custom-key: custom-header\r\ncustom-key: custom-header\r\n");
}

}  // namespace

namespace {

// Each row has one defect, and a block with any defect fails as a whole, even when good fields
// came before it. Worked numbers: 3f e2 1f is 31 + 98 + 31 * 128 = 4097, one too many, and 7e is a
// literal whose name index is 62, on an empty table.
TEST(HpackDecodeBounds, UndecodableBlocksAreErrors) {
    const struct {
        const char* hex;
        const char* why;
    } cases[] = {
            {"80", "index 0"},
            {"be", "index 62 on an empty table"},
            {"7e0161", "a literal's name index past the table"},
            {"3fe21f", "a size update to 4097, above the 4096 advertised"},
            {"ffffffffff0f", "an index of 2^32 + 126"},
            {"ff808080808000", "six continuation bytes"},
            {"ff80", "an integer cut off by the block's end"},
            {"3f", "a size update cut off"},
            {"000561", "a name running past the block"},
            {"00016102", "a value running past the block"},
            {"00016103610d62", "CR in a value"},
            {"00016103610a62", "LF in a value"},
            {"00016103610062", "NUL in a value"},
            {"1003610d620161", "CR in a never-indexed literal's name"},
            {"4003610a620161", "LF in an indexed literal's name"},
            {"00016182ffc7", "a Huffman-coded NUL"},
            {"00016184ffffffff", "the end-of-string code inside a Huffman string"},
            {"8280", "a good field before a bad one"},
    };
    for (const auto& c : cases) {
        // A new table for each row, so no row can lean on an entry from another.
        Context decoder(4096, 1);
        EXPECT_EQ(decodeResult(decoder, c.hex), -1) << c.why;
    }
    // CR and LF alone pass the encoder's field walk; the decoder refuses them
    // in both string forms.
    for (const char* text : {"x: a\rb\r\n", "x: a\nb\r\n"}) {
        // Both forms are tried because a Huffman-coded CR or LF is seen only once the string has
        // been decoded.
        for (bool huffman : {false, true}) {
            Context encoder(4096, 0);
            Context decoder(4096, 1);
            const std::string block = encodeBytes(encoder, text, huffman);
            // The encoder has to accept the text, or the refusal below would say nothing about the
            // decoder.
            ASSERT_NE(block, "-1");
            EXPECT_EQ(decodeInto(decoder, block, 4096, nullptr), -1) << Quarn::Test::ToHex(block);
        }
    }
}

// The text is 14 + 25 + 22 = 61 bytes, so sizes 1 to 61 fail and 62 is the first that holds it
// with its NUL.
TEST(HpackDecodeBounds, TextThatDoesNotFitIsAnError) {
    Context encoder(4096, 0);
    const std::string text = ":status: 200\r\ncontent-type: text/html\r\nx-custom: some value\r\n";
    const std::string block = encodeBytes(encoder, text, true);
    const auto full = static_cast<std::int32_t>(text.size());
    for (std::int32_t size = 1; size <= full; ++size) {
        // The block was written against an empty table, so each try starts with one.
        Context decoder(4096, 1);
        EXPECT_EQ(decodeInto(decoder, block, size, nullptr), -1) << size;
    }
    Context decoder(4096, 1);
    std::string decoded;
    EXPECT_EQ(decodeInto(decoder, block, full + 1, &decoded), full);
    EXPECT_EQ(decoded, text);
}

// A peer may move its table size freely between 0 and what we advertised, in steps sent inside
// blocks, but not above it.
TEST(HpackDecodeBounds, SizeUpdatesStayWithinTheAdvertisedSize) {
    Context decoder(4096, 1);
    // One block that adds a: a, names static index 2, then reads the new entry back through index
    // 62.
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("400161016182be")), "a: a\r\n:method: GET\r\na: a\r\n");
    // Down to 0 empties the table; back up to the advertised size is allowed.
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("20")), "");
    EXPECT_EQ(decodeResult(decoder, "be"), -1);
    // The result is 0 and not an error: the block is valid but holds no fields.
    EXPECT_EQ(decodeResult(decoder, "3fe11f"), 0);
    // Entries are kept again after the growth, which shows the size really went back up from 0.
    EXPECT_EQ(decode(decoder, Quarn::Test::FromHexString("400162016282be")), "b: b\r\n:method: GET\r\nb: b\r\n");
    // Advertising less lowers the bound and evicts.
    HpackResize(decoder, 40, 0);
    // The same update was accepted before the resize; the bound is now 40, and the next two lines
    // try it from both sides.
    EXPECT_EQ(decodeResult(decoder, "3fe11f"), -1);
    EXPECT_EQ(decodeResult(decoder, "3f0a"), -1);  // 41
    EXPECT_EQ(decodeResult(decoder, "3f09"), 0);   // 40
}

// Four of the six fields are not in the static table with their values. The first block sends
// those as literals that enter the dynamic table, and the second names all six by index.
TEST(HpackEncoding, RepeatedTextGivesOneByteIndexedFields) {
    const std::string text =
            ":method: GET\r\n:path: /a/b?c=d\r\n:scheme: https\r\n:authority: example.com:8443\r\n"
            "User-Agent: NetHttp 2.0/TS 18.0.0 (AppleOSX)\r\naccept: */*\r\n";
    // What the decoder gives back: the name User-Agent in lower case, its value untouched.
    const std::string lower =
            ":method: GET\r\n:path: /a/b?c=d\r\n:scheme: https\r\n:authority: example.com:8443\r\n"
            "user-agent: NetHttp 2.0/TS 18.0.0 (AppleOSX)\r\naccept: */*\r\n";
    for (bool huffman : {true, false}) {
        Context encoder(4096, 0);
        Context decoder(4096, 1);
        const std::string first = encodeBytes(encoder, text, huffman);
        EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x82) << ":method GET is static index 2";
        EXPECT_GT(first.size(), 6u);
        EXPECT_EQ(decode(decoder, first), lower);
        const std::string second = encodeBytes(encoder, text, huffman);
        // The highest index used is 65, well under 127, where an index would need a second byte.
        // So six fields take six bytes.
        ASSERT_EQ(second.size(), 6u) << Quarn::Test::ToHex(second);
        // A set top bit marks an indexed field.
        for (char c : second) EXPECT_GE(static_cast<unsigned char>(c), 0x80);
        EXPECT_EQ(decode(decoder, second), lower);
    }
    Context encoder(4096, 0);
    // The path "/" is in the static table at index 4. An empty text gives an empty block, which is
    // a success and not "-1".
    EXPECT_EQ(encode(encoder, ":path: /\r\n", true), "84");
    EXPECT_EQ(encode(encoder, "", true), "");
}

// The decoder is never resized by hand: it follows only what the blocks tell it, so the two stay
// in step only if each change is announced.
TEST(HpackEncoding, SizeUpdatesAndEviction) {
    Context encoder(4096, 0);
    Context decoder(4096, 1);
    const std::string text = "x-one: 1\r\nx-two: 2\r\n";
    // An announced resize leads the next block once.
    HpackResize(encoder, 256, 1);
    std::string block = encodeBytes(encoder, text, false);
    // The update reads 31 + 97 + 1 * 128 = 256.
    EXPECT_EQ(Quarn::Test::ToHex(block.substr(0, 3)), "3fe101");
    EXPECT_EQ(decode(decoder, block), text);
    block = encodeBytes(encoder, text, false);
    // x-one was added first and is at 63, x-two at 62. No update comes before them, as it was
    // already sent.
    EXPECT_EQ(Quarn::Test::ToHex(block), "bfbe");
    EXPECT_EQ(decode(decoder, block), text);
    // A maximum of 0 keeps nothing: the same text stays literal.
    HpackResize(encoder, 0, 1);
    // Only the first round opens with 20, the update to 0. The encoder still writes literals with
    // indexing, but a table of 0 cannot hold them, so the second round is the same without the 20.
    for (int round = 0; round < 2; ++round) {
        block = encodeBytes(encoder, text, false);
        EXPECT_EQ(Quarn::Test::ToHex(block),
                  std::string(round == 0 ? "20" : "") + "4005782d6f6e6501314005782d74776f0132")
                << round;
        EXPECT_EQ(decode(decoder, block), text);
        // The decoder kept nothing either.
        EXPECT_EQ(decodeResult(decoder, "be"), -1);
    }
}

// Sends each byte value a field can hold through both string forms. NUL is left out since it ends
// the C string, CR and LF since the decoder refuses them.
TEST(HpackEncoding, HuffmanAndRawCarryEveryByte) {
    std::string value = "v";
    for (int c = 1; c < 256; ++c) {
        if (c != '\r' && c != '\n') value += static_cast<char>(c);
    }
    // Leading blanks and controls belong to the separator: a letter first.
    const std::string text = "x-bytes: " + value + "\r\nx-ff: \xff\r\n";
    for (bool huffman : {true, false}) {
        Context encoder(4096, 0);
        Context decoder(4096, 1);
        const std::string block = encodeBytes(encoder, text, huffman);
        EXPECT_EQ(decode(decoder, block), text) << huffman;
    }
    Context encoder(4096, 0);
    // The Huffman code for ff has 26 bits; six one bits fill it up to four bytes, ff ff fb bf, and
    // 84 is the Huffman flag with length 4.
    EXPECT_EQ(encode(encoder, "x-ff: \xff\r\n", true), "4084f2b4b2ff84fffffbbf");
}

// Tries the limit on names, 255 bytes, and values larger than a default table. A name of 256 fails
// the whole block, and the encoder can still be used afterwards.
TEST(HpackEncoding, LongNamesAndLargeValues) {
    Context encoder(65536, 0);
    Context decoder(65536, 1);
    const std::string name255(255, 'n');
    EXPECT_EQ(encodeBytes(encoder, std::string(256, 'n') + ": v\r\n", true), "-1");
    const std::string big(20000, 'v');
    // The entries cost 255 + 1 + 32 = 288 and 5 + 20000 + 32 = 20037 bytes, which fit together in
    // 65536.
    const std::string text = name255 + ": v\r\nx-big: " + big + "\r\n";
    const std::string block = encodeBytes(encoder, text, true);
    EXPECT_EQ(decode(decoder, block), text);
    // Both fit the table, so the second time they are indexed.
    const std::string again = encodeBytes(encoder, text, true);
    EXPECT_EQ(Quarn::Test::ToHex(again), "bfbe");
    EXPECT_EQ(decode(decoder, again), text);
    // An entry larger than the table empties it.
    Context small(4096, 0);
    Context smallDecoder(4096, 1);
    // x-small goes into the table first, at 40 bytes; then the entry of 20037 passes 4096 and
    // clears it.
    const std::string bigText = "x-small: 1\r\nx-big: " + big + "\r\n";
    EXPECT_EQ(decode(smallDecoder, encodeBytes(small, bigText, false)), bigText);
    // The large text buffer leaves the empty table as the only reason to fail.
    EXPECT_EQ(decodeResult(smallDecoder, "be", 1 << 16), -1);
    // If the encoder still held x-small it would send an index that the decoder no longer knows.
    EXPECT_EQ(decode(smallDecoder, encodeBytes(small, "x-small: 1\r\n", false)), "x-small: 1\r\n");
}

// A caller may try again with a larger buffer, so a failed encode must leave no trace in the
// encoder's table. The test cuts the buffer at each size below the full one and then sends the
// same text in full to a decoder that saw only the first block.
TEST(HpackEncoding, BlockThatDoesNotFitFailsAndKeepsTheTablesInStep) {
    const std::string first = ":method: GET\r\nx-kept: 1\r\n";
    const std::string second = ":method: GET\r\nx-new: 1\r\nx-long: " + std::string(300, 'l') + "\r\n";
    for (bool huffman : {true, false}) {
        // Measures the second block after the first one, without the size update. The real block
        // is 3 bytes longer, so each size tried is too small.
        Context probe(4096, 0);
        encodeBytes(probe, first, huffman);
        const auto full = static_cast<std::int32_t>(encodeBytes(probe, second, huffman).size());
        for (std::int32_t size = 1; size < full; ++size) {
            Context encoder(4096, 0);
            Context decoder(4096, 1);
            ASSERT_EQ(decode(decoder, encodeBytes(encoder, first, huffman)), first);
            // Leaves an update pending: 3f 81 1f is 31 + 1 + 31 * 128 = 4000.
            HpackResize(encoder, 4000, 1);
            // Not sent: the peer never sees what this block would have added,
            // and the size update is still due.
            ASSERT_EQ(encodeBytes(encoder, second, huffman, size), "-1") << size;
            // If the failed call had left x-new in the table, this block would name it by an
            // index, and the decoder would find another entry or none.
            const std::string block = encodeBytes(encoder, second, huffman);
            EXPECT_EQ(Quarn::Test::ToHex(block.substr(0, 3)), "3f811f");
            EXPECT_EQ(decode(decoder, block), second) << size << " " << Quarn::Test::ToHex(block);
        }
    }
}

}  // namespace
