/*
 * Checks how the zip directory is found through a reader, how its entries are parsed, and which
 * rules apply to single fields. For archives made by zip or Python, the parsed entries and the
 * listing of Python's zipfile are brought into the same tab-separated text and compared.
 * Hand-built archives cover damaged and unusual end records, with a reader that records its calls
 * so that the number of reads is checked too. Results carry 0 for success, 1 for a failed read or
 * an empty file, and 2 for a parse failure.
 */
#include "ArchiveFixtures.h"

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>

namespace {

using namespace vel::archive;
using namespace archive_test;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// One line per entry, as python's zipfile sees it; the data offset from the local header, or "-"
// where a data descriptor makes the estimate inexact.
const char* kInfoList = R"(
import stat, struct, sys, zipfile
path = sys.argv[1]
f = open(path, 'rb')
for i in zipfile.ZipFile(path).infolist():
    f.seek(i.header_offset)
    n, e = struct.unpack('<HH', f.read(30)[26:30])
    data = '-' if i.flag_bits & 8 else str(i.header_offset + 30 + n + e)
    mode = i.external_attr >> 16
    isdir = i.filename.endswith('/') or bool(i.external_attr & 0x10) or stat.S_ISDIR(mode)
    print(i.filename, i.compress_type, i.compress_size, i.file_size, i.CRC, i.header_offset, i.external_attr,
          i.flag_bits, data, int(isdir), int(stat.S_ISLNK(mode)), sep='\t')
)";

// Prints the columns in the same order as the script's print call; a change on one side needs the
// same change on the other.
std::string describe(const ZipDirectoryResult& result) {
    std::string out;
    for (const ZipFileInfo& e : result.entries) {
        // Flag bit 3 marks a data descriptor, which sits between the data and the next header. The
        // data offset is worked back from that next header, so it would be off by the descriptor's
        // size.
        const std::string data = (e.flags & 8) ? "-" : std::to_string(e.offsetOfFileData);
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", e.fileName, e.compressionMethod,
                           e.compressedSize, e.uncompressedSize, e.crc32, e.offsetOfLocalHeader, e.externalAttributes,
                           e.flags, data, int(isDirectory(e)), int(isSymlink(e)));
    }
    return out;
}

// The tree mixes compressible text, noise that deflate cannot shrink, an empty file, nested
// folders and a symlink.
void makeTree(const TempDir& dir) {
    std::filesystem::create_directories(dir / "tree/sub/deeper");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += fmt::format("line {} of some compressible text\n", i);
    WriteFile(dir / "tree/a.txt", text);
    std::mt19937 random(7);
    std::string noise(70000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFile(dir / "tree/sub/noise.bin", noise);
    WriteFile(dir / "tree/sub/deeper/empty", "");
    // The target is relative to the link's own folder, so it resolves to tree/a.txt.
    std::filesystem::create_symlink("a.txt", dir / "tree/link");
}

TEST(ZipDirectory, ToolArchivesMatchPythonOracle) {
    QUARN_REQUIRE_TOOL("zip");
    TempDir dir;
    makeTree(dir);
    // -9 deflates and -0 stores, -fz forces Zip64 records, and -y keeps the symlink as a link
    // where the other commands follow it. Output to a pipe makes zip use data descriptors, since
    // it cannot go back to fill in sizes.
    const char* commands[] = {
            "zip -q -r -9 out.zip tree", "zip -q -r -0 out.zip tree",        "zip -q -r -fz out.zip tree",
            "zip -q -r -y out.zip tree", "zip -q -r - tree | cat > out.zip",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        // zip updates an archive that is already there, so entries of the previous command would
        // carry over.
        std::filesystem::remove(dir / "out.zip");
        ASSERT_TRUE(RunShell(fmt::format("cd '{}' && {}", dir.path(), command)).ok());
        const std::string path = dir / "out.zip";
        const auto oracle = RunPython(kInfoList, {path});
        ASSERT_TRUE(oracle.ok()) << oracle.err;
        const ZipDirectoryResult result = getCentralDirectory({path, std::filesystem::file_size(path), 16384});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(describe(result), oracle.out);
        // Keeps two empty listings from passing as a match.
        EXPECT_GE(result.entries.size(), 6u);
    }
}

TEST(ZipDirectory, SeventyThousandEntriesTakeTwoReadsOracle) {
    TempDir dir;
    const std::string path = dir / "many.zip";
    ASSERT_TRUE(RunPython("import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    for i in range(70000): z.writestr('f%05d' % i, str(i))\n",
                          {path})
                        .ok());
    // The plain end record counts entries in 16 bits, at most 65535, so this archive needs Zip64
    // data. Its directory takes 70000 * (46 + 6) = 3640000 bytes, far more than the 16384-byte
    // window: one read finds the end record, a second fetches the directory.
    CountingReader reader{ReadFile(path), {}};
    const ZipDirectoryResult result = getCentralDirectory(reader.fn(), {path, reader.file.size(), 16384});
    EXPECT_EQ(reader.calls.size(), 2u);
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.entries.size(), 70000u);
    EXPECT_EQ(describe(result), RunPython(kInfoList, {path}).out);
}

