#pragma once

// What the telemetry tests share: a python3 sink on 127.0.0.1 that answers with scripted
// statuses and records every request, the process instances a sender needs (queues "global-io"
// and "global-compute" each served by one thread, an HTTP client, configuration, clock, folders
// under a temporary root), and small readers of the recorded reports.

#include "../../../tolmHttp/tests/TolmHttpTestPeers.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telemetry_test {

using vel::foundation::utils::Singleton;

// Every request is one JSON line of the log: time, path, headers, body. "/status/<code>" answers
// the code; "/script/<key>/<c1,c2,...>" answers the n-th code for the key's n-th request (the last
// one from then on); "/slow/<ms>/<code>" answers the code after the wait; "/never" reads the
// request and answers nothing; "/pin" and "/ratt" answer 200; "/statsig/..." plays the experimentation service. Stops by itself after three
// minutes.
inline constexpr const char* kSinkScript = R"PY(
import json, os, signal, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(180)
log = open(sys.argv[1], 'a', buffering=1)
lock = threading.Lock()
counts = {}
def gate_id(name):
    h = 0
    for b in name.lower().encode():
        h = (h * 31 + (b - 256 if b > 127 else b)) % 2**32
    return str(h)
def statsig(handler, parts):
    # /statsig/<mode>/v1/initialize and /statsig/<mode>/v1/log_event; <mode> "fail" answers 503,
    # "c201" 201; the six headers and the key of statsig.json are checked.
    with open(os.path.join(os.path.dirname(sys.argv[1]), 'statsig.json')) as f:
        setup = json.load(f)
    if parts[2] == 'fail':
        return 503, b''
    h = handler.headers
    expected = {'STATSIG-API-KEY': setup['key'], 'STATSIG-SDK-TYPE': 'cpp-client',
                'STATSIG-SDK-VERSION': '0.0.1', 'Content-Type': 'application/json'}
    if any(h.get(k) != v for k, v in expected.items()) or not h.get('STATSIG-SERVER-SESSION-ID') \
            or not h.get('STATSIG-CLIENT-TIME', '').endswith('000'):
        return 400, b''
    if parts[-1] == 'log_event':
        return (201 if parts[2] == 'c201' else 202), b''
    gates = {gate_id(n): g for n, g in setup['gates'].items()}
    return 200, json.dumps({'feature_gates': gates}).encode()
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        self.serve()
    def do_GET(self):
        self.serve()
    def serve(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n) if n > 0 else b''
        parts = self.path.split('/')
        with lock:
            log.write(json.dumps({'t': time.time(), 'path': self.path, 'method': self.command,
                                  'headers': dict(self.headers.items()),
                                  'body': body.decode('utf-8', 'replace')}) + '\n')
            delay = 0
            answer = b''
            if parts[1] == 'statsig':
                code, answer = statsig(self, parts)
            elif parts[1] in ('pin', 'ratt'):
                code = 200
            elif parts[1] == 'slow':
                delay = int(parts[2]) / 1000.0
                code = int(parts[3])
            elif parts[1] == 'script':
                seen = counts.get(parts[2], 0)
                counts[parts[2]] = seen + 1
                codes = [int(c) for c in parts[3].split(',')]
                code = codes[min(seen, len(codes) - 1)]
            elif parts[1] == 'status':
                code = int(parts[2])
            else:
                code = 0
        time.sleep(delay)
        if code == 0:
            time.sleep(170)
            return
        self.send_response(code)
        body = b'' if code in (204, 304) else (answer or b'ok')
        if body:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(ThreadingHTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
with open(sys.argv[2], 'w') as f:
    f.write('%d\n' % server.server_address[1])
server.serve_forever()
)PY";

