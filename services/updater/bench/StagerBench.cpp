// Staging a signed package of 10,000 small files beside the peers doing the same work:
// openssl's detached-signature check, then unzip. Prints both times and their ratio.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/UpdaterUtils.h>
#include <vel/services/updater/stager/Stager.h>

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace updater = vel::services::updater;
using vel::foundation::utils::Singleton;
constexpr int kFiles = 10000;

struct Fixture {
    Quarn::Test::TempDir dir{"quarn-stager-bench"};
    std::string zip;
    std::string parent;

    Fixture() {
        Singleton<vel::config::ConfigSystem>::create();
        auto& resources = Singleton<vel::foundation::ResourceManager>::create();
        const std::string tree = dir / "tree/client";
        for (int i = 0; i < kFiles; ++i) {
            const std::string folder = tree + "/d" + std::to_string(i % 100);
            std::filesystem::create_directories(folder);
            std::string data;
            for (int k = 0; k < 40; ++k) data += "file " + std::to_string(i) + " line " + std::to_string(k) + "\n";
            Quarn::Test::WriteFile(folder + "/f" + std::to_string(i), data);
        }
        zip = dir / "client.zip";
        const auto made = Quarn::Test::RunShell(
                "cd '" + dir.path() + "/tree' && zip -q -r -y '" + zip + "' client && cd '" + dir.path() +
                "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null"
                " && openssl pkey -in key.pem -pubout -out key.pub && openssl dgst -sha256 -sign key.pem -out '" +
                zip + ".sig' '" + zip + "'");
        if (!made.ok()) {
            std::fprintf(stderr, "package not made: %s\n", made.err.c_str());
            std::exit(1);
        }
        const std::string pem = Quarn::Test::ReadFile(dir / "key.pub");
        resources.addResource(updater::kUpdateSignatureKeyResource, std::vector<uint8_t>(pem.begin(), pem.end()));
        parent = dir / "staging";
    }
    ~Fixture() {
        Singleton<vel::foundation::ResourceManager>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StageUpdate(benchmark::State& state) {
    Fixture& f = fixture();
    if (::geteuid() != 0) {
        state.SkipWithError("the staging parent goes to root: run as root");
        return;
    }
    for (auto _ : state) {
        updater::Stager stager;
        const auto result = stager.stageUpdate({f.zip, f.zip + ".sig", f.parent + "/1.0.0.0-1", {}});
        if (!result.isOk()) state.SkipWithError(result.message.c_str());
    }
}
BENCHMARK(BM_StageUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpensslVerifyThenUnzip(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir / "unzipped";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
        const auto r = Quarn::Test::RunShell("openssl dgst -sha256 -verify '" + (f.dir / "key.pub") + "' -signature '" +
                                             f.zip + ".sig' '" + f.zip + "' >/dev/null && unzip -q '" + f.zip +
                                             "' -d '" + out + "'");
        if (!r.ok()) state.SkipWithError(r.err.c_str());
    }
}
BENCHMARK(BM_OpensslVerifyThenUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each run's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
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
    const auto ours = reporter.times.find("BM_StageUpdate");
    const auto peers = reporter.times.find("BM_OpensslVerifyThenUnzip");
    if (ours != reporter.times.end() && peers != reporter.times.end() && peers->second > 0) {
        std::printf("stageUpdate %.1f ms, openssl + unzip %.1f ms, ratio %.2f\n", ours->second, peers->second,
                    ours->second / peers->second);
    }
    benchmark::Shutdown();
    return 0;
}
