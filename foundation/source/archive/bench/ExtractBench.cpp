// extractArchiveFile of a 256 MiB deflated entry into a sink that drops the bytes, beside zlib's
// own inflate of the same compressed bytes into a buffer; prints the ratio of the two.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/archive/ZipExtract.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 268435456 bytes, which fits both zlib's uInt lengths and the 32-bit size fields of the zip
// records below. It is also the byte count that a complete extraction must reach.
constexpr size_t kEntrySize = size_t{256} << 20;

// Appends the low byte first, as zip records need, and drops anything above 16 bits.
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 is written as the bytes 50 4b 03 04.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds one deflate stream and keeps it twice: as a zip archive on disk for extractArchiveFile
// and as bare bytes for zlib. Both benchmarks thus decode identical input, without which their
// ratio would mean nothing.
struct Fixture {
    std::string path;
    std::vector<uint8_t> compressed;
    vel::archive::ZipFileInfo info;

    Fixture() {
        // Text-like data that deflates about four to one.
        std::vector<uint8_t> data(kEntrySize);
        // The fixed seed gives the same data in every run, so results of different runs can be
        // compared.
        std::mt19937 random(1);
        const char* words[] = {"install ", "content ", "manifest ", "offer ", "download ", "chunk ", "\n"};
        // There is no step here because the inner loop advances i; its own bound check cuts the
        // last word off at the end of the buffer.
        for (size_t i = 0; i < data.size();) {
            const char* w = words[random() % 7];
            // About one byte in sixteen gets its lowest bit flipped, turning an "i" into an "h",
            // for example. This breaks up the repeated words, which would otherwise compress far
            // better.
            for (; *w && i < data.size(); ++w) data[i++] = static_cast<uint8_t>(*w ^ (random() % 16 == 0));
        }
        z_stream strm{};
        // Negative window bits select raw deflate without zlib's header and trailer, which is the
        // form a zip entry holds.
        deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // With room for the worst case, the single deflate call with Z_FINISH can take all the
        // input; the vector is then cut to total_out.
        compressed.resize(deflateBound(&strm, data.size()));
        strm.next_in = data.data();
        strm.avail_in = static_cast<uInt>(data.size());
        strm.next_out = compressed.data();
        strm.avail_out = static_cast<uInt>(compressed.size());
        deflate(&strm, Z_FINISH);
        compressed.resize(strm.total_out);
        deflateEnd(&strm);
        // Zip stores the checksum of the uncompressed bytes, so it is taken from data and not from
        // compressed.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));

        const std::string name = "entry.bin";
        std::string head;
        // The local header: 30 fixed bytes and the 9 of the name, so the compressed data starts at
        // offset 39. The order and width of these calls are the format itself.
        put32(head, 0x04034b50);
        put16(head, 20);
        put16(head, 0);
        put16(head, 8);
        put32(head, 0);
        put32(head, crc);
        put32(head, static_cast<uint32_t>(compressed.size()));
        put32(head, static_cast<uint32_t>(data.size()));
        put16(head, static_cast<uint32_t>(name.size()));
        put16(head, 0);
        head += name;
        std::string tail;
        // The central directory record repeats the method, checksum and sizes of the local header;
        // they have to agree. Its last field, 0, is the offset of the local header, which opens
        // the file.
        put32(tail, 0x02014b50);
        put16(tail, 20);
        put16(tail, 20);
        put16(tail, 0);
        put16(tail, 8);
        put32(tail, 0);
        put32(tail, crc);
        put32(tail, static_cast<uint32_t>(compressed.size()));
        put32(tail, static_cast<uint32_t>(data.size()));
        put16(tail, static_cast<uint32_t>(name.size()));
        put16(tail, 0);
        put16(tail, 0);
        put16(tail, 0);
        put16(tail, 0);
        put32(tail, 0);
        put32(tail, 0);
        tail += name;
        const uint64_t directoryOffset = head.size() + compressed.size();
        // Taken before the end record joins the same string, since the directory size must not
        // include it: 46 fixed bytes and the 9 of the name make 55.
        const uint64_t directorySize = tail.size();
        put32(tail, 0x06054b50);
        put32(tail, 0);
        put16(tail, 1);
        put16(tail, 1);
        put32(tail, static_cast<uint32_t>(directorySize));
        put32(tail, static_cast<uint32_t>(directoryOffset));
        put16(tail, 0);

        // A writable array, because mkstemp replaces the X characters in place.
        char pattern[] = "/tmp/quarn-extract-bench-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path = pattern;
        std::ofstream out(path, std::ios::binary);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(compressed.data()), static_cast<std::streamsize>(compressed.size()));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        // Closing flushes the stream, so that file_size and the directory reader below see the
        // whole archive.
        out.close();
        const auto directory = vel::archive::getCentralDirectory({path, std::filesystem::file_size(path), 16384});
        // Reading the archive back yields the ZipFileInfo that extraction needs and shows that the
        // hand-written records parse.
        if (directory.status != 0 || directory.entries.size() != 1) {
            std::fprintf(stderr, "bench archive unreadable\n");
            std::exit(1);
        }
        info = directory.entries[0];
    }
    ~Fixture() { std::remove(path.c_str()); }
};

// Built on first use and shared by both benchmarks. As a static it is destroyed at normal exit,
// which removes the temporary archive.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ExtractArchiveFile(benchmark::State& state) {
    // Fetched before the loop, so that building the archive isn't timed.
    Fixture& f = fixture();
    for (auto _ : state) {
        uint64_t seen = 0;
        auto result = vel::archive::extractArchiveFile(
                f.path, f.info, [&](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
                    seen += block.size();
                    benchmark::DoNotOptimize(block.data());
                    return vel::makeOk();
                });
        // The sink drops the bytes, so their count is what shows that the entire entry came
        // through.
        if (result.isError() || seen != kEntrySize) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kEntrySize));
}
BENCHMARK(BM_ExtractArchiveFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibInflate(benchmark::State& state) {
    Fixture& f = fixture();
    // Holds the entire entry and is allocated outside the timing, so one inflate call per
    // iteration is enough.
    std::vector<uint8_t> out(kEntrySize);
    for (auto _ : state) {
        z_stream strm{};
        // Has to match the raw format chosen in the fixture. Setup and teardown of the stream are
        // part of the measured time.
        inflateInit2(&strm, -15);
        strm.next_in = f.compressed.data();
        strm.avail_in = static_cast<uInt>(f.compressed.size());
        strm.next_out = out.data();
        strm.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&strm, Z_FINISH);
        inflateEnd(&strm);
        if (result != Z_STREAM_END) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kEntrySize));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Skips aggregate rows such as means; with repetitions the last one wins. The key is the bare
    // function name, without suffixes such as "/real_time", because main looks it up that way. The
    // base class still prints the table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_ExtractArchiveFile");
    const auto zlib = reporter.times.find("BM_ZlibInflate");
    // A benchmark filter can leave either time out, and then no ratio is printed. Both benchmarks
    // must keep the same time unit for the division to hold; a result above 1 means that
    // extractArchiveFile is the slower one.
    if (ours != reporter.times.end() && zlib != reporter.times.end() && zlib->second > 0)
        std::printf("extractArchiveFile / zlib inflate: %.2f\n", ours->second / zlib->second);
    benchmark::Shutdown();
    return 0;
}
