// The own raw deflate decoder against zlib's inflate: same bytes out, same status, same text.

#include "InflateFixtures.h"

#include <vel/archive/ResumableInflater.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

using inflate_test::Chunks;
using inflate_test::deflateRaw;
using inflate_test::inflateOurs;
using inflate_test::inflateZlib;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

// Runs both decoders over the same data and compares status, text, input taken and output. Chunks
// is passed by value, so each feeding loop starts from the same generator state and draws the same
// sizes as long as the decoders progress alike. An empty plain means that no expected output is
// known, and then only agreement counts.
void expectSame(const std::string& data, Chunks chunks, const std::string& plain) {
    const auto ours = inflateOurs(data, chunks);
    const auto zlib = inflateZlib(data, chunks);
    EXPECT_EQ(ours.status, zlib.status);
    EXPECT_EQ(ours.message, zlib.message);
    EXPECT_EQ(ours.consumed, zlib.consumed) << ours.message;
    EXPECT_EQ(ours.out.size(), zlib.out.size());
    EXPECT_TRUE(ours.out == zlib.out);
    if (!plain.empty()) {
        EXPECT_TRUE(ours.out == plain);
    }
}

// Covers 3 kinds of data at 10 levels and 5 strategies, 150 streams in all, each decoded once
// against the known plain text and once more side by side with zlib.
TEST(RawInflate, PythonStreamsEveryLevelAndStrategyOracle) {
    TempDir dir;
    const auto made = RunPython(R"(
import random, sys, zlib
out = sys.argv[1]
rnd = random.Random(3)
text = b''.join(b'line %d of the manifest: %s\n' % (i, b'abc' * (i % 7)) for i in range(6000))
kinds = {'random': rnd.randbytes(90000), 'text': text, 'zero': bytes(300000)}
for name, data in kinds.items():
    open('%s/%s.plain' % (out, name), 'wb').write(data)
    for level in range(10):
        for strategy in range(5):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
            # Trailing bytes after the stream must stay unread.
            open('%s/%s_%d_%d' % (out, name, level, strategy), 'wb').write(c.compress(data) + c.flush() + b'tail')
)",
                                {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;
    std::mt19937 random(7);
    for (const char* kind : {"random", "text", "zero"}) {
        const std::string plain = ReadFile(dir / (std::string(kind) + ".plain"));
        for (int level = 0; level < 10; ++level)
            for (int strategy = 0; strategy < 5; ++strategy) {
                SCOPED_TRACE(testing::Message() << kind << " level " << level << " strategy " << strategy);
                const std::string data = ReadFile(
                        dir / (std::string(kind) + "_" + std::to_string(level) + "_" + std::to_string(strategy)));
                // The braces fix the order of the three draws, seed, input maximum and output
                // maximum, so a run is repeatable.
                const auto ours =
                        inflateOurs(data, Chunks{std::mt19937(random()), 1 + random() % 5000, 1 + random() % 70000});
                EXPECT_EQ(ours.status, Z_STREAM_END);
                // The 4 bytes left over are the appended "tail": the decoder must give back what
                // lies after the end of the stream.
                EXPECT_EQ(ours.consumed, data.size() - 4);
                EXPECT_TRUE(ours.out == plain);
                // Much smaller chunks this time, so the decoder has to stop and resume far more
                // often within a block.
                expectSame(data, Chunks{std::mt19937(random()), 1 + random() % 300, 1 + random() % 700}, plain);
            }
    }
}

TEST(RawInflate, Zip9EntryInRandomChunksOracle) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    const auto& entry = inflate_test::zip9Entry();
    // zip9Entry reports its own failures without ending the test, so this check stops it when the
    // archive could not be made. The size is exactly 20 MiB, 20971520 bytes.
    ASSERT_EQ(entry.unzipped.size(), 20u << 20);
    std::mt19937 random(9);
    // The first pair feeds large pieces; in the second, input comes in at most 3000 bytes, so the
    // decoder often runs dry with output room to spare.
    for (const auto& [maxIn, maxOut] : {std::pair<size_t, size_t>{200000, 300000}, {3000, 70000}}) {
        const auto ours = inflateOurs(entry.deflated, Chunks{std::mt19937(random()), maxIn, maxOut});
        EXPECT_EQ(ours.status, Z_STREAM_END);
        EXPECT_EQ(ours.consumed, entry.deflated.size());
        EXPECT_TRUE(ours.out == entry.unzipped);
    }
}

