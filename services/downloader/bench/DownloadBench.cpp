// Whole downloads through dlrun beside their peers on the same inputs, one run each:
// - a 1 GiB stored archive from nginx on loopback, over http and https, against curl -s -o, in
//   turns ("vs_curl": curl's median time over dlrun's, above 1 means dlrun is faster);
// - a 256 MiB archive with both limited to 20 MiB/s, against aria2c -x4 -s4: the rates nginx
//   delivered and their error against the limit;
// - a 10,000-entry deflated archive from a local path against unzip -q -o into a fresh folder.
// Nothing is gated here: the figures are printed.

#include <benchmark/benchmark.h>
#include <quarn/test/TestKit.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Quarn::Test::TempDir;

constexpr double kMiB = 1 << 20;
constexpr int64_t kLimit = 20 << 20;

// "<count> <size> <stored|deflated> <prefix>" groups, written through a pipe.
constexpr const char* kMakeArchive = R"(
import random, sys, zipfile
rnd = random.Random(148)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(2000)]
z = zipfile.ZipFile(sys.stdout.buffer, 'w')
for group in sys.argv[1:]:
    count, size, kind, prefix = group.split(' ')
    for i in range(int(count)):
        n = int(size)
        if kind == 'deflated':
            data = b' '.join(rnd.choices(words, k=n // 5))[:n]
        else:
            data = rnd.randbytes(n)
        z.writestr(zipfile.ZipInfo(prefix + str(i)), data,
                   compress_type=zipfile.ZIP_DEFLATED if kind == 'deflated' else zipfile.ZIP_STORED)
z.close()
)";

bool makeArchive(const std::string& path, const std::vector<std::string>& groups) {
    const std::string script = path + ".py";
    Quarn::Test::WriteFile(script, kMakeArchive);
    std::string command = std::string(Quarn::Test::kPython) + " '" + script + "'";
    for (const std::string& g : groups) command += " '" + g + "'";
    return Quarn::Test::RunShell(command + " > '" + path + "'").ok();
}

double seconds(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The archives and the servers, made once for every benchmark.
struct Stand {
    TempDir dir{"quarn-dl-bench"};
    std::string www = dir / "www";
    std::unique_ptr<Quarn::Test::LoopbackPki> pki;
    std::unique_ptr<Quarn::Test::Nginx> http, https;
    bool ok = false;

    Stand() {
        std::filesystem::create_directories(www);
        if (!makeArchive(www + "/big.zip", {"16 67108864 stored big/"}) ||
            !makeArchive(www + "/limited.zip", {"8 33554432 stored limited/"}) ||
            !makeArchive(dir / "many.zip", {"10000 8192 deflated many/"}))
            return;
        Quarn::Test::NginxOptions options;
        options.logFormat = "$msec $request_time $body_bytes_sent $args";
        options.http = "  default_type application/octet-stream;\n";
        http = std::make_unique<Quarn::Test::Nginx>(www, options);
        pki = std::make_unique<Quarn::Test::LoopbackPki>(dir);
        if (pki->ok) {
            options.certFile = pki->leafFile;
            options.keyFile = pki->leafKey;
            https = std::make_unique<Quarn::Test::Nginx>(www, options);
        }
        ok = http->port() != 0 && https && https->port() != 0;
    }

    std::string fresh(const std::string& name) {
        const std::string path = dir / name;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }
};

Stand& stand() {
    static Stand s;
    return s;
}

bool dlrun(const std::string& url, const std::string& install, const std::string& journals,
           const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {QUARN_DLRUN, url, install, journals});
    auto r = Quarn::Test::RunCommand(argv);
    if (!r.ok()) std::fprintf(stderr, "dlrun: %s\n", r.err.c_str());
    return r.ok();
}

void report(benchmark::State& state, double ours, double peer, double bytes, const char* peerName) {
    state.counters["dlrun_MiBps"] = bytes / kMiB / ours;
    state.counters[std::string(peerName) + "_MiBps"] = bytes / kMiB / peer;
    state.counters[std::string("vs_") + peerName] = peer / ours;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Five rounds each, dlrun and curl in turns (the order switching every round): the medians.
void BM_LoopbackArchive(benchmark::State& state, bool tls) {
    constexpr int kRounds = 5;
    Stand& s = stand();
    if (!s.ok) {
        state.SkipWithError("the stand could not be set up (python3, nginx, openssl)");
        return;
    }
    Quarn::Test::Nginx& server = tls ? *s.https : *s.http;
    const std::string url = server.url("/big.zip");
    const double bytes = static_cast<double>(std::filesystem::file_size(s.www + "/big.zip"));
    const std::vector<std::string> env = {"QUARN_DLRUN_CA=" + s.pki->rootFile};
    const auto ours = [&] { return dlrun(url, s.fresh("install"), s.fresh("journals"), env); };
    const auto curl = [&] {
        return Quarn::Test::RunCommand({"curl", "-s", "--cacert", s.pki->rootFile, "-o", s.dir / "curl.out", url}).ok();
    };
    for (auto _ : state) {
        std::vector<double> oursTimes, curlTimes;
        for (int round = 0; round < kRounds; ++round) {
            bool ok = false, peerOk = false;
            if (round % 2 == 0) {
                oursTimes.push_back(seconds(ours, ok));
                curlTimes.push_back(seconds(curl, peerOk));
            } else {
                curlTimes.push_back(seconds(curl, peerOk));
                oursTimes.push_back(seconds(ours, ok));
            }
            std::filesystem::remove_all(s.dir / "install");
            std::filesystem::remove(s.dir / "curl.out");
            if (!ok || !peerOk) {
                state.SkipWithError("a download failed");
                return;
            }
        }
        state.SetIterationTime(median(oursTimes));
        report(state, median(oursTimes), median(curlTimes), bytes, "curl");
    }
}

// The rate nginx delivered to the requests with these args: their bytes over the time from the
// first request's start to the last one's end.
double deliveredRate(const std::string& log, const std::string& args) {
    double first = 1e300, last = 0, bytes = 0;
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(log))) {
        std::istringstream in(line);
        double msec = 0, took = 0, sent = 0;
        std::string a;
        in >> msec >> took >> sent >> a;
        if (a != args || sent < 1024) continue;  // not the range reads of the directory
        first = std::min(first, msec - took);
        last = std::max(last, msec);
        bytes += sent;
    }
    return last > first ? bytes / (last - first) : 0;
}