// One row of the table: file contents and window size, then the expected outcome. message matters
// when code is not 0 and entries when it is 0; reads is checked either way.
struct EndCase {
    const char* name;
    std::string file;
    uint64_t searchSize;
    int32_t code;         // 0: success
    const char* message;  // prefix of the error text
    size_t entries;
    size_t reads;
};

TEST(ZipDirectory, EndRecordCases) {
    const BuiltZip two = buildStoredZip({{"a", "alpha"}, {"b", "beta"}});
    const std::string longComment(65535, 'c');
    const BuiltZip commented = buildStoredZip({{"a", "alpha"}}, longComment);
    // Records that point at the directory through a Zip64 end record.
    auto viaZip64 = [&](uint64_t size, uint64_t offset) {
        std::string body = two.bytes.substr(0, two.directoryOffset + two.directorySize);
        body += zip64EndRecord(2, size, offset);
        // A field of all ones in the plain end record means that the true value is in the Zip64
        // record.
        body += endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "");
        return body;
    };
    std::string bogusSmall(40000, 'x');
    {
        // One entry named "a" with five bytes: 30 for the local header, 1 for the name and 5 for
        // the data put the directory at 36, the offset in the last row's message. Behind the
        // filler it really starts at 40000.
        const BuiltZip small = buildStoredZip({{"a", "alpha"}});
        bogusSmall += small.bytes.substr(small.directoryOffset);  // directory and end record, offset still 35
    }
    std::string comment19 = two.bytes.substr(0, two.bytes.size() - 22) +
                            endRecord(2, two.directorySize, two.directoryOffset, std::string(5, 'z'));
    // Comment holding an end-record signature within the window's last 19 bytes.
    comment19[comment19.size() - 5] = 'P';
    comment19[comment19.size() - 4] = 'K';
    comment19[comment19.size() - 3] = 5;
    comment19[comment19.size() - 2] = 6;

    // Some rows in numbers. A window of 10 is raised to 76 bytes, which hold the 22-byte end
    // record and 54 bytes of a directory of 2 * 47 = 94, so a second read follows. A 65535-byte
    // comment puts the end record 65557 bytes before the end, beyond a window of 16384 but not of
    // 70000. In the overflow row UINT64_MAX - 10 + 20 wraps to 9, which would pass a plain
    // comparison with the file size.
    const EndCase cases[] = {
            {"empty archive: the record is the window's first byte", endRecord(0, 0, 0, ""), 0, 0, "", 0, 1},
            {"two entries in the window", two.bytes, 16384, 0, "", 2, 1},
            {"window below 77 counts as 76: directory fetched second", two.bytes, 10, 0, "", 2, 2},
            {"empty file", "", 16384, 1, "Empty file", 0, 0},
            {"no record", std::string(100, 'x'), 16384, 2, "Zip eocd signature not found in buffer", 0, 1},
            {"comment longer than the window holds", commented.bytes, 16384, 2, "Zip eocd", 0, 1},
            {"65,535-byte comment in a large window", commented.bytes, 70000, 0, "", 1, 1},
            {"signature inside the last 19 bytes", comment19, 16384, 2, "Zip eocd signature not found in buffer", 0, 1},
            {"0xFFFFFFFF without Zip64 record",
             two.bytes.substr(0, two.bytes.size() - 22) + endRecord(2, two.directorySize, 0xFFFFFFFF, ""), 16384, 2,
             "Zip64 eocd Signature not found in buffer", 0, 1},
            {"Zip64 record", viaZip64(two.directorySize, two.directoryOffset), 16384, 0, "", 2, 1},
            {"Zip64 record only after the plain record",
             two.bytes.substr(0, two.bytes.size() - 22) + endRecord(2, two.directorySize, 0xFFFFFFFF, "") +
                     zip64EndRecord(2, two.directorySize, two.directoryOffset),
             16384, 2, "Zip64 eocd Signature not found in buffer", 0, 1},
            {"Zip64 sums past 2^64", viaZip64(UINT64_MAX - 10, 20), 16384, 2, "Zip eocd directory offset", 0, 1},
            {"offset beyond the file", two.bytes.substr(0, two.bytes.size() - 22) + endRecord(2, 10, 5000, ""), 16384,
             2, "Zip signature location [5000] greater than file size", 0, 1},
            {"directory running into its end record",
             two.bytes.substr(0, two.bytes.size() - 22) + endRecord(2, two.directorySize + 8, two.directoryOffset, ""),
             16384, 2, "Zip central directory [offset", 0, 1},
            {"bogus small offset refused after one read", bogusSmall, 16384, 2, "Zip central directory at [36]", 0, 1},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountingReader reader{c.file, {}};
        auto buffer = getCentralDirectoryBuffer(reader.fn(), {"mem", c.file.size(), c.searchSize});
        // Stands before the split into failure and success, so that refused files are held to
        // their number of reads too.
        EXPECT_EQ(reader.calls.size(), c.reads);
        if (c.code != 0) {
            ASSERT_TRUE(buffer.isError());
            EXPECT_EQ(buffer.peekErrorUnchecked().code, c.code);
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            EXPECT_EQ(buffer.peekErrorUnchecked().message.rfind(c.message, 0), 0u)
                    << buffer.peekErrorUnchecked().message;
            continue;
        }
        ASSERT_TRUE(buffer.isOk()) << buffer.peekErrorUnchecked().message;
        const ZipCentralDirectoryBuffer& found = buffer.peekUnchecked();
        // A comment belongs to the archive, so the archive ends with the file and nothing trails,
        // even in the row with the long comment.
        EXPECT_EQ(found.endOfCentralDir.archiveEnd, c.file.size());
        EXPECT_EQ(found.endOfCentralDir.trailingBytes, 0u);
        const ZipDirectoryResult result =
                parseCentralDirectory(found.bytes, found.endOfCentralDir, found.centralDirectoryStart);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.entries.size(), c.entries);
    }
    // 65535 is the greatest length that the comment's 16-bit length field can state.
    EXPECT_EQ(parseEndOfCentralDir(bytesOf(commented.bytes)).peekUnchecked().comment, longComment);
}

