// Whole downloads on real files, judged by outside tools: a folder copied by four workers (diff -r,
// python's zlib.crc32), and a zip archive inflated entry by entry (python's zipfile, unzip -p).

#include "WorkerHarness.h"

#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

// 200 files of 0 to 8 MiB below src (some in two folders), one empty; each line: name, size,
// CRC-32, a split point and the CRC-32 of the bytes before it.
constexpr const char* kTree = R"(
import os, random, sys, zlib
src = sys.argv[1]
rnd = random.Random(144)
for d in ('d1', 'd1/d2'):
    os.makedirs(os.path.join(src, d), exist_ok=True)
for i in range(200):
    size = 0 if i == 0 else 8 << 20 if i == 1 else int((8 << 20) * rnd.random() ** 4)
    name = ('', 'd1/', 'd1/d2/')[i % 3] + 'file%03d.bin' % i
    data = rnd.randbytes(size)
    open(os.path.join(src, name), 'wb').write(data)
    split = rnd.randint(1, size - 1) if size > 1 and i % 4 == 1 else 0
    print(name, size, zlib.crc32(data), split, zlib.crc32(data[:split]))
)";

struct TreeFile {
    std::string name;
    int64_t size;
    uint32_t crc;
    int64_t split;
    uint32_t splitCrc;
};

std::vector<TreeFile> parse(const std::string& text) {
    std::vector<TreeFile> files;
    std::istringstream in(text);
    TreeFile f;
    while (in >> f.name >> f.size >> f.crc >> f.split >> f.splitCrc) files.push_back(f);
    return files;
}

TEST(LocalCopyOracle, FourWorkersCopyAFolderExactly) {
    QUARN_REQUIRE_TOOL("diff");
    TempDir dir("quarn-copy");
    const std::string src = dir / "src", dst = dir / "dst", journals = dir / "journals";
    auto made = RunPython(kTree, {src});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::vector<TreeFile> files = parse(made.out);
    ASSERT_EQ(files.size(), 200u);
    for (const char* d : {"", "/d1", "/d1/d2"}) ASSERT_EQ(::mkdir((dst + d).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(journals.c_str(), 0755), 0);

    std::vector<DownloadJob> jobs;
    for (const TreeFile& f : files) {
        DownloadJob job = test::plainJob(f.name, f.size);
        job.spans[0].entryCrc32 = 1;
        if (f.split > 0) {
            job.spans = {Span{{0, f.split}, 0, 0, 1, 0}, Span{{f.split, f.size}, f.split, f.splitCrc, 1, 0}};
        }
        jobs.push_back(job);
    }
    DirectorySourceController sources(src, 0);
    FileSinkController sinks(dst, "", 0, std::nullopt);
    JobQueue queue(jobs);
    test::Recorder recorder;
    test::runToEnd(4, sources, sinks, queue, journals, recorder);
    EXPECT_TRUE(recorder.errors().empty()) << recorder.errors()[0].error.errorDetails;

    auto diff = RunCommand({"diff", "-r", src, dst});
    EXPECT_TRUE(diff.ok()) << diff.out.substr(0, 2000);
    const auto finals = recorder.finals();
    ASSERT_EQ(finals.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(finals.at(static_cast<int64_t>(i)).crc, files[i].crc) << files[i].name;
}

// A tree zip -9 deflates (text, a large repetitive file, an empty one) or stores (noise); each
// line: name, method, data offset (after the local header and its two variable fields),
// compressed size, CRC-32.
constexpr const char* kArchive = R"(
import os, random, struct, subprocess, sys, zipfile
base = sys.argv[1]
tree = os.path.join(base, 'tree')
rnd = random.Random(1440)
words = [bytes(rnd.choice(b'abcdefghij') for _ in range(rnd.randint(2, 9))) for _ in range(500)]
os.makedirs(os.path.join(tree, 'Data', 'Sub'))
files = {'readme.txt': b' '.join(rnd.choices(words, k=3000)),
         'Data/big.pak': b' '.join(rnd.choices(words, k=1500000)),
         'Data/noise.bin': rnd.randbytes(300000),
         'Data/Sub/empty.txt': b'',
         'Data/Sub/mixed.bin': rnd.randbytes(70000) + b'x' * 900000}
for name, data in files.items():
    open(os.path.join(tree, name), 'wb').write(data)
subprocess.run(['zip', '-9', '-r', '-q', '../archive.zip', '.'], cwd=tree, check=True)
archive = os.path.join(base, 'archive.zip')
raw = open(archive, 'rb').read()
for info in zipfile.ZipFile(archive).infolist():
    if info.is_dir():
        continue
    n, m = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
    print(info.filename, info.compress_type, info.header_offset + 30 + n + m, info.compress_size, info.CRC)
)";

struct Entry {
    std::string name;
    int method;
    int64_t offset;
    int64_t size;
    uint32_t crc;
};

class InflateOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (Quarn::Test::FindTool("zip").empty() || Quarn::Test::FindTool("unzip").empty()) GTEST_SKIP() << "zip";
        auto made = RunPython(kArchive, {dir.path()});
        ASSERT_TRUE(made.ok()) << made.err;
        std::istringstream in(made.out);
        Entry e;
        while (in >> e.name >> e.method >> e.offset >> e.size >> e.crc) entries.push_back(e);
        ASSERT_EQ(entries.size(), 5u);
    }

    std::vector<DownloadJob> jobs() const {
        std::vector<DownloadJob> out;
        for (const Entry& e : entries) {
            DownloadJob job = test::plainJob(e.name, 0);
            job.spans = {Span{{e.offset, e.offset + e.size}, 0, 0, e.crc, 0}};
            job.isCompressed = e.method == 8;
            out.push_back(job);
        }
        return out;
    }

    // Runs the jobs from the archive into a fresh folder.
    std::string run(const std::string& archive, test::Recorder& recorder, const std::string& name) {
        const std::string out = dir / name;
        for (const char* d : {"", "/Data", "/Data/Sub", "/journals"}) EXPECT_EQ(::mkdir((out + d).c_str(), 0755), 0);
        FileSourceController sources(archive);
        FileSinkController sinks(out, "", 0, std::nullopt);
        JobQueue queue(jobs());
        test::runToEnd(2, sources, sinks, queue, out + "/journals", recorder);
        return out;
    }

    std::string unzipped(const std::string& name) {
        auto r = RunCommand({"unzip", "-p", dir / "archive.zip", name});
        EXPECT_TRUE(r.ok());
        return r.out;
    }

    TempDir dir{"quarn-inflate"};
    std::vector<Entry> entries;
};