// Deflate streams bit by bit, for the faults no compressor writes.
struct Bits {
    std::string out;
    // Bits waiting for a full byte, the first one lowest; n counts them and is between 0 and 7
    // after each put.
    uint32_t acc = 0;
    uint32_t n = 0;
    // Adds the low count bits of value, lowest first, as deflate stores its plain numbers. For
    // put(1, 1).put(2, 2) the bits are 1, 0, 1, which leaves acc = 5 and n = 3: a last block of
    // type 2.
    Bits& put(uint32_t value, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            acc |= ((value >> i) & 1u) << n;
            if (++n == 8) {
                out += static_cast<char>(acc);
                acc = n = 0;
            }
        }
        return *this;
    }
    // Huffman codes go in from their top bit.
    Bits& code(uint32_t value, uint32_t length) {
        // code(1, 7) thus adds six zeros and then a one, where put(1, 7) would add the one first.
        for (uint32_t i = length; i-- > 0;) put((value >> i) & 1u, 1);
        return *this;
    }
    // Fills up with zero bits: n = 3 adds 5, and the outer % 8 makes n = 0 add none instead of a
    // whole byte.
    Bits& align() { return put(0, (8 - n) % 8); }
    Bits& bytes(const std::string& b) {
        // The content of a stored block starts on a byte boundary, after the 3 header bits and
        // their padding.
        align();
        out += b;
        return *this;
    }
    std::string done() {
        align();
        return out;
    }
};

// A dynamic block header whose length code has 1-bit codes for 0 and 8, then the given lengths
// (each 0 or 8) for nlen literal/length and ndist distance codes.
std::string dynamicWith(uint32_t nlen, uint32_t ndist, const std::vector<bool>& eight) {
    Bits b;
    // Last block, type 2, then the counts less their minimum: 257 and 1 are both written as 0. The
    // final 1 means 1 + 4 = 5 length code lengths follow.
    b.put(1, 1).put(2, 2).put(nlen - 257, 5).put(ndist - 1, 5).put(1, 4);
    // Order 16, 17, 18, 0, 8.
    b.put(0, 3).put(0, 3).put(0, 3).put(1, 3).put(1, 3);
    // Symbols 0 and 8 both have 1-bit codes, given out in symbol order: 0 stands for length 0 and
    // 1 for length 8.
    for (bool e : eight) b.code(e ? 1 : 0, 1);
    // The zero bytes keep the input from ending right behind the lengths, so a failure comes from
    // the lengths and not from missing input.
    return b.done() + std::string(16, '\0');
}

// Flags for the literal/length codes and, right after them, the distance codes. With nlen = 257,
// index 256 is end-of-block and index 257 the first distance code. Each index must be below n.
std::vector<bool> lengths(uint32_t n, const std::vector<uint32_t>& eights) {
    std::vector<bool> v(n, false);
    for (uint32_t i : eights) v[i] = true;
    return v;
}

