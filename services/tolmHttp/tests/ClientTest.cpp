// The client and its worker against a python3 HTTP/1.1 server that logs every accept, request
// (with the client's port and the number of requests in progress) and close; and the client
// entry functions over a client installed as the process's instance.

#include "TolmHttpTestPeers.h"

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/logging/Log.h>
#include <vel/services/http/IoRetryExecutor.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace {

using namespace tolmhttp_test;
using vel::foundation::utils::Singleton;
using vel::services::HttpRequest;
using vel::services::HttpResultPair;
using vel::services::HttpStatus;
using vel::services::IHttpClient;
using vel::services::tolmHttp::TolmHttpClient;

// Longer than the slowest reply asked for here (5000 ms), so a completion that never comes ends as
// a failed wait instead of a hang.
constexpr auto kWait = std::chrono::seconds(20);

// Every completion by request id, with how often it came.
class Completions {
public:
    // The callback holds a plain pointer to this object, which therefore has to live until the
    // last completion has run. Tests either declare it outside the client's block or wait for
    // every tag before leaving.
    IHttpClient::Completion completion(std::string tag) {
        return IHttpClient::Completion(
                [this, tag](HttpResultPair&& pair) {
                    std::lock_guard lock(mMutex);
                    auto& entry = mByTag[tag];
                    ++entry.count;
                    // A second completion for a tag replaces the pair, but the count keeps
                    // growing, so exactly-once checks compare the count with 1.
                    entry.pair = std::move(pair);
                    entry.thread = std::this_thread::get_id();
                    mChanged.notify_all();
                },
                VEL_SOURCE_LOCATION);
    }
    // Runs the task in place, on whichever thread the client dispatches from, so completions need
    // no work queue.
    static IHttpClient::Dispatcher direct() {
        return [](vel::foundation::UniqueFunction<void()>&& task) { task(); };
    }
    // Counts distinct tags, not completions: a tag completed twice still counts once. The number
    // is a running total, so after ten requests the next one is awaited with 11. Returns false
    // when kWait runs out.
    bool waitFor(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWait, [&] { return mByTag.size() >= n; });
    }
    size_t size() {
        std::lock_guard lock(mMutex);
        return mByTag.size();
    }
    int count(const std::string& tag) {
        std::lock_guard lock(mMutex);
        // Looks the tag up first because operator[] would insert an empty entry, which size and
        // waitFor would then count as a completed request.
        return mByTag.count(tag) ? mByTag[tag].count : 0;
    }
    // Ask only for tags that have completed: an unknown tag gets an empty entry inserted, and that
    // raises the total seen by waitFor. The result is a copy made under the lock.
    HttpResultPair pair(const std::string& tag) {
        std::lock_guard lock(mMutex);
        return mByTag[tag].pair;
    }

private:
    struct Entry {
        int count = 0;
        HttpResultPair pair;
        std::thread::id thread;
    };
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, Entry> mByTag;
};

// Kept alive: without the header a request asks the server to close.
HttpRequest get(const std::string& url, int timeoutMs = 0) {
    HttpRequest request;
    request.url = url;
    request.headers.set("Connection", "keep-alive");
    request.timeout = std::chrono::milliseconds(timeoutMs);
    return request;
}

// The fields follow the order in which they stand after the word REQ in the log. The time is in
// seconds: a test compares a difference of 0.7 with a delay of 800 ms.
struct RequestLine {
    std::string path;
    int port = 0;
    int active = 0;
    double time = 0;
};

