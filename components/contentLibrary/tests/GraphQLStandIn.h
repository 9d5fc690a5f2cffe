#pragma once

// The content library's GraphQL stand-in and the fixture around it. The stand-in is a python3
// ThreadingHTTPServer (HTTP/1.1) on 127.0.0.1, port 0, started by the test and stopping by itself
// after kStandInLifetimeSeconds. It routes a posted query (or a GET's "query" parameter) on its
// operation name ("query getLegacyEntitlements(...) {...}" is "getLegacyEntitlements"; an
// anonymous one is "(anonymous)") and answers from that operation's fixture: a list of scripted
// replies, the n-th request getting the n-th reply and the last one repeating. A reply has a
// status, a delay before it is sent, a body (or a file whose bytes are the body) and headers
// ("x-request-id"). An operation without a fixture gets 404 and a GraphQL error body. A request
// outside "/graphql" routes on the first segment of its path: a gateway's "/proxy/..." is "proxy".
//
// Adding a route: setRoute(operation, replies) at any time, also while the server runs; the
// fixture is a file the server reads on every request, and a new fixture starts its count again.
// Every request is logged as one JSON line, on arrival: time (epoch seconds), operation, method,
// path, headers (pairs in the order sent), body, the reply's index and status.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace contentlibrary_test {

inline constexpr int kStandInLifetimeSeconds = 300;

inline constexpr const char* kStandInScript = R"PY(
import json, os, re, signal, sys, threading, time, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
folder, lifetime = sys.argv[1], int(sys.argv[2])
signal.alarm(lifetime)
routes = os.path.join(folder, 'routes')
log = open(os.path.join(folder, 'requests.jsonl'), 'a', buffering=1)
lock = threading.Lock()
counts = {}
name_pattern = re.compile(r'^\s*(?:query|mutation|subscription)\s+([_A-Za-z][_0-9A-Za-z]*)')
def operation_of(document):
    found = name_pattern.match(document or '')
    return found.group(1) if found else '(anonymous)'
def fixture_of(operation):
    path = os.path.join(routes, operation + '.json')
    if not re.fullmatch(r'[_A-Za-z][_0-9A-Za-z]*', operation) or not os.path.isfile(path):
        return None
    with open(path) as f:
        return json.load(f)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.route()
    def do_POST(self):
        self.route()
    def route(self):
        arrived = time.time()
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n).decode('utf-8', 'replace') if n > 0 else ''
        _, _, query = self.path.partition('?')
        document = ''
        try:
            document = json.loads(body).get('query', '') if body else ''
        except Exception:
            pass
        if not document:
            document = urllib.parse.parse_qs(query).get('query', [''])[0]
        path_only = self.path.partition('?')[0]
        operation = operation_of(document) if path_only.startswith('/graphql') else path_only.strip('/').split('/')[0]
        fixture = fixture_of(operation)
        if fixture is None:
            index, reply = -1, {'status': 404, 'body': json.dumps(
                {'errors': [{'message': 'no fixture for operation %s' % operation}]})}
        else:
            key = (operation, fixture['generation'])
            with lock:
                index = counts.get(key, 0)
                counts[key] = index + 1
            replies = fixture['replies']
            reply = replies[min(index, len(replies) - 1)]
        with lock:
            log.write(json.dumps({'time': arrived, 'operation': operation, 'method': self.command, 'path': self.path,
                                  'headers': [[k, v] for k, v in self.headers.items()], 'body': body,
                                  'reply': index, 'status': reply['status']}) + '\n')
        time.sleep(reply.get('delayMs', 0) / 1000.0)
        if 'bodyFile' in reply:
            with open(reply['bodyFile'], 'rb') as f:
                data = f.read()
        else:
            data = reply.get('body', '').encode()
        self.send_response(reply['status'])
        self.send_header('Content-Type', 'application/json')
        for name, value in reply.get('headers', []):
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
class Server(ThreadingHTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
server.serve_forever()
)PY";

struct StandInReply {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers = {};
    int delayMs = 0;
    // When set, the file's bytes are the body.
    std::string bodyFile = {};
};

struct StandInRequest {
    double time = 0;  // epoch seconds, on arrival
    std::string operation;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int reply = -1;  // index into the fixture's replies; -1 without a fixture
    int status = 0;

    // The first header of the name, compared without case; empty when absent.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        }
        return {};
    }
};

