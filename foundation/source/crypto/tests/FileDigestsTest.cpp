/*
 * Checks digests of whole files against openssl, md5sum and Python, then the chunked reading
 * underneath. The suite writes one set of files before its first test; the tools get them in that
 * same order, so line i of their output belongs to file i. The later tests cover the callbacks:
 * when crc32File asks whether to go on, how a handler's error ends readContentFile, and what
 * callers get for paths that cannot be opened or reads that fail midway. The read failure comes
 * from a filesystem put in place of the usual one for a few calls.
 */
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>
#include <vel/foundation/crypto/Sha3.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/fs/Filesystem.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vel::foundation;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Quarn::Test::WriteFile;
using vel::Result;
using vel::foundation::testing::AssertRecorder;

// Around the SHA-3 rates (72, 136, 168), the 64 KiB chunk, and 1 MiB.
const size_t kSizes[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 65535, 65536, 65537, 1 << 20};

// One folder of files of the sizes above, random content, for the whole suite.
class FileDigests : public ::testing::Test {
protected:
    // The fixed seed gives the same content on each run. The files keep the order of kSizes, and
    // their names carry the size, so tests can ask for "f1" or "f65537" directly.
    static void SetUpTestSuite() {
        sDir = std::make_unique<TempDir>("file-digests");
        std::mt19937_64 rng(40);
        for (const size_t size : kSizes) {
            std::string content(size, '\0');
            for (char& c : content) c = static_cast<char>(rng());
            const std::string path = *sDir / ("f" + std::to_string(size));
            WriteFile(path, content);
            sFiles.push_back(path);
        }
    }
    static void TearDownTestSuite() {
        sFiles.clear();
        sDir.reset();
    }

    // The first hex word of each line the tool printed, one line per file.
    static std::vector<std::string> firstWords(const std::string& out) {
        std::vector<std::string> words;
        std::istringstream lines(out);
        // A line without a space is taken whole, since find then returns npos; the CRC output
        // relies on that.
        for (std::string line; std::getline(lines, line);) words.push_back(line.substr(0, line.find(' ')));
        return words;
    }

    static std::vector<std::string> toolDigests(std::vector<std::string> argv) {
        argv.insert(argv.end(), sFiles.begin(), sFiles.end());
        const auto result = RunCommand(argv);
        EXPECT_TRUE(result.ok()) << result.err;
        return firstWords(result.out);
    }

    static inline std::unique_ptr<TempDir> sDir;
    static inline std::vector<std::string> sFiles;
};

// The file through a hasher in uneven pieces, so block boundaries fall everywhere.
std::string digestInPieces(HashType type, const std::string& content) {
    const auto hasher = createPiecewiseHasher(type);
    const size_t pieces[] = {1, 7, 64, 1000, 135, 65536};
    size_t at = 0;
    for (size_t i = 0; at < content.size(); ++i) {
        // Cycles through the piece sizes and cuts the last piece to what remains. For 65537 bytes
        // the first five pieces take 1207 and the sixth takes the remaining 64330. Empty content
        // skips the loop, so finalize answers for no input at all.
        const size_t n = std::min(content.size() - at, pieces[i % std::size(pieces)]);
        hasher->update(content.data() + at, n);
        at += n;
    }
    return ToHex(hasher->finalize());
}

TEST_F(FileDigests, HashTypesMatchOpenssl) {
    QUARN_REQUIRE_TOOL("openssl");
    const std::pair<HashType, const char*> types[] = {
            {HashType::MD5, "-md5"},           {HashType::SHA1, "-sha1"},         {HashType::SHA224, "-sha224"},
            {HashType::SHA256, "-sha256"},     {HashType::SHA384, "-sha384"},     {HashType::SHA512, "-sha512"},
            {HashType::SHA3_256, "-sha3-256"}, {HashType::SHA3_512, "-sha3-512"},
    };
    for (const auto& [type, option] : types) {
        const auto expected = toolDigests({"openssl", "dgst", option, "-r"});
        ASSERT_EQ(expected.size(), sFiles.size()) << option;
        for (size_t i = 0; i < sFiles.size(); ++i) {
            const std::string content = ReadFile(sFiles[i]);
            EXPECT_EQ(ToHex(hashBytes(type, content.data(), content.size())), expected[i])
                    << option << " " << sFiles[i];
            EXPECT_EQ(digestInPieces(type, content), expected[i]) << option << " in pieces " << sFiles[i];
        }
    }
}

