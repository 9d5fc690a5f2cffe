// The resumable inflater's own raw deflate decoder beside zlib's inflate on the same bytes with the
// same chunking: a 64 MiB text entry written by zip -9 (zlib at level 9 when zip is missing) and
// 64 MiB of random data, which deflate stores. Each iteration runs both; the counters give the
// throughput of each and their ratio. BM_SaveState is the cost of one save.

#include <vel/archive/ResumableInflater.h>
#include <vel/foundation/QuarnIOStringStream.h>

#include <quarn/test/TestKit.h>

#include "../tests/InflateFixtures.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

using inflate_test::deflateRaw;

constexpr size_t kSize = size_t{64} << 20;
// Input arrives in pieces of 1 MiB and output leaves in pieces of 256 KiB, so one input piece can
// take several output calls. Both decoders use the same sizes to keep the comparison fair.
constexpr size_t kInChunk = size_t{1} << 20;
constexpr size_t kOutChunk = size_t{256} << 10;

// Reads n bytes, lowest first: 50 4b 03 04 gives 0x04034b50. n may be at most 4, and the caller
// must make sure that the bytes exist, as nothing is checked here.
uint32_t le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}

// The raw deflate data of the one entry of a zip -9 archive of the data.
std::string zip9(const std::string& data) {
    Quarn::Test::TempDir dir("quarn-inflate-bench");
    Quarn::Test::WriteFile(dir / "entry.txt", data);
    std::string deflated;
    if (Quarn::Test::RunShell("cd '" + dir.path() + "' && zip -q -9 entry.zip entry.txt").ok()) {
        const std::string zip = Quarn::Test::ReadFile(dir / "entry.zip");
        // The size check covers the fixed header bytes read here and below. Method 8 is deflate;
        // an entry stored in another way falls through to zlib.
        if (zip.size() > 30 && le(zip, 0, 4) == 0x04034b50 && le(zip, 8, 2) == 8) {
            // The data follows 30 fixed bytes, the name and the extra field. With the 9 bytes of
            // "entry.txt" and no extra field it would start at 39.
            const size_t start = 30 + le(zip, 26, 2) + le(zip, 28, 2);
            // Offset 18 holds the compressed size. A size of 0 there leaves the string empty and
            // so leads to the fallback.
            deflated = zip.substr(start, le(zip, 18, 4));
        }
    }
    if (deflated.empty()) {
        std::fprintf(stderr, "zip -9 unavailable: zlib level 9 stands in\n");
        return deflateRaw(data, 9);
    }
    return deflated;
}

// Holds only the compressed forms. Both come from plain data of exactly kSize bytes, the total
// that compare expects from each decoder.
struct Data {
    std::string text;
    std::string random;
    Data() {
        std::mt19937 rnd(1);
        std::string plain;
        plain.reserve(kSize);
        const char* words[] = {"install ", "content ", "manifest ", "offer ", "download ", "chunk ", "\n"};
        while (plain.size() < kSize) {
            plain += words[rnd() % 7];
            // After about one word in eight comes a number of up to five digits, so the text is
            // less repetitive than seven words alone.
            if (rnd() % 8 == 0) plain += std::to_string(rnd() % 100000);
        }
        // The loop can run past kSize by part of its last word or number.
        plain.resize(kSize);
        text = zip9(plain);
        // Reuses the buffer, which is possible only because the text has already been compressed
        // above.
        for (char& c : plain) c = static_cast<char>(rnd());
        random = deflateRaw(plain, 6);
    }
};

// Built on the first call. The benchmarks evaluate it as an argument of compare, so generating and
// zipping the data stays outside the timed loop.
const Data& data() {
    static const Data d;
    return d;
}

