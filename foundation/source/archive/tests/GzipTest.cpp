/*
 * Checks gzip files and zlib buffers against outside decoders: what is packed here must be
 * readable by the gzip tool or Python's zlib, and what they pack must be readable here. Inputs
 * come from a seeded generator, so a run can be repeated. The failure tests compare the returned
 * code and usually the logged line too; loops that check lines clear the recorder first, so that
 * an older line cannot satisfy a later check. Running out of disk space is tried in a forked
 * child, which passes its results back through its exit status.
 */
#include <vel/archive/Gzip.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vel::archive;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Mixes repetitive text lines with single random bytes, so the data compresses but not to almost
// nothing. The same n and seed give the same bytes, and n = 0 gives an empty string.
std::string payload(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < n) {
        if (random() % 2) out += fmt::format("entry {} of the save\n", random() % 5000);
        else out += static_cast<char>(random());
    }
    // The last line added may overshoot n, so it is cut to the exact size.
    out.resize(n);
    return out;
}

// Gives an empty string when nothing was logged, so a comparison fails cleanly instead of calling
// back() on an empty list.
std::string lastLine(const vel::foundation::testing::RecordingServices& services) {
    const auto lines = services.logger.lines();
    return lines.empty() ? "" : lines.back().message;
}

// Searches all recorded lines, since the expected one need not be the last; the text must match in
// full and the severity must be ERROR.
bool logged(const vel::foundation::testing::RecordingServices& services, const std::string& line) {
    for (const auto& l : services.logger.lines())
        if (l.message == line && l.severity == vel::LogSeverity::ERROR) return true;
    return false;
}

TEST(GzipFiles, RoundTripsWithGzipOracle) {
    QUARN_REQUIRE_TOOL("gzip");
    TempDir dir;
    // Covers an empty file, a single byte, 64 KiB, twice that, and a size that is a multiple of
    // neither.
    for (const size_t n : {0u, 1u, 65536u, 131072u, 300001u}) {
        SCOPED_TRACE(n);
        const std::string src = dir / "save.dat";
        WriteFile(src, payload(n, static_cast<uint32_t>(n)));
        ASSERT_EQ(compressFile(src, dir / "ours.gz"), ResultCode::Success);
        EXPECT_TRUE(RunCommand({"gzip", "-t", dir / "ours.gz"}).ok());
        // The pipeline's status is that of cmp, which fails on a differing byte and on a differing
        // length.
        EXPECT_TRUE(RunShell(fmt::format("gzip -dc '{}' | cmp - '{}'", dir / "ours.gz", src)).ok());

        ASSERT_TRUE(RunShell(fmt::format("gzip -c '{}' > '{}'", src, dir / "theirs.gz")).ok());
        ASSERT_EQ(decompressFile(dir / "theirs.gz", dir / "out.dat"), ResultCode::Success);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary content.
        EXPECT_TRUE(ReadFile(dir / "out.dat") == ReadFile(src));
    }
    // zlib's reader hands data that is not gzip through unchanged.
    WriteFile(dir / "plain.txt", "not gzip at all");
    EXPECT_EQ(decompressFile(dir / "plain.txt", dir / "copy.txt"), ResultCode::Success);
    EXPECT_EQ(ReadFile(dir / "copy.txt"), "not gzip at all");
}

