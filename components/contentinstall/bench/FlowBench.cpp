// Fresh installs through the whole flow, two rows in one run: 10,000 small deflated entries, and
// ten large stored ones. Each row installs from nginx on loopback beside curl -o then unzip -q of
// the same archive, and from the local file ("file:" download path) beside unzip -q of it. Wall
// times and the ratios ("vs_curl_unzip", "vs_unzip"; above 1 means the flow is faster). Nothing
// is gated.

#include "GraphQLStandInServer.h"

#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <benchmark/benchmark.h>
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>
#include <quarn/test/TestKit.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::components::contentInstall;
using Quarn::Test::TempDir;
using vel::foundation::utils::Singleton;

constexpr const char* kManifest =
        "'<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<contentManifest>\\n'"
        "'  <gameVersion useGameVersion=\"1\">1.0.0.0</gameVersion>\\n</contentManifest>\\n'";

// Mixed sizes from a few bytes to 64 KiB, every entry deflated; the manifest first.
const std::string kManySmall = std::string(R"(
import random, sys, zipfile
rnd = random.Random(176)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(2000)]
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('installerdata.xml', )") +
                               kManifest + R"()
    for i in range(10000):
        n = rnd.choice([rnd.randint(1, 512), rnd.randint(512, 8192), rnd.randint(8192, 65536)])
        if i % 3 == 0:
            data = rnd.randbytes(n)
        else:
            data = b' '.join(rnd.choices(words, k=n // 5 + 1))[:n]
        z.writestr('data/%03d/f%d.dat' % (i % 100, i), data)
)";

// Ten stored entries of 50 MiB that do not compress; the manifest first.
const std::string kFewLarge = std::string(R"(
import random, sys, zipfile
rnd = random.Random(177)
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_STORED) as z:
    z.writestr('installerdata.xml', )") +
                              kManifest + R"()
    for i in range(10):
        z.writestr('data/large%d.bin' % i, rnd.randbytes(50 << 20))
)";

constexpr const char* kOwner = "flow-bench-owner";

// Nginx, the GraphQL stand-in, the work queues, the networking modules and the HTTP client, made
// for one row.
struct Stand {
    TempDir dir{"quarn-flow-bench"};
    std::string www = dir / "www";
    std::unique_ptr<Quarn::Test::Nginx> http;
    contentlibrary_test::GraphQLStandIn standIn;
    std::atomic<bool> running{true};
    std::vector<std::thread> queueThreads;
    bool ok = false;