TEST_F(FileDigests, ShakeMatchesHashlibWithSplitSqueezes) {
    // 400 bytes is more than two blocks at either SHAKE rate (168 and 136), so the squeeze has to
    // produce fresh blocks more than once.
    const auto result = RunPython(
            "import hashlib,sys\n"
            "for f in sys.argv[1:]:\n"
            "    d=open(f,'rb').read()\n"
            "    print(hashlib.shake_128(d).hexdigest(400), hashlib.shake_256(d).hexdigest(400))\n",
            sFiles);
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream lines(result.out);
    for (const auto& file : sFiles) {
        const std::string content = ReadFile(file);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::string ours;
        // 16 selects SHAKE128 and 32 selects SHAKE256; the rate is 200 - 2 * length, that is 168
        // and 136 bytes.
        for (const int32_t length : {16, 32}) {
            Sha3Context context;
            sha3Begin(&context, length);
            sha3Absorb(&context, content.data(), content.size());
            shakeBeginSqueeze(&context);
            std::vector<uint8_t> out(400);
            // 10 + 22 + 368 = 400: the three calls must continue one stream, and the last one
            // crosses block edges, for SHAKE128 at bytes 168 and 336.
            shakeSqueeze(&context, out.data(), 10);
            shakeSqueeze(&context, out.data() + 10, 22);
            shakeSqueeze(&context, out.data() + 32, 368);
            ours += (ours.empty() ? "" : " ") + ToHex(out);
        }
        EXPECT_EQ(ours, line) << file;
    }
}

TEST_F(FileDigests, Crc32Md5AndHmacMatchTheTools) {
    QUARN_REQUIRE_TOOL("md5sum");
    QUARN_REQUIRE_TOOL("openssl");
    const auto crcs = RunPython(
            "import sys,zlib\nfor f in sys.argv[1:]: print('%08x' % zlib.crc32(open(f,'rb').read()))\n", sFiles);
    ASSERT_TRUE(crcs.ok()) << crcs.err;
    const auto crcWords = firstWords(crcs.out);
    const auto md5s = toolDigests({"md5sum"});
    ASSERT_EQ(crcWords.size(), sFiles.size());
    ASSERT_EQ(md5s.size(), sFiles.size());

    // Keys shorter than, equal to and longer than the 64-byte block.
    std::map<std::string, std::vector<std::string>> macs;
    // Written in hex, two digits to a byte, so the keys have 1, 64, 65 and 200 bytes. HMAC first
    // hashes a key longer than the block, and 65 bytes is the shortest that needs it.
    const std::string keys[] = {"0f", std::string(128, 'a'), std::string(130, 'b'), std::string(400, 'c')};
    for (const auto& key : keys)
        macs[key] = toolDigests({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key, "-r"});

    for (size_t i = 0; i < sFiles.size(); ++i) {
        const auto crc = crc32File(vel::fs::Path(sFiles[i]), [] { return true; });
        ASSERT_TRUE(crc.isOk()) << sFiles[i];
        // Eight digits and the terminator. The zero padding matters: the empty file's CRC of 0
        // must read 00000000, as in the Python output.
        char text[9];
        std::snprintf(text, sizeof(text), "%08x", crc.peekUnchecked());
        EXPECT_EQ(text, crcWords[i]) << sFiles[i];

        EXPECT_EQ(ToHex(md5File(sFiles[i])), md5s[i]) << sFiles[i];

        const std::string content = ReadFile(sFiles[i]);
        for (const auto& key : keys) {
            const auto keyBytes = Quarn::Test::FromHex(key);
            EXPECT_EQ(ToHex(hmacSha256(content.data(), content.size(), keyBytes.data(), keyBytes.size())), macs[key][i])
                    << sFiles[i] << " key of " << keyBytes.size() << " bytes";
        }
    }
}