void BM_ThrottledAgainstAria2(benchmark::State& state) {
    Stand& s = stand();
    if (!s.ok || Quarn::Test::FindTool("aria2c").empty()) {
        state.SkipWithError("needs the stand and aria2c");
        return;
    }
    for (auto _ : state) {
        bool ok = false, peerOk = false;
        const double ours = seconds(
                [&] {
                    return dlrun(s.http->url("/limited.zip?run=dlrun"), s.fresh("install"), s.fresh("journals"),
                                 {"QUARN_DLRUN_RATE=" + std::to_string(kLimit)});
                },
                ok);
        std::filesystem::remove_all(s.dir / "install");
        const std::string out = s.fresh("aria2");
        const double aria = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"aria2c", "-q", "-x4", "-s4", "--max-overall-download-limit=20M",
                                                    "-d", out, "-o", "limited.zip",
                                                    s.http->url("/limited.zip?run=aria2")})
                            .ok();
                },
                peerOk);
        std::filesystem::remove_all(out);
        if (!ok || !peerOk) {
            state.SkipWithError("a download failed");
            return;
        }
        state.SetIterationTime(ours);
        const double oursRate = deliveredRate(s.http->log(), "run=dlrun");
        const double ariaRate = deliveredRate(s.http->log(), "run=aria2");
        state.counters["dlrun_MiBps"] = oursRate / kMiB;
        state.counters["aria2_MiBps"] = ariaRate / kMiB;
        state.counters["dlrun_error"] = (oursRate - kLimit) / kLimit;
        state.counters["aria2_error"] = (ariaRate - kLimit) / kLimit;
        state.counters["wall_vs_aria2"] = aria / ours;
    }
}

void BM_LocalDeflatedAgainstUnzip(benchmark::State& state) {
    Stand& s = stand();
    if (!s.ok) {
        state.SkipWithError("the stand could not be set up");
        return;
    }
    const std::string archive = s.dir / "many.zip";
    for (auto _ : state) {
        bool ok = false, peerOk = false;
        const double ours = seconds([&] { return dlrun(archive, s.fresh("install"), s.fresh("journals")); }, ok);
        const double unzip = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"unzip", "-q", "-o", archive, "-d", s.fresh("unzipped")}).ok();
                },
                peerOk);
        std::filesystem::remove_all(s.dir / "install");
        std::filesystem::remove_all(s.dir / "unzipped");
        if (!ok || !peerOk) {
            state.SkipWithError("an extraction failed");
            return;
        }
        state.SetIterationTime(ours);
        report(state, ours, unzip, static_cast<double>(std::filesystem::file_size(archive)), "unzip");
    }
}

BENCHMARK_CAPTURE(BM_LoopbackArchive, http, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopbackArchive, https, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottledAgainstAria2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalDeflatedAgainstUnzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
