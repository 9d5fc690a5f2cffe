// The streaming download manager against nginx and scripted python3 servers on 127.0.0.1.

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/http/TelemetryUrl.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>

#include "TransferPeers.h"

#include <dirent.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

using namespace vel::services;
using namespace transfertest;
namespace stdfs = std::filesystem;

// Serves files of its folder. "/cut/<name>?n=N" announces the whole file and sends N bytes,
// "/full/<name>" answers 200 with the whole file whatever the Range, "/short" announces 10
// bytes and sends 8, "/hold/<name>" sends 64 KiB of a larger announced body and then waits
// for the client to go ("GONE"). Each request logs "REQ <path> <Range or ->".
constexpr const char* kDownloadServer = R"PY(
import os, socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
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
    def head(self, length):
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(length))
        self.end_headers()
    def do_GET(self):
        note('REQ %s %s' % (self.path, self.headers.get('Range', '-')))
        path, _, query = self.path.partition('?')
        parts = path.split('/')
        if parts[1] == 'short':
            self.head(10)
            self.wfile.write(b'12345678')
        elif parts[1] == 'hold':
            self.head(1 << 24)
            self.wfile.write(b'h' * 65536)
            self.wfile.flush()
            self.connection.settimeout(0.1)
            end = time.time() + 300
            while time.time() < end:
                try:
                    if self.connection.recv(1) == b'':
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            note('GONE ' + path)
        else:
            data = open(os.path.join(folder, parts[2]), 'rb').read()
            self.head(len(data))
            if parts[1] != 'cut':
                self.wfile.write(data)
                return
            self.wfile.write(data[:int(query.split('=')[1])])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
time.sleep(300)
os._exit(0)
)PY";

std::string md5sum(const std::string& path) {
    const auto result = Quarn::Test::RunCommand({"md5sum", path});
    return result.out.substr(0, 32);
}

std::string rawMd5(const std::string& path) { return Quarn::Test::FromHexString(md5sum(path)); }

// The partial file's name as python's hashlib names it.
std::string pythonPartialName(const std::string& url) {
    const auto result = Quarn::Test::RunPython(
            "import hashlib, sys\nprint(hashlib.md5(sys.argv[1].encode()).hexdigest() + '-partial.quarndl')", {url});
    return result.out.substr(0, result.out.find('\n'));
}

std::vector<std::string> quarndlFiles(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    if (!stdfs::exists(folder, error)) return found;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder, error)) {
        if (entry.path().extension() == ".quarndl") found.push_back(entry.path().filename().string());
    }
    return found;
}

size_t threadsNamed(const std::string& name) {
    size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/task")) {
        std::string comm = Quarn::Test::ReadFile((entry.path() / "comm").string());
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    return count;
}

// One manager with recorded progress and outcomes.
class Downloads : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        if (HasFatalFailure()) return;
        config().set("qa.disableHttpStreamingFileRetries", "1", vel::config::ConfigScope::App);
        stdfs::create_directories(root);
        source = randomBytes(300000, 1);
        Quarn::Test::WriteFile(root + "/a.bin", source);
        Quarn::Test::WriteFile(root + "/b.bin", randomBytes(70000, 2));
        ASSERT_NE(nginx.port(), 0);
    }
    void TearDown() override {
        manager.reset();
        TransferFixture::TearDown();
    }

    DownloaderConfig downloaderConfig() const {
        DownloaderConfig downloader;
        downloader.tempFileFolder = temp / "tmp";
        downloader.telemetryType = "test";
        return downloader;
    }

    void makeManager(DownloaderConfig downloader) {
        manager = std::make_unique<StreamingDownloadManager>(
                std::move(downloader),
                [this](long long done, long long all) {
                    std::lock_guard lock(mutex);
                    progress.emplace_back(done, all);
                    changed.notify_all();
                },
                [this](DownloadResult result) {
                    std::lock_guard lock(mutex);
                    outcomes.push_back(result);
                    changed.notify_all();
                },
                nullptr, vel::foundation::WorkQueueHandle(std::string(kDoneQueue)));
    }

    // The next outcome, or nothing within the kit's bound for an event.
    std::optional<DownloadResult> waitOutcome() {
        std::unique_lock lock(mutex);
        const size_t want = taken + 1;
        if (!changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return outcomes.size() >= want; })) {
            return std::nullopt;
        }
        return outcomes[taken++];
    }

    bool waitProgress() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return !progress.empty(); });
    }

    std::optional<DownloadResult> run(std::vector<DownloadRequest> requests, SharedRequestInfo info = {}) {
        auto started = manager->downloadFiles(std::move(requests), info);
        if (!started.isOk()) return started.unwrapErrorUnchecked();
        return waitOutcome();
    }

    DownloadRequest request(const std::string& url, const std::string& output, uint64_t size,
                            std::optional<std::string> md5 = std::nullopt) {
        return DownloadRequest(url, {vel::fs::Path(output)}, size, {}, std::move(md5));
    }

    std::vector<vel::foundation::TelemetryEvent> downloadEvents() const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "dlmgr.dnld.erro") found.push_back(event);
        }
        return found;
    }

    std::string tempFolder() const { return temp / "tmp"; }

    std::string root = temp / "www";
    std::string source;
    Nginx nginx{temp / "www"};
    std::unique_ptr<StreamingDownloadManager> manager;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<long long, long long>> progress;
    std::vector<DownloadResult> outcomes;
    size_t taken = 0;
};