TEST_F(FileDigests, ShouldContinueIsAskedOncePerChunk) {
    // One question per 64 KiB chunk, rounded up: 65537 bytes make two chunks, 1048576 make 16, and
    // an empty file makes none.
    const std::map<size_t, int> expectedCalls = {{0, 0}, {65535, 1}, {65536, 1}, {65537, 2}, {1 << 20, 16}};
    for (const auto& [size, calls] : expectedCalls) {
        int asked = 0;
        const auto crc = crc32File(vel::fs::Path(*sDir / ("f" + std::to_string(size))), [&] {
            ++asked;
            return true;
        });
        EXPECT_TRUE(crc.isOk());
        EXPECT_EQ(asked, calls) << size << " bytes";
        if (size == 0) {
            EXPECT_EQ(crc.peekUnchecked(), 0u);
        }
    }

    int asked = 0;
    size_t chunks = 0;
    // Answers false the first time and would answer true afterwards, so a count of 1 shows that
    // nothing more is asked after a refusal.
    auto canceled = crc32File(vel::fs::Path(*sDir / "f1048576"), [&] { return ++asked > 1; });
    ASSERT_TRUE(canceled.isError());
    EXPECT_EQ(canceled.unwrapErrorUnchecked(), "Canceled");
    EXPECT_EQ(asked, 1);

    // A false answer after the last chunk still cancels.
    canceled = crc32File(vel::fs::Path(*sDir / "f1"), [] { return false; });
    ASSERT_TRUE(canceled.isError());
    EXPECT_EQ(canceled.unwrapErrorUnchecked(), "Canceled");

    // The handler's own error comes back unchanged and ends the reading: the third chunk of
    // sixteen is the last one delivered.
    const auto read = readContentFile(vel::fs::Path(*sDir / "f1048576"),
                                      [&](std::span<const uint8_t> chunk) -> Result<void, std::string> {
                                          EXPECT_EQ(chunk.size(), 65536u);
                                          if (++chunks == 3) return vel::makeError(std::string("stop here"));
                                          return vel::makeOk();
                                      });
    ASSERT_TRUE(read.isError());
    EXPECT_EQ(read.peekErrorUnchecked(), "stop here");
    EXPECT_EQ(chunks, 3u);
}

TEST_F(FileDigests, UnopenablePathsAreRefused) {
    TempDir dir;
    // A missing file, a folder without and with a trailing slash, and a regular file named as if
    // it were a folder.
    const std::string paths[] = {dir / "missing", dir.path(), dir.path() + "/", *sDir / "f1/"};
    for (const auto& path : paths) {
        int calls = 0;
        const auto read = readContentFile(vel::fs::Path(path), [&](std::span<const uint8_t>) {
            ++calls;
            return Result<void, std::string>(vel::makeOk());
        });
        ASSERT_TRUE(read.isError()) << path;
        EXPECT_EQ(read.peekErrorUnchecked(), "Failed to open content file") << path;
        EXPECT_EQ(calls, 0);
        const auto crc = crc32File(vel::fs::Path(path), [] { return true; });
        ASSERT_TRUE(crc.isError());
        EXPECT_EQ(crc.peekErrorUnchecked(), "Failed to open content file");
        // An empty string is md5File's sign of failure. An empty file is no failure and gives the
        // digest bytes checked after the loop.
        EXPECT_EQ(md5File(path), "") << path;
    }
    EXPECT_EQ(ToHex(md5File(*sDir / "f0")), "d41d8cd98f00b204e9800998ecf8427e");
}

