/*
 * Tests inflating in pieces with ZlibStream and whole buffers with packHeaderlessZip and
 * unpackHeaderlessZip, using Python's zlib and zlib itself as references. A ZlibStream takes
 * compressed bytes through write and hands inflated blocks to its sink; finish must come last, as
 * it delivers the remainder and reports a stream that never ended. Blocks records what arrived in
 * which phase. The one-shot functions report failure through an empty result and a log line, so
 * their tests also record the log.
 */
#include <vel/archive/ZlibStream.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace vel::archive;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// What a stream handed its sink, block by block, and when.
struct Blocks {
    std::string data;
    std::vector<size_t> duringWrites;
    std::vector<size_t> atFinish;
    // The test sets this just before it calls finish; the sink uses it to decide which list a
    // block size goes to.
    bool finishing = false;

    ZlibSink sink() {
        // The lambda holds this, so the Blocks object must outlive the stream and must not move.
        return [this](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
            data.append(reinterpret_cast<const char*>(block.data()), block.size());
            (finishing ? atFinish : duringWrites).push_back(block.size());
            return vel::makeOk();
        };
    }
};

// Folds a result into one string, so success and a given error can be compared in the same way.
std::string resultText(const vel::Result<void, std::string>& r) { return r.isOk() ? "ok" : r.peekErrorUnchecked(); }

