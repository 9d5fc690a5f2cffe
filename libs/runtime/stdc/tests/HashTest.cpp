/*
 * Checks the CRC, FNV and DJB2 functions against crcmod and fixed expected numbers. One table
 * pairs each CRC call with the crcmod definition that must agree with it. The first test turns
 * that table into a Python script, reads back the printed buffers and CRCs, and compares them in
 * table order, both for the whole buffer and for a calculation resumed after a split. The other
 * tests run without Python and pin check values, empty input, the augmented CRC and the effect of
 * case folding.
 */
#include <quarn/stdc/Hash.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;

namespace {

const char kDigits[] = "123456789";

// Each CRC as crcmod knows it, by the start value and finish flag that give it here.
struct CrcCase {
    const char* name;  // crcmod's name, or a mkCrcFun call
    // One signature wide enough for the 64-bit CRC; the lambdas narrow the start to the width of
    // their function. They capture nothing, which is what lets them convert to a plain function
    // pointer.
    uint64_t (*crc)(const void*, size_t, uint64_t, bool);
    // The register value before the first byte. crcmod's initCrc is this value xor xorOut, so the
    // 24-bit row passes 0 here and 0xFFFFFF there.
    uint64_t start;
    bool finish;
};

// Row order is also the column order of the script's output, because both loops below walk this
// table.
const CrcCase kCrcCases[] = {
        {"'crc-16'",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC16(d, n, uint16_t(s), f); }, 0, false},
        {"'modbus'",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC16(d, n, uint16_t(s), f); }, 0xFFFF,
         false},
        {"'crc-32'",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC32(d, n, uint32_t(s), f); },
         0xFFFFFFFF, true},
        {"'crc-32-bzip2'",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC32MsbFirst(d, n, uint32_t(s), f); },
         0xFFFFFFFF, true},
        {"'crc-32-mpeg'",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC32MsbFirst(d, n, uint32_t(s), f); },
         0xFFFFFFFF, false},
        {"'crc-64-we'", [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC64(d, n, s, f); },
         ~0ull, true},
        {"mk(0x1BBA1B5, initCrc=0xFFFFFF, rev=True, xorOut=0xFFFFFF)",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC24(d, n, uint32_t(s), f); }, 0, true},
        {"mk(0x142F0E1EBA9EA3693, initCrc=0, rev=False, xorOut=0)",
         [](const void* d, size_t n, uint64_t s, bool f) -> uint64_t { return CRC64(d, n, s, f); }, 0, false},
};

}  // namespace

TEST(Hash, CrcsMatchCrcmodWholeAndInTwoPieces) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    // crcmod prints each buffer and its CRC under every definition, one line per buffer.
    std::string script = R"(
import random, sys, crcmod, crcmod.predefined
mk = crcmod.mkCrcFun
funs = [)";
    for (const CrcCase& c : kCrcCases) {
        std::string name = c.name;
        // A quoted name is looked up among the predefined CRCs, while an mk(...) entry is already
        // a Python expression. The comma left after the last entry is legal in a Python list.
        script += name[0] == '\'' ? "crcmod.predefined.mkCrcFun(" + name + ")," : name + ",";
    }
    // An empty buffer is printed as '-', since a blank would vanish when split on white space and
    // its first CRC would be read as the data.
    script += R"(]
rnd = random.Random(1234)
for size in [0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 1000, 4099]:
    data = bytes(rnd.getrandbits(8) for _ in range(size))
    print(data.hex() or '-', ' '.join('%x' % f(data) for f in funs))
)";
    auto r = Quarn::Test::RunPython(script);
    ASSERT_TRUE(r.ok()) << r.err;
    std::istringstream lines(r.out);
    std::string hex;
    int buffers = 0;
    while (lines >> hex) {
        std::vector<uint8_t> data = hex == "-" ? std::vector<uint8_t>() : Quarn::Test::FromHex(hex);
        // The split is at a third: 4099 bytes become 1366 and 2733. Sizes 0 and 1 give an empty
        // first piece.
        size_t half = data.size() / 3;
        for (const CrcCase& c : kCrcCases) {
            std::string expectedHex;
            lines >> expectedHex;
            uint64_t expected = std::stoull(expectedHex, nullptr, 16);
            EXPECT_EQ(c.crc(data.data(), data.size(), c.start, c.finish), expected)
                    << c.name << " size " << data.size();
            // The first piece must not finish: its raw register is the start of the second piece,
            // and a complement here would corrupt it.
            uint64_t first = c.crc(data.data(), half, c.start, false);
            EXPECT_EQ(c.crc(data.data() + half, data.size() - half, first, c.finish), expected)
                    << c.name << " split, size " << data.size();
        }
        ++buffers;
    }
    // Without this, a script that printed nothing would pass, as the loop would never run.
    EXPECT_GT(buffers, 0);
}

