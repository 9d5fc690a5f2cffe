// python3-hpack as the peer: its Decoder reads our blocks and our decoder
// reads its Encoder's, one table per direction across many header lists.
#include "HpackTestUtil.h"

#include <netsdk/http2/Hpack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace hpacktest;

namespace {

// Runs a one-line import and goes by whether the interpreter succeeded, so a machine without
// Python and one without the module both give false.
bool havePythonHpack() { return Quarn::Test::RunPython("import hpack\n").ok(); }

// A macro, as GTEST_SKIP returns from the function it stands in: inside a helper it would leave
// only the helper and the test would run on. Put it first in a test, before any work.
#define REQUIRE_PYTHON_HPACK() \
    if (!havePythonHpack()) GTEST_SKIP() << "python3-hpack required"

// Reads hex blocks, one a line, on one table; writes each block's fields as
// hex of "name: value\r\n" lines.
constexpr const char* kDecodeScript = R"(
import sys
from hpack import Decoder
d = Decoder()
for line in sys.stdin:
    fields = d.decode(bytes.fromhex(line.strip()), raw=True)
    print(b"".join(n + b": " + v + b"\r\n" for n, v in fields).hex(), flush=True)
)";

// Writes "block-hex text-hex" lines of random header lists from one
// Encoder: Huffman on and off, never-indexed fields, table size changes.
constexpr const char* kEncodeScript = R"(
import random, sys
from hpack import Encoder, NeverIndexedHeaderTuple
rng = random.Random(int(sys.argv[1]))
e = Encoder()
pool = [(b"x-pool-%d" % i, b"v%d" % rng.randrange(1000)) for i in range(120)]
allowed = [c for c in range(1, 256) if c not in (10, 13)]
def value(n):
    return bytes([rng.choice(b"aZ9")] + [rng.choice(allowed) for _ in range(n)])
for block in range(int(sys.argv[2])):
    if block % 17 == 5: e.header_table_size = rng.choice([0, 100, 256, 1024])
    if block % 17 == 9: e.header_table_size = 4096
    fields = [(b":status", rng.choice([b"200", b"302", b"404"])), (b"server", b"peer")]
    fields += rng.sample(pool, rng.randrange(0, 30))
    for _ in range(rng.randrange(0, 4)):
        fields.append((b"x-random-%d" % rng.randrange(50), value(rng.randrange(0, 40))))
    if rng.random() < 0.3:
        fields.append(NeverIndexedHeaderTuple(b"authorization", value(20)))
    if rng.random() < 0.1:
        fields.append((b"x-big", value(9000)))
    data = e.encode(fields, huffman=rng.random() < 0.5)
    print(data.hex(), b"".join(n + b": " + v + b"\r\n" for n, v in fields).hex())
)";

