// Local headers against their central records, on archives python's zipfile wrote: as written
// they agree; a changed field of the local header is named; a data descriptor leaves the CRC and
// sizes out; Zip64 sizes come from the local extra field.

#include <vel/archive/ZipCentralDirectory.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using namespace vel::archive;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

// A stored entry, a deflated one and one with Zip64 sizes in a file; with "streamed", one entry
// written to a pipe, which takes a data descriptor.
constexpr const char* kMakeArchive = R"(
import io, sys, zipfile
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(sys.argv[1], 'wb') as f:
    if sys.argv[2] == 'streamed':
        with zipfile.ZipFile(Unseekable(f), 'w') as z:
            with z.open('streamed.txt', 'w') as w:
                w.write(b'streamed ' * 100)
    else:
        with zipfile.ZipFile(f, 'w') as z:
            z.writestr(zipfile.ZipInfo('stored.bin'), b'plain bytes ' * 40)
            z.writestr(zipfile.ZipInfo('dir/deflated.txt'), b'text ' * 400, compress_type=zipfile.ZIP_DEFLATED)
            with z.open(zipfile.ZipInfo('big.bin'), 'w', force_zip64=True) as w:
                w.write(b'zip64 ' * 10)
)";

struct Archive {
    std::string bytes;
    ZipDirectoryResult directory;
};

Archive makeArchive(const TempDir& dir, const char* kind = "file") {
    const std::string path = dir / (std::string(kind) + ".zip");
    const auto made = RunPython(kMakeArchive, {path, kind});
    EXPECT_TRUE(made.ok()) << made.err;
    Archive archive{ReadFile(path), {}};
    archive.directory = getCentralDirectory(ZipDirectoryParams{path, archive.bytes.size(), 65536});
    EXPECT_FALSE(archive.directory.entries.empty());
    return archive;
}

const ZipFileInfo& entryNamed(const Archive& archive, const std::string& name) {
    for (const ZipFileInfo& entry : archive.directory.entries) {
        if (entry.fileName == name) return entry;
    }
    ADD_FAILURE() << name;
    return archive.directory.entries.front();
}

// The mismatch of the entry's local header, after edit changed the archive's bytes.
std::optional<std::string> mismatchOf(const Archive& archive, const std::string& name,
                                      const std::function<void(std::string&, size_t)>& edit = {}) {
    const ZipFileInfo& entry = entryNamed(archive, name);
    std::string bytes = archive.bytes;
    const auto at = static_cast<size_t>(entry.offsetOfLocalHeader);
    if (edit) edit(bytes, at);
    auto local = parseLocalFileHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at);
    if (local.isError()) return "parse: " + local.peekErrorUnchecked();
    return localHeaderMismatch(local.peekUnchecked(), entry);
}

TEST(LocalHeader, AsPythonWroteThemEveryHeaderAgrees) {
    TempDir dir("quarn-local-header");
    const Archive archive = makeArchive(dir);
    for (const ZipFileInfo& entry : archive.directory.entries) {
        SCOPED_TRACE(entry.fileName);
        EXPECT_EQ(entry.flags & kDataDescriptorFlag, 0);
        EXPECT_EQ(mismatchOf(archive, entry.fileName), std::nullopt);
    }
}

TEST(LocalHeader, AChangedFieldIsNamed) {
    TempDir dir("quarn-local-header");
    const Archive archive = makeArchive(dir);
    struct Row {
        const char* entry;
        size_t offset;  // in the local header
        uint8_t value;
        std::string expected;
    };
    // Each flips bits of one byte of the local header.
    const Row rows[] = {
            {"stored.bin", 30, 0x20, "the name is [Stored.bin] in the local header"},
            {"stored.bin", 8, 8, "the compression method is 8 in the local header and 0 in the central directory"},
            {"dir/deflated.txt", 14, 0x5A, "the CRC-32 is"},
            {"dir/deflated.txt", 18, 0x01, "the compressed size is"},
            {"stored.bin", 22, 0x7F, "the uncompressed size is"},
            {"stored.bin", 0, 0x01, "parse: no local header signature"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        const auto found = mismatchOf(archive, row.entry, [&](std::string& bytes, size_t at) {
            bytes[at + row.offset] = static_cast<char>(bytes[at + row.offset] ^ row.value);
        });
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->rfind(row.expected, 0), 0u) << *found;
    }
}

TEST(LocalHeader, ADataDescriptorLeavesTheCrcAndSizesOut) {
    TempDir dir("quarn-local-header");
    const Archive archive = makeArchive(dir, "streamed");
    const ZipFileInfo& streamed = entryNamed(archive, "streamed.txt");
    ASSERT_NE(streamed.flags & kDataDescriptorFlag, 0);
    // The local fields of a streamed entry are zeros; a value there is not compared either.
    EXPECT_EQ(mismatchOf(archive, "streamed.txt",
                         [](std::string& bytes, size_t at) { bytes[at + 14] = static_cast<char>(bytes[at + 14] ^ 1); }),
              std::nullopt);
    EXPECT_EQ(mismatchOf(archive, "streamed.txt"), std::nullopt);
    // The method still is.
    EXPECT_TRUE(mismatchOf(archive, "streamed.txt", [](std::string& bytes, size_t at) {
        bytes[at + 8] = static_cast<char>(bytes[at + 8] ^ 8);
    }));
}

// Python writes the Zip64 field into the local header; the fixed sizes it leaves there differ
// between its versions, so they are set to the Zip64 marker here.
TEST(LocalHeader, Zip64SizesComeFromTheLocalExtraField) {
    TempDir dir("quarn-local-header");
    Archive archive = makeArchive(dir);
    const ZipFileInfo& big = entryNamed(archive, "big.bin");
    const auto at = static_cast<size_t>(big.offsetOfLocalHeader);
    archive.bytes.replace(at + 18, 8, 8, '\xFF');
    const auto* bytes = reinterpret_cast<const uint8_t*>(archive.bytes.data()) + at;
    auto whole = parseLocalFileHeader(bytes, archive.bytes.size() - at);
    ASSERT_TRUE(whole.isOk());
    EXPECT_TRUE(whole.peekUnchecked().sizesKnown);
    EXPECT_EQ(whole.peekUnchecked().uncompressedSize, 60u);
    EXPECT_EQ(whole.peekUnchecked().compressedSize, 60u);
    EXPECT_EQ(localHeaderMismatch(whole.peekUnchecked(), big), std::nullopt);
    // Only the fixed part and the name read: the sizes stay unknown, which is no agreement.
    auto cut = parseLocalFileHeader(bytes, kLocalFileHeaderSize + big.fileName.size());
    ASSERT_TRUE(cut.isOk());
    EXPECT_FALSE(cut.peekUnchecked().sizesKnown);
    EXPECT_EQ(localHeaderMismatch(cut.peekUnchecked(), big), "the local header's Zip64 sizes are missing");
    EXPECT_TRUE(parseLocalFileHeader(bytes, kLocalFileHeaderSize - 1).isError());
}

}  // namespace