TEST(ZlibStreams, PythonPayloadsInRandomChunksOracle) {
    TempDir dir;
    // For each size Python writes the plain data and three packed forms of it: zlib, gzip, and raw
    // deflate, which negative wbits selects. Large inputs begin with a third of random bytes and
    // go on with repetitive text, so both poorly and highly compressible stretches pass through
    // the stream.
    const auto made = RunPython(R"(
import gzip, random, sys, zlib
out = sys.argv[1]
rnd = random.Random(5)
for n in (0, 1, 65536, 3 * 1024 * 1024 + 4321):
    text = b''.join(b'record %d of the payload\n' % i for i in range(n // 20 + 1))
    data = bytes(x ^ y for x, y in zip(text[:n], rnd.randbytes(n))) if n < 100 else (rnd.randbytes(n // 3) + text)[:n]
    open('%s/%d.raw' % (out, n), 'wb').write(data)
    open('%s/%d.zlib' % (out, n), 'wb').write(zlib.compress(data))
    open('%s/%d.gz' % (out, n), 'wb').write(gzip.compress(data))
    c = zlib.compressobj(wbits=-15)
    open('%s/%d.deflate' % (out, n), 'wb').write(c.compress(data) + c.flush())
)",
                                {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;
    std::mt19937 random(11);
    const struct {
        const char* extension;
        CompressionFormat format;
    } formats[] = {{"zlib", CompressionFormat::Zlib},
                   {"gz", CompressionFormat::Gzip},
                   {"deflate", CompressionFormat::RawDeflate}};
    for (const size_t n : {0u, 1u, 65536u, 3u * 1024 * 1024 + 4321}) {
        const std::string raw = ReadFile(dir / fmt::format("{}.raw", n));
        ASSERT_EQ(raw.size(), n);
        for (const auto& f : formats) {
            // With nothing after the end of the stream, strict and lax must behave alike.
            for (const bool strict : {true, false}) {
                SCOPED_TRACE(fmt::format("{} bytes, {}, strict {}", n, f.extension, strict));
                const std::string packed = ReadFile(dir / fmt::format("{}.{}", n, f.extension));
                Blocks blocks;
                ZlibStream stream(f.format, blocks.sink(), strict);
                for (size_t at = 0; at < packed.size();) {
                    // The remainder can be 0, so empty writes occur too; at then stays put and the
                    // loop draws again. The constant seed repeats the same chunk sizes on each
                    // run.
                    const size_t chunk = std::min<size_t>(packed.size() - at, random() % 100000);
                    ASSERT_EQ(resultText(stream.write(reinterpret_cast<const uint8_t*>(packed.data()) + at, chunk)),
                              "ok");
                    at += chunk;
                }
                blocks.finishing = true;
                ASSERT_EQ(resultText(stream.finish()), "ok");
                EXPECT_TRUE(blocks.data == raw);
                // During writes only full blocks may leave the stream, however the input was cut.
                for (const size_t size : blocks.duringWrites) EXPECT_EQ(size, ZlibStream::kBlockSize);
                ASSERT_EQ(blocks.atFinish.size(), 1u);
                // finish hands over exactly one block even when nothing is left. For n = 0 it is a
                // single empty block, and for a whole multiple of the block size it is empty as
                // well.
                EXPECT_EQ(blocks.atFinish[0], n % ZlibStream::kBlockSize);
                EXPECT_EQ(blocks.duringWrites.size(), n / ZlibStream::kBlockSize);
            }
        }
    }
}

TEST(ZlibStreams, EndsAndFailures) {
    const std::string data = "stream data stream data stream data";
    const std::vector<uint8_t> raw = packHeaderlessZip(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::vector<uint8_t> rawPlusOne = raw;
    rawPlusOne.push_back(0x42);
    // Without its last 3 bytes the stream has no complete end, which zlib reports as -5,
    // Z_BUF_ERROR, once finish asks for it.
    std::vector<uint8_t> cut(raw.begin(), raw.end() - 3);
    uLongf zlibSize = compressBound(data.size());
    std::vector<uint8_t> zlibData(zlibSize);
    // zlibSize goes in as the buffer's capacity and comes back as the length used, so the vector
    // has to be trimmed afterwards.
    ASSERT_EQ(compress(zlibData.data(), &zlibSize, reinterpret_cast<const uint8_t*>(data.data()), data.size()), Z_OK);
    zlibData.resize(zlibSize);

    // Trailing input in strict mode fails the write but does not spoil the stream: finish still
    // succeeds and all data arrives. A broken stream delivers nothing here, and the -3,
    // Z_DATA_ERROR, of a failed write is returned again by finish. Format 3 matches none of the
    // named formats and is read as zlib after an assertion report.
    const struct {
        const char* name;
        CompressionFormat format;
        bool strict;
        std::vector<std::vector<uint8_t>> writes;
        std::string writeResult;  // of the last write
        std::string finishResult;
        std::string output;
    } cases[] = {
            {"raw, strict", CompressionFormat::RawDeflate, true, {raw}, "ok", "ok", data},
            {"one trailing byte, strict",
             CompressionFormat::RawDeflate,
             true,
             {rawPlusOne},
             "Unexpected trailing zlib data",
             "ok",
             data},
            {"one trailing byte, lax", CompressionFormat::RawDeflate, false, {rawPlusOne}, "ok", "ok", data},
            {"a write after the end, strict",
             CompressionFormat::RawDeflate,
             true,
             {raw, {1}},
             "Unexpected trailing zlib data",
             "ok",
             data},
            {"a write after the end, lax", CompressionFormat::RawDeflate, false, {raw, {1}}, "ok", "ok", data},
            {"empty writes change nothing", CompressionFormat::RawDeflate, true, {{}, raw, {}}, "ok", "ok", data},
            {"cut short", CompressionFormat::RawDeflate, true, {cut}, "ok", "zlib inflate failed: -5", ""},
            {"nothing written", CompressionFormat::Zlib, false, {}, "ok", "zlib inflate failed: -5", ""},
            {"gzip format on raw data",
             CompressionFormat::Gzip,
             false,
             {raw},
             "zlib inflate failed: -3",
             "zlib inflate failed: -3",
             ""},
            {"zlib format on zlib data", CompressionFormat::Zlib, true, {zlibData}, "ok", "ok", data},
            {"unknown format reads zlib", static_cast<CompressionFormat>(3), true, {zlibData}, "ok", "ok", data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the stream, so that a report made while the stream is built is caught,
        // and anew for each case, so that counts start at zero.
        vel::foundation::testing::AssertRecorder asserts;
        Blocks blocks;
        ZlibStream stream(c.format, blocks.sink(), c.strict);
        std::string last = "ok";
        // Only the last write's result is kept. With no writes at all it stays "ok".
        for (const auto& w : c.writes) last = resultText(stream.write(w.data(), w.size()));
        EXPECT_EQ(last, c.writeResult);
        EXPECT_EQ(resultText(stream.finish()), c.finishResult);
        EXPECT_EQ(blocks.data, c.output);
        EXPECT_EQ(asserts.count("Invalid compression format 3"), c.format == CompressionFormat{3} ? 1u : 0u);
        if (c.format == CompressionFormat{3}) {
            EXPECT_EQ(asserts.reports()[0].function, "getWindowBits");
        }
    }

    // A sink's error ends the write with its text.
    ZlibStream refusing(
            CompressionFormat::RawDeflate,
            [](std::span<const uint8_t>) -> vel::Result<void, std::string> {
                return vel::makeError(std::string("full"));
            },
            true);
    // The 35 bytes do not fill a block, so the sink is not called yet and the write succeeds. The
    // refusal appears when finish hands over the remainder.
    EXPECT_EQ(resultText(refusing.write(raw.data(), raw.size())), "ok");
    EXPECT_EQ(resultText(refusing.finish()), "full");
}

// zlib counts input in 32 bits. A raw stream of 4 GiB + 1 MiB + 5 bytes, made of one 1 MiB
// run of stored blocks mapped 4,097 times and a final empty block, must reach it whole.
TEST(ZlibStreams, WriteOfFourGiBReachesZlibInPieces) {
#ifdef __SANITIZE_THREAD__
    // Its memcpy interceptor would give every input byte zlib copies shadow memory: 16 GiB here.
    GTEST_SKIP() << "not under ThreadSanitizer: the shadow of 4 GiB of copied input does not fit";
#endif
    // 4097 units of 1 MiB are 4,296,015,872 bytes, just over the 4,294,967,295 that 32 bits can
    // count.
    constexpr size_t kUnit = size_t{1} << 20;
    constexpr size_t kUnits = 4097;
    constexpr size_t kPage = 4096;
    const int fd = memfd_create("stored-blocks", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file must have its full length before it is mapped, since touching a mapped page beyond
    // its end raises SIGBUS. The extra page holds the final block, because a mapping has to start
    // at a page boundary.
    ASSERT_EQ(ftruncate(fd, kUnit + kPage), 0);
    std::vector<uint8_t> unit(kUnit, 'z');
    // A slot of 65536 bytes is a 5-byte header and 65,531 bytes of data, and 16 slots fill the
    // unit exactly. The unit therefore ends on a block boundary and can be repeated back to back
    // as one valid stream.
    for (size_t at = 0; at < kUnit; at += 65536) {
        const uint8_t header[] = {0x00, 0xFB, 0xFF, 0x04, 0x00};  // not final, stored, 65,531 bytes
        std::copy(std::begin(header), std::end(header), unit.begin() + static_cast<ptrdiff_t>(at));
    }
    // Without a final block the stream would never end and finish would fail.
    const uint8_t last[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};  // final, stored, empty
    ASSERT_EQ(pwrite(fd, unit.data(), unit.size(), 0), static_cast<ssize_t>(unit.size()));
    ASSERT_EQ(pwrite(fd, last, sizeof last, kUnit), static_cast<ssize_t>(sizeof last));
    const size_t span = kUnits * kUnit + kPage;
    // Reserves one unbroken address range first. MAP_FIXED replaces whatever is mapped at its
    // address, so the mappings below must fall inside a range this test owns.
    auto* base =
            static_cast<uint8_t*>(mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Failures are gathered in a flag instead of asserted in the loop, so that the descriptor is
    // closed before the test can return.
    bool mapped = true;
    for (size_t i = 0; i < kUnits && mapped; ++i)
        mapped = mmap(base + i * kUnit, kUnit, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    mapped = mapped && mmap(base + kUnits * kUnit, kPage, PROT_READ, MAP_SHARED | MAP_FIXED, fd, kUnit) != MAP_FAILED;
    // The mappings keep the file's contents alive after the descriptor is gone.
    close(fd);
    ASSERT_TRUE(mapped);

    // Only the size is added up, as keeping the output would take about 4 GiB of memory.
    uint64_t total = 0;
    ZlibStream stream(
            CompressionFormat::RawDeflate,
            [&](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
                total += block.size();
                return vel::makeOk();
            },
            true);
    // All input goes in with a single call. A length cut to 32 bits would leave 1,048,581 bytes,
    // that is 1 MiB + 5, and the total below would fall far short.
    EXPECT_EQ(resultText(stream.write(base, kUnits * kUnit + sizeof last)), "ok");
    EXPECT_EQ(resultText(stream.finish()), "ok");
    // 4097 units of 16 blocks with 65,531 bytes each make 4,295,688,112 bytes; the headers and the
    // empty last block add nothing.
    EXPECT_EQ(total, uint64_t{kUnits} * 16 * 65531);
    munmap(base, span);
}

TEST(HeaderlessZip, RoundTripsAgainstPythonOracle) {
    TempDir dir;
    std::mt19937 random(3);
    for (const size_t n : {1u, 16384u, 16385u, 300000u}) {
        SCOPED_TRACE(n);
        std::string input(n, '\0');
        // Every seventh byte is random and the others follow a, b, c by position, so i = 8 gives
        // 'c'. The data shrinks but does not vanish.
        for (size_t i = 0; i < n; ++i) input[i] = static_cast<char>(i % 7 == 0 ? random() : 'a' + i % 3);
        const auto* in = reinterpret_cast<const uint8_t*>(input.data());
        const std::vector<uint8_t> packed = packHeaderlessZip(in, n);
        EXPECT_EQ(unpackHeaderlessZip(packed.data(), packed.size()), bytes(input));
        Quarn::Test::WriteFile(dir / "packed", std::string(packed.begin(), packed.end()));
        // Python inflates our stream and asserts that it has a proper end, then prints the data
        // followed by its own compressed form. The two parts are separated below at offset n.
        const auto python = RunPython(R"(
import sys, zlib
d = zlib.decompressobj(-15)
data = d.decompress(open(sys.argv[1], 'rb').read())
assert d.eof
c = zlib.compressobj(9, zlib.DEFLATED, -15)
sys.stdout.buffer.write(data + c.compress(data) + c.flush())
)",
                                      {dir / "packed"});
        ASSERT_TRUE(python.ok()) << python.err;
        // Checked first because substr throws when its start lies beyond the end.
        ASSERT_GE(python.out.size(), n);
        EXPECT_TRUE(python.out.substr(0, n) == input);
        const std::string theirs = python.out.substr(n);
        // The limit equals the true size, so this also shows that a limit is inclusive.
        EXPECT_EQ(unpackHeaderlessZip(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size(), n), bytes(input));
    }
}

TEST(HeaderlessZip, Failures) {
    vel::foundation::testing::RecordingServices services;
    const std::string input(50000, 'q');
    const auto* in = reinterpret_cast<const uint8_t*>(input.data());
    std::vector<uint8_t> packed = packHeaderlessZip(in, input.size());
    uLongf zlibSize = compressBound(input.size());
    std::vector<uint8_t> zlibData(zlibSize);
    ASSERT_EQ(compress(zlibData.data(), &zlibSize, in, input.size()), Z_OK);
    zlibData.resize(zlibSize);
    std::vector<uint8_t> trailing = packed;
    trailing.insert(trailing.end(), {1, 2, 3});
    const std::vector<uint8_t> cut(packed.begin(), packed.end() - 2);

    // The limit is tried on both sides: 50000 bytes pass at 50000 and fail at 49999. Unlike a
    // strict ZlibStream, unpacking accepts input after the end. A null line means that nothing may
    // be logged.
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        std::optional<uint64_t> limit;
        bool ok;
        const char* line;
    } cases[] = {
            {"input after the stream is ignored", trailing, {}, true, nullptr},
            {"at its limit", packed, 50000, true, nullptr},
            {"one byte past its limit", packed, 49999, false, "Unpacked stream exceeds its limit of 49999 bytes"},
            {"zlib-wrapped data", zlibData, {}, false, "Failed to unpack stream -3"},
            {"cut short", cut, {}, false, "Failed to unpack stream -5"},
            {"empty", {}, {}, false, "Cannot unpack nullptr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        // data() of an empty vector may or may not be null, so nullptr is passed explicitly to get
        // the same message each time.
        const auto out = unpackHeaderlessZip(c.data.empty() ? nullptr : c.data.data(), c.data.size(), c.limit);
        // A failure returns an empty vector, never the part unpacked so far.
        EXPECT_EQ(out, c.ok ? bytes(input) : std::vector<uint8_t>());
        const auto lines = services.logger.lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, c.line);
            EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    services.logger.clear();
    EXPECT_TRUE(packHeaderlessZip(nullptr, 0).empty());
    EXPECT_EQ(services.logger.lines().at(0).message, "Cannot pack nullptr");
}

// 1 GiB of zeros in about 1 MiB of deflate data.
std::vector<uint8_t> deflateBomb() {
    z_stream strm{};
    // A window of -15 asks for raw deflate without a header. Z_RLE matches only runs of the same
    // byte, which suits input made of zeros.
    EXPECT_EQ(deflateInit2(&strm, 9, Z_DEFLATED, -15, 9, Z_RLE), Z_OK);
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> out;
    std::vector<uint8_t> step(1 << 16);
    for (int i = 0; i < 1024; ++i) {
        strm.next_in = zeros.data();
        strm.avail_in = static_cast<uInt>(zeros.size());
        // Only the last of the 1024 rounds finishes the stream, so the 1 MiB pieces form one
        // stream of 1 GiB.
        const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        // A full output buffer means that more may be waiting, so the loop drains until space is
        // left over. The last round also has to go on until Z_STREAM_END, or the stream would lack
        // its end.
        do {
            strm.next_out = step.data();
            strm.avail_out = static_cast<uInt>(step.size());
            result = deflate(&strm, flush);
            out.insert(out.end(), step.data(), step.data() + step.size() - strm.avail_out);
        } while (strm.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }
    deflateEnd(&strm);
    return out;
}

TEST(HeaderlessZip, BombStopsAtItsLimit) {
    vel::foundation::testing::RecordingServices services;
    const std::vector<uint8_t> bomb = deflateBomb();
    // Confirms the ratio the test needs: under 2 MiB of input that expands to 1 GiB.
    ASSERT_LT(bomb.size(), 2u << 20);
    const auto out = unpackHeaderlessZip(bomb.data(), bomb.size(), 8u << 20);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(services.logger.lines().at(0).message, "Unpacked stream exceeds its limit of 8388608 bytes");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak of the whole process since it started, not of this call alone. The
    // bound of 512 MiB would be passed if the full output were held in memory.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024);  // kB: far below the 1 GiB the member claims
}

}  // namespace