// Up to the time-out for the condition; false when it never held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class GraphQLStandIn {
public:
    GraphQLStandIn() {
        std::filesystem::create_directory(mDir / "routes");
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" </dev/null >/dev/null 2>&1 & echo $!",
                 Quarn::Test::kPython, kStandInScript, mDir.path(), std::to_string(kStandInLifetimeSeconds)});
        mPid = std::atoi(started.out.c_str());
        const std::string portFile = mDir / "port";
        if (waitUntil([&] { return std::filesystem::exists(portFile); })) {
            mPort = std::atoi(Quarn::Test::ReadFile(portFile).c_str());
        }
    }
    ~GraphQLStandIn() {
        if (mPid > 0) ::kill(mPid, SIGTERM);
    }
    GraphQLStandIn(const GraphQLStandIn&) = delete;
    GraphQLStandIn& operator=(const GraphQLStandIn&) = delete;

    int port() const { return mPort; }
    // The endpoint the process's "graphql.url" names.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/graphql"; }
    // Scheme, host and port, for a backend other than GraphQL.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    const std::string& folder() const { return mDir.path(); }

    // Replaces the operation's fixture; its requests are counted from 0 again.
    void setRoute(const std::string& operation, const std::vector<StandInReply>& replies) {
        nlohmann::json fixture = {{"generation", ++mGeneration}, {"replies", nlohmann::json::array()}};
        for (const StandInReply& reply : replies) {
            nlohmann::json item = {{"status", reply.status},
                                   {"body", reply.body},
                                   {"delayMs", reply.delayMs},
                                   {"headers", nlohmann::json::array()}};
            for (const auto& [name, value] : reply.headers) item["headers"].push_back({name, value});
            if (!reply.bodyFile.empty()) item["bodyFile"] = reply.bodyFile;
            fixture["replies"].push_back(std::move(item));
        }
        // Renamed into place: a request never reads half a fixture.
        const std::string target = mDir / ("routes/" + operation + ".json");
        Quarn::Test::WriteFile(target + ".tmp", fixture.dump());
        std::filesystem::rename(target + ".tmp", target);
    }

    // Every request so far, or those of one operation, in arrival order.
    std::vector<StandInRequest> requests(const std::string& operation = {}) const {
        std::vector<StandInRequest> found;
        for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(mDir / "requests.jsonl"))) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;  // a line still being written
            if (!operation.empty() && entry["operation"] != operation) continue;
            StandInRequest request{entry["time"].get<double>(),
                                   entry["operation"].get<std::string>(),
                                   entry["method"].get<std::string>(),
                                   entry["path"].get<std::string>(),
                                   {},
                                   entry["body"].get<std::string>(),
                                   entry["reply"].get<int>(),
                                   entry["status"].get<int>()};
            for (const auto& pair : entry["headers"]) request.headers.emplace_back(pair[0], pair[1]);
            found.push_back(std::move(request));
        }
        return found;
    }

    bool waitForRequests(const std::string& operation, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil([&] { return requests(operation).size() >= count; }, timeout);
    }

private:
    Quarn::Test::TempDir mDir{"quarn-graphql-standin"};
    int mPid = 0;
    int mPort = 0;
    int mGeneration = 0;
};

// The SDK's socket and TLS modules, a TolmHttpClient as the process's HTTP client, the
// configuration with "graphql.url" at the stand-in, the queues "global-compute" (retry timers)
// and kCallbackQueue (completions) served by one thread of the test each, and the recording
// logger and telemetry.
class StandInFixture : public ::testing::Test {
protected:
    static constexpr const char* kCallbackQueue = "contentlibrary-test";

    void SetUp() override {
        ASSERT_NE(standIn.port(), 0) << "the python3 stand-in did not start";
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        // Secure connects need the CA service to have a name; it is never asked here.
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        mConfig->set("graphql.url", standIn.url(), vel::config::ConfigScope::App);
        std::vector<vel::foundation::WorkQueueParams> queues{vel::foundation::WorkQueueParams("global-compute"),
                                                             vel::foundation::WorkQueueParams(kCallbackQueue)};
        for (auto& extra : extraQueues()) queues.push_back(std::move(extra));
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(queues));
        for (const auto& params : queues) {
            mQueueThreads.emplace_back([this, name = params.name] {
                const vel::foundation::WorkQueueHandle queue{name};
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
                vel::services::tolmHttp::TolmHttpClient>(4);
    }

    void TearDown() override {
        if (mConfig == nullptr) return;
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy();
        mRunning.store(false);
        for (std::thread& thread : mQueueThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    // Further queues of a derived fixture, each served by one thread of the test as well.
    virtual std::vector<vel::foundation::WorkQueueParams> extraQueues() const { return {}; }

    vel::config::ConfigSystem& config() { return *mConfig; }
    static vel::foundation::WorkQueueHandle callbackQueue() { return vel::foundation::WorkQueueHandle(kCallbackQueue); }
    // The thread that serves kCallbackQueue.
    std::thread::id callbackThread() const { return mQueueThreads.at(1).get_id(); }

    // Runs the task on the queue and waits for it: everything posted there before has run.
    static bool runOn(vel::foundation::WorkQueueHandle queue, std::function<void()> task) {
        auto done = std::make_shared<std::promise<void>>();
        queue.push(vel::foundation::WrappedTask<void()>(
                [done, task = std::move(task)] {
                    task();
                    done->set_value();
                },
                VEL_SOURCE_LOCATION));
        return done->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    // Log lines of the severity that contain the text.
    std::vector<std::string> logLines(vel::LogSeverity severity, const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(text) != std::string::npos)
                found.push_back(line.message);
        }
        return found;
    }

    vel::foundation::testing::RecordingServices services;
    GraphQLStandIn standIn;

private:
    vel::config::ConfigSystem* mConfig = nullptr;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mQueueThreads;
};

}  // namespace contentlibrary_test