// Streams that fail on their second read.
class FailingFilesystem : public vel::fs::Filesystem {
public:
    // Owns the wrapped stream and forwards to it, apart from the failing read and a fixed
    // lastReadError.
    class Stream : public vel::fs::BasicFileStream {
    public:
        explicit Stream(std::unique_ptr<vel::fs::IFileStream> inner) : mInner(std::move(inner)) {}
        std::optional<uint64_t> read(std::span<uint8_t> buffer) override {
            // The count is kept per stream, so each opened file delivers its first read before
            // failing. Just the second read fails; a third would be forwarded again.
            if (++mReads == 2) return std::nullopt;
            return mInner->read(buffer);
        }
        Result<void, int32_t> write(std::span<const uint8_t> bytes) override { return mInner->write(bytes); }
        std::optional<vel::fs::ReadError> lastReadError() const override { return vel::fs::ReadError{0, 5}; }
        int64_t position() const override { return mInner->position(); }
        Result<void, int32_t> setPosition(int64_t offset, vel::fs::SeekFrom from) override {
            return mInner->setPosition(offset, from);
        }
        uint64_t size() const override { return mInner->size(); }

    private:
        std::unique_ptr<vel::fs::IFileStream> mInner;
        int mReads = 0;
    };

    Result<std::unique_ptr<vel::fs::IFileStream>, int32_t> openFile(const vel::fs::Path& path, vel::fs::Access access,
                                                                    vel::fs::CreateDisposition disposition,
                                                                    vel::fs::Sharing sharing) override {
        // The qualified name calls the base class; a plain openFile would call this override again
        // without end. An open error is passed on as it is, and a stream that did open is wrapped.
        auto opened = Filesystem::openFile(path, access, disposition, sharing);
        if (opened.isError()) return opened;
        return vel::makeOk(std::unique_ptr<vel::fs::IFileStream>(std::make_unique<Stream>(opened.unwrapUnchecked())));
    }
};

TEST_F(FileDigests, ReadErrorMidFile) {
    FailingFilesystem failing;
    // The pointer refers to a local object, so it has to be taken back before the function ends.
    // The three calls run first and the checks follow the reset, because a failing ASSERT returns
    // at once and would skip it.
    vel::fs::setFilesystem(&failing);
    size_t chunks = 0;
    const auto read = readContentFile(vel::fs::Path(*sDir / "f1048576"), [&](std::span<const uint8_t>) {
        ++chunks;
        return Result<void, std::string>(vel::makeOk());
    });
    const std::string md5 = md5File(*sDir / "f1048576");
    const auto crc = crc32File(vel::fs::Path(*sDir / "f1048576"), [] { return true; });
    vel::fs::setFilesystem(nullptr);

    ASSERT_TRUE(read.isError());
    // The number in brackets is 2^64 - 1. The first chunk had already gone to the handler when the
    // read failed, yet md5File returns nothing of its partial digest.
    EXPECT_EQ(read.peekErrorUnchecked(), "Failed to read content file[18446744073709551615]");
    EXPECT_EQ(chunks, 1u);
    EXPECT_EQ(md5, "");
    ASSERT_TRUE(crc.isError());
    EXPECT_EQ(crc.peekErrorUnchecked(), "Failed to read content file[18446744073709551615]");
}

TEST_F(FileDigests, AnUnsetHandlerResultIsReportedAndReadingGoesOn) {
    AssertRecorder recorder;
    size_t chunks = 0;
    const auto read = readContentFile(vel::fs::Path(*sDir / "f65537"), [&](std::span<const uint8_t>) {
        ++chunks;
        // A default-constructed result is neither ok nor error. It is reported once per chunk, so
        // twice for 65537 bytes, and does not stop the reading.
        return Result<void, std::string>();
    });
    EXPECT_TRUE(read.isOk());
    EXPECT_EQ(chunks, 2u);
    EXPECT_EQ(recorder.count("results must be set to ok/err before use"), 2u);
}

}  // namespace
