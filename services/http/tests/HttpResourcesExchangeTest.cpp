// Templated requests sent through the process's client to a python http.server stub.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpResources.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vel::services {
namespace {

using vel::domain::model::FeatureArea;
using vel::foundation::utils::Singleton;

// Logs the raw request target of every GET and answers 200; stops by itself after a minute.
constexpr const char* kServerScript = R"PY(
import http.server, sys, time
log = sys.argv[1]
def note(text):
    with open(log, 'a') as f:
        f.write(text + '\n')
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        note('REQ ' + self.path)
        body = b'ok'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
server.timeout = 0.5
note('PORT %d' % server.server_address[1])
end = time.time() + 60
while time.time() < end:
    server.handle_request()
)PY";

class StubServer {
public:
    StubServer() {
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kServerScript, mLog});
        mPid = std::atoi(started.out.c_str());
        const std::vector<std::string> found = waitFor("PORT ");
        if (!found.empty()) mPort = std::atoi(found.front().c_str() + 5);
    }
    ~StubServer() {
        if (mPid > 0) kill(mPid, SIGTERM);
    }
    int port() const { return mPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(mPort); }

    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> matching;
        const std::string text = Quarn::Test::ReadFile(mLog);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) matching.push_back(line);
            at = end + 1;
        }
        return matching;
    }
    // Up to 20 s for a first line with the prefix.
    std::vector<std::string> waitFor(const std::string& prefix) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = lines(prefix);
            if (!found.empty()) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

private:
    Quarn::Test::TempDir mDir{"quarn-templates"};
    std::string mLog = mDir / "server.log";
    int mPid = 0;
    int mPort = 0;
};

constexpr const char* kQueue = "templates-q";

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class HttpResourcesExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kQueue)}));
        mQueueThread = std::thread([this] {
            pthread_setname_np(pthread_self(), kQueue);
            const vel::foundation::WorkQueueHandle queue(kQueue);
            while (mRunning.load()) {
                vel::foundation::WorkItem item;
                if (queue.pop(item)) item.execute();
            }
        });
        Singleton<IHttpClient>::createDerived<tolmHttp::TolmHttpClient>(4);
        ASSERT_NE(server.port(), 0);
        addHttpResource(map, server.base(), "/rovan/versions/{version}?locale={locale}", "versions", FeatureArea{2});
    }
    void TearDown() override {
        Singleton<IHttpClient>::destroy();
        mRunning.store(false);
        vel::foundation::stopAllWorkQueueThreads();
        if (mQueueThread.joinable()) mQueueThread.join();
        vel::foundation::termWorkQueueSystem();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    const HttpResourceParams params{{{"version", "13.5/beta"}, {"locale", "en_US&x=1"}}, ""};
    StubServer server;
    HttpResourceMap map;
    std::atomic<bool> mRunning{true};
    std::thread mQueueThread;
};

TEST_F(HttpResourcesExchange, TheServerSeesTheFilledTemplateAndTheCompletionRunsOnTheQueue) {
    std::promise<std::pair<int32_t, std::string>> done;
    std::shared_ptr<void> handle = executeResourceRequest(
            map, HttpRequestMethod::GET, "versions", HttpHeaders{{"Accept", "text/plain"}}, params,
            vel::foundation::WorkQueueHandle(kQueue),
            [&done](HttpResultPair&& pair) {
                done.set_value({pair.response.statusCode, threadName()});
            },
            VEL_SOURCE_LOCATION);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [statusCode, thread] = future.get();
    EXPECT_EQ(statusCode, 200);
    EXPECT_EQ(thread, kQueue);
    EXPECT_EQ(server.lines("REQ "), std::vector<std::string>{"REQ /rovan/versions/13.5/beta?locale=en_US&x=1"});
}

TEST_F(HttpResourcesExchange, SendByAliasReachesTheServer) {
    std::promise<std::string> done;
    const uint32_t id = sendResourceRequest(
            map, HttpRequestMethod::GET, "versions", {}, params, vel::foundation::WorkQueueHandle(kQueue),
            [&done](HttpRequest&& request, HttpResponse&& response) {
                done.set_value(std::to_string(response.statusCode) + " " + request.url);
            },
            VEL_SOURCE_LOCATION);
    EXPECT_NE(id, 0u);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), "200 " + server.base() + "/rovan/versions/13.5/beta?locale=en_US&x=1");
}

TEST_F(HttpResourcesExchange, AnUnknownAliasFailsWithoutReachingTheServer) {
    vel::foundation::testing::AssertRecorder asserts;
    std::promise<HttpResponse> done;
    std::shared_ptr<void> handle = executeResourceRequest(
            map, HttpRequestMethod::GET, "missing", {}, params, vel::foundation::WorkQueueHandle(kQueue),
            [&done](HttpResultPair&& pair) { done.set_value(std::move(pair.response)); }, VEL_SOURCE_LOCATION);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const HttpResponse response = future.get();
    EXPECT_NE(response.statusCode, 200);
    EXPECT_EQ(asserts.count("Cannot find resource with alias[missing]!"), 1u);
    EXPECT_TRUE(server.lines("REQ ").empty());
}

}  // namespace
}  // namespace vel::services
