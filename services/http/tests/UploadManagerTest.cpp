// The upload manager against a python3 PUT server on 127.0.0.1.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/http/upload/UploadManager.h>

#include "TransferPeers.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

using namespace vel::services;
using namespace vel::services::upload;
using namespace transfertest;
namespace stdfs = std::filesystem;

// "PUT /<name>?status=S&hold=1" stores the body as <folder>/<name> and answers S (200 unless
// given); with hold it then waits for the client to go. Logs "START <name> <uploads active>",
// "UA <name> <count>|<value>", "END <name>" and "GONE <name>".
constexpr const char* kPutServer = R"PY(
import os, socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs
port, folder, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
active = [0]
def note(text):
    with lock:
        with open(log, 'a') as f:
            f.write(text + '\n')
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_PUT(self):
        parts = urlsplit(self.path)
        name = parts.path.strip('/')
        query = parse_qs(parts.query)
        with lock:
            active[0] += 1
            count = active[0]
        note('START %s %d' % (name, count))
        agents = self.headers.get_all('User-Agent') or []
        note('UA %s %d|%s' % (name, len(agents), agents[0] if agents else ''))
        try:
            length = int(self.headers.get('Content-Length', '0'))
            body = b''
            while len(body) < length:
                piece = self.rfile.read(min(65536, length - len(body)))
                if not piece:
                    break
                body += piece
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(body)
            if 'hold' in query:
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
                note('GONE ' + name)
                self.close_connection = True
                return
            time.sleep(float(query.get('ms', ['0'])[0]) / 1000)
        finally:
            with lock:
                active[0] -= 1
        note('END ' + name)
        self.send_response(int(query.get('status', ['200'])[0]))
        self.send_header('Content-Length', '0')
        self.end_headers()
server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
time.sleep(300)
os._exit(0)
)PY";

class Uploads : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        if (HasFatalFailure()) return;
        stdfs::create_directories(stored);
        ASSERT_NE(server.port(), 0);
    }
    void TearDown() override {
        manager.reset();
        TransferFixture::TearDown();
    }

    void makeManager(uint64_t limit) {
        manager = std::make_unique<UploadManager>(vel::domain::model::FeatureArea{15}, limit);
        manager->onUploadProgressUpdate.addListener({[this](int64_t sent, int64_t total) {
                                                         std::lock_guard lock(mutex);
                                                         progress.emplace_back(sent, total);
                                                     },
                                                     1, VEL_SOURCE_LOCATION});
        manager->onAllUploadsComplete = [this](vel::Result<void, HttpResponse> result) {
            std::lock_guard lock(mutex);
            if (result.isOk()) {
                completions.push_back(0);
            } else {
                completions.push_back(result.peekErrorUnchecked().statusCode);
            }
            changed.notify_all();
        };
    }

    // A local file of the size, and its request to the server path.
    UploadRequest file(const std::string& name, size_t size, const std::string& query = "", vel::KVPs headers = {}) {
        const std::string path = temp / ("src-" + name);
        Quarn::Test::WriteFile(path, randomBytes(size, static_cast<uint32_t>(size)));
        return UploadRequest(path, server.url("/" + name + query), std::move(headers));
    }

    // The next completion (0 for success, else the failure's status code), or nothing.
    std::optional<int32_t> waitCompletion() {
        std::unique_lock lock(mutex);
        const size_t want = taken + 1;
        if (!changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return completions.size() >= want; })) {
            return std::nullopt;
        }
        return completions[taken++];
    }

    size_t completionCount() {
        std::lock_guard lock(mutex);
        return completions.size();
    }

    std::string stored = temp / "stored";
    PythonServer server{kPutServer, temp / "stored"};
    std::unique_ptr<UploadManager> manager;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::vector<int32_t> completions;
    size_t taken = 0;
};

TEST_F(Uploads, FiveFilesUnderALimitOfTwoStartInOrderAndArriveWhole) {
    makeManager(2);
    std::vector<UploadRequest> requests;
    uint64_t total = 0;
    for (int i = 0; i < 5; ++i) {
        requests.push_back(file("f" + std::to_string(i), 50000 + 1000 * i, "?ms=200"));
        total += 50000 + 1000 * i;
    }
    manager->uploadFiles(std::move(requests));
    EXPECT_EQ(waitCompletion(), 0);
    const auto starts = server.lines("START ");
    ASSERT_EQ(starts.size(), 5u);
    for (size_t position = 0; position < starts.size(); ++position) {
        const std::string& line = starts[position];
        const int index = line[7] - '0';
        const int active = std::atoi(line.c_str() + line.rfind(' ') + 1);
        EXPECT_LE(active, 2) << line;
        // Only the two in flight may swap places at the server.
        EXPECT_LE(index, static_cast<int>(position) + 1) << line;
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_TRUE(Quarn::Test::RunCommand({"cmp", temp / ("src-" + name), stored + "/" + name}).ok()) << name;
    }
    EXPECT_EQ(manager->getBytesUploaded(), total);
    EXPECT_DOUBLE_EQ(manager->getProgress(), 1.0);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    for (const auto& [sent, all] : progress) {
        EXPECT_EQ(all, static_cast<int64_t>(total));
        EXPECT_LE(sent, all);
    }
}