// The upper end is left out: range(0, 256) has all literals but not end-of-block.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(RawInflate, CorruptStreamsFailAsZlibFails) {
    std::string valid;
    {
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i * 7 % 1000) + " of the archive\n";
        valid = text;
    }
    // The same text as dynamic, fixed and stored blocks, to be cut short in the last cases.
    const std::string dynamic = deflateRaw(valid, 9, Z_DEFAULT_STRATEGY, 8);
    const std::string fixed = deflateRaw(valid, 6, Z_FIXED, 8);
    const std::string stored = deflateRaw(valid, 0, Z_DEFAULT_STRATEGY, 8);

    // Holds for literals 0 to 143; 'a' is 0x61, so its code is 0x91.
    const uint32_t lit = 0x30 + 'a';  // fixed code of 'a', 8 bits
    struct Case {
        const char* name;
        std::string data;
        int32_t status;
        const char* message;
    };
    // In a complete code the shares 1/2^length add up to 1. With 8-bit codes that takes 256 of
    // them: range(0, 258) gives 257 literal/length codes, one too many, while {0, 1, 2, 256, 257}
    // gives only 4. range(1, 258) fills that code exactly and leaves a single 8-bit distance code,
    // which is incomplete. In "distance too far back", one 'a' is out when a match of length 3
    // asks for distance 2.
    const std::vector<Case> cases = {
            {"block type 3", Bits().put(1, 1).put(3, 2).done(), Z_DATA_ERROR, "invalid block type"},
            {"stored length against its complement",
             Bits().put(1, 1).put(0, 2).bytes(std::string("\x05\x00\x00\x00xxxxx", 9)).done(), Z_DATA_ERROR,
             "invalid stored block lengths"},
            {"too many length codes", Bits().put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).done() + "xxxx",
             Z_DATA_ERROR, "too many length or distance symbols"},
            {"over-subscribed length code",
             [] {
                 Bits b;
                 b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
                 // 15 + 4 = 19 lengths of 1 each, where only two 1-bit codes can exist.
                 for (int i = 0; i < 19; ++i) b.put(1, 3);
                 return b.done() + "xxxx";
             }(),
             Z_DATA_ERROR, "invalid code lengths set"},
            {"incomplete length code",
             Bits().put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(0, 9).put(1, 3).done() + "xxxx", Z_DATA_ERROR,
             "invalid code lengths set"},
            {"repeat before any length",
             Bits().put(1, 1).put(2, 2)
                             .put(0, 5)
                             .put(0, 5)
                             .put(0, 4)
                             .put(1, 3)
                             .put(0, 6)
                             .put(1, 3)
                             .code(1, 1)
                             .put(0, 2)
                             .done() +
                     "xxxx",
             Z_DATA_ERROR, "invalid bit length repeat"},
            {"over-subscribed literal/length code", dynamicWith(257, 1, lengths(258, range(0, 258))), Z_DATA_ERROR,
             "invalid literal/lengths set"},
            {"incomplete literal/length code", dynamicWith(257, 1, lengths(258, {0, 1, 2, 256, 257})), Z_DATA_ERROR,
             "invalid literal/lengths set"},
            {"no end-of-block code", dynamicWith(257, 1, lengths(258, range(0, 256))), Z_DATA_ERROR,
             "invalid code -- missing end-of-block"},
            {"incomplete distance code", dynamicWith(257, 2, lengths(259, range(1, 258))), Z_DATA_ERROR,
             "invalid distances set"},
            {"distance too far back", Bits().put(1, 1).put(1, 2).code(lit, 8).code(1, 7).code(1, 5).code(0, 7).done(),
             Z_DATA_ERROR, "invalid distance too far back"},
            {"distance code 30", Bits().put(1, 1).put(1, 2).code(lit, 8).code(1, 7).code(30, 5).code(0, 7).done(),
             Z_DATA_ERROR, "invalid distance code"},
            {"literal/length code 286", Bits().put(1, 1).put(1, 2).code(0xC6, 8).done() + "xxxx", Z_DATA_ERROR,
             "invalid literal/length code"},
            {"cut dynamic stream", dynamic.substr(0, dynamic.size() / 2), Z_BUF_ERROR, "(null)"},
            {"cut fixed stream", fixed.substr(0, fixed.size() - 1), Z_BUF_ERROR, "(null)"},
            {"cut stored stream", stored.substr(0, 3), Z_BUF_ERROR, "(null)"},
            {"cut in the last block's header", dynamic.substr(0, 1), Z_BUF_ERROR, "(null)"},
    };
    std::mt19937 random(13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With {1, 1} each draw is 1, so the decoder is interrupted at every input and output
        // byte; the fault must be reported the same way however the data is split.
        for (const auto& [maxIn, maxOut] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {1, 1}, {7, 300}}) {
            const auto ours = inflateOurs(c.data, Chunks{std::mt19937(random()), maxIn, maxOut});
            // Status and text are also checked against fixed values, so that a case failing for
            // some other reason in both decoders is still noticed.
            EXPECT_EQ(ours.status, c.status);
            EXPECT_EQ(ours.message, c.message);
            expectSame(c.data, Chunks{std::mt19937(random()), maxIn, maxOut}, {});
        }
    }
}

// Random damage to real streams: wherever it makes zlib stop, the own decoder stops too, after
// the same output, with the same status and text.
TEST(RawInflate, DamagedStreamsAgreeWithZlib) {
    std::mt19937 random(17);
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "chunk " + std::to_string(random() % 500) + " done\n";
    std::vector<std::string> streams;
    // Gives dynamic codes with matches, the fixed codes, and codes without any matches.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
        z_stream strm{};
        deflateInit2(&strm, 9, Z_DEFLATED, -15, 8, strategy);
        // deflateBound gives enough room for a single deflate call with Z_FINISH to complete the
        // stream.
        std::string out(deflateBound(&strm, text.size()), '\0');
        strm.next_in = reinterpret_cast<Bytef*>(text.data());
        strm.avail_in = static_cast<uInt>(text.size());
        strm.next_out = reinterpret_cast<Bytef*>(out.data());
        strm.avail_out = static_cast<uInt>(out.size());
        deflate(&strm, Z_FINISH);
        out.resize(strm.total_out);
        deflateEnd(&strm);
        streams.push_back(out);
    }
    // The stream goes by trial % 3 and the damaged span by trial % 2, so each of the six
    // combinations gets 250 trials.
    for (int trial = 0; trial < 1500; ++trial) {
        std::string damaged = streams[trial % streams.size()];
        // Mostly early, where the code tables are.
        const size_t span = trial % 2 == 0 ? std::min<size_t>(damaged.size(), 120) : damaged.size();
        // Changes one to three bytes; the XOR value is never 0, so each step alters its byte,
        // though two steps may hit the same one.
        for (uint32_t k = 0, flips = 1 + random() % 3; k < flips; ++k)
            damaged[random() % span] ^= static_cast<char>(1 + random() % 255);
        SCOPED_TRACE(trial);
        // Damage can leave a stream that still decodes, so no status or output is expected here
        // beyond what zlib gives.
        expectSame(damaged, Chunks{std::mt19937(random()), 1 + random() % 4000, 1 + random() % 20000}, {});
        // Stops at the first disagreement; the fixed seed makes the traced trial number enough to
        // find it again.
        if (HasFailure()) break;
    }
}

}  // namespace
