// A fresh install of a 10,000-entry archive through a whole normal attempt, from nginx on
// loopback, beside curl -o then unzip -q of the same archive: both wall times and the ratio
// ("vs_curl_unzip", above 1 means the attempt is faster). One run; nothing is gated.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <benchmark/benchmark.h>
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>
#include <quarn/test/TestKit.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace vel::services::downloader;
using Quarn::Test::TempDir;

// Half of the entries deflated text, half stored noise, 1 to 16 KiB each.
constexpr const char* kMakeArchive = R"(
import random, sys, zipfile
rnd = random.Random(154)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(2000)]
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(10000):
        n = rnd.randint(1024, 16384)
        if i % 2:
            z.writestr('data/%03d/stored%d' % (i % 100, i), rnd.randbytes(n), compress_type=zipfile.ZIP_STORED)
        else:
            text = b' '.join(rnd.choices(words, k=n // 5))[:n]
            z.writestr('data/%03d/text%d' % (i % 100, i), text, compress_type=zipfile.ZIP_DEFLATED)
)";

// Republishes the base class's runAttempt as public, so that the bench can call and time one
// attempt directly.
class Attempt : public UpdateController {
public:
    using UpdateController::runAttempt;
    using UpdateController::UpdateController;
};

// The setup that both contestants share. ok stays false when a step returns early, so it must be
// checked before the rest is used. Member order matters: www is built from dir, and http is
// destroyed before the folder it serves.
struct Stand {
    TempDir dir{"quarn-attempt-bench"};
    std::string www = dir / "www";
    std::unique_ptr<Quarn::Test::Nginx> http;
    protocol::Params params;
    bool ok = false;

    Stand() {
        std::filesystem::create_directories(www);
        if (!Quarn::Test::RunPython(kMakeArchive, {www + "/many.zip"}).ok()) return;
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        http = std::make_unique<Quarn::Test::Nginx>(www, options);
        const std::string archive = www + "/many.zip";
        const auto size = static_cast<uint64_t>(std::filesystem::file_size(archive));
        auto buffer = vel::archive::getCentralDirectoryBuffer(FileIoUtil::getFileRange, {archive, size, 65557});
        if (buffer.isError()) return;
        const auto& b = buffer.peekUnchecked();
        // The directory is parsed during setup, so the cost of this parse is in neither of the two
        // measured times.
        auto directory = vel::archive::parseCentralDirectory(b.bytes, b.endOfCentralDir, b.centralDirectoryStart);
        if (directory.status != 0) return;
        params.archiveEntries = std::move(directory.entries);
        params.currentDiskSize = static_cast<int64_t>(size);
        // Each file record's index is its position in archiveEntries, and all of them are required
        // candidates, so the attempt is asked for the whole archive.
        for (size_t i = 0; i < params.archiveEntries.size(); ++i) {
            DownloadArchiveFile f;
            f.index = i;
            f.required = true;
            f.downloadCandidate = true;
            params.archiveFiles.push_back(f);
        }
        // Set last, and only with a real port, so a stand whose server has no port counts as
        // failed too.
        ok = http->port() != 0;
    }

    // Deletes what an earlier call left under this name, so that an install finds no staged file
    // or journal to resume from.
    std::string fresh(const std::string& name) {
        const std::string path = dir / name;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }
};

// Uses the monotonic clock, so a change of the system time cannot distort the result. Whether run
// succeeded goes out through ok, because the return value is the time.
double seconds(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FreshInstallAgainstCurlAndUnzip(benchmark::State& state) {
    Stand s;
    if (!s.ok) {
        state.SkipWithError("the stand could not be set up (python3, nginx)");
        return;
    }
    const bool sdk = SocketModuleCreate(10, 0, -1) == 0 && NetSSLStartup() == 0 && TolmCertCreate() == 0 &&
                     TolmCertControl(TolmFourCc("snam"), 0, 0, "bench") == 0;
    if (!sdk) {
        state.SkipWithError("the networking modules did not start");
        return;
    }
    using vel::foundation::utils::Singleton;
    Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    const std::string url = s.http->url("/many.zip");
    for (auto _ : state) {
        bool ok = false, peerOk = false;
        // The folders are emptied before the clock starts and before the attempt is built from
        // these params.
        s.params.installFolder = s.fresh("install");
        s.params.journalFolder = s.fresh("journals");
        protocol::Control control;
        protocol::Monitor monitor;
        Attempt attempt(s.params, control, monitor);
        const double ours = seconds(
                [&] {
                    auto r = attempt.runAttempt({url, "", "", "", ""});
                    // A success value other than Completed counts as a failure, so a time is
                    // reported only for a finished install.
                    return r.isOk() && r.peekUnchecked() == protocol::Success::Completed;
                },
                ok);
        const std::string out = s.fresh("peer");
        // Runs after the attempt, not beside it, so that the two do not compete for processor and
        // disk. The && skips unzip when curl has failed.
        const double peer = seconds(
                [&] {
                    return Quarn::Test::RunCommand({"curl", "-s", "-o", out + "/many.zip", url}).ok() &&
                           Quarn::Test::RunCommand({"unzip", "-q", "-o", out + "/many.zip", "-d", out + "/tree"}).ok();
                },
                peerOk);
        // Checked before a time is recorded, so a failed install on either side leaves no ratio
        // behind.
        if (!ok || !peerOk) {
            state.SkipWithError("an install failed");
            break;
        }
        // Only the attempt's time becomes the benchmark's time; the peer shows up in the counters
        // alone. With 2 s for the attempt and 5 s for curl and unzip, vs_curl_unzip is 2.5.
        state.SetIterationTime(ours);
        state.counters["attempt_s"] = ours;
        state.counters["curl_unzip_s"] = peer;
        state.counters["vs_curl_unzip"] = peer / ours;
    }
    // Teardown reverses the setup: the client goes while the networking modules are still up, then
    // the certificates, TLS and sockets.
    Singleton<vel::services::IHttpClient>::destroy();
    TolmCertDestroy();
    NetSSLShutdown();
    SocketModuleDestroy();
}

// UseManualTime makes SetIterationTime the reported time; without it the curl and unzip run would
// be counted in.
BENCHMARK(BM_FreshInstallAgainstCurlAndUnzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