TEST(ZipDirectory, ScannerRecoversTwoBytesLateButNotEightEarly) {
    // Has to be in place before the parser runs, so that its log lines are recorded.
    vel::foundation::testing::RecordingServices services;
    const BuiltZip zip = buildStoredZip({{"one", "1"}, {"two", "22"}, {"three", "333"}});
    // Two bytes in front of an archive whose offsets do not count them.
    const std::string shifted = "??" + zip.bytes;
    CountingReader reader{shifted, {}};
    // The end record's offset is two too small for this file, so the scan starts in the last
    // entry's data and meets the first signature two bytes further on.
    ZipDirectoryResult result = getCentralDirectory(reader.fn(), {"mem", shifted.size(), 16384});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.entries.size(), 3u);
    EXPECT_EQ(result.entries[2].fileName, "three");
    bool warned = false;
    for (const auto& line : services.logger.lines())
        warned |= line.message == fmt::format("Zip directory scanner was off signature but recovered at offset: {}",
                                              zip.directoryOffset + 2);
    EXPECT_TRUE(warned);

    // The first record eight bytes before where the scan starts.
    auto window = getCentralDirectoryBuffer(CountingReader{zip.bytes, {}}.fn(), {"mem", zip.bytes.size(), 16384});
    ASSERT_TRUE(window.isOk());
    const ZipCentralDirectoryBuffer& found = window.peekUnchecked();
    // The scan now starts inside the first record. That record is 46 + 3 = 49 bytes long, so the
    // next signature is 41 bytes ahead. It is not taken up either: the result is empty with status
    // 2, not a list that silently lacks its first entry.
    result = parseCentralDirectory(found.bytes, found.endOfCentralDir, found.centralDirectoryStart + 8);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.entries.empty());
    EXPECT_EQ(services.logger.lines().back().message,
              fmt::format("The zip directory scanner got a bad offset at [{}] and did not recover, this may indicate "
                          "a corrupt file",
                          found.centralDirectoryStart + 8));
}