// Returns the logged requests whose path starts with the prefix, in log order. It first waits for
// each line counted so far, then reads the whole log again.
std::vector<RequestLine> requestLines(const CountingServer& server, const std::string& prefix) {
    std::vector<RequestLine> lines;
    const size_t n = server.count("REQ ");
    for (size_t i = 1; i <= n; ++i) {
        std::string line;
        server.waitFor("REQ ", line, i);
    }
    std::istringstream text(Quarn::Test::ReadFile(server.logPath()));
    std::string word;
    // Reads word by word, so lines of other kinds fall through until the next REQ. For example
    // "REQ /slow?ms=300 50001 2 12.5" gives that path, port 50001, 2 active requests and time
    // 12.5.
    while (text >> word) {
        if (word != "REQ") continue;
        RequestLine line;
        text >> line.path >> line.port >> line.active >> line.time;
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. It lets "/?q=" leave out the "/slow" request logged by the same
        // server.
        if (line.path.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Lists the threads of this process and compares their names. Linux cuts a thread name to 15
// characters; the 12 of the prefix fit, whatever follows them.
bool anyWorkerThread() {
    DIR* tasks = opendir("/proc/self/task");
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        // Skips the "." and ".." entries. A thread that ends before its comm file is read leaves
        // the name empty, which matches nothing.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("http-worker-", 0) == 0) found = true;
    }
    closedir(tasks);
    return found;
}

class Client : public Connection {};

// For each row the highest number of requests in progress, the number of distinct client ports and
// the number of new accepts have to agree, so connections are neither exceeded nor opened
// needlessly.
TEST_F(Client, PoolLimitsConcurrencyAndQueuesInOrder) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    struct Row {
        size_t limit;
        int most;
    };
    // The last two rows check the bounds of the limit: 0 acts as 1, and 9 acts as 4.
    for (const Row row : {Row{4, 4}, Row{0, 1}, Row{9, 4}}) {
        SCOPED_TRACE(row.limit);
        // The rows share one server and one log; the limit in the path keeps their lines apart, as
        // in "/slow?ms=300&l=9".
        const std::string prefix = "/slow?ms=300&l=" + std::to_string(row.limit);
        // Accepts add up over the rows, so only the increase is compared.
        const size_t acceptsBefore = server.count("ACCEPT");
        Completions done;
        {
            TolmHttpClient client(row.limit);
            for (int i = 0; i < 6; ++i) {
                client.sendRequest(get(server.url(prefix + "&i=" + std::to_string(i))),
                                   done.completion(std::to_string(i)), Completions::direct());
            }
            ASSERT_TRUE(done.waitFor(6));
        }
        for (int i = 0; i < 6; ++i) EXPECT_EQ(done.pair(std::to_string(i)).response.statusCode, 200);
        const auto lines = requestLines(server, prefix);
        ASSERT_EQ(lines.size(), 6u);
        std::set<int> ports;
        int most = 0;
        for (const auto& line : lines) {
            ports.insert(line.port);
            most = std::max(most, line.active);
        }
        EXPECT_EQ(most, row.most);
        EXPECT_EQ(ports.size(), static_cast<size_t>(row.most));
        EXPECT_EQ(server.count("ACCEPT") - acceptsBefore, static_cast<size_t>(row.most));
        // With four running at once, the fifth and sixth log lines belong to the queued requests.
        // The set sorts its paths, so "&i=4" is compared first even if "&i=5" arrived earlier.
        if (row.limit == 4) {
            // The two queued ones last, on connections that were used before. They go out on two
            // connections at about the same time, so the server may see either first.
            EXPECT_THAT((std::set<std::string>{lines[4].path, lines[5].path}),
                        testing::ElementsAre(testing::EndsWith("&i=4"), testing::EndsWith("&i=5")));
            std::set<int> firstFour;
            for (int i = 0; i < 4; ++i) firstFour.insert(lines[i].port);
            EXPECT_TRUE(firstFour.count(lines[4].port));
            EXPECT_TRUE(firstFour.count(lines[5].port));
        }
    }
}

TEST_F(Client, ConnectionsAreKeptAliveUntilTheServerCloses) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpClient client(4);
    Completions done;
    for (int i = 0; i < 10; ++i) {
        client.sendRequest(get(server.url("/")), done.completion(std::to_string(i)), Completions::direct());
        // Each request has to finish before the next is sent; overlapping ones could open up to
        // four connections.
        ASSERT_TRUE(done.waitFor(static_cast<size_t>(i) + 1));
    }
    const auto lines = requestLines(server, "/");
    ASSERT_EQ(lines.size(), 10u);
    // The same client port on each line means that the same connection was used.
    for (const auto& line : lines) EXPECT_EQ(line.port, lines[0].port);
    EXPECT_EQ(server.count("ACCEPT"), 1u);

    // The server closes after this reply, so the request after it needs a new connection, the
    // second accept in all.
    client.sendRequest(get(server.url("/close")), done.completion("close"), Completions::direct());
    ASSERT_TRUE(done.waitFor(11));
    client.sendRequest(get(server.url("/")), done.completion("after"), Completions::direct());
    ASSERT_TRUE(done.waitFor(12));
    EXPECT_EQ(done.pair("after").response.statusCode, 200);
    EXPECT_EQ(server.count("ACCEPT"), 2u);
}