TEST_F(Downloads, ABatchReachesItsOutputsAndProgressRisesToTheTotal) {
    makeManager(downloaderConfig());
    const std::string out = temp / "out";
    std::vector<DownloadRequest> requests;
    requests.push_back(request(nginx.url("/a.bin"), out + "/a.bin", 300000, rawMd5(root + "/a.bin")));
    requests.push_back(DownloadRequest(nginx.url("/b.bin"),
                                       {vel::fs::Path(out + "/one/b.bin"), vel::fs::Path(out + "/two/b.bin")}, 70000));
    EXPECT_EQ(run(std::move(requests)), DownloadResult::Success);
    EXPECT_EQ(md5sum(out + "/a.bin"), md5sum(root + "/a.bin"));
    EXPECT_EQ(md5sum(out + "/one/b.bin"), md5sum(root + "/b.bin"));
    EXPECT_EQ(md5sum(out + "/two/b.bin"), md5sum(root + "/b.bin"));
    EXPECT_FALSE(stdfs::exists(tempFolder()));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
            EXPECT_LE(progress[i].first, progress[i].second);
        }
        EXPECT_EQ(progress.back(), std::make_pair(370000LL, 370000LL));
    }
    EXPECT_EQ(manager->getBytesDownloaded(), 300000u + 70000u);
    EXPECT_TRUE(downloadEvents().empty());
}

TEST_F(Downloads, AGzipBodyIsInflatedIntoItsOutput) {
    Quarn::Test::WriteFile(root + "/c.txt", std::string(200000, 'z') + randomBytes(1000, 3));
    ASSERT_TRUE(Quarn::Test::RunCommand({"gzip", "-k", "-9", root + "/c.txt"}).ok());
    const std::string expected = temp / "c.expected";
    ASSERT_TRUE(Quarn::Test::RunShell("gunzip -c '" + root + "/c.txt.gz' > '" + expected + "'").ok());
    DownloaderConfig downloader = downloaderConfig();
    downloader.unzipTempFile = true;
    makeManager(downloader);
    const std::string out = temp / "out/c.txt";
    std::vector<DownloadRequest> requests;
    requests.push_back(request(nginx.url("/c.txt.gz"), out, stdfs::file_size(root + "/c.txt.gz")));
    EXPECT_EQ(run(std::move(requests)), DownloadResult::Success);
    EXPECT_EQ(md5sum(out), md5sum(expected));
    EXPECT_FALSE(stdfs::exists(tempFolder()));
}

TEST_F(Downloads, ACutTransferPausesOnErrorAndResumesWithARange) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    DownloaderConfig downloader = downloaderConfig();
    downloader.pauseOnDownloadError = true;
    makeManager(downloader);
    const std::string out = temp / "out/a.bin";
    constexpr size_t kCut = 100000;

    const std::string cutUrl = python.url("/cut/a.bin?n=" + std::to_string(kCut));
    std::vector<DownloadRequest> first;
    first.push_back(request(cutUrl, out, source.size()));
    EXPECT_EQ(run(std::move(first)), DownloadResult::PausedOnError);
    const std::string partial = tempFolder() + "/" + pythonPartialName(cutUrl);
    ASSERT_TRUE(stdfs::exists(partial));
    EXPECT_EQ(stdfs::file_size(partial), kCut);
    EXPECT_EQ(Quarn::Test::ReadFile(partial), source.substr(0, kCut));
    EXPECT_EQ(manager->getBytesDownloaded(), kCut);
    EXPECT_FALSE(stdfs::exists(out));
    ASSERT_EQ(downloadEvents().size(), 1u);
    EXPECT_EQ(downloadEvents()[0].getParams().value("ecod", ""), "DMEC-0002");

    // The same partial data under the name of nginx's URL: the batch resumes there.
    const std::string url = nginx.url("/a.bin");
    stdfs::rename(partial, tempFolder() + "/" + pythonPartialName(url));
    std::vector<DownloadRequest> again;
    again.push_back(request(url, out, source.size()));
    auto started = manager->downloadFiles(std::move(again), {});
    ASSERT_TRUE(started.isOk());
    EXPECT_TRUE(started.peekUnchecked().isResuming);
    EXPECT_EQ(waitOutcome(), DownloadResult::Success);
    EXPECT_EQ(md5sum(out), md5sum(root + "/a.bin"));
    EXPECT_NE(nginx.accessLog().find("/a.bin bytes=100000- 206"), std::string::npos) << nginx.accessLog();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(progress.back(), std::make_pair(300000LL, 300000LL));
    }
}