TEST_F(Uploads, AFailureCancelsTheOthersAndCompletesWithItOnce) {
    makeManager(3);
    std::vector<UploadRequest> requests;
    requests.push_back(file("bad", 1000, "?status=500&ms=300"));
    requests.push_back(file("held1", 1000, "?hold=1"));
    requests.push_back(file("held2", 1000, "?hold=1"));
    requests.push_back(file("never", 1000));
    manager->uploadFiles(std::move(requests));
    EXPECT_EQ(waitCompletion(), 500);
    // Both held uploads were cancelled, not waited for.
    EXPECT_TRUE(waitUntil([&] { return server.lines("GONE ").size() == 2; }));
    EXPECT_TRUE(server.lines("START never").empty());
    ASSERT_TRUE(drainQueue("global-compute"));
    EXPECT_EQ(completionCount(), 1u);
    std::vector<vel::foundation::TelemetryEvent> events;
    for (const auto& event : services.telemetry.events()) {
        if (event.getTaxonomy() == "ulmgr.upld.erro") events.push_back(event);
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& params = events[0].getParams();
    EXPECT_EQ(params.value("stat", ""), "500");
    EXPECT_EQ(params.value("orst", ""), "500");
    EXPECT_EQ(params.value("indx", ""), "0");
    EXPECT_EQ(params.value("btot", ""), "4000");
    EXPECT_EQ(params.value("link", ""), server.url("/bad"));
}

TEST_F(Uploads, CancellingCompletesWithSuccess) {
    makeManager(2);
    std::vector<UploadRequest> requests;
    requests.push_back(file("h1", 1000, "?hold=1"));
    requests.push_back(file("h2", 1000, "?hold=1"));
    requests.push_back(file("h3", 1000, "?hold=1"));
    manager->uploadFiles(std::move(requests));
    ASSERT_TRUE(waitUntil([&] { return server.lines("START ").size() == 2; }));
    EXPECT_EQ(manager->cancelUploads(), 0u);
    EXPECT_EQ(waitCompletion(), 0);
    EXPECT_TRUE(server.lines("START h3").empty());
    EXPECT_EQ(manager->getBytesUploaded(), 2000u);
}

TEST_F(Uploads, ASupersededBatchNeverCompletes) {
    makeManager(2);
    std::vector<UploadRequest> first;
    first.push_back(file("old1", 1000, "?hold=1"));
    first.push_back(file("old2", 1000, "?hold=1"));
    manager->uploadFiles(std::move(first));
    ASSERT_TRUE(waitUntil([&] { return server.lines("START ").size() == 2; }));
    std::vector<UploadRequest> second;
    second.push_back(file("new", 3000));
    manager->uploadFiles(std::move(second));
    EXPECT_EQ(waitCompletion(), 0);
    ASSERT_TRUE(waitUntil([&] { return server.lines("GONE ").size() == 2; }));
    ASSERT_TRUE(drainQueue("global-compute"));
    EXPECT_EQ(completionCount(), 1u);
    EXPECT_EQ(manager->getBytesUploaded(), 3000u);
    EXPECT_TRUE(Quarn::Test::RunCommand({"cmp", temp / "src-new", stored + "/new"}).ok());
}

TEST_F(Uploads, AnUploadsUserAgentReplacesTheDefault) {
    makeManager(1);
    std::vector<UploadRequest> requests;
    requests.push_back(file("ua", 10, "", vel::KVPs{{"user-agent", "SaveSync/7"}, {"X-Extra", "1"}}));
    requests.push_back(file("plain", 10));
    manager->uploadFiles(std::move(requests));
    EXPECT_EQ(waitCompletion(), 0);
    EXPECT_EQ(server.lines("UA ua "), std::vector<std::string>{"UA ua 1|SaveSync/7"});
    EXPECT_EQ(server.lines("UA plain "), std::vector<std::string>{"UA plain 1|" + getUserAgent()});
}

TEST_F(Uploads, AnEmptyBatchIsReportedAndStillCompletesOnce) {
    vel::foundation::testing::AssertRecorder asserts;
    makeManager(0);
    manager->uploadFiles({});
    EXPECT_EQ(waitCompletion(), 0);
    EXPECT_EQ(asserts.count("Must be at least one file to upload"), 1u);
    ASSERT_TRUE(drainQueue("global-compute"));
    EXPECT_EQ(completionCount(), 1u);
}

TEST_F(Uploads, AnUnreadableSourceCountsMinusOne) {
    const UploadRequest missing(temp / "nope", server.url("/x"), {});
    EXPECT_EQ(missing.fileSize, -1);
    const UploadRequest present = file("p", 1234);
    EXPECT_EQ(present.fileSize, 1234);
}

TEST(UploadManagerUnset, MissingListenersAreReported) {
    vel::foundation::testing::AssertRecorder asserts;
    UploadManager manager(vel::domain::model::FeatureArea{15}, 1);
    const UploadRequest request("", "", {});
    std::vector<std::string> conditions;
    for (const auto& report : asserts.reports()) conditions.push_back(report.condition);
    EXPECT_EQ(conditions, (std::vector<std::string>{"!sourceFile.empty()", "!destinationUrl.empty()"}));
}

}  // namespace
