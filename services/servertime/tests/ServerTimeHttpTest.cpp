// Whole syncs through the HTTP client against a python3 GraphQL stub on 127.0.0.1 that answers
// with the time, status and "date" header the test writes into its control file.

#include "../../tolmHttp/tests/TolmHttpTestPeers.h"
#include "ServerTimeTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <ctime>
#include <fstream>

namespace {

using namespace servertime_test;
using vel::services::servertime::ServerTime;

// Each GET of "/graphql" logs "QUERY <query parameter>" and answers from control.json:
// {"status": n, "body": text with SECONDS replaced, "seconds": S, "date": date seconds or null}.
constexpr const char* kStubScript = R"PY(
import email.utils, json, signal, sys, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(120)
folder = sys.argv[1]
log = open(folder + '/stub.log', 'a', buffering=1)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query).get('query', [''])[0]
        log.write('QUERY %s %s\n' % (url.path, query))
        with open(folder + '/control.json') as f:
            control = json.load(f)
        body = control['body'].replace('SECONDS', str(control['seconds'])).encode()
        self.send_response(control['status'])
        if control.get('date') is not None:
            self.send_header('Date', email.utils.formatdate(control['date'], usegmt=True))
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def date_time_string(self, timestamp=None):
        return ''
    def send_header(self, name, value):
        if name.lower() == 'date' and value == '':
            return
        super().send_header(name, value)
server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
log.write('PORT %d\n' % server.server_address[1])
server.serve_forever()
)PY";

// Runs the stub as a separate process and the object's queue on the test's own thread: syncOnce
// pops and executes the items, so handled and updates need no lock. The shared folder carries
// control.json to the stub and stub.log back.
class ServerTimeHttp : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        Connection::SetUp();
        // Inside the shell $0 is the interpreter, $1 the script and $2 the folder. The stub goes
        // to the background with its streams redirected, so it does not hold the command's output
        // open, and echo $! prints its process id for TearDown.
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kStubScript, dir.path()});
        pid = std::atoi(started.out.c_str());
        // The stub binds port 0, so the system picks a free port and parallel runs do not clash.
        // The logged line also shows that the socket is already listening.
        ASSERT_TRUE(waitLog("PORT ", 1));
        const std::string text = Quarn::Test::ReadFile(dir / "stub.log");
        // Skips "PORT ", the first five characters of the log: "PORT 40123" gives 40123.
        port = std::atoi(text.c_str() + 5);
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kQueue)}));
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<FakeConnectivity>();
        Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        config.set("graphql.url", "http://127.0.0.1:" + std::to_string(port) + "/graphql",
                   vel::config::ConfigScope::App);
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override {
        // The client goes before the configuration, the clock and the queue system. ServerTime
        // objects are locals of the tests and already gone, having removed their callback from the
        // connectivity service while it existed.
        Singleton<vel::services::IHttpClient>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        Singleton<vel::IClock>::destroy();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        vel::foundation::termWorkQueueSystem();
        // A start that printed no id leaves pid at 0, and kill(0, SIGTERM) would signal the test's
        // whole process group. If this line is not reached, the stub's alarm ends it after 120 s.
        if (pid > 0) kill(pid, SIGTERM);
        Connection::TearDown();
    }

    bool waitLog(const std::string& prefix, size_t occurrence) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (countLog(prefix) >= occurrence) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    size_t countLog(const std::string& prefix) {
        const std::string text = Quarn::Test::ReadFile(dir / "stub.log");
        size_t n = 0;
        // Matches count anywhere in the text, not just at line starts; each search resumes one
        // character after the last hit.
        for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    void control(int status, const std::string& body, int64_t seconds, std::optional<int64_t> date = std::nullopt) {
        nlohmann::json c = {{"status", status}, {"body", body}, {"seconds", seconds}};
        c["date"] = date ? nlohmann::json(*date) : nlohmann::json(nullptr);
        // The stub opens control.json on each request, so the new text is written beside it and
        // renamed over it: a request sees the old or the new content in full. The temporary stream
        // closes at the end of its statement, before the rename.
        std::ofstream(dir / "control.json.tmp") << c.dump();
        std::filesystem::rename(dir / "control.json.tmp", dir / "control.json");
    }

    // Runs the queue until the object has handled one more answer.
    void syncOnce(ServerTime& object) {
        // Read before query(), because without an address the answer is handled inside that call
        // and the loop below has nothing to wait for.
        const size_t before = handled;
        object.query();
        const vel::foundation::WorkQueueHandle queue(kQueue);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (handled == before && std::chrono::steady_clock::now() < deadline) {
            vel::foundation::WorkItem item;
            if (queue.pop(item, std::chrono::milliseconds(50))) item.execute();
        }
        ASSERT_GT(handled, before);
    }

    std::unique_ptr<ServerTime> make() {
        vel::services::servertime::ServerTimeHooks h;
        // Records each completed attempt; the retry and resync timers never fire here.
        h.startTimer = [this](std::function<void()>, milliseconds) -> std::shared_ptr<void> {
            // processServerFnResult asks for a timer after a success, but after a failure only
            // while the network is available, so failed answers count here only if
            // FakeConnectivity reports it so. On success this runs before the clock is set, yet in
            // the same work item, so syncOnce returns after both.
            ++handled;
            return std::make_shared<int>(0);
        };
        // sendQuery and steadyNow keep their defaults, so requests really go over HTTP.
        h.systemNow = [this] { return systemNow; };
        return std::make_unique<ServerTime>(
                vel::foundation::WorkQueueHandle(kQueue), [this](system_clock::time_point) { ++updates; }, h);
    }

    Quarn::Test::TempDir dir{"quarn-servertime"};
    int pid = 0;
    int port = 0;
    FakeConnectivity* connectivity = nullptr;
    // Created with the fixture, ahead of SetUp; the reference must not be used once TearDown has
    // destroyed the singleton.
    vel::config::ConfigSystem& config = Singleton<vel::config::ConfigSystem>::create();
    vel::SystemTimePoint systemNow;
    size_t handled = 0;
    size_t updates = 0;
};