TEST(GzipFiles, CutOrCorruptSourcesFailOracle) {
    QUARN_REQUIRE_TOOL("gzip");
    TempDir dir;
    vel::foundation::testing::RecordingServices services;
    WriteFile(dir / "src", payload(200000, 4));
    ASSERT_TRUE(RunShell(fmt::format("gzip -c '{}' > '{}'", dir / "src", dir / "whole.gz")).ok());
    const std::string whole = ReadFile(dir / "whole.gz");
    std::mt19937 random(8);
    // A single byte cannot be told from a one-byte plain file, which is handed through.
    std::vector<size_t> cuts{2, 10, whole.size() - 8, whole.size() - 4, whole.size() - 1};
    // The fixed cuts above end after the two magic bytes, after the 10-byte fixed header, before
    // the CRC, between CRC and length, and one byte short. The random ones lie between 2 and size
    // - 1, so the whole file is never among them.
    for (int i = 0; i < 20; ++i) cuts.push_back(2 + random() % (whole.size() - 2));
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        WriteFile(dir / "cut.gz", whole.substr(0, cut));
        // Each cut logs the same text, so a line left from the previous cut would hide a missing
        // one.
        services.logger.clear();
        EXPECT_EQ(decompressFile(dir / "cut.gz", dir / "out"), ResultCode::DecompressFailed);
        EXPECT_TRUE(logged(services, fmt::format("Failed to decompress file. DestPath=[{}]", dir / "out")));
    }
    // The trailer is 4 bytes of CRC and then 4 of length, so size - 6 is the third CRC byte.
    for (const size_t at : {whole.size() / 2, whole.size() - 6}) {  // deflate data, then the CRC
        SCOPED_TRACE(at);
        std::string bad = whole;
        // XOR with a nonzero value is sure to change the byte, whatever it was.
        bad[at] = static_cast<char>(bad[at] ^ 0x55);
        WriteFile(dir / "bad.gz", bad);
        EXPECT_EQ(decompressFile(dir / "bad.gz", dir / "out"), ResultCode::DecompressFailed);
    }
}

TEST(GzipFiles, OpenReadAndWriteFailures) {
    TempDir dir;
    vel::foundation::testing::RecordingServices services;
    WriteFile(dir / "src", payload(100000, 1));
    ASSERT_EQ(compressFile(dir / "src", dir / "good.gz"), ResultCode::Success);
    // Each row holds the call as a function, so it runs inside the loop, after the log is cleared,
    // and not while the table is built.
    const struct {
        const char* name;
        std::function<ResultCode()> run;
        ResultCode expected;
        std::string line;
    } cases[] = {
            {"folder as source: open works, read fails", [&] { return compressFile(dir.path(), dir / "a.gz"); },
             ResultCode::CompressFailed, fmt::format("Failed to compress file. SourcePath=[{}]", dir.path())},
            {"missing source", [&] { return compressFile(dir / "missing", dir / "a.gz"); },
             ResultCode::OpenSourceFailed,
             fmt::format("Failed to open source file for compression: '{}'", dir / "missing")},
            {"gzip file in a missing folder", [&] { return compressFile(dir / "src", dir / "no/a.gz"); },
             ResultCode::OpenDestinationFailed,
             fmt::format("Failed to open gzFile. Path=[{}], modeStr=[wb1]", dir / "no/a.gz")},
            {"final flush onto a full device", [&] { return compressFile(dir / "src", "/dev/full"); },
             ResultCode::CompressFailed, "Failed to close gzFile"},
            {"missing gzip file", [&] { return decompressFile(dir / "missing.gz", dir / "out"); },
             ResultCode::OpenSourceFailed,
             fmt::format("Failed to open gzFile. Path=[{}], modeStr=[rb1]", dir / "missing.gz")},
            {"destination in a missing folder", [&] { return decompressFile(dir / "good.gz", dir / "no/out"); },
             ResultCode::OpenDestinationFailed,
             fmt::format("Failed to open destination file for decompression: '{}'", dir / "no/out")},
            {"destination that cannot be written", [&] { return decompressFile(dir / "good.gz", "/dev/full"); },
             ResultCode::OpenDestinationFailed, "Failed to decompress file. DestPath=[/dev/full]"},
    };
    // /dev/full can be opened but refuses writes for lack of space, so its rows get past opening
    // and fail later. When decompressing, such a write failure returns the same code as a
    // destination that cannot be opened; only the logged line tells them apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_TRUE(logged(services, c.line));
    }

    // A Gzip that was never opened refuses both directions, each with its own code and line.
    Gzip unopened;
    services.logger.clear();
    EXPECT_EQ(unopened.compress(dir / "src"), ResultCode::NotOpenForWrite);
    EXPECT_EQ(lastLine(services), "Cannot write to an unopened file");
    EXPECT_EQ(unopened.decompress(dir / "out"), ResultCode::NotOpenForRead);
    EXPECT_EQ(lastLine(services), "Cannot read from an unopened file");
    Gzip reader;
    ASSERT_TRUE(reader.open(dir / "good.gz", Gzip::Mode::Read));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_TRUE(reader.close());
    EXPECT_FALSE(reader.isOpen());
    // Closing again after a successful close still counts as success.
    EXPECT_TRUE(reader.close());
}

