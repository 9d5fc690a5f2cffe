// The download through the real manager and HTTP client from a python3 server on 127.0.0.1 that
// honours "Range: bytes=N-" and sends 64 KiB per 100 ms: a pause mid-transfer, then a host built
// again on the same machine settings resumes the package and carries it to the destager.

#include "../../http/tests/TransferPeers.h"
#include "UpdaterDeliveryTestSupport.h"

#include <vel/fs/PathStrings.h>

#include <dirent.h>

namespace updater_test {
namespace {

// Serves its folder; "REQ <path> <Range or ->" for each request.
constexpr const char* kRangeServer = R"PY(
import os, re, signal, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
signal.alarm(120)
port, folder, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
def note(text):
    with lock:
        with open(log, 'a') as f:
            f.write(text + '\n')
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        wanted = self.headers.get('Range', '-')
        note('REQ %s %s' % (self.path, wanted))
        path = os.path.join(folder, self.path.lstrip('/'))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        data = open(path, 'rb').read()
        m = re.match(r'bytes=(\d+)-$', wanted)
        start = int(m.group(1)) if m else 0
        body = data[start:]
        if m:
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        try:
            for i in range(0, len(body), 65536):
                self.wfile.write(body[i:i + 65536])
                self.wfile.flush()
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(('127.0.0.1', port), Handler).serve_forever()
)PY";

class UpdaterTransfer : public UpdaterDelivery {
public:
    void SetUp() override {
        if (Quarn::Test::FindTool(Quarn::Test::kPython).empty()) GTEST_SKIP() << "python3 not found";
        UpdaterDelivery::SetUp();
        if (key == nullptr) return;
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        sdk = true;
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override {
        // The manager's thread goes with the host, before the client it calls.
        if (key != nullptr) resetHost();
        Singleton<vel::services::IHttpClient>::destroy();
        UpdaterDelivery::TearDown();
        if (sdk) {
            TolmCertDestroy();
            NetSSLShutdown();
            SocketModuleDestroy();
        }
    }

    NewUpdateInfo served(const transfertest::PythonServer& server) const {
        NewUpdateInfo info = offer(update::UpdateType::Recommended);
        info.downloadUrl = server.url("/pkg/10.2.0.0.zip");
        info.signatureUrl = info.downloadUrl + ".sig";
        return info;
    }
    TestHost& startReal(const NewUpdateInfo& info) {
        TestHost& h = makeHost();
        h.stagerRetries = retries;
        h.realStagedCheck = true;
        h.mCallbacks.launchDestagerCB = [this](const vel::fs::Path& folder, bool attended, bool pending) {
            std::lock_guard lock(launchMutex);
            launches.push_back({folder.string(), attended, pending});
        };
        h.setUpdateInfoForTests(info, false);
        h.holdCheckForTests();
        h.onInit(kernel());
        EXPECT_TRUE(waitForState(SM::kUpdateCheck));
        h.downloads->realTransfers = true;
        h.finishCheckForTests();
        return h;
    }
    // Bytes of the manager's partial files in the folder.
    static uint64_t partialBytes(const std::string& folder) {
        uint64_t total = 0;
        for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(folder, false)) {
            if (std::string_view(file.path).ends_with("-partial.quarndl")) total += file.size;
        }
        return total;
    }

    bool sdk = false;
};

TEST_F(UpdaterTransfer, PausedMidTransferThenResumedByANewHost) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    Quarn::Test::TempDir site{"quarn-update-site"};
    stdfs::create_directories(site / "pkg");
    const std::string source = site / "pkg/10.2.0.0.zip";
    {
        // Incompressible data: the package takes a few seconds at the server's pace.
        Quarn::Test::TempDir tree{"quarn-package"};
        stdfs::create_directories(tree / "Contents");
        Quarn::Test::WriteFile(tree / "Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleVersion</key><string>10.2.0.0</string></dict></plist>\n");
        Quarn::Test::WriteFile(tree / "QuarnDestager", "#!/bin/sh\nexit 0\n");
        Quarn::Test::WriteFile(tree / "payload", transfertest::randomBytes(3 * 1024 * 1024, 185));
        const auto made = Quarn::Test::RunShell("cd '" + tree.path() + "' && zip -q -r -y '" + source +
                                                "' QuarnDestager Contents payload");
        ASSERT_TRUE(made.ok()) << made.err;
        const auto sig = Quarn::Test::RunCommand(
                {"openssl", "dgst", "-sha256", "-sign", key->dir / "key.pem", "-out", source + ".sig", source});
        ASSERT_TRUE(sig.ok()) << sig.err;
    }
    transfertest::PythonServer server(kRangeServer, site.path());
    ASSERT_GT(server.port(), 0);
    const NewUpdateInfo info = served(server);

    TestHost& first = startReal(info);
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    const std::string partial =
            vel::fs::normalizePathNoTrailingSeparator(first.config().mStagingParentPath) + "/partial";
    ASSERT_TRUE(waitUntil([&] { return partialBytes(partial) >= 4 * 65536; }));
    first.pause();
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_TRUE(waitUntil([&] { return sawStep("step 1/" + std::to_string(int(update::Status::UpdatePaused))); }));
    const uint64_t kept = partialBytes(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, stdfs::file_size(source));
    struct stat st {};
    ASSERT_EQ(::lstat(partial.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const std::string uuid = events("updt.dnld.strt").at(0).value("uuid", "");
    EXPECT_EQ(events("updt.dnld.canc").at(0).value("cnst", ""), "user_action");
    EXPECT_EQ(events("updt.dnld.succ").at(0).value("enst", ""), "paused");
    EXPECT_EQ(events("updt.dnld.succ").at(0).value("uuid", ""), uuid);
    resetHost();

    // A new host on the same machine settings: the package resumes where it stopped.
    TestHost& second = startReal(info);
    ASSERT_TRUE(waitForState(SM::kDestage));
    const auto starts = events("updt.dnld.strt");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].value("stst", ""), "resume");
    EXPECT_EQ(starts[1].value("uuid", ""), uuid);
    const auto resumed = server.lines("REQ /pkg/10.2.0.0.zip bytes=");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_GT(std::stoull(resumed[0].substr(std::string("REQ /pkg/10.2.0.0.zip bytes=").size())), 0u);
    const std::string package = starts[1].value("tpath", "");
    EXPECT_EQ(Quarn::Test::ReadFile(package), Quarn::Test::ReadFile(source));
    EXPECT_EQ(events("updt.stg.succ").at(0).value("uuid", ""), uuid);
    EXPECT_EQ(events("updt.dnld.destg").at(0).value("uuid", ""), uuid);
    const auto calls = launched();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(stdfs::is_regular_file(calls[0].folder + "/QuarnDestager"));
    (void)second;
}

}  // namespace
}  // namespace updater_test
