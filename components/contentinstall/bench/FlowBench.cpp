// A fresh install of a 10,000-entry deflated archive through the whole flow, in one run: from
// nginx on loopback beside curl -o then unzip -q of the same archive, and from the local file
// ("file:" download path) beside unzip -q of it. Both wall times and the ratios ("vs_curl_unzip",
// "vs_unzip"; above 1 means the flow is faster). Nothing is gated.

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

// Mixed sizes from a few bytes to 64 KiB, every entry deflated; the manifest first.
constexpr const char* kMakeArchive = R"(
import random, sys, zipfile
rnd = random.Random(176)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(2000)]
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('installerdata.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
               '  <gameVersion useGameVersion="1">1.0.0.0</gameVersion>\n</contentManifest>\n')
    for i in range(10000):
        n = rnd.choice([rnd.randint(1, 512), rnd.randint(512, 8192), rnd.randint(8192, 65536)])
        if i % 3 == 0:
            data = rnd.randbytes(n)
        else:
            data = b' '.join(rnd.choices(words, k=n // 5 + 1))[:n]
        z.writestr('data/%03d/f%d.dat' % (i % 100, i), data)
)";

constexpr const char* kOwner = "flow-bench-owner";

struct Stand {
    TempDir dir{"quarn-flow-bench"};
    std::string www = dir / "www";
    std::string archive = www + "/many.zip";
    std::unique_ptr<Quarn::Test::Nginx> http;
    contentlibrary_test::GraphQLStandIn standIn;
    std::atomic<bool> running{true};
    std::vector<std::thread> queueThreads;
    bool ok = false;

    Stand() {
        std::filesystem::create_directories(www);
        if (!Quarn::Test::RunPython(kMakeArchive, {archive}).ok() || standIn.port() == 0) return;
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        http = std::make_unique<Quarn::Test::Nginx>(www, options);
        if (http->port() == 0) return;
        standIn.setRoute("JitUrlRequest",
                         {{200, R"({"data":{"jitUrl":{"url":")" + http->url("/many.zip") + R"(","archiveSize":)" +
                                        std::to_string(std::filesystem::file_size(archive)) + "}}}"}});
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

    // One run of the flow to its end; true when it finished.
    bool install(ModifyContentFlow& flow, const std::string& downloadPath) const {
        ModifyContentFlowParams params;
        params.offerId = "O";
        params.locale = "en_US";
        params.installDataPath = fresh("cache");
        params.installPath = fresh("install");
        params.downloadPath = downloadPath;
        flow.start(params, AsyncCommand::RUN, vel::foundation::WorkQueueHandle(kOwner));
        flow.waitForCompletion();
        auto result = flow.collectResult();
        flow.reset();
        return result.valid() && result.isOk() &&
               std::holds_alternative<ModifyContentFlowFinished>(result.peekUnchecked());
    }
};

double seconds(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FlowInstallAgainstCurlAndUnzip(benchmark::State& state) {
    Stand s;
    if (!s.ok) {
        state.SkipWithError("the stand could not be set up (python3, nginx, the networking modules)");
        return;
    }
    ModifyContentFlow flow;
    flow.setAuthToken(vel::domain::model::auth::AccessToken("T"));
    for (auto _ : state) {
        bool ok[4] = {};
        const double overHttp = seconds([&] { return s.install(flow, {}); }, ok[0]);
        const std::string out = s.fresh("peer");
        std::filesystem::create_directories(out);
        const double curlUnzip = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"curl", "-s", "-o", out + "/many.zip", s.http->url("/many.zip")})
                                   .ok() &&
                           Quarn::Test::RunCommand({"unzip", "-q", "-o", out + "/many.zip", "-d", out + "/tree"}).ok();
                },
                ok[1]);
        const double fromFile = seconds([&] { return s.install(flow, "file:" + s.archive); }, ok[2]);
        const std::string local = s.fresh("peer-local");
        const double unzip = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"unzip", "-q", "-o", s.archive, "-d", local}).ok();
                },
                ok[3]);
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

BENCHMARK(BM_FlowInstallAgainstCurlAndUnzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
