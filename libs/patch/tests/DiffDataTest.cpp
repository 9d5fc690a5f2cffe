/*
 * Checks that signature files load with the right fields, that the checksums agree with an
 * independent Python tool, and that malformed files are refused. The helpers assemble signature
 * bytes by hand, write them to a temp file and pass it to DiffData::Load, so header and table can
 * be made to contradict each other. The hash tests compare the direct, rolling and two-piece forms
 * with one another and with fixed numbers, because the builder can find a block only if its hashes
 * equal the stored ones.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/Checksum.h>
#include <quarn/patch/DiffData.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pt = Quarn::Patch::Test;

using namespace Quarn;
using Patch::DiffData;

namespace {

// Shifting out the low byte first gives little-endian output whatever the byte order of the host.
std::string Le64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
    return out;
}

// A bare-form header and count entries of 12 zero bytes.
std::string DiffFile(uint64_t fileSize, uint64_t count, uint64_t blockSize, uint64_t entries) {
    // The header is 8 + 16 + 8 + 8 = 40 bytes. The number of entries written is separate from the
    // count stated in the header, which lets a test declare one table length and supply another.
    return Le64(fileSize) + std::string(16, '\x5a') + Le64(count) + Le64(blockSize) + std::string(entries * 12, '\0');
}

bool LoadBytes(const Quarn::Test::TempDir& dir, const std::string& bytes, DiffData& diff) {
    Quarn::Test::WriteFile(dir / "f.quarnPatchDiff", bytes);
    return diff.Load((dir / "f.quarnPatchDiff").c_str());
}

}  // namespace

TEST(DiffDataOracle, PythonSignaturesLoadAndOurHashesMatchEveryFullBlock) {
    Quarn::Test::TempDir dir;
    const std::string tool = std::string(PATCH_TOOLS_DIR) + "/mkdiff.py";
    for (uint64_t L : {uint64_t(256), uint64_t(4096), uint64_t(1) << 20}) {
        // The sizes cover no block, one short block, one block that lacks a single byte, one exact
        // block, and three full blocks with a 17-byte tail.
        for (uint64_t size : {uint64_t(0), uint64_t(1), L - 1, L, 3 * L + 17}) {
            const std::string data = pt::RandomBytes(size, uint32_t(L + size));
            const std::string input = dir / "input";
            Quarn::Test::WriteFile(input, data);
            for (const char* form : {"versioned", "bare"}) {
                SCOPED_TRACE(testing::Message() << "L " << L << " size " << size << " " << form);
                const std::string out = dir / "out.quarnPatchDiff";
                auto run = Quarn::Test::RunCommand({Quarn::Test::kPython, tool, input, out, std::to_string(L), form});
                ASSERT_TRUE(run.ok()) << run.err;
                DiffData diff;
                ASSERT_TRUE(diff.Load(out.c_str()));
                EXPECT_EQ(diff.mVersion, DiffData::kDefaultVersion);
                EXPECT_EQ(diff.mFileSize, size);
                EXPECT_EQ(diff.mBlockSize, L);
                // Rounds up, so 3 * L + 17 gives 4 blocks and size 0 gives none. It is an ASSERT,
                // like the next one, because the loop below indexes mBlocks up to this count.
                ASSERT_EQ(diff.mBlockCount, (size + L - 1) / L);
                ASSERT_EQ(diff.mBlocks.size(), diff.mBlockCount);
                const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
                // Stops before a short last block: for 3 * L + 17 it compares blocks 0 to 2, and
                // for L - 1 it compares nothing.
                for (uint64_t i = 0; (i + 1) * L <= size; ++i) {
                    EXPECT_EQ(Patch::WeakChecksum(bytes + i * L, uint32_t(L)), diff.mBlocks[i].mWeak) << i;
                    const uint64_t stored = diff.mBlocks[i].mStrong;  // packed: read by value
                    EXPECT_EQ(Patch::StrongHash(bytes + i * L, L), stored) << i;
                }
            }
        }
    }
}

TEST(BlockHashes, WorkedNumbersAndTheRollingFormAgreeWithTheDirectOne) {
    // The low half is the plain sum 1 + 2 + 3 + 0 = 6. The high half weights each byte by its
    // distance from the end of the window: 4*1 + 3*2 + 2*3 + 1*0 = 16, or 0x10.
    const uint8_t window[] = {1, 2, 3, 0};
    const uint32_t weak = Patch::WeakChecksum(window, 4);
    EXPECT_EQ(weak, 0x00100006u);
    // Drops the 1 and takes in a 5, with 2 as the shift because the window is 2^2 bytes long. The
    // low half becomes 6 - 1 + 5 = 10 and the high half 16 - 4*1 + 10 = 22, the same as computing
    // 2, 3, 0, 5 directly.
    const uint32_t rolled = Patch::RollWeakChecksum(weak, 1, 5, 2);
    EXPECT_EQ(rolled & 0xFFFF, 10u);
    EXPECT_EQ(rolled >> 16, 22u);

    // Rolling over random bytes stays equal to the checksum of each window.
    const std::string data = pt::RandomBytes(5000, 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (uint32_t L : {256u, 1024u}) {
        uint32_t value = Patch::WeakChecksum(bytes, L);
        for (size_t start = 1; start + L <= data.size(); ++start) {
            // The byte leaving is the one just before the new window and the byte entering is its
            // last. Each value is rolled from the previous one, so a single error would spoil the
            // later windows; hence the ASSERT that follows.
            value = Patch::RollWeakChecksum(value, bytes[start - 1], bytes[start + L - 1], Patch::BlockShift(L));
            ASSERT_EQ(value, Patch::WeakChecksum(bytes + start, L)) << start;
        }
    }
    // The zero window: weak 0, strong the fold of the MD5 of L zero bytes
    // (MD5 of 256 zero bytes is 348a9791dc41b89796ec3808b5b5262f).
    const std::string zeros(256, '\0');
    EXPECT_EQ(Patch::WeakChecksum(reinterpret_cast<const uint8_t*>(zeros.data()), 256), 0u);
    const auto digest = Quarn::Test::FromHex("348a9791dc41b89796ec3808b5b5262f");
    EXPECT_EQ(Patch::StrongHash(reinterpret_cast<const uint8_t*>(zeros.data()), 256), Patch::FoldDigest(digest.data()));
    uint8_t twoPieces[16];
    // 100 + 156 bytes hashed as two pieces must give the digest of the same 256 bytes in one
    // piece, so a block need not lie contiguous in memory to be hashed.
    ASSERT_TRUE(Patch::Md5::Digest(zeros.data(), 100, zeros.data() + 100, 156, twoPieces));
    EXPECT_EQ(Quarn::Test::ToHex(twoPieces, 16), "348a9791dc41b89796ec3808b5b5262f");
}

TEST(DiffDataLoad, BlockSizesAndTablesThatDoNotFitTheFileAreRefusedBeforeSizing) {
    Quarn::Test::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    // Accepted block sizes are powers of two, with 256 and 2^24 both allowed. The block-size rows
    // keep the count consistent, so the block size alone decides. A file of 8193 bytes needs 3
    // blocks of 4096, so a count of 2 is refused. The 2^40 row agrees with its own file size and
    // would need a 12 TiB table; only the length of the signature file gives it away.
    const Case cases[] = {
            {"block size 256", DiffFile(300, 2, 256, 2), true},
            {"block size 2^24", DiffFile(100, 1, 16777216, 1), true},
            {"empty file", DiffFile(0, 0, 4096, 0), true},
            {"block size 128", DiffFile(300, 3, 128, 3), false},
            {"block size 3000", DiffFile(300, 1, 3000, 1), false},
            {"block size 2^25", DiffFile(300, 1, 33554432, 1), false},
            {"cut inside the table", DiffFile(8192, 2, 4096, 2).substr(0, 40 + 20), false},
            {"count above the size", DiffFile(4096, 2, 4096, 2), false},
            {"count below the size", DiffFile(8193, 2, 4096, 2), false},
            {"bytes after the table", DiffFile(4096, 1, 4096, 2), false},
            {"count 2^40", DiffFile(uint64_t(1) << 52, uint64_t(1) << 40, 4096, 3), false},
            {"cut inside the header", DiffFile(4096, 1, 4096, 1).substr(0, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quarn::Test::TestAllocator allocator;
        Patch::SetAllocator(&allocator);
        {
            // The inner scope destroys diff while the test allocator is still installed, so its
            // table is released before the outstanding count is read.
            DiffData diff;
            EXPECT_EQ(LoadBytes(dir, c.bytes, diff), c.loads);
            if (!c.loads) {
                // A zero capacity shows that the refusal came before memory was reserved for a
                // count the file cannot back up.
                EXPECT_EQ(diff.mBlocks.capacity(), 0u) << "the table was sized";
            } else {
                EXPECT_EQ(diff.mBlocks.size(), diff.mBlockCount);
            }
        }
        Patch::SetAllocator(nullptr);
        EXPECT_EQ(allocator.Outstanding(), 0);
    }
}

TEST(DiffDataLoad, BareFormStartsWithTheFileSize) {
    Quarn::Test::TempDir dir;
    DiffData diff;
    // The header announces one entry, and the 12 bytes appended by hand are that entry: 4 bytes of
    // weak checksum, then 8 of strong hash, both little-endian. The explicit length passes exactly
    // 4 bytes.
    std::string bytes = DiffFile(4096, 1, 4096, 0) + std::string("\x01\x02\x03\x04", 4) + Le64(0x1122334455667788);
    ASSERT_TRUE(LoadBytes(dir, bytes, diff));
    EXPECT_EQ(diff.mVersion, DiffData::kDefaultVersion);
    EXPECT_EQ(diff.mFileSize, 4096u);
    EXPECT_EQ(diff.mDigest.mBytes[0], 0x5a);
    EXPECT_EQ(diff.mBlocks[0].mWeak, 0x04030201u);
    const uint64_t strong = diff.mBlocks[0].mStrong;
    EXPECT_EQ(strong, 0x1122334455667788u);

    // A version word keeps its value.
    ASSERT_TRUE(LoadBytes(dir, Le64(0x2000000000000007) + bytes, diff));
    EXPECT_EQ(diff.mVersion, 0x2000000000000007u);
    EXPECT_EQ(diff.mFileSize, 4096u);

    // Clear drops sizes and blocks but leaves the version as loaded.
    diff.Clear();
    EXPECT_EQ(diff.mVersion, 0x2000000000000007u);
    EXPECT_EQ(diff.mFileSize, 0u);
    EXPECT_EQ(diff.mBlockSize, 0u);
    EXPECT_TRUE(diff.mBlocks.empty());
}
