/*
 * Checks SHA-3 and SHAKE output against Python's hashlib, against two fixed 16-byte vectors and
 * against the one-shot digest. The hashlib tests gather one tagged hex line per message, run a
 * single script over the batch and compare its output in order, so input and expected must grow in
 * step. The remaining tests feed a context in pieces, copy it midway or give it a bad length.
 * Messages come from fixed seeds, so a failure repeats on the next run.
 */
#include <vel/foundation/crypto/Sha3.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vel::foundation;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;

// Each byte is the low eight bits of one 64-bit draw, so the same seed and size give the same
// message on each run.
std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// The length is in bytes and must not be negative, since the cast would turn -1 into a huge vector
// size.
std::string digestHex(const std::vector<uint8_t>& data, int32_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    sha3Digest(data.data(), data.size(), out.data(), length);
    return ToHex(out);
}

// Lengths around every rate (72, 104, 136, 144, 168) and a few blocks.
const std::vector<size_t> kLengths = {0,   1,   7,   8,   9,   71,  72,  73,  103, 104, 105, 135,
                                      136, 137, 143, 144, 145, 167, 168, 169, 200, 335, 336, 1000};

TEST(Sha3, EveryDigestLengthMatchesHashlib) {
    // 16 bytes has no hashlib name: it is checked against its own vectors below.
    std::string script = "import hashlib,sys\nfor line in sys.stdin.read().split():\n    d=bytes.fromhex(line[1:])\n";
    // The first character of a line picks the algorithm and the rest is the message in hex. The
    // tag also keeps the empty message alive: its line is just "a", where a blank line would
    // vanish in split() and shift the later results.
    script +=
            "    print(hashlib.new({'a':'sha3_224','b':'sha3_256','c':'sha3_384','d':'sha3_512'}[line[0]], d)"
            ".hexdigest())\n";
    const std::pair<char, int32_t> kinds[] = {{'a', 28}, {'b', 32}, {'c', 48}, {'d', 64}};
    std::string input;
    std::vector<std::string> expected;
    for (const size_t n : kLengths) {
        const auto data = randomBytes(n, n);
        for (const auto& [tag, length] : kinds) {
            input += tag + ToHex(data) + "\n";
            expected.push_back(digestHex(data, length));
        }
    }
    const auto result = RunPython(script, {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line: "ab\ncd\n" gives "ab" at 0 and "cd" at 3,
    // then the search from 6 finds nothing and the loop stops.
    for (size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(result.out.substr(at, end - at));
    }
    EXPECT_EQ(lines, expected);
}

TEST(Sha3, SixteenByteDigestVectors) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(digestHex(abc, 16), "fcc203c61def7b0e9be84d2eecc0b610");
    // The empty vector's data() may be null, so this also covers a null pointer with size zero.
    EXPECT_EQ(digestHex({}, 16), "b38fcdb382ebdd1d57afaf02bcc9fb19");
}

TEST(Sha3, AnySplitGivesTheSameDigest) {
    std::mt19937_64 rng(7);
    for (const int32_t length : {16, 28, 32, 48, 64}) {
        for (const size_t n : kLengths) {
            const auto data = randomBytes(n, n + 1);
            const std::string whole = digestHex(data, length);

            Sha3Context bytewise;
            sha3Begin(&bytewise, length);
            for (const uint8_t b : data) sha3Absorb(&bytewise, &b, 1);
            Sha3Context uneven;
            sha3Begin(&uneven, length);
            for (size_t at = 0; at < n;) {
                // The draw is 0 to 19, so some pieces are empty and must leave the digest
                // unchanged; the loop just draws again. The minimum stops the last piece at the
                // end: at 990 of 1000, a draw of 15 becomes 10.
                const size_t piece = std::min<size_t>(n - at, rng() % 20);
                sha3Absorb(&uneven, data.data() + at, piece);
                at += piece;
            }
            std::vector<uint8_t> a(static_cast<size_t>(length)), b(static_cast<size_t>(length));
            sha3Finish(a.data(), &bytewise);
            sha3Finish(b.data(), &uneven);
            EXPECT_EQ(ToHex(a), whole) << "length " << length << ", " << n << " bytes one at a time";
            EXPECT_EQ(ToHex(b), whole) << "length " << length << ", " << n << " bytes in pieces";
        }
    }
}

TEST(Sha3, ACopiedContextFinishesAlone) {
    const auto data = randomBytes(300, 3);
    Sha3Context context;
    sha3Begin(&context, 32);
    sha3Absorb(&context, data.data(), 100);
    // A 32-byte digest has a rate of 136, so the 100 bytes absorbed so far are still an unfinished
    // block. The copy must carry them, and finishing it must not disturb the original, which goes
    // on to 300 bytes.
    Sha3Context copy = context;
    std::vector<uint8_t> prefix(32);
    sha3Finish(prefix.data(), &copy);
    EXPECT_EQ(ToHex(prefix), digestHex(std::vector<uint8_t>(data.begin(), data.begin() + 100), 32));

    sha3Absorb(&context, data.data() + 100, 200);
    std::vector<uint8_t> whole(32);
    sha3Finish(whole.data(), &context);
    EXPECT_EQ(ToHex(whole), digestHex(data, 32));
}

TEST(Sha3, ShakeMatchesPythonAcrossSplitSqueezes) {
    // 10 + 22 + 500 bytes: the last squeeze crosses both rates (136, 168).
    const std::vector<size_t> squeezes = {10, 22, 500};
    std::string input;
    std::vector<std::string> expected;
    for (const int32_t length : {16, 32}) {
        for (const size_t n :
             {size_t{0}, size_t{3}, size_t{135}, size_t{136}, size_t{167}, size_t{168}, size_t{1000}}) {
            const auto data = randomBytes(n, n + 9);
            Sha3Context context;
            sha3Begin(&context, length);
            sha3Absorb(&context, data.data(), data.size());
            // Absorbing has to be complete here; the squeezes below then continue one output
            // stream, whose joined hex must equal a single 532-byte hexdigest.
            shakeBeginSqueeze(&context);
            std::string out;
            for (const size_t count : squeezes) {
                std::vector<uint8_t> part(count);
                shakeSqueeze(&context, part.data(), count);
                out += ToHex(part);
            }
            expected.push_back(out);
            input += (length == 16 ? "a" : "b") + ToHex(data) + "\n";
        }
    }
    const auto result = RunPython(
            "import hashlib,sys\n"
            "for line in sys.stdin.read().split():\n"
            "    h=(hashlib.shake_128 if line[0]=='a' else hashlib.shake_256)(bytes.fromhex(line[1:]))\n"
            "    print(h.hexdigest(532))\n",
            {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    std::string joined;
    for (const auto& line : expected) joined += line + "\n";
    EXPECT_EQ(result.out, joined);
}

TEST(Sha3, LengthsWithoutRoomForTheDigestAreRefused) {
    // The rate is 200 - 2 * length: 66 leaves 68 bytes, enough for the digest, while 67 leaves 66,
    // one too few.
    for (const int32_t length : {0, -1, 67, 100, 1000}) {
        Sha3Context context;
        EXPECT_EQ(sha3Begin(&context, length), 0) << length;
        const uint8_t byte = 1;
        // A context whose begin was refused must refuse the later calls too, and finish must leave
        // the caller's buffer as it was.
        EXPECT_EQ(sha3Absorb(&context, &byte, 1), 0);
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(sha3Finish(out, &context), 0);
        EXPECT_EQ(out[0], 9);
    }
    Sha3Context context;
    EXPECT_EQ(sha3Begin(&context, 66), 1);
}

}  // namespace