class Sink {
public:
    Sink() {
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" </dev/null >/dev/null 2>&1 & echo $!",
                 Quarn::Test::kPython, kSinkScript, mLog, mPortFile});
        mPid = std::atoi(started.out.c_str());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (mPort == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = Quarn::Test::ReadFile(mPortFile);
            if (!text.empty() && text.back() == '\n') mPort = std::atoi(text.c_str());
            if (mPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Sink() {
        if (mPid > 0) kill(mPid, SIGTERM);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int port() const { return mPort; }
    // The folder of the request log, where "statsig.json" sets up the statsig paths.
    std::string dir() const { return mDir.path(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> found;
        const std::string text = Quarn::Test::ReadFile(mLog);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            found.push_back(nlohmann::json::parse(text.substr(at, end - at)));
            at = end + 1;
        }
        return found;
    }
    // Waits (up to 60 s) until n requests arrived.
    bool waitForRequests(size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    Quarn::Test::TempDir mDir{"quarn-telemetry-sink"};
    std::string mLog = mDir / "requests.log";
    std::string mPortFile = mDir / "port";
    int mPid = 0;
    int mPort = 0;
};

// The process's HTTP client in front of a real one: keeps the bodies in the order the requests
// were handed over, which parallel connections may not keep on the wire.
class OrderRecordingHttpClient : public vel::services::IHttpClient {
public:
    OrderRecordingHttpClient() : mInner(4) {}
    bool isReady() override { return mInner.isReady(); }
    void preconnect(const std::string& url, vel::domain::model::FeatureArea area) override {
        mInner.preconnect(url, area);
    }
    uint32_t sendRequest(vel::services::HttpRequest&& request, Completion&& onComplete,
                         Dispatcher&& dispatcher) override {
        {
            std::lock_guard lock(mMutex);
            mBodies.push_back(request.body);
        }
        return mInner.sendRequest(std::move(request), std::move(onComplete), std::move(dispatcher));
    }
    std::unique_ptr<vel::services::HttpStreamingResponse> sendStreamingRequest(
            const vel::services::HttpRequest& request, size_t maxBufferedBytes,
            std::function<void(vel::services::HttpStreamingError)>&& onError) override {
        return mInner.sendStreamingRequest(request, maxBufferedBytes, std::move(onError));
    }
    void cancelRequest(uint32_t requestId) override { mInner.cancelRequest(requestId); }
    void clearConnectionPool() override { mInner.clearConnectionPool(); }

    std::vector<std::string> bodies() const {
        std::lock_guard lock(mMutex);
        return mBodies;
    }

private:
    vel::services::tolmHttp::TolmHttpClient mInner;
    mutable std::mutex mMutex;
    std::vector<std::string> mBodies;
};

// The socket and TLS modules, the two shared queues with a thread each, an HTTP client, the
// configuration, the clock and the suite's folders under a temporary root.
class SenderFixture : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        Connection::SetUp();
        ASSERT_NE(sink.port(), 0);
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::LocalApplicationSupport, root / "common"},
                 {vel::foundation::SpecialDirectory::ApplicationSupport, root / "user"},
                 {vel::foundation::SpecialDirectory::Shared, root / "shared"}});
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({{"global-io", {}}, {"global-compute", {}}}));
        for (const char* name : {"global-io", "global-compute"}) {
            const vel::foundation::WorkQueueHandle queue(name);
            mThreads.emplace_back([this, queue] {
                vel::foundation::setCurrentThreadQueue(queue);
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item)) item.execute();
                }
            });
        }
        client = &Singleton<vel::services::IHttpClient>::createDerived<OrderRecordingHttpClient>();
    }
    void TearDown() override {
        Singleton<vel::services::IHttpClient>::destroy();
        mRunning.store(false);
        vel::foundation::stopAllWorkQueueThreads();
        for (auto& thread : mThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
        Connection::TearDown();
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

    // Runs a marker task on "global-io" and waits for it: what was queued there before has run.
    static void drainGlobalIo() {
        std::promise<void> done;
        vel::foundation::getGlobalIoQueue().push(
                vel::foundation::WrappedTask<void()>([&] { done.set_value(); }, VEL_SOURCE_LOCATION));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    size_t logged(vel::LogSeverity severity, const std::string& message, const std::string& function = {}) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message == message && (function.empty() || line.function == function))
                ++n;
        }
        return n;
    }

    Quarn::Test::TempDir root{"quarn-telemetry"};
    Sink sink;
    vel::foundation::testing::AssertRecorder asserts;
    OrderRecordingHttpClient* client = nullptr;

private:
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
};

}  // namespace telemetry_test