// A 64 KiB tmpfs in a mount namespace of a child process: writes there run out of space.
TEST(GzipFiles, FullFileSystemRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    // 1 MiB of this data stays above 64 KiB even when compressed, so both calls in the child run
    // out of space.
    WriteFile(dir / "big", payload(1 << 20, 2));
    ASSERT_EQ(compressFile(dir / "big", dir / "big.gz"), ResultCode::Success);
    std::filesystem::create_directories(dir / "full");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path: returning would run the rest of the test twice
    // and destroy the parent's TempDir.
    if (child == 0) {
        // The order matters: the mounts are made private after unshare and before tmpfs is
        // mounted, or the new mount could propagate to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        const auto decompressed = decompressFile(dir / "big.gz", dir / "full/out");
        const auto compressed = compressFile(dir / "big", dir / "full/out.gz");
        // Packs two codes into one exit status: 3 and 4 would give 34, split again by / 10 and %
        // 10. This needs a compress code below 10, a total below 256, and a total other than 77,
        // which stands for a failed setup.
        _exit(static_cast<int>(decompressed) * 10 + static_cast<int>(compressed));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status) / 10, static_cast<int>(ResultCode::OpenDestinationFailed));
    EXPECT_EQ(WEXITSTATUS(status) % 10, static_cast<int>(ResultCode::CompressFailed));
}

TEST(GzipBuffers, ZlibFormatAgainstPythonOracle) {
    TempDir dir;
    vel::foundation::testing::RecordingServices services;
    const std::string input = payload(250000, 6);
    const auto packed = Gzip::compress(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    WriteFile(dir / "ours", std::string(packed.begin(), packed.end()));
    // One run serves both directions: Python writes the data it unpacked from ours, followed by
    // its own compression of it, and the output is split at input.size().
    const auto python = RunPython(
            "import sys, zlib\n"
            "data = zlib.decompress(open(sys.argv[1], 'rb').read())\n"
            "sys.stdout.buffer.write(data + zlib.compress(data, 9))\n",
            {dir / "ours"});
    ASSERT_TRUE(python.ok()) << python.err;
    // Guards the split below, since substr throws when its start lies past the end.
    ASSERT_GT(python.out.size(), input.size());
    EXPECT_TRUE(python.out.substr(0, input.size()) == input);
    const std::string theirs = python.out.substr(input.size());
    const auto* data = reinterpret_cast<const uint8_t*>(theirs.data());

    // The size argument goes both ways: room offered on entry, here 251000, and the real length on
    // return, 250000.
    uint64_t expected = input.size() + 1000;
    auto out = Gzip::decompress(data, theirs.size(), expected);
    EXPECT_EQ(expected, input.size());
    EXPECT_EQ(out.size(), input.size());  // the real length: no zero tail
    EXPECT_TRUE(std::string(out.begin(), out.end()) == input);

    // With room for one byte too few, zlib reports -5 (Z_BUF_ERROR), the result is empty and the
    // size argument keeps its value.
    expected = input.size() - 1;
    EXPECT_TRUE(Gzip::decompress(data, theirs.size(), expected).empty());
    EXPECT_EQ(expected, input.size() - 1);
    EXPECT_EQ(lastLine(services), "Gzip decompression failed. Result=[-5]");

    std::string corrupt = theirs;
    // The low half of the first zlib header byte must be 8 for deflate, so a zero there is refused
    // as -3 (Z_DATA_ERROR).
    corrupt[0] = 0;
    expected = input.size();
    EXPECT_TRUE(Gzip::decompress(reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size(), expected).empty());
    EXPECT_EQ(lastLine(services), "Gzip decompression failed. Result=[-3]");
}

}  // namespace
