// The client entry functions and links over a client installed as the process's instance,
// against the logging HTTP server.

#include "TolmHttpTestPeers.h"

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/IoRetryExecutor.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace tolmhttp_test;
using vel::foundation::utils::Singleton;
using vel::services::HttpRequest;
using vel::services::HttpResultPair;
using vel::services::HttpStatus;
using vel::services::IHttpClient;

// Unlike the helper in ClientTest.cpp this sets no Connection header, so the server is asked to
// close after the reply.
HttpRequest get(const std::string& url, int timeoutMs = 0) {
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(timeoutMs);
    return request;
}

// One work queue served by one thread, and the client installed as the process's instance.
class Entry : public Connection {
protected:
    void SetUp() override {
        Connection::SetUp();
        // The queue has to exist before the thread below makes its handle. The name is the same
        // one the tests use for their own handles.
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams("entry-test")}));
        mQueueThread = std::thread([this] {
            const vel::foundation::WorkQueueHandle queue("entry-test");
            while (mRunning.load()) {
                vel::foundation::WorkItem item;
                // A pop that yields no item leads back to the flag, which lets the loop end once
                // the queues are stopped.
                if (queue.pop(item)) item.execute();
            }
        });
        // The entry functions reach the client through this singleton, so it is installed before
        // the test body runs.
        Singleton<IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(4);
    }
    void TearDown() override {
        // The client goes first, while the queue is still served, so that work it hands over while
        // ending can still run.
        Singleton<IHttpClient>::destroy();
        // Cleared before the queues are stopped; in the other order the thread could wake, still
        // read true and go back to pop.
        mRunning.store(false);
        vel::foundation::stopAllWorkQueueThreads();
        // The thread uses a queue handle until it ends, so it is joined before the queue system is
        // taken down.
        mQueueThread.join();
        vel::foundation::termWorkQueueSystem();
        Connection::TearDown();
    }

    std::atomic<bool> mRunning{true};
    std::thread mQueueThread;
};

TEST_F(Entry, ADroppedHandleCancelsAndItsCompletionNeverRuns) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    // Shared with the handler, so the flag stays valid however long the handler is kept.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> handle = vel::services::HttpClient::execute(
            get(server.url("/slow?ms=5000")),
            vel::services::HttpResultHandler([ran](HttpResultPair&&) { ran->store(true); }, VEL_SOURCE_LOCATION),
            vel::foundation::concurrency::DirectDispatchExecutor());
    // Makes sure that the request is under way when its handle is dropped.
    ASSERT_TRUE(server.waitFor("REQ /slow"));
    // The handle is the last reference, and releasing it is what cancels the request.
    handle.reset();
    // A later request on the same worker runs after the cancel was carried out.
    const HttpResultPair after = vel::services::httpUtils::executeAsFuture(get(server.url("/")));
    EXPECT_EQ(after.response.statusCode, 200);
    EXPECT_FALSE(ran->load());
}

TEST_F(Entry, AFutureOfASilentServerTimesOut) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    // The server accepts this path but sends no reply, so only the 200 ms timeout can end the
    // request.
    const HttpResultPair pair = vel::services::httpUtils::executeAsFuture(get(server.url("/silent"), 200));
    EXPECT_EQ(pair.response.status, HttpStatus::ConnectionToServerTimedOut);
    // The result carries the request back, also on failure.
    EXPECT_EQ(pair.request.url, server.url("/silent"));
}

TEST_F(Entry, ExecuteHttpRequestCompletesOnItsQueue) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    std::promise<std::pair<std::thread::id, int>> done;
    const uint32_t id = vel::services::executeHttpRequest(
            get(server.url("/")), vel::foundation::WorkQueueHandle("entry-test"),
            [&](HttpRequest&& request, vel::services::HttpResponse&& response) {
                EXPECT_EQ(request.url, server.url("/"));
                done.set_value({std::this_thread::get_id(), response.statusCode});
            },
            VEL_SOURCE_LOCATION);
    EXPECT_NE(id, vel::services::kInvalidRequestHandle);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [thread, status] = future.get();
    // Shows that the callback went through the queue and did not run on the client's worker or the
    // calling thread.
    EXPECT_EQ(thread, mQueueThread.get_id());
    EXPECT_EQ(status, 200);
}