TEST(Hash, CheckValuesOfTheNineDigits) {
    EXPECT_EQ(CRC16(kDigits, 9, 0, false), 0xBB3D);
    // Finishing complements the 16-bit register: 0x4B37 becomes 0xB4C8.
    EXPECT_EQ(CRC16(kDigits, 9, 0xFFFF, true), 0xB4C8);
    EXPECT_EQ(CRC32(kDigits, 9, 0xFFFFFFFF, true), 0xCBF43926u);
    EXPECT_EQ(CRC32MsbFirst(kDigits, 9, 0xFFFFFFFF, true), 0xFC891918u);
    EXPECT_EQ(CRC64(kDigits, 9, 0, false), 0x6C40DF5F0B497347ull);
    EXPECT_EQ(CRC24(kDigits, 9, 0, true), 0xCABEBBu);
    // Nothing processed: the start, complemented when finishing.
    EXPECT_EQ(CRC16(kDigits, 0, 0x1234, true), 0x1234 ^ 0xFFFF);
    // The complement stays within 24 bits: 0x123456 ^ 0xFFFFFF is 0xEDCBA9.
    EXPECT_EQ(CRC24(kDigits, 0, 0x123456, true), 0xEDCBA9u);
    EXPECT_EQ(CRC64(kDigits, 0, 5, false), 5u);
}

TEST(Hash, AugmentedCrcOfABufferEndingInItsOwnCrcIsAllOnes) {
    std::vector<uint8_t> data(kDigits, kDigits + 9);
    uint32_t mpeg = CRC32MsbFirst(data.data(), data.size(), 0xFFFFFFFF, false);
    // The complement of (MPEG-2 CRC of all but the last four) xor (the last four, big-endian).
    uint32_t head = CRC32MsbFirst(data.data(), 5, 0xFFFFFFFF, false);
    EXPECT_EQ(CRC32MsbFirstAugmented(data.data(), 9), ~(head ^ 0x36373839u));
    // The CRC is appended high byte first. The CRC of all but the last four bytes is then mpeg
    // itself, its xor with those four is 0, and the complement of 0 is all ones.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(mpeg >> shift));
    EXPECT_EQ(CRC32MsbFirstAugmented(data.data(), data.size()), 0xFFFFFFFFu);
}

TEST(Hash, StringHashesAndCaseFolding) {
    EXPECT_EQ(FNV1HashString("a", 2166136261u), 0x050C5D7Eu);
    EXPECT_EQ(FNV1HashString("", 77u), 77u);
    EXPECT_EQ(FNV1Hash("a", 1, 2166136261u), 0x050C5D7Eu);
    // 64-bit FNV-1 of "a" from the usual offset basis.
    EXPECT_EQ(FNV64HashString("a", 14695981039346656037ull), 0xAF63BD4C8601B7BEull);
    EXPECT_EQ(DJB2HashString("ab", 5381u), (5381u * 33 + 'a') * 33 + 'b');

    EXPECT_EQ(FNV1HashString("ABC", 1, kCaseModeLower), FNV1HashString("abc", 1));
    EXPECT_EQ(FNV1HashString("abc", 1, kCaseModeUpper), FNV1HashString("ABC", 1));
    EXPECT_EQ(FNV1HashString(u"ABC", 1, kCaseModeLower), FNV1HashString(u"abc", 1));
    EXPECT_EQ(FNV64HashString(U"ABC", 1, kCaseModeLower), FNV64HashString(U"abc", 1));
    // With mode 3 no character enters the hash, so the start value comes back.
    EXPECT_EQ(FNV1HashString("abc", 9, CaseMode(3)), 9u);

    // A folded char above 0x7F enters sign-extended; unfolded it enters as it is.
    EXPECT_EQ(FNV1HashString("\xE9", 1, kCaseModeNone), (1u * 16777619u) ^ 0xE9u);
    // FNV-1 multiplies before the xor: from start 1 the product is 0x01000193, and the
    // sign-extended 0xFFFFFFE9 turns it into 0xFEFFFE7A, against 0x0100017A unfolded.
    EXPECT_EQ(FNV1HashString("\xE9", 1, kCaseModeLower), (1u * 16777619u) ^ 0xFFFFFFE9u);
    EXPECT_EQ(FNV1HashString(u"\u00E9", 1, kCaseModeLower), (1u * 16777619u) ^ 0xE9u);
    // Wide units combine whole.
    EXPECT_EQ(FNV1HashString(U"\U0001F600", 1, kCaseModeLower), (1u * 16777619u) ^ 0x1F600u);
    EXPECT_EQ(DJB2HashString(u"\u4E2D", 0), 0x4E2Du);
}
