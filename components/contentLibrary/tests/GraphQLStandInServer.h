#pragma once

// The content library's GraphQL stand-in: a python3 ThreadingHTTPServer (HTTP/1.1) on 127.0.0.1,
// port 0, started by the test and stopping when the test's process ends (a pipe it watches
// reads its end), at the latest after kStandInLifetimeSeconds. It routes a
// posted query (or a GET's "query" parameter) on its operation name ("query
// getLegacyEntitlements(...) {...}" is "getLegacyEntitlements"; an anonymous one is "(anonymous)")
// and answers from that operation's fixture: a list of scripted replies, the n-th request getting
// the n-th reply and the last one repeating. A reply has a status, a delay before it is sent, a
// body (or a file whose bytes are the body) and headers ("x-request-id"). An operation without a
// fixture gets 404 and a GraphQL error body. A request outside "/graphql" routes on the first
// segment of its path: a gateway's "/proxy/..." is "proxy".
//
// Adding a route: setRoute(operation, replies) at any time, also while the server runs; the fixture
// is a file the server reads on every request, and a new fixture starts its count again. Every
// request is logged as one JSON line, on arrival: time (epoch seconds), operation, method, path,
// headers (pairs in the order sent), body, the reply's index and status.

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace contentlibrary_test {

inline constexpr int kStandInLifetimeSeconds = 300;

inline constexpr const char* kStandInScript = R"PY(
import json, os, re, signal, sys, threading, time, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
folder, lifetime, watched = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
signal.alarm(lifetime)
def end_with_the_test():
    # Its write end is the test process's alone: the end of the file is the test's end.
    while os.read(watched, 64):
        pass
    os._exit(0)
threading.Thread(target=end_with_the_test, daemon=True).start()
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
def catalog_answer(body, query):
    with open(os.path.join(folder, 'catalog.json')) as f:
        catalog = json.load(f)
    variables = None
    try:
        variables = json.loads(body).get('variables') if body else None
    except Exception:
        pass
    if variables is None:
        variables = json.loads(urllib.parse.parse_qs(query).get('variables', ['{}'])[0])
    if 'steamAppId' in variables:
        ids = catalog['steam'].get(variables['steamAppId'], [])
    else:
        ids = variables.get('offerIds', [])
    offers = [catalog['offers'][i] for i in ids if i in catalog['offers']]
    products = [catalog['products'][i] for i in ids if i in catalog['products']]
    answer = {'status': 200, 'delayMs': 0,
              'body': json.dumps({'data': {'legacyOffers': offers, 'gameProducts': {'items': products}}})}
    for i in ids:
        answer.update(catalog.get('replies', {}).get(i, {}))
    return answer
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
        status = reply['status']
        if 'bodyFile' in reply:
            with open(reply['bodyFile'], 'rb') as f:
                data = f.read()
        elif reply.get('catalog'):
            answer = catalog_answer(body, query)
            time.sleep(answer['delayMs'] / 1000.0)
            status, data = answer['status'], answer['body'].encode()
        else:
            data = reply.get('body', '').encode()
        self.send_response(status)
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
    // When set, the body is the catalog answer (setCatalog) for the request's "offerIds" or
    // "steamAppId" variable.
    bool fromCatalog = false;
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
        // The read end goes to the stand-in; the write end stays here, closed by every exec.
        int watch[2] = {-1, -1};
        if (::pipe2(watch, O_CLOEXEC) != 0) return;
        ::fcntl(watch[0], F_SETFD, 0);
        mWatch = watch[1];
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" \"$4\" </dev/null >/dev/null 2>&1 & echo $!",
                 Quarn::Test::kPython, kStandInScript, mDir.path(), std::to_string(kStandInLifetimeSeconds),
                 std::to_string(watch[0])});
        ::close(watch[0]);
        mPid = std::atoi(started.out.c_str());
        const std::string portFile = mDir / "port";
        if (waitUntil([&] { return std::filesystem::exists(portFile); })) {
            mPort = std::atoi(Quarn::Test::ReadFile(portFile).c_str());
        }
    }
    ~GraphQLStandIn() {
        if (mPid > 0) ::kill(mPid, SIGTERM);
        if (mWatch >= 0) ::close(mWatch);
    }
    GraphQLStandIn(const GraphQLStandIn&) = delete;
    GraphQLStandIn& operator=(const GraphQLStandIn&) = delete;

    int port() const { return mPort; }
    int pid() const { return mPid; }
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
            if (reply.fromCatalog) item["catalog"] = true;
            fixture["replies"].push_back(std::move(item));
        }
        // Renamed into place: a request never reads half a fixture.
        const std::string target = mDir / ("routes/" + operation + ".json");
        Quarn::Test::WriteFile(target + ".tmp", fixture.dump());
        std::filesystem::rename(target + ".tmp", target);
    }

    // The catalog the fromCatalog replies answer from: {"offers": {id: legacy offer},
    // "products": {id: game product}, "steam": {app id: [offer ids]}, "replies": {id: {"status",
    // "delayMs", "body"}}}. A requested id missing from it is missing from the answer; a request
    // that names an id with a reply gets that status, delay or body instead.
    void setCatalog(const nlohmann::json& catalog) {
        const std::string target = mDir / "catalog.json";
        Quarn::Test::WriteFile(target + ".tmp", catalog.dump());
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
    int mWatch = -1;
    int mPort = 0;
    int mGeneration = 0;
};

// The SDK's socket and TLS modules, a TolmHttpClient as the process's HTTP client, the
// configuration with "graphql.url" at the stand-in, the queues "global-compute" (retry timers)
// and kCallbackQueue (completions) served by one thread of the test each, and the recording
// logger and telemetry.
}  // namespace contentlibrary_test