using Retry = vel::services::httpUtils::IoRetryExecutor<vel::foundation::FixedLengthWait, HttpRequest, HttpResultPair>;

// Waits the same time before each retry and treats a reply other than 200 as a reason to send
// again.
Retry::Params retryParams(std::chrono::milliseconds wait) {
    Retry::Params params;
    params.strategy = vel::foundation::FixedLengthWait(5, wait);
    params.successTest = [](const HttpResultPair& pair) { return pair.response.statusCode == 200; };
    // Has to be the queue served by the fixture's thread, as work put on an unserved queue would
    // not run.
    params.queue = vel::foundation::WorkQueueHandle("entry-test");
    return params;
}

TEST_F(Entry, TheRetryLinkSendsUntilSuccess) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    auto link = Retry::link(vel::services::httpUtils::makeDefaultLink(), retryParams(std::chrono::milliseconds(10)));
    auto context = vel::foundation::concurrency::toFutureContext<HttpRequest, HttpResultPair>(
            std::move(link), get(server.url("/flaky?a=3")));
    ASSERT_EQ(context->future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const HttpResultPair pair = context->future.get();
    EXPECT_EQ(pair.response.statusCode, 200);
    // The path asks for success at the third request: two replies fail, the third has status 200
    // and body "3", and the log shows three requests.
    EXPECT_EQ(pair.response.body, "3");
    {
        // The promise is set before the flag, both under the context's mutex.
        std::lock_guard lock(context->mutex);
        EXPECT_TRUE(context->done.load());
    }
    EXPECT_EQ(server.count("REQ /flaky?a=3"), 3u);
}

TEST_F(Entry, ADroppedRetryHandleSendsNoMore) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The 100 ms wait leaves time to drop the handle after the first try. The 500 ms request
    // further down covers five such waits, so a retry still pending would show in the log.
    auto link = Retry::link(vel::services::httpUtils::makeDefaultLink(), retryParams(std::chrono::milliseconds(100)));
    std::shared_ptr<void> handle =
            link(get(server.url("/flaky?b=3")),
                 vel::services::HttpResultHandler([ran](HttpResultPair&&) { ran->store(true); }, VEL_SOURCE_LOCATION),
                 vel::foundation::concurrency::DirectDispatchExecutor());
    ASSERT_TRUE(server.waitFor("REQ /flaky?b=3"));
    handle.reset();
    // Released too, so that neither the handle nor the link is left to keep the retries going.
    link = nullptr;
    // Longer than a retry's wait.
    const HttpResultPair later = vel::services::httpUtils::executeAsFuture(get(server.url("/slow?ms=500")));
    EXPECT_EQ(later.response.statusCode, 200);
    EXPECT_EQ(server.count("REQ /flaky?b=3"), 1u);
    EXPECT_FALSE(ran->load());
}

TEST_F(Entry, ReadStreamingDataGivesTheChunksThenNothing) {
    CountingServer server;
    ASSERT_NE(server.port(), 0);
    auto response = vel::services::sendStreamingHttpRequest(get(server.url("/stream?5000")), 0,
                                                            [](vel::services::HttpStreamingError) {});
    size_t total = 0;
    // An empty result ends the loop. 5000 bytes in chunks of at most 1024 take five rounds or
    // more, since four give only 4096.
    while (const auto chunk = vel::services::readStreamingData(*response, 1024)) {
        EXPECT_LE(chunk->size(), 1024u);
        total += chunk->size();
        // Reports the chunk as consumed once its size has been counted.
        response->finishedBytes(chunk->size());
    }
    EXPECT_EQ(total, 5000u);
}

TEST_F(Entry, NoInstalledClient) {
    Singleton<IHttpClient>::destroy();
    // Without a client a cancel returns quietly, while clearing the pool on the next line throws.
    vel::services::cancelHttpRequest(7);
    EXPECT_THROW(vel::services::clearHttpConnectionPool(), std::logic_error);
    // Installs a client again, so that TearDown finds one to destroy.
    Singleton<IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(1);
}

}  // namespace