TEST(ZipDirectory, EntryFieldRules) {
    // Zip64 extra: another block first, then 0x0001 with only the compressed size.
    ZipFileInfo info;
    // 7 is a real size, not the 0xFFFFFFFF that points to the Zip64 block. The block therefore
    // holds no value for it, and its first eight bytes belong to the compressed size.
    info.uncompressedSize = 7;
    info.compressedSize = 0xFFFFFFFF;
    info.offsetOfLocalHeader = 0xFFFFFFFF;
    std::string extra;
    // Each block is a 16-bit id, a 16-bit length and that many bytes. This one has to be skipped
    // by its length of 1 to reach the Zip64 block.
    put16(extra, 0x5455);
    put16(extra, 1);
    extra += 'x';
    put16(extra, 0x0001);
    // Eight bytes for the compressed size and four that cannot make up a 64-bit offset, so the
    // header offset keeps its 0xFFFFFFFF.
    put16(extra, 12);
    put64(extra, 0x123456789ull);
    put32(extra, 0);  // too short for the local header offset
    info.extraField = bytesOf(extra);
    applyZip64ExtraField(info);
    EXPECT_EQ(info.uncompressedSize, 7u);
    EXPECT_EQ(info.compressedSize, 0x123456789ull);
    EXPECT_EQ(info.offsetOfLocalHeader, 0xFFFFFFFFu);

    // Each of three marks makes a directory by itself: a trailing slash, the Unix directory type
    // in the upper 16 attribute bits, or the MS-DOS bit 0x10. A symlink is known by its Unix type.
    const struct {
        std::string name;
        uint32_t attributes;
        bool directory;
        bool symlink;
    } kinds[] = {
            {"dir/", 0, true, false},
            {"dir", 040755u << 16, true, false},
            {"dos", 0x10, true, false},
            {"link", 0120777u << 16, false, true},
            {"file", 0100644u << 16, false, false},
    };
    for (const auto& k : kinds) {
        ZipFileInfo e;
        e.fileName = k.name;
        e.externalAttributes = k.attributes;
        EXPECT_EQ(isDirectory(e), k.directory) << k.name;
        EXPECT_EQ(isSymlink(e), k.symlink) << k.name;
    }

    std::vector<ZipFileInfo> entries(3);
    entries[0].offsetOfLocalHeader = 0;
    entries[0].compressedSize = 10;
    entries[1].offsetOfLocalHeader = 40;
    entries[1].compressedSize = 5;
    entries[2].offsetOfLocalHeader = 80;
    entries[2].diskNo = 1;
    // An entry's data is taken to end where the next local header begins: the first has its next
    // header at 40 and 10 bytes of data, which gives 40 - 10 = 30. The last entry has to use the
    // directory offset instead. UINT64_MAX marks an offset that could not be worked out.
    computeDataOffsets(entries, 0);
    EXPECT_EQ(entries[0].offsetOfFileData, 30u);
    EXPECT_EQ(entries[1].offsetOfFileData, UINT64_MAX);  // next entry on another disk
    EXPECT_EQ(entries[2].offsetOfFileData, UINT64_MAX);  // directory offset 0

    // A record whose strings would reach the buffer's end keeps its fixed fields only.
    vel::foundation::testing::RecordingServices services;
    const BuiltZip zip = buildStoredZip({{"name", "data"}});
    // The 46 fixed bytes and the four of "name", with nothing behind them. In a whole archive the
    // end record follows, so the strings stop short of the buffer's end.
    const ByteVec cut = bytesOf(zip.bytes.substr(zip.directoryOffset, 46 + 4));
    uint64_t offset = 0;
    const ZipFileInfo partial = extractZipFileInfo(cut, offset);
    // The offset still moves past the record, to 46 + 4 = 50, although the name was not read.
    EXPECT_EQ(offset, cut.size());
    EXPECT_TRUE(partial.fileName.empty());
    EXPECT_EQ(partial.uncompressedSize, 4u);
    EXPECT_EQ(services.logger.lines().back().message,
              "Attempted to scan zip info strings outside the range of the buffer size at offset: 46");
}