TEST_F(InflateOracle, EveryEntryEqualsUnzip) {
    int deflated = 0;
    for (const Entry& e : entries) deflated += e.method == 8;
    EXPECT_GE(deflated, 3);
    test::Recorder recorder;
    const std::string out = run(dir / "archive.zip", recorder, "out");
    EXPECT_TRUE(recorder.errors().empty());
    const auto finals = recorder.finals();
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(ReadFile(out + "/" + entries[i].name) == unzipped(entries[i].name)) << entries[i].name;
        EXPECT_EQ(finals.at(static_cast<int64_t>(i)).crc, entries[i].crc) << entries[i].name;
    }
}

TEST_F(InflateOracle, DamagedEntryFailsAloneWithTheInflateError) {
    size_t bad = 0;
    while (entries[bad].method != 8 || entries[bad].size == 2) ++bad;
    std::string bytes = ReadFile(dir / "archive.zip");
    bytes[static_cast<size_t>(entries[bad].offset)] = static_cast<char>(0xff);
    Quarn::Test::WriteFile(dir / "bad.zip", bytes);

    test::Recorder recorder;
    const std::string out = run(dir / "bad.zip", recorder, "out");
    const auto errors = recorder.errors();
    ASSERT_EQ(errors.size(), 1u);
    const DownloadError& error = errors[0].error;
    EXPECT_EQ(errors[0].jobIndex, static_cast<int64_t>(bad));
    EXPECT_EQ(error.type, DownloadErrorCode::Decompression);
    EXPECT_EQ(error.externalCode, -3);
    EXPECT_EQ(error.errorDetails, "Decompression Error code=[-3], [invalid block type]");
    const int64_t start = entries[bad].offset, end = start + entries[bad].size;
    EXPECT_EQ(error.extraContext, fmt::format("File: [{}], jobIndex: [{}], sourceOffsets: [start: {}, end: {}, "
                                              "current: {}]",
                                              entries[bad].name, bad, start, end, start));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i == bad) continue;
        EXPECT_TRUE(ReadFile(out + "/" + entries[i].name) == unzipped(entries[i].name)) << entries[i].name;
    }
}

}  // namespace
}  // namespace vel::services::downloader
