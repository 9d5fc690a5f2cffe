/*
 * Extracts zip entries with extractArchiveFile and holds the output against what unzip prints for
 * the same entry, then checks the error text for entries that must be refused. makeTree writes the
 * input files, zip or Python packs them, and entriesOf reads the directory whose records drive the
 * extraction. Collected supplies the sink and keeps both the bytes and the block sizes. Apart from
 * the encrypted and bzip2 archives, an error case changes one archive byte or one record field of
 * a good entry, so its failure has a single cause.
 */
#include <vel/archive/ZipCentralDirectory.h>
#include <vel/archive/ZipExtract.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>

namespace {

using namespace vel::archive;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// The sink captures this, so a Collected must stay in place for as long as its sink can be called.
// Sizes are kept apart from the bytes because the joined data no longer shows where a block ended.
struct Collected {
    std::string data;
    std::vector<size_t> blocks;

    ArchiveSink sink() {
        return [this](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
            data.append(reinterpret_cast<const char*>(block.data()), block.size());
            blocks.push_back(block.size());
            return vel::makeOk();
        };
    }
};

std::vector<ZipFileInfo> entriesOf(const std::string& path) {
    const ZipDirectoryResult result = getCentralDirectory({path, std::filesystem::file_size(path), 16384});
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(result.status, 0) << path;
    return result.entries;
}

// The sizes matter: 65536 and 65537 bytes sit on and just past the largest block the checks allow,
// and the empty file must give no block. The text shrinks well while the noise hardly does, and
// the constant seed gives the same tree on each run.
void makeTree(const TempDir& dir) {
    std::filesystem::create_directories(dir / "tree/sub");
    std::mt19937 random(9);
    std::string text;
    while (text.size() < 700000) text += fmt::format("{} bottles of something on the wall\n", random() % 1000);
    WriteFile(dir / "tree/text.txt", text);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFile(dir / "tree/sub/noise.bin", noise);
    WriteFile(dir / "tree/sub/block", std::string(65537, 'b'));
    WriteFile(dir / "tree/sub/exact", std::string(65536, 'e'));
    WriteFile(dir / "tree/empty", "");
}

// An ASSERT here leaves only this helper, so the calling test goes on with its next archive.
// Directory entries, which zip -r adds, pass through the same checks with size 0.
void expectEntriesMatchUnzip(const std::string& archive) {
    const auto entries = entriesOf(archive);
    ASSERT_FALSE(entries.empty());
    for (const ZipFileInfo& info : entries) {
        SCOPED_TRACE(info.fileName);
        Collected out;
        auto result = extractArchiveFile(archive, info, out.sink());
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked();
        const auto unzip = RunCommand({"unzip", "-p", archive, info.fileName});
        ASSERT_TRUE(unzip.ok()) << unzip.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes; the
        // sizes are reported instead.
        EXPECT_TRUE(out.data == unzip.out) << out.data.size() << " vs " << unzip.out.size();
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data.data()), static_cast<uInt>(out.data.size()));
        EXPECT_EQ(crc, info.crc32);
        for (const size_t block : out.blocks) EXPECT_LE(block, 65536u);
        // Stored data is not inflated, so its blocks are predictable: 65537 bytes give one of
        // 65536 and one of 1. The Python archive puts a prefix before its names, so this check
        // applies to the zip -0 archive.
        if (info.compressionMethod == 0 && info.fileName == "tree/sub/block") {
            EXPECT_EQ(out.blocks, (std::vector<size_t>{65536, 1}));
        }
        if (info.uncompressedSize == 0) {
            EXPECT_TRUE(out.blocks.empty());
        }
    }
}

TEST(ZipExtract, ToolArchivesMatchUnzipOracle) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    TempDir dir;
    makeTree(dir);
    // The commands cover deflated entries, stored entries, forced Zip64 fields, and output to a
    // pipe, where zip cannot seek back to fill in sizes and writes them after the data.
    for (const char* command : {"zip -q -9 -r out.zip tree", "zip -q -0 -r out.zip tree", "zip -q -fz -r out.zip tree",
                                "zip -q -r - tree | cat > out.zip"}) {
        SCOPED_TRACE(command);
        // zip adds to an archive that already exists, so a leftover out.zip would keep entries
        // from the previous command.
        std::filesystem::remove(dir / "out.zip");
        ASSERT_TRUE(RunShell(fmt::format("cd '{}' && {}", dir.path(), command)).ok());
        expectEntriesMatchUnzip(dir / "out.zip");
    }
}