TEST_F(Downloads, AResumedRequestAnsweredWholeStartsAgainFromZero) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    const std::string url = python.url("/full/a.bin");
    stdfs::create_directories(tempFolder());
    Quarn::Test::WriteFile(tempFolder() + "/" + pythonPartialName(url), std::string(5000, 'x'));
    const std::string out = temp / "out/a.bin";
    std::vector<DownloadRequest> requests;
    requests.push_back(request(url, out, source.size()));
    EXPECT_EQ(run(std::move(requests)), DownloadResult::Success);
    EXPECT_EQ(md5sum(out), md5sum(root + "/a.bin"));
    // The client refuses a whole answer to an open range that does not start at 0; the
    // manager then drops the partial data and asks again without a range.
    const auto asked = python.lines("REQ ");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "REQ /full/a.bin bytes=5000-");
    EXPECT_LE(asked.size(), 2u);
    if (asked.size() == 2) {
        EXPECT_EQ(asked.back(), "REQ /full/a.bin -");
    }
    EXPECT_TRUE(quarndlFiles(tempFolder()).empty());
}

TEST_F(Downloads, AWholePartialFileAnswered416CountsAsDoneWhenAskedTo) {
    DownloaderConfig downloader = downloaderConfig();
    downloader.markFullPausedFilesComplete = true;
    makeManager(downloader);
    const std::string url = nginx.url("/a.bin");
    stdfs::create_directories(tempFolder());
    stdfs::copy_file(root + "/a.bin", tempFolder() + "/" + pythonPartialName(url));
    const std::string out = temp / "out/a.bin";
    std::vector<DownloadRequest> requests;
    requests.push_back(request(url, out, source.size()));
    EXPECT_EQ(run(std::move(requests)), DownloadResult::Success);
    EXPECT_EQ(md5sum(out), md5sum(root + "/a.bin"));
    EXPECT_NE(nginx.accessLog().find("/a.bin bytes=300000- 416"), std::string::npos) << nginx.accessLog();
    ASSERT_EQ(downloadEvents().size(), 1u);
    EXPECT_EQ(downloadEvents()[0].getParams().value("ecod", ""), "DMEC-0000");
}

TEST_F(Downloads, FailuresAreReportedWithTheirCodeAndLeaveNoTemporaryFile) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    struct Row {
        std::string url;
        std::optional<std::string> md5;
        DownloadResult result;
        const char* ecod;
    };
    const Row rows[] = {
            {nginx.url("/missing.bin"), std::nullopt, static_cast<DownloadResult>(404), "DMEC-0404"},
            {python.url("/short"), std::nullopt, DownloadResult::UnknownNetworkError, "DMEC-0017"},
            {nginx.url("/b.bin"), std::string(16, '\x5a'), DownloadResult::BadHash, "DMEC-0012"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const size_t before = downloadEvents().size();
        std::vector<DownloadRequest> requests;
        requests.push_back(request(row.url, temp / "out/file", 10, row.md5));
        EXPECT_EQ(run(std::move(requests)), row.result);
        const auto events = downloadEvents();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().getParams().value("ecod", ""), row.ecod);
        EXPECT_EQ(events.back().getParams().value("type", ""), "test");
        EXPECT_TRUE(quarndlFiles(tempFolder()).empty());
        EXPECT_FALSE(stdfs::exists(temp / "out/file"));
    }
    const auto params = downloadEvents()[0].getParams();
    EXPECT_EQ(params.value("orst", ""), "404");
    EXPECT_EQ(params.value("stat", ""), "404");
    EXPECT_EQ(params.value("indx", ""), "0");
    EXPECT_EQ(params.value("link", ""), nginx.url("/missing.bin"));
    EXPECT_EQ(params.value("rang", "?"), "");
}

