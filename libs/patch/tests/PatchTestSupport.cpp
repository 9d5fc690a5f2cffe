/*
 * Supplies the test inputs and the checks on finished plans. RandomBytes and WriteDiffFile produce
 * the files and signatures a build works from; ApplySegments, ExpectInvariants and Describe then
 * replay, verify and print the resulting BuiltFileInfo. ApplySegments relies on the segment order
 * that ExpectInvariants verifies. ThreadNames reads the live thread list from Linux's /proc.
 */
#include "PatchTestSupport.h"

#include <quarn/patch/Checksum.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace Quarn::Patch::Test {

namespace {
void Put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}
}  // namespace

// The generator's sequence is fixed by the C++ standard, so a seed gives the same words on each
// run, and a shorter request with the same seed is a prefix of a longer one. The last word is cut
// to fit: n = 10 copies 8 bytes and then 2.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(n, '\0');
    for (size_t at = 0; at < n; at += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, n - at));
    }
    return bytes;
}

void WriteDiffFile(const std::string& path, const std::string& out, uint64_t blockSize) {
    // Block by block: the benchmark's files are larger than is wise to hold twice.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in.good()) << path;
    const uint64_t size = uint64_t(in.tellg());
    in.seekg(0);
    // Rounds up: 10000 bytes at 4096 give 3 blocks, an empty file gives none. blockSize must not
    // be zero.
    const uint64_t count = (size + blockSize - 1) / blockSize;
    std::string file;
    Put64(file, DiffData::kDefaultVersion);
    Put64(file, size);
    // Holds the place of the digest, which is left as zeros; leaving it out would shift the count
    // and block size that follow.
    file.append(16, '\0');
    Put64(file, count);
    Put64(file, blockSize);
    std::vector<uint8_t> block(blockSize);
    for (uint64_t i = 0; i < count; ++i) {
        // The last block is hashed at its real length without padding: 10000 - 2 * 4096 = 1808
        // bytes in the example above.
        const uint64_t length = std::min<uint64_t>(blockSize, size - i * blockSize);
        in.read(reinterpret_cast<char*>(block.data()), std::streamsize(length));
        ASSERT_EQ(uint64_t(in.gcount()), length);
        Put32(file, WeakChecksum(block.data(), static_cast<uint32_t>(length)));
        Put64(file, StrongHash(block.data(), length));
    }
    Quarn::Test::WriteFile(out, file);
}

void ApplySegments(const BuiltFileInfo& info, const std::string& oldPath, const std::string& newPath,
                   const std::string& outPath) {
    std::ifstream oldFile(oldPath, std::ios::binary), newFile(newPath, std::ios::binary);
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer;
    for (const auto& s : info.mSegments) {
        std::ifstream& from = s.mKind == BuiltFileInfo::kKindCopy ? oldFile : newFile;
        buffer.resize(static_cast<size_t>(s.mLength));
        // Seeks for each segment because copies may come from the old file in any order. The
        // output is simply appended and mTargetOffset is not used for placement, so the segments
        // have to be contiguous from 0.
        from.seekg(s.mSourceOffset);
        from.read(buffer.data(), s.mLength);
        ASSERT_EQ(from.gcount(), s.mLength) << "segment at " << s.mTargetOffset;
        out.write(buffer.data(), s.mLength);
    }
}

void ExpectInvariants(const BuiltFileInfo& info, uint64_t size) {
    int64_t expected = 0;
    uint64_t copy = 0, literal = 0;
    for (const auto& s : info.mSegments) {
        EXPECT_TRUE(s.mKind == BuiltFileInfo::kKindCopy || s.mKind == BuiltFileInfo::kKindLiteral);
        EXPECT_EQ(s.mTargetOffset, expected);
        EXPECT_GT(s.mLength, 0);
        if (s.mKind == BuiltFileInfo::kKindLiteral) {
            // A literal names its place in the new file, so source and target offsets must be
            // equal.
            EXPECT_EQ(s.mSourceOffset, s.mTargetOffset);
        }
        expected += s.mLength;
        (s.mKind == BuiltFileInfo::kKindCopy ? copy : literal) += uint64_t(s.mLength);
    }
    EXPECT_EQ(uint64_t(expected), size);
    EXPECT_EQ(info.mCopyBytes, copy);
    EXPECT_EQ(info.mLiteralBytes, literal);
}

// Each segment ends with a space, the last one too, so expected strings need the trailing space
// and an empty plan gives an empty string.
std::string Describe(const BuiltFileInfo& info) {
    std::ostringstream out;
    for (const auto& s : info.mSegments) {
        out << (s.mKind == BuiltFileInfo::kKindCopy ? "C" : "L") << ":" << s.mSourceOffset << ":" << s.mTargetOffset
            << ":" << s.mLength << " ";
    }
    return out.str();
}

std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the remaining entries are thread ids.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        // A thread that ends between the listing and the open leaves this string empty, and the
        // empty name is still added.
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace Quarn::Patch::Test