// Returns the number of bytes produced and overwrites out with each piece. Errors aren't reported
// separately: they end the run early, and the caller sees a total that is too small.
uint64_t ownInflate(const std::string& in, std::string& out) {
    vel::archive::ResumableInflater inflater;
    uint64_t total = 0;
    size_t fed = 0;
    for (;;) {
        const size_t n = std::min(kInChunk, in.size() - fed);
        // Hands over the next piece of input; the same inflater carries the decoding state from
        // one piece to the next.
        inflater.start(reinterpret_cast<const uint8_t*>(in.data()) + fed, n);
        fed += n;
        for (;;) {
            const auto r = inflater.decompress(reinterpret_cast<uint8_t*>(out.data()), out.size(), Z_SYNC_FLUSH);
            total += r.produced;
            if (vel::archive::ResumableInflater::isFinished(r) || vel::archive::ResumableInflater::isError(r))
                return total;
            // New input is due only when the old is used up and the output has room left. A full
            // buffer of 262144 bytes may mean that more output is waiting, so decompress is called
            // again.
            if (r.remainingInput == 0 && r.produced < out.size()) break;
        }
        // The input has run out before the stream's end, so the short total is returned instead of
        // looping on empty pieces.
        if (fed == in.size()) return total;
    }
}

uint64_t zlibInflate(const std::string& in, std::string& out) {
    z_stream strm{};
    inflateInit2(&strm, -15);
    uint64_t total = 0;
    size_t fed = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        const size_t n = std::min(kInChunk, in.size() - fed);
        // zlib declares next_in without const by default, hence the cast; inflate only reads from
        // it.
        strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data())) + fed;
        strm.avail_in = static_cast<uInt>(n);
        fed += n;
        for (;;) {
            strm.next_out = reinterpret_cast<Bytef*>(out.data());
            strm.avail_out = static_cast<uInt>(out.size());
            result = inflate(&strm, Z_SYNC_FLUSH);
            // The part of the buffer that this call filled, as avail_out was set to the full size
            // just before.
            total += out.size() - strm.avail_out;
            if (result != Z_OK || (strm.avail_in == 0 && strm.avail_out != 0)) break;
        }
        if (fed == in.size()) break;
    }
    inflateEnd(&strm);
    return total;
}

// Runs both decoders in every iteration, so that both meet similar machine conditions. The
// benchmark's own time covers the two together, hence the separate clock readings for each.
void compare(benchmark::State& state, const std::string& in) {
    std::string out(kOutChunk, '\0');
    double own = 0;
    double zlib = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t a = ownInflate(in, out);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t b = zlibInflate(in, out);
        const auto t2 = std::chrono::steady_clock::now();
        if (a != kSize || b != kSize) state.SkipWithError("inflate failed");
        own += std::chrono::duration<double>(t1 - t0).count();
        zlib += std::chrono::duration<double>(t2 - t1).count();
    }
    const double bytes = static_cast<double>(kSize) * static_cast<double>(state.iterations());
    // Bytes per second divided by 2^20: 64 MiB in 0.1 s gives 640. In the time ratio below, a
    // value above 1 means that the own decoder is slower.
    state.counters["own_MiB/s"] = bytes / own / (1 << 20);
    state.counters["zlib_MiB/s"] = bytes / zlib / (1 << 20);
    state.counters["own/zlib_time"] = own / zlib;
}

void BM_RawInflateZip9Text(benchmark::State& state) { compare(state, data().text); }
BENCHMARK(BM_RawInflateZip9Text)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawInflateStoredRandom(benchmark::State& state) { compare(state, data().random); }
BENCHMARK(BM_RawInflateStoredRandom)->Unit(benchmark::kMillisecond)->UseRealTime();

// One save of a state in the middle of the text entry, into a state file held in memory.
void BM_SaveState(benchmark::State& state) {
    const std::string& in = data().text;
    vel::archive::ResumableInflater inflater;
    std::string out(kOutChunk, '\0');
    inflater.start(reinterpret_cast<const uint8_t*>(in.data()), in.size() / 2);
    // One call yields at most 256 KiB of the 64 MiB, so the state saved below belongs to a stream
    // still in progress.
    inflater.decompress(reinterpret_cast<uint8_t*>(out.data()), out.size(), Z_SYNC_FLUSH);
    std::string file;
    // Reserved before the loop, so that growth up to kMaxFileSize needs no reallocation while the
    // clock runs.
    file.reserve(vel::archive::ResumableInflater::kMaxFileSize);
    vel::foundation::QuarnIOStringStream stream(&file);
    for (auto _ : state) {
        if (!inflater.save(stream)) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(file.data());
    }
    // Throughput counts one record of kRecordSize bytes per save.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(vel::archive::ResumableInflater::kRecordSize));
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond);

}  // namespace
