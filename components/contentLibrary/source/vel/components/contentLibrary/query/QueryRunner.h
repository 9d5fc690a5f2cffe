#pragma once

// One GraphQL query of the content library, retried with exponential back-off while the answer
// is not exactly HTTP 200, and handed to its owner as a QueryResult on the owner's queue. The
// runner only transports: the owner parses the body and decides what a failure means.
//
// Threads: the constructor runs on the owner's thread and sends at once. Each attempt's success
// test, getResult and the callback run on a thread of QueryConfig::callbackQueue; a retry is sent
// from "global-compute" when its timer fires. The callback runs once, or never when the runner is
// destroyed first; it may destroy the runner, which is not touched after the callback starts.
// The runner takes no lock of its own, so its owner orders it with its answers: it is made where
// the callback cannot come before the owner holds it (on callbackQueue when that queue is served
// by one thread, or under a lock the callback takes too), and destroyed on callbackQueue or
// while no answer is being handled there, since the success test and the completion reach into it.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <quarn/stdc/Stopwatch.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vel::components::contentLibrary::query {

struct QueryConfig {
    // Named in every log line. The view is kept, so the text must outlive the runner: callers
    // pass literals.
    std::string_view name;
    vel::foundation::WorkQueueHandle callbackQueue;
    // Every attempt, the first included.
    uint8_t maxAttempts = 0;
    std::chrono::milliseconds initialRetryDelay{0};
    float retryDelayMultiplier = 0.0f;
};

struct QueryResult {
    // The HTTP layer's classification of the last attempt: an HTTP code or a low client-side
    // code (1 ConnectionToServerTimedOut, ...). 200 is success.
    int32_t status = 0;
    // The raw code the server sent.
    int32_t responseCode = 200;
    // From the runner's construction to the building of the result.
    std::chrono::milliseconds totalTime{0};
    // The last HTTP exchange as the HTTP layer measured it.
    std::chrono::milliseconds requestTime{0};
    uint16_t attempt = 0;
    // Transport (socket or TLS) error of the last attempt; 0 when none.
    int32_t networkError = 0;
    // The "x-request-id" response header when the answer had one.
    std::optional<std::string> requestId;
    std::string body;
    std::array<uint8_t, 20> certificateFingerprint{};
};

using QueryCallback = vel::foundation::WrappedTask<void(QueryResult&&)>;

class QueryRunner {
public:
    // Sends the query at once; there is no start and no cancel call.
    QueryRunner(vel::services::graphql::Query&& query, QueryConfig&& config, QueryCallback&& callback);
    // Abandons an outstanding attempt or pending retry: nothing more is sent or delivered.
    ~QueryRunner();
    QueryRunner(const QueryRunner&) = delete;
    QueryRunner& operator=(const QueryRunner&) = delete;
    QueryRunner(QueryRunner&&) = delete;
    QueryRunner& operator=(QueryRunner&&) = delete;

private:
    // The retry link's success test, on callbackQueue.
    bool isSuccess(const vel::services::HttpResultPair& result, uint8_t maxAttempts);

    Quarn::StdC::Stopwatch mStopwatch;
    // The only strong owner of the retry executor: it keeps the whole query alive.
    std::shared_ptr<void> mRequestHandle;
    std::string_view mName;
    // The attempt under way; written by the success test, read by the completion.
    std::atomic<uint8_t> mAttempt;
};

// Stops the stopwatch and builds the result of an answer; writes the end line.
QueryResult getResult(const vel::services::graphql::GraphQLResponse& response, std::string_view name,
                      Quarn::StdC::Stopwatch& stopwatch, uint8_t attempt);

}  // namespace vel::components::contentLibrary::query
