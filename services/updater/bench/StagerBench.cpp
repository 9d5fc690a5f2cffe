// Staging a signed package of 10,000 small files beside the peers doing the same work:
// openssl's detached-signature check, then unzip. The two run in turns on fresh folders (the
// old ones go outside the timing), and the medians and their ratio are printed: "vs_peer" is
// the peers' time over ours, above 1 the stager is faster.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/UpdaterUtils.h>
#include <vel/services/updater/stager/Stager.h>

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace updater = vel::services::updater;
using vel::foundation::utils::Singleton;
// Spread over 100 folders, this makes 100 files in each.
constexpr int kFiles = 10000;

// Holds what the iterations share: the signed package, the key to check it with and the
// process-wide singletons the stager needs. The temporary folder is the first member, so it goes
// last, after the destructor has ended the singletons.
struct Fixture {
    Quarn::Test::TempDir dir{"quarn-stager-bench"};
    std::string zip;
    std::string parent;

    Fixture() {
        Singleton<vel::config::ConfigSystem>::create();
        auto& resources = Singleton<vel::foundation::ResourceManager>::create();
        const std::string tree = dir / "tree/client";
        for (int i = 0; i < kFiles; ++i) {
            // The remainder picks the folder: file 1234 becomes d34/f1234.
            const std::string folder = tree + "/d" + std::to_string(i % 100);
            std::filesystem::create_directories(folder);
            std::string data;
            for (int k = 0; k < 40; ++k) data += "file " + std::to_string(i) + " line " + std::to_string(k) + "\n";
            Quarn::Test::WriteFile(folder + "/f" + std::to_string(i), data);
        }
        zip = dir / "client.zip";
        // The steps are joined with &&, so the first one to fail stops the rest and the result
        // reports it. The signature is made last because it covers the finished zip, and it is
        // written beside it with .sig added to the name.
        const auto made = Quarn::Test::RunShell(
                "cd '" + dir.path() + "/tree' && zip -q -r -y '" + zip + "' client && cd '" + dir.path() +
                "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null"
                " && openssl pkey -in key.pem -pubout -out key.pub && openssl dgst -sha256 -sign key.pem -out '" +
                zip + ".sig' '" + zip + "'");
        if (!made.ok()) {
            std::fprintf(stderr, "package not made: %s\n", made.err.c_str());
            std::exit(1);
        }
        std::filesystem::remove_all(dir / "tree");
        const std::string pem = Quarn::Test::ReadFile(dir / "key.pub");
        // The stager gets the public key as a resource, so it has to be registered before the
        // first stageUpdate(). It belongs to the key pair made above for this run.
        resources.addResource(updater::kUpdateSignatureKeyResource, std::vector<uint8_t>(pem.begin(), pem.end()));
        parent = dir / "staging";
    }
    // Destroys the singletons in the reverse of the order they were created.
    ~Fixture() {
        Singleton<vel::foundation::ResourceManager>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }
};

// The package is built once, on the first call, which the benchmark makes ahead of its timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Returns the elapsed time and passes the outcome through ok, so the caller can throw away the
// time of a failed run. The steady clock does not jump when the system time is set.
double seconds(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. Seven values give
// index 3, the true middle; an even count would give the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each iteration stages once and runs the peers once, the order switching every time.
void BM_StageBesideOpensslAndUnzip(benchmark::State& state) {
    Fixture& f = fixture();
    if (::geteuid() != 0) {
        state.SkipWithError("the staging parent goes to root: run as root");
        return;
    }
    const std::string staged = f.parent + "/1.0.0.0-1";
    const std::string unzipped = f.dir / "unzipped";
    const auto ours = [&] {
        updater::Stager stager;
        const auto result = stager.stageUpdate({f.zip, f.zip + ".sig", staged, {}});
        if (!result.isOk()) std::fprintf(stderr, "stageUpdate: %s\n", result.message.c_str());
        return result.isOk();
    };
    const auto peers = [&] {
        const auto r = Quarn::Test::RunShell("openssl dgst -sha256 -verify '" + (f.dir / "key.pub") + "' -signature '" +
                                             f.zip + ".sig' '" + f.zip + "' >/dev/null && unzip -q '" + f.zip +
                                             "' -d '" + unzipped + "'");
        if (!r.ok()) std::fprintf(stderr, "openssl + unzip: %s\n", r.err.c_str());
        return r.ok();
    };
    std::vector<double> oursTimes, peerTimes;
    for (auto _ : state) {
        // Both targets are cleared before either clock starts. Left in place, the old files would
        // also make unzip ask before overwriting them.
        std::filesystem::remove_all(staged);
        std::filesystem::remove_all(unzipped);
        bool ok = false, peerOk = false;
        double a = 0, b = 0;
        // The number of finished rounds decides who goes first: ours in rounds 0, 2, 4 and 6, the
        // peers in 1, 3 and 5. This spreads the effect of a file cache warmed by the first runner.
        if (oursTimes.size() % 2 == 0) {
            a = seconds(ours, ok);
            b = seconds(peers, peerOk);
        } else {
            b = seconds(peers, peerOk);
            a = seconds(ours, ok);
        }
        if (!ok || !peerOk) {
            state.SkipWithError("staging or the peers failed");
            return;
        }
        oursTimes.push_back(a);
        peerTimes.push_back(b);
        // The library reports this value as the iteration's time, so the peers' run and the
        // clean-up do not count. It takes effect through UseManualTime() below.
        state.SetIterationTime(a);
    }
    const double oursMedian = median(oursTimes), peerMedian = median(peerTimes);
    state.counters["stage_ms"] = oursMedian * 1e3;
    state.counters["peer_ms"] = peerMedian * 1e3;
    // With medians of 200 ms for the stager and 300 ms for the peers this is 1.5.
    state.counters["vs_peer"] = peerMedian / oursMedian;
    std::filesystem::remove_all(staged);
    std::filesystem::remove_all(unzipped);
}
// A fixed odd number of iterations keeps the library from choosing its own and gives the median a
// real middle sample.
BENCHMARK(BM_StageBesideOpensslAndUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