TEST_F(Downloads, TheTelemetryLinkCarriesNoCredentialsNorQuery) {
    makeManager(downloaderConfig());
    const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(nginx.port()) + "/missing.bin?sig=secret#f";
    std::vector<DownloadRequest> requests;
    requests.push_back(request(url, temp / "out/file", 10));
    const auto result = run(std::move(requests));
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(*result, DownloadResult::Success);
    const auto events = downloadEvents();
    ASSERT_EQ(events.size(), 1u);
    const std::string link = events[0].getParams().value("link", "");
    EXPECT_EQ(link, nginx.url("/missing.bin"));
    EXPECT_EQ(link.find("user:pw@"), std::string::npos);
    EXPECT_EQ(link.find("secret"), std::string::npos);
}

TEST_F(Downloads, TooLittleSpaceIsRefusedAtOnceWithoutAThread) {
    config().set("qa.availableDiskSpaceInBytes", "100", vel::config::ConfigScope::App);
    makeManager(downloaderConfig());
    std::vector<DownloadRequest> requests;
    requests.push_back(request(nginx.url("/a.bin"), temp / "out/a.bin", 300000));
    auto started = manager->downloadFiles(std::move(requests), {});
    if constexpr (vel::isConfigurableBuild) {
        ASSERT_TRUE(started.isError());
        EXPECT_EQ(started.peekErrorUnchecked(), DownloadResult::InsufficientDiskSpace);
        EXPECT_EQ(threadsNamed("StreamingDownlo"), 0u);
        // The refused batch left the manager free for the next one.
        config().set("qa.availableDiskSpaceInBytes", "100000000", vel::config::ConfigScope::App);
        std::vector<DownloadRequest> next;
        next.push_back(request(nginx.url("/a.bin"), temp / "out/a.bin", 300000));
        EXPECT_EQ(run(std::move(next)), DownloadResult::Success);
        EXPECT_EQ(threadsNamed("StreamingDownlo"), 1u);
    } else {
        // A release build reads no test setting.
        ASSERT_TRUE(started.isOk());
        EXPECT_EQ(waitOutcome(), DownloadResult::Success);
    }
}

TEST_F(Downloads, ASecondBatchWhileOneRunsIsRefusedAndCancelRemovesTheFiles) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    std::vector<DownloadRequest> requests;
    requests.push_back(request(python.url("/hold/x"), temp / "out/x", 1 << 24));
    ASSERT_TRUE(manager->downloadFiles(std::move(requests), {}).isOk());
    ASSERT_TRUE(waitProgress());
    EXPECT_EQ(quarndlFiles(tempFolder()).size(), 1u);
    std::vector<DownloadRequest> second;
    second.push_back(request(nginx.url("/a.bin"), temp / "out/a.bin", 300000));
    auto refused = manager->downloadFiles(std::move(second), {});
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked(), DownloadResult::SubmissionFailed);
    EXPECT_GT(manager->getBytesDownloaded(), 0u);
    manager->cancel();
    EXPECT_EQ(waitOutcome(), DownloadResult::Canceled);
    EXPECT_TRUE(quarndlFiles(tempFolder()).empty());
    EXPECT_TRUE(downloadEvents().empty());
    // After the outcome ran, a new batch is taken.
    std::vector<DownloadRequest> third;
    third.push_back(request(nginx.url("/a.bin"), temp / "out/a.bin", 300000));
    EXPECT_EQ(run(std::move(third)), DownloadResult::Success);
}

TEST_F(Downloads, PauseKeepsThePartialFileForALaterResume) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    std::vector<DownloadRequest> requests;
    requests.push_back(request(python.url("/hold/x"), temp / "out/x", 1 << 24));
    ASSERT_TRUE(manager->downloadFiles(std::move(requests), {}).isOk());
    ASSERT_TRUE(waitProgress());
    manager->pause();
    EXPECT_EQ(waitOutcome(), DownloadResult::Paused);
    const auto files = quarndlFiles(tempFolder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(stdfs::file_size(tempFolder() + "/" + files[0]), 0u);
    EXPECT_TRUE(downloadEvents().empty());
}