TEST_F(Client, TwoPortsOfAHostHaveTwoPools) {
    CountingServer first;
    CountingServer second;
    ASSERT_NE(first.port(), 0);
    ASSERT_NE(second.port(), 0);
    // A limit of 1 would make a shared pool visible: the second request would start about 0.8 s
    // after the first, beyond the 0.7 allowed below.
    TolmHttpClient client(1);
    Completions done;
    client.sendRequest(get(first.url("/slow?ms=800")), done.completion("a"), Completions::direct());
    client.sendRequest(get(second.url("/slow?ms=800")), done.completion("b"), Completions::direct());
    ASSERT_TRUE(done.waitFor(2));
    const auto a = requestLines(first, "/slow");
    const auto b = requestLines(second, "/slow");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // With one pool of one connection the second would start only after the first ended.
    EXPECT_LT(std::abs(a[0].time - b[0].time), 0.7);
}

TEST_F(Client, CancellingARunningRequestHandsItsConnectionToTheOldestQueued) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    // With one connection allowed, both later requests have to queue behind the slow one.
    TolmHttpClient client(1);
    Completions done;
    const auto started = std::chrono::steady_clock::now();
    const uint32_t slow =
            client.sendRequest(get(server.url("/slow?ms=5000")), done.completion("slow"), Completions::direct());
    client.sendRequest(get(server.url("/?q=1")), done.completion("q1"), Completions::direct());
    client.sendRequest(get(server.url("/?q=2")), done.completion("q2"), Completions::direct());
    // The cancel has to hit a request that is already at the server, not one still waiting to be
    // sent.
    ASSERT_TRUE(server.waitFor("REQ /slow"));
    client.cancelRequest(slow);
    ASSERT_TRUE(done.waitFor(3));
    // Less than the 5 s of the slow reply, so the queued requests cannot have waited for it to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(done.pair("slow").response.status, HttpStatus::OperationManuallyCancelled);
    EXPECT_EQ(done.count("slow"), 1);
    // The cancelled connection still has a reply outstanding and is closed. What the queued
    // requests take over is its place in the limit.
    EXPECT_TRUE(server.waitFor("CLOSED"));
    EXPECT_EQ(done.pair("q1").response.statusCode, 200);
    EXPECT_EQ(done.pair("q2").response.statusCode, 200);
    const auto lines = requestLines(server, "/?q=");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].path, "/?q=1");
}

TEST_F(Client, DestructionCompletesEveryRequestOnceAsCancelled) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    Completions done;
    {
        // Three of the five requests run and two stay queued, so destruction has to complete both
        // kinds.
        TolmHttpClient client(3);
        for (int i = 0; i < 5; ++i) {
            client.sendRequest(get(server.url("/slow?ms=5000&i=" + std::to_string(i))),
                               done.completion(std::to_string(i)), Completions::direct());
        }
        std::string line;
        // The third such line shows that all three places are taken before the client goes.
        ASSERT_TRUE(server.waitFor("REQ /slow", line, 3));
        // Shows that the name check does find a running worker; otherwise the check for none after
        // destruction would prove nothing.
        EXPECT_TRUE(anyWorkerThread());
    }
    // There is no wait here: the destructor has to deliver every completion before it returns.
    ASSERT_EQ(done.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(done.count(std::to_string(i)), 1);
        EXPECT_EQ(done.pair(std::to_string(i)).response.status, HttpStatus::OperationManuallyCancelled);
    }
    EXPECT_FALSE(anyWorkerThread());
}

// Consecutive ids from alternating clients show one shared counter. The exact steps of one hold
// because nothing else sends in between.
TEST_F(Client, RequestIdsCountAcrossClients) {
    TolmHttpClient first(1);
    TolmHttpClient second(1);
    Completions done;
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    const uint32_t a = first.sendRequest(get(server.url("/")), done.completion("a"), Completions::direct());
    const uint32_t b = second.sendRequest(get(server.url("/")), done.completion("b"), Completions::direct());
    const uint32_t c = first.sendRequest(get(server.url("/")), done.completion("c"), Completions::direct());
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    // The completions point into an object that is destroyed before the clients, so all three have
    // to arrive first.
    ASSERT_TRUE(done.waitFor(3));
}