// One encoder context writes 120 blocks and a single Python Decoder reads them all in one run. The
// tables carry over from block to block, so an entry added or evicted on one side only shows up as
// wrong text or an error in a later block.
TEST(HpackPython, DecoderReadsOurBlocks) {
    REQUIRE_PYTHON_HPACK();
    // The fixed seed makes every run build the same blocks, so a failing block number can be
    // reproduced.
    std::mt19937 rng(37);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> pool;
    for (int i = 0; i < 120; ++i) pool.push_back("x-pool-" + std::to_string(i) + ": v" + std::to_string(pick(1000)));
    Context encoder(4096, 0);
    std::string input;
    std::vector<std::string> expected;
    for (int block = 0; block < 120; ++block) {
        // Blocks 4, 17, 30 and so on shrink the table to 0, 300 or 600 bytes, and four blocks
        // later it is back at 4096. The last argument of 1 announces the change, so the Python
        // table follows; no size goes above the 4096 that Decoder accepts by default.
        if (block % 13 == 4) HpackResize(encoder, static_cast<std::uint32_t>(pick(3) * 300), 1);
        if (block % 13 == 8) HpackResize(encoder, 4096, 1);
        std::string text = ":method: " + std::string(pick(2) ? "GET" : "POST") + "\r\n:path: /item/" +
                           std::to_string(pick(20)) + "\r\n:scheme: https\r\n:authority: example.com\r\n";
        // Up to 29 picks from a pool of 120, repeats included, so many fields are already in the
        // table when they come again.
        for (int i = pick(30); i > 0; --i) text += pool[static_cast<std::size_t>(pick(120))] + "\r\n";
        for (int i = pick(4); i > 0; --i) {
            // The capitals test that the encoder lowers names. The letter r before the random
            // bytes keeps a leading blank from being taken as part of the separator.
            text += "X-Random-" + std::to_string(pick(50)) + ": r";
            for (int n = pick(40); n > 0; --n) {
                // Gives 1 to 255: a NUL would end the C string handed to the encoder. CR and LF
                // are dropped below, as decoders refuse them in a value.
                const char c = static_cast<char>(1 + pick(255));
                if (c != '\r' && c != '\n') text += c;
            }
            text += "\r\n";
        }
        // With about one block in ten, a value of 9000 bytes is larger than the whole table, which
        // empties it instead of being stored. Both sides have to do this alike.
        if (pick(10) == 0) text += "x-big: " + std::string(9000, static_cast<char>('a' + pick(26))) + "\r\n";
        const std::string bytes = encodeBytes(encoder, text, pick(2) == 1);
        ASSERT_NE(bytes, "-1");
        input += Quarn::Test::ToHex(bytes) + "\n";
        // Names arrive in lower case, so the expected text is changed to match, after encoding.
        // Searching again from the same place is enough, since the replaced name no longer
        // matches.
        for (std::size_t at = text.find("X-Random"); at != std::string::npos; at = text.find("X-Random", at))
            text.replace(at, 8, "x-random");
        expected.push_back(text);
    }
    // All blocks go in at once, in the order they were encoded; another order would break the
    // references into the table.
    const Quarn::Test::CommandResult result = Quarn::Test::RunPython(kDecodeScript, {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    const std::vector<std::string> got = Quarn::Test::Lines(result.out);
    // Checked before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(Quarn::Test::FromHexString(got[i]), expected[i]) << "block " << i;
}

// A table larger than the peer's current one may only be used after a size update in a block. The
// same 100 fields are sent eight times: the first block has to open with the update, and the later
// ones have to find every field in the table.
TEST(HpackPython, GrowingTheTableIsAnnounced) {
    REQUIRE_PYTHON_HPACK();
    // The peer allows 65536 but its table stays at 4096 until told.
    Context encoder(4096, 0);
    HpackResize(encoder, 65536, 0);
    std::string input;
    std::string expected;
    for (int block = 0; block < 8; ++block) {
        // An entry costs its name, its value and 32 bytes: x-field-10 with "value 10" takes 10 + 8
        // + 32 = 50. The hundred come to 4980, so a table left at 4096 would have dropped the
        // oldest.
        std::string text;
        // About 5000 bytes of entries: past 4096, within 65536.
        for (int i = 0; i < 100; ++i) text += "x-field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
        const std::string bytes = encodeBytes(encoder, text, true);
        // The update is 3f, then e1 ff 03: 31 + 97 + 127 * 128 + 3 * 16384 = 65536. It belongs to
        // the first block only.
        if (block == 0) {
            EXPECT_EQ(Quarn::Test::ToHex(bytes.substr(0, 4)), "3fe1ff03");
        } else {
            // The entries sit at indexes 62 to 161. Those up to 126 take one byte and the other 35
            // take two, 135 bytes in all.
            EXPECT_LT(bytes.size(), 200u) << "all indexed";
        }
        input += Quarn::Test::ToHex(bytes) + "\n";
        expected += Quarn::Test::ToHex(text) + "\n";
    }
    // The 13 characters replaced are exactly "d = Decoder()". The added line raises the limit that
    // Decoder checks a size update against; at its default it would refuse 65536.
    const Quarn::Test::CommandResult result =
            Quarn::Test::RunPython(std::string(kDecodeScript)
                                           .replace(std::string(kDecodeScript).find("d = Decoder()"), 13,
                                                    "d = Decoder()\nd.max_allowed_table_size = 65536"),
                                   {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, expected);
}

// The other direction: the script gets 41 as its seed and writes 150 blocks, which one decoder
// context reads in order. The two flags make sure the run really held the forms it is meant to
// cover.
TEST(HpackPython, WeReadItsEncoderBlocks) {
    REQUIRE_PYTHON_HPACK();
    const Quarn::Test::CommandResult result = Quarn::Test::RunPython(kEncodeScript, {"41", "150"});
    ASSERT_TRUE(result.ok()) << result.err;
    const std::vector<std::string> got = Quarn::Test::Lines(result.out);
    ASSERT_EQ(got.size(), 150u);
    Context decoder(4096, 1);
    bool sawNeverIndexed = false;
    bool sawSizeUpdate = false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Each line is the block in hex, a space, and the expected text in hex.
        const std::size_t space = got[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        const std::string block = Quarn::Test::FromHexString(got[i].substr(0, space));
        for (std::size_t at = 0; at < block.size(); ++at) {
            if ((static_cast<unsigned char>(block[at]) & 0xf0) == 0x10) sawNeverIndexed = true;
        }
        // A size update has 001 as its top three bits and comes before the fields, so the first
        // byte tells. No block is empty, as each list starts with :status.
        if ((static_cast<unsigned char>(block[0]) & 0xe0) == 0x20) sawSizeUpdate = true;
        EXPECT_EQ(decode(decoder, block), Quarn::Test::FromHexString(got[i].substr(space + 1))) << "block " << i;
    }
    EXPECT_TRUE(sawNeverIndexed);
    EXPECT_TRUE(sawSizeUpdate);
}

// The Python encoder writes these bytes without complaint, so the refusal has to come from our
// decoder, for names and values, raw and Huffman-coded.
TEST(HpackPython, CrLfAndNulFromItsEncoderAreRefused) {
    REQUIRE_PYTHON_HPACK();
    const Quarn::Test::CommandResult result = Quarn::Test::RunPython(R"(
from hpack import Encoder
for huffman in (False, True):
    for bad in (b"a\r\nb", b"a\rb", b"a\nb", b"a\x00b"):
        print(Encoder().encode([(b"x-ok", b"1"), (b"x-bad", bad)], huffman=huffman).hex())
        print(Encoder().encode([(b"x-" + bad, b"1")], huffman=huffman).hex())
)");
    ASSERT_TRUE(result.ok()) << result.err;
    const std::vector<std::string> got = Quarn::Test::Lines(result.out);
    // Two string forms, four bad strings, and each once as a value and once as a name: 2 * 4 * 2 =
    // 16.
    ASSERT_EQ(got.size(), 16u);
    for (const std::string& hex : got) {
        // Each block came from a new Encoder, so each is read on a new table.
        Context decoder(4096, 1);
        EXPECT_EQ(decodeResult(decoder, hex), -1) << hex;
    }
}

}  // namespace