TEST_F(Downloads, PauseAndCancelFromOtherThreadsEndTheBatchOnce) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    std::vector<DownloadRequest> requests;
    requests.push_back(request(python.url("/hold/x"), temp / "out/x", 1 << 24));
    ASSERT_TRUE(manager->downloadFiles(std::move(requests), {}).isOk());
    ASSERT_TRUE(waitProgress());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        manager->pause();
    });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        manager->cancel();
    });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) (void)manager->getProgress();
    });
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    const auto outcome = waitOutcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome == DownloadResult::Paused || *outcome == DownloadResult::Canceled) << toString(*outcome);
    ASSERT_TRUE(drainQueue(kDoneQueue));
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(Downloads, TheDestructorMidTransferReturnsAndNoOutcomeFollows) {
    PythonServer python(kDownloadServer, root);
    ASSERT_NE(python.port(), 0);
    makeManager(downloaderConfig());
    std::vector<DownloadRequest> requests;
    requests.push_back(request(python.url("/hold/x"), temp / "out/x", 1 << 24));
    ASSERT_TRUE(manager->downloadFiles(std::move(requests), {}).isOk());
    ASSERT_TRUE(waitProgress());
    manager.reset();
    EXPECT_EQ(threadsNamed("StreamingDownlo"), 0u);
    ASSERT_TRUE(drainQueue(kDoneQueue));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(outcomes.empty());
    // The temporary file stays for a later resume.
    EXPECT_EQ(quarndlFiles(tempFolder()).size(), 1u);
}

TEST_F(Downloads, AnEmptyBatchIsReportedAndSucceeds) {
    vel::foundation::testing::AssertRecorder asserts;
    makeManager(downloaderConfig());
    stdfs::create_directories(tempFolder());
    Quarn::Test::WriteFile(tempFolder() + "/stale.quarndl", "old");
    EXPECT_EQ(run({}), DownloadResult::Success);
    EXPECT_EQ(asserts.count("Must be at least one file to download"), 1u);
    EXPECT_FALSE(stdfs::exists(tempFolder()));
}

TEST(DownloadManagerConstruction, MissingCallbacksAreReported) {
    vel::foundation::testing::AssertRecorder asserts;
    { StreamingDownloadManager manager({}, nullptr, nullptr, nullptr, vel::foundation::WorkQueueHandle()); }
    std::vector<std::string> conditions;
    for (const auto& report : asserts.reports()) {
        EXPECT_EQ(report.function, "StreamingDownloadManager");
        conditions.push_back(report.condition);
    }
    EXPECT_EQ(conditions, (std::vector<std::string>{"mProgressCallback != nullptr", "mCompletionCallback != nullptr",
                                                    "mCompletionQueue.isValid()"}));
}

}  // namespace

namespace {

TEST_F(Downloads, AnUnopenablePartialFileIsAWriteErrorNamingTheOperation) {
    vel::foundation::testing::AssertRecorder asserts;
    Quarn::Test::WriteFile(temp / "blocker", "a file where the folder should be");
    DownloaderConfig downloader = downloaderConfig();
    downloader.tempFileFolder = temp / "blocker/tmp";
    makeManager(downloader);
    std::vector<DownloadRequest> requests;
    requests.push_back(request(nginx.url("/a.bin"), temp / "out/a.bin", 10));
    EXPECT_EQ(run(std::move(requests)), DownloadResult::FileWriteError);
    EXPECT_EQ(asserts.count("Failed to create temporary directory [" + temp / "blocker/tmp" + "]"), 1u);
    const auto events = downloadEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& params = events[0].getParams();
    EXPECT_EQ(params.value("ecod", ""), "DMEC-0004");
    EXPECT_EQ(params.value("fop", ""), "open");
    EXPECT_NE(params.value("ferr", 0), 0);
    EXPECT_EQ(params.value("stat", ""), "99");
    // Nothing was asked of the server.
    EXPECT_EQ(nginx.accessLog().find("/a.bin"), std::string::npos);
}

TEST(TelemetryLink, DropsUserInformationQueryAndFragment) {
    const std::pair<const char*, const char*> rows[] = {
            {"https://cdn.example/a/b.zip", "https://cdn.example/a/b.zip"},
            {"https://user:pw@cdn.example:8443/a?sig=1&x=2#frag", "https://cdn.example:8443/a"},
            {"http://user@host", "http://host"},
            {"http://host/path@with-at?q=a@b", "http://host/path@with-at"},
            {"https://host?only=query", "https://host"},
            {"", ""},
    };
    for (const auto& [url, link] : rows) EXPECT_EQ(telemetryLink(url), link) << url;
}

}  // namespace