TEST(ZipExtract, PythonArchivesAllLevelsMatchUnzipOracle) {
    QUARN_REQUIRE_TOOL("unzip");
    TempDir dir;
    makeTree(dir);
    // Each of the 4 files is stored once and deflated at levels 0 to 9, which gives 44 entries
    // under distinct names.
    const auto made = RunPython(R"(
import os, sys, zipfile
root = sys.argv[1]
with zipfile.ZipFile(os.path.join(root, 'py.zip'), 'w') as z:
    for name in ('tree/text.txt', 'tree/sub/noise.bin', 'tree/sub/block', 'tree/empty'):
        data = open(os.path.join(root, name), 'rb').read()
        z.writestr('stored/' + name, data, zipfile.ZIP_STORED)
        for level in range(10):
            z.writestr('deflated%d/%s' % (level, name), data, zipfile.ZIP_DEFLATED, level)
)",
                                {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;
    expectEntriesMatchUnzip(dir / "py.zip");
}

// Copies the archive with one byte changed.
std::string patched(const TempDir& dir, const std::string& archive, uint64_t at, uint8_t value) {
    std::string bytes = ReadFile(archive);
    bytes[at] = static_cast<char>(value);
    // The name holds the offset and value but not the source archive, so two patches alike in both
    // would overwrite each other. That matters because the whole case table is built before the
    // first extraction.
    const std::string path = dir / fmt::format("patched-{}-{}.zip", at, value);
    WriteFile(path, bytes);
    return path;
}

TEST(ZipExtract, ErrorsOracle) {
    QUARN_REQUIRE_TOOL("zip");
    TempDir dir;
    makeTree(dir);
    // The fixed order of the two files is what lets the cases take text.txt with at(0) and block
    // with at(1).
    auto zip = [&](const std::string& name, const std::string& options) {
        EXPECT_TRUE(
                RunShell(fmt::format("cd '{}' && zip -q {} {} tree/text.txt tree/sub/block", dir.path(), options, name))
                        .ok());
        return dir / name;
    };
    const std::string deflated = zip("deflated.zip", "-9");
    const std::string stored = zip("stored.zip", "-0");
    const std::string encrypted = zip("encrypted.zip", "-P secret");
    const std::string bzip2 = zip("bzip2.zip", "-Z bzip2");
    const ZipFileInfo text = entriesOf(deflated).at(0);  // deflated text, followed by the next entry
    const ZipFileInfo block = entriesOf(stored).at(1);
    ASSERT_EQ(text.compressionMethod, 8);
    ASSERT_EQ(block.compressionMethod, 0);
    const std::string N = "tree/text.txt";

    // info is taken by value, so text and block keep their good fields for the next case.
    auto with = [](ZipFileInfo info, auto change) {
        change(info);
        return info;
    };
    // In a local header the signature is at offset 0, the flags at 6 with encryption in bit 0, and
    // the method at 8. zlib's -5 is Z_BUF_ERROR: half the input runs out before the stream ends.
    // One extra compressed byte takes in the first byte of the next entry, so text must not be the
    // last one.
    const struct {
        const char* name;
        std::string archive;
        ZipFileInfo info;
        std::string error;
    } cases[] = {
            {"encrypted", encrypted, entriesOf(encrypted).at(0),
             "Invalid or encrypted local header for fileName=[tree/text.txt]"},
            {"bzip2", bzip2, entriesOf(bzip2).at(0),
             "Unsupported compression method [12] for fileName=[tree/text.txt]"},
            {"patched local signature", patched(dir, deflated, text.offsetOfLocalHeader, 'X'), text,
             "Invalid or encrypted local header for fileName=[tree/text.txt]"},
            {"patched local method", patched(dir, deflated, text.offsetOfLocalHeader + 8, 0), text,
             "Invalid or encrypted local header for fileName=[tree/text.txt]"},
            {"encryption bit on a stored entry", patched(dir, stored, block.offsetOfLocalHeader + 6, 1), block,
             "Invalid or encrypted local header for fileName=[tree/sub/block]"},
            {"cut deflate stream", deflated, with(text, [](ZipFileInfo& i) { i.compressedSize /= 2; }),
             "zlib inflate failed: -5"},
            {"stream ends before its compressed size", deflated,
             with(text, [](ZipFileInfo& i) { i.compressedSize += 1; }), "Unexpected trailing zlib data"},
            {"declared size one byte short", deflated, with(text, [](ZipFileInfo& i) { i.uncompressedSize -= 1; }),
             "Invalid uncompressed size for fileName=[tree/text.txt]"},
            {"declared size one byte long", deflated, with(text, [](ZipFileInfo& i) { i.uncompressedSize += 1; }),
             fmt::format("Failed to extract fileName=[tree/text.txt], expectedSize=[{}], actualSize=[{}]",
                         text.uncompressedSize + 1, text.uncompressedSize)},
            {"compressed size past the end of the file", deflated,
             with(text, [](ZipFileInfo& i) { i.compressedSize = 1u << 30; }),
             "Invalid archive data range for fileName=[tree/text.txt]"},
            {"stored sizes differ", stored, with(block, [](ZipFileInfo& i) { i.uncompressedSize -= 1; }),
             "Invalid uncompressed size for fileName=[tree/sub/block]"},
            {"no local header offset", deflated, with(text, [](ZipFileInfo& i) { i.offsetOfLocalHeader = UINT64_MAX; }),
             "Invalid local header offset for fileName=[tree/text.txt]"},
            {"header beyond the file", deflated, with(text, [](ZipFileInfo& i) { i.offsetOfLocalHeader = 1u << 30; }),
             "Failed to read local header for fileName=[tree/text.txt], error=[byte range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collected out;
        auto result = extractArchiveFile(c.archive, c.info, out.sink());
        ASSERT_TRUE(result.isError());
        // rfind with position 0 is a test for a common beginning, which lets the last case stop at
        // "[byte range".
        EXPECT_EQ(result.peekErrorUnchecked().rfind(c.error, 0), 0u) << result.peekErrorUnchecked();
        // Even a failing extraction must not hand the sink more than the declared size.
        EXPECT_LE(out.data.size(), c.info.uncompressedSize);
        // Only the case declared one byte short gets here. Whatever was delivered before the error
        // must be the true start of the file.
        if (c.info.uncompressedSize < text.uncompressedSize && c.info.compressionMethod == 8) {
            EXPECT_TRUE(out.data == ReadFile(dir / N).substr(0, out.data.size()));
        }
    }

    // The sink's own error is the result, and no block follows it.
    size_t calls = 0;
    // text holds at least 700000 bytes, so at 65536 a block at least 11 blocks would arrive if
    // extraction went on after the refusal.
    auto refused = extractArchiveFile(deflated, text, [&](std::span<const uint8_t>) -> vel::Result<void, std::string> {
        ++calls;
        return vel::makeError(std::string("disk full"));
    });
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked(), "disk full");
    EXPECT_EQ(calls, 1u);
}

}  // namespace