    Stand() {
        std::filesystem::create_directories(www);
        if (standIn.port() == 0) return;
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        http = std::make_unique<Quarn::Test::Nginx>(www, options);
        if (http->port() == 0) return;
        if (SocketModuleCreate(10, 0, -1) != 0 || NetSSLStartup() != 0 || TolmCertCreate() != 0 ||
            TolmCertControl(TolmFourCc("snam"), 0, 0, "bench") != 0)
            return;
        Singleton<vel::config::ConfigSystem>::create().set("graphql.url", standIn.url(), vel::config::ConfigScope::App);
        const std::vector<vel::foundation::WorkQueueParams> queues{vel::foundation::WorkQueueParams("global-compute"),
                                                                   vel::foundation::WorkQueueParams(kOwner)};
        if (!vel::foundation::initWorkQueueSystem(queues)) return;
        for (const auto& queue : queues) {
            queueThreads.emplace_back([this, name = queue.name] {
                const vel::foundation::WorkQueueHandle handle{name};
                while (running.load()) {
                    vel::foundation::WorkItem item;
                    if (handle.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(4);
        ok = true;
    }
    ~Stand() {
        Singleton<vel::services::IHttpClient>::destroy();
        running = false;
        for (auto& thread : queueThreads) thread.join();
        if (!queueThreads.empty()) vel::foundation::termWorkQueueSystem();
        Singleton<vel::config::ConfigSystem>::destroy();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    std::string fresh(const std::string& name) const {
        const std::string path = dir / name;
        std::filesystem::remove_all(path);
        return path;
    }

    // Writes the row's archive into the served folder and points the URL query at it.
    bool serve(const std::string& name, const std::string& script) {
        const std::string archive = www + "/" + name;
        if (!Quarn::Test::RunPython(script, {archive}).ok()) return false;
        standIn.setRoute("JitUrlRequest",
                         {{200, R"({"data":{"jitUrl":{"url":")" + http->url("/" + name) + R"(","archiveSize":)" +
                                        std::to_string(std::filesystem::file_size(archive)) + "}}}"}});
        return true;
    }

    // One run of the flow to its end into folders cleared beforehand; true when it finished. The
    // steps' seconds go to stderr, to tell where the time went.
    bool install(ModifyContentFlow& flow, const std::string& downloadPath) const {
        ModifyContentFlowParams params;
        params.offerId = "O";
        params.locale = "en_US";
        params.installDataPath = dir / "cache";
        params.installPath = dir / "install";
        params.downloadPath = downloadPath;
        flow.start(params, AsyncCommand::RUN, vel::foundation::WorkQueueHandle(kOwner));
        flow.waitForCompletion();
        auto result = flow.collectResult();
        flow.reset();
        if (!result.valid() || !result.isOk()) return false;
        const auto* finished = std::get_if<ModifyContentFlowFinished>(&result.peekUnchecked());
        if (finished == nullptr) return false;
        std::fprintf(stderr, "%s steps: %s\n", downloadPath.empty() ? "http" : "file",
                     vel::domain::model::metricsToJson(finished->metrics.clocks.metrics).dump().c_str());
        return true;
    }
};

double seconds(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void installAgainstCurlAndUnzip(benchmark::State& state, const std::string& name, const std::string& script) {
    Stand s;
    if (!s.ok || !s.serve(name, script)) {
        state.SkipWithError("the stand could not be set up (python3, nginx, the networking modules)");
        return;
    }
    const std::string archive = s.www + "/" + name;
    ModifyContentFlow flow;
    flow.setAuthToken(vel::domain::model::auth::AccessToken("T"));
    for (auto _ : state) {
        // What an earlier run left is removed before each timing starts.
        const auto clear = [&] {
            for (const char* folder : {"cache", "install", "peer", "peer-local"}) s.fresh(folder);
        };
        bool ok[4] = {};
        clear();
        const double overHttp = seconds([&] { return s.install(flow, {}); }, ok[0]);
        clear();
        const std::string out = s.fresh("peer");
        std::filesystem::create_directories(out);
        const double curlUnzip = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"curl", "-s", "-o", out + "/" + name, s.http->url("/" + name)})
                                   .ok() &&
                           Quarn::Test::RunCommand({"unzip", "-q", "-o", out + "/" + name, "-d", out + "/tree"}).ok();
                },
                ok[1]);
        clear();
        const double fromFile = seconds([&] { return s.install(flow, "file:" + archive); }, ok[2]);
        clear();
        const std::string local = s.fresh("peer-local");
        const double unzip = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"unzip", "-q", "-o", archive, "-d", local}).ok();
                },
                ok[3]);
        clear();
        if (!ok[0] || !ok[1] || !ok[2] || !ok[3]) {
            state.SkipWithError("an install failed");
            break;
        }
        state.SetIterationTime(overHttp);
        state.counters["flow_http_s"] = overHttp;
        state.counters["curl_unzip_s"] = curlUnzip;
        state.counters["vs_curl_unzip"] = curlUnzip / overHttp;
        state.counters["flow_file_s"] = fromFile;
        state.counters["unzip_s"] = unzip;
        state.counters["vs_unzip"] = unzip / fromFile;
    }
}

void BM_ManySmallFiles(benchmark::State& state) { installAgainstCurlAndUnzip(state, "many.zip", kManySmall); }
void BM_FewLargeFiles(benchmark::State& state) { installAgainstCurlAndUnzip(state, "large.zip", kFewLarge); }

BENCHMARK(BM_ManySmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewLargeFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