constexpr const char* kAnswer = R"({"data":{"unixTimestampSeconds":SECONDS}})";

TEST_F(ServerTimeHttp, SyncsFromTheStubAndItsDateHeader) {
    const int64_t now = std::time(nullptr);
    auto& clock = Singleton<vel::IClock>::getMutable();
    systemNow = vel::SystemTimePoint(seconds(now));
    // 10 s behind the system clock lies within the 30 s window, so the clock takes the system
    // time.
    control(200, kAnswer, now - 10);
    auto object = make();
    syncOnce(*object);
    // One query, though make() posted one too: that one finds this request in flight and returns.
    EXPECT_EQ(countLog("QUERY /graphql query getServerTimestamp { unixTimestampSeconds }\n"), 1u);
    EXPECT_LE(std::abs(clock.nowSeconds() - now), 2);
    EXPECT_EQ(updates, 1u);

    // 40 s behind is outside the window, so the server's time wins.
    control(200, kAnswer, now - 40);
    syncOnce(*object);
    EXPECT_LE(std::abs(clock.nowSeconds() - (now - 40)), 2);

    // The date is 20 s later than the body and replaces it; in the next step, at 40 s, it is
    // ignored.
    control(200, kAnswer, now - 1000, now - 980);
    syncOnce(*object);
    EXPECT_LE(std::abs(clock.nowSeconds() - (now - 980)), 2);

    control(200, kAnswer, now - 1000, now - 960);
    syncOnce(*object);
    EXPECT_LE(std::abs(clock.nowSeconds() - (now - 1000)), 2);
    EXPECT_EQ(updates, 4u);
}

TEST_F(ServerTimeHttp, FailedAnswersLeaveTheClock) {
    const int64_t now = std::time(nullptr);
    auto& clock = Singleton<vel::IClock>::getMutable();
    systemNow = vel::SystemTimePoint(seconds(now));
    // The constructor only posts its query, so control.json can still be written before a request
    // goes out.
    auto object = make();
    control(500, kAnswer, now - 5000);
    syncOnce(*object);
    control(200, R"({"data":{}})", now - 5000);
    syncOnce(*object);
    // Valid JSON, but a floating-point number, which integerSeconds turns into 0.
    control(200, R"({"data":{"unixTimestampSeconds":1e300}})", now - 5000);
    syncOnce(*object);
    EXPECT_EQ(updates, 0u);
    EXPECT_FALSE(clock.trustedNow().has_value());
    EXPECT_LE(std::abs(clock.nowSeconds() - now), 2);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::WARN, "[clock] attempt to sync server time failed"), 3u);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::ERROR, "unixTimestampSeconds query failed with 500."), 1u);
}

// No address is a supported set-up: no request, one INFO line however often it is asked, and the
// schedule's back-off (its WARN) as for any failed attempt.
TEST_F(ServerTimeHttp, WithoutAnAddressNothingIsSentAndNothingIsAnError) {
    config.set("graphql.url", std::string(), vel::config::ConfigScope::App);
    auto object = make();
    syncOnce(*object);
    syncOnce(*object);
    EXPECT_EQ(updates, 0u);
    EXPECT_EQ(countLog("QUERY "), 0u);
    // At most one, not exactly one: the once_flag lasts for the whole process, so an earlier run
    // in it may have used up the line.
    EXPECT_LE(linesStartingWith(services, vel::LogSeverity::INFO, "No graphql url configured"), 1u);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::ERROR, ""), 0u);
}

}  // namespace