TEST(ZipDirectory, FileModeFromHostAndAttributes) {
    // The high byte of versionMadeBy names the host, 3 for Unix and 0 for MS-DOS. Unix takes the
    // upper 16 attribute bits, even when the MS-DOS directory bit is set too. MS-DOS looks at 0x10
    // and gives 0x41FF (040777, a directory) or 0x81FF (0100777, a regular file). The other hosts
    // here get 0x81FF whatever their attributes say.
    const struct {
        uint16_t versionMadeBy;
        uint32_t attributes;
        uint32_t mode;
    } rows[] = {
            {0x031e, 0100755u << 16, 0100755u},
            {0x0314, 0100600u << 16, 0100600u},
            {0x031e, 0, 0},  // a Unix host's bits are taken as they are, none too
            {0x031e, (0120777u << 16) | 0x10, 0120777u},
            {0x0014, 0x10, 0x41FF},
            {0x00ff, 0x10, 0x41FF},
            {0x0014, 0x20, 0x81FF},
            {0x0b14, 0x10, 0x81FF},  // neither Unix nor MS-DOS
            {0x0a14, 0100644u << 16, 0x81FF},
    };
    for (const auto& row : rows) {
        ZipFileInfo e;
        e.versionMadeBy = row.versionMadeBy;
        e.externalAttributes = row.attributes;
        EXPECT_EQ(fileModeFromZipInfo(e), row.mode) << std::hex << row.versionMadeBy << " " << row.attributes;
    }
}

TEST(ZipDirectory, FileModesOfInfoZipAgreeWithStatOracle) {
    if (Quarn::Test::FindTool("zip").empty()) GTEST_SKIP() << "zip not found";
    TempDir dir;
    std::filesystem::create_directories(dir / "t");
    for (const auto& [name, mode] : {std::pair{"x", 0755}, std::pair{"p", 0600}, std::pair{"r", 0444}}) {
        WriteFile(dir / ("t/" + std::string(name)), name);
        // Set after the write, because the mode of a newly created file depends on the umask.
        ASSERT_EQ(::chmod((dir / ("t/" + std::string(name))).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_TRUE(RunShell("cd '" + dir.path() + "' && zip -q -r -y a.zip t").ok());
    const uint64_t size = std::filesystem::file_size(dir / "a.zip");
    const ZipDirectoryResult result = getCentralDirectory(ZipDirectoryParams{dir / "a.zip", size, 16384});
    ASSERT_EQ(result.status, 0);
    for (const ZipFileInfo& e : result.entries) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / e.fileName).c_str(), &st), 0) << e.fileName;
        // st_mode holds the file type as well as the permissions, so both have to match. zip lists
        // the folder t/ as an entry of its own, so a directory's mode is compared too.
        EXPECT_EQ(fileModeFromZipInfo(e), st.st_mode) << e.fileName;
    }
}

TEST(ZipDirectory, LocalReaderErrorsAndStatus) {
    TempDir dir;
    auto missing = readLocalFileRange(dir / "missing.zip", {0, 29});
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked().kind, 1);
    // The error carries the errno value, by which a caller can tell a missing file from other
    // failures.
    EXPECT_EQ(missing.peekErrorUnchecked().code, std::optional<int32_t>(ENOENT));
    // The size of 100 is merely what the caller states. As it is not 0, the search gets as far as
    // the read, whose failure becomes status 1 without entries.
    const ZipDirectoryResult result = getCentralDirectory({dir / "missing.zip", 100, 16384});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.entries.empty());
    EXPECT_EQ(toString(1), "IoFailure");
    EXPECT_EQ(toString(2), "ParseError");
    EXPECT_EQ(toString(3), "EmptyZipFile");
    // A code without a name gives an empty string.
    EXPECT_EQ(toString(4), "");
}

}  // namespace