class BlockedNetwork : public Client {
protected:
    void SetUp() override {
        Client::SetUp();
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        config.set("qa.reportNoInternet", true, vel::config::ConfigScope::App);
        Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<
                vel::services::platform::FeatureConnectivity>(config);
    }
    void TearDown() override {
        // Reverse order of SetUp: the connectivity object was created from the config, so it goes
        // before the config does.
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        Client::TearDown();
    }
};

TEST_F(BlockedNetwork, RequestsFailAtOnceAndPreconnectsOnlyLog) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the test setting is read only in configurable builds";
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpClient client(4);
    Completions done;
    client.preconnect(server.url("/"), vel::domain::model::FeatureArea{-1});
    client.sendRequest(get(server.url("/")), done.completion("a"), Completions::direct());
    ASSERT_TRUE(done.waitFor(1));
    const auto response = done.pair("a").response;
    EXPECT_EQ(response.status, HttpStatus::NetworkDisabledError);
    EXPECT_EQ(response.errorCode, 0xA0C8FF92u);
    // Neither the preconnect nor the request reached the server.
    EXPECT_EQ(server.count("ACCEPT"), 0u);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::DEBUG,
                                "Skipping preconnect: networking is intentionally blocked"),
              1u);
}

TEST_F(Client, APreconnectedConnectionServesTheFirstRequest) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    TolmHttpClient client(4);
    Completions done;
    // The path plays no part in a preconnect: requests for a different path on this server use the
    // connection it opened.
    client.preconnect(server.url("/ignored/path"), vel::domain::model::FeatureArea{-1});
    ASSERT_TRUE(server.waitFor("ACCEPT 1"));
    // An id of 0 names no request: the preconnected connection stays.
    client.cancelRequest(vel::services::kInvalidRequestHandle);
    client.sendRequest(get(server.url("/")), done.completion("a"), Completions::direct());
    ASSERT_TRUE(done.waitFor(1));
    client.sendRequest(get(server.url("/")), done.completion("b"), Completions::direct());
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.pair("a").response.statusCode, 200);
    EXPECT_EQ(server.count("ACCEPT"), 1u);
    EXPECT_EQ(server.count("CLOSED"), 0u);
    // Two requests were completed but the line appears once, for the first of them.
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::INFO, "First request after preconnect completed"), 1u);
}

TEST_F(Client, WithoutAWakePipeRequestsFailAtOnce) {
    // All descriptors but one taken: the worker's pipe cannot be made. A worker made first lets
    // the sanitizers' type checks of the same code pass without descriptors of their own.
    { vel::services::tolmHttp::TolmHttpClientWorker warm(4); }
    VEL_LOG(ERROR, "warming the type checks of the log path");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Keeps the loop that takes every descriptor short. Only the soft limit is lowered, so the
    // process may raise it again afterwards.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    while (true) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    ASSERT_FALSE(taken.empty());
    // Frees exactly one descriptor. A pipe needs two, so creating it still fails.
    close(taken.back());
    taken.pop_back();
    auto worker = std::make_unique<vel::services::tolmHttp::TolmHttpClientWorker>(4);
    // Descriptors and limit are restored before the next check, which could otherwise leave the
    // test and leave later ones without descriptors.
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(worker->hasWakePipe());
    auto client = std::make_unique<TolmHttpClient>(std::move(worker));

    EXPECT_FALSE(client->isReady());
    Completions done;
    client->sendRequest(get("http://127.0.0.1:9/"), done.completion("a"), Completions::direct());
    // Checked without waiting: the direct dispatcher has run the completion before sendRequest
    // returned.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.pair("a").response.status, HttpStatus::UnknownNetworkError);
    auto stream = client->sendStreamingRequest(get("http://127.0.0.1:9/"), 0, [](vel::services::HttpStreamingError) {});
    // The failure comes as the stream's first event, a completion whose head carries the status,
    // with no data before it.
    const auto event = stream->getNextEvent(1024);
    ASSERT_TRUE(std::holds_alternative<vel::services::HttpStreamingComplete>(event));
    EXPECT_EQ(std::get<vel::services::HttpStreamingComplete>(event).head.status, HttpStatus::UnknownNetworkError);
    // Nothing is checked here beyond the call returning without a pipe.
    client->preconnect("http://127.0.0.1:9/", vel::domain::model::FeatureArea{-1});
    stream.reset();
    client.reset();
    // Destroying the client must not complete the failed request a second time.
    EXPECT_EQ(done.count("a"), 1);
}

}  // namespace
