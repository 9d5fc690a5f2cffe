#include <vel/components/contentLibrary/query/QueryRunner.h>

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/IoRetryExecutor.h>
#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::components::contentLibrary::query {

namespace {

using vel::services::HttpRequest;
using vel::services::HttpResultPair;
using vel::services::graphql::GraphQLResponse;
using RetryExecutor =
        vel::services::httpUtils::IoRetryExecutor<vel::foundation::ExponentialBackoff, HttpRequest, HttpResultPair>;

// No back-off wait is longer, whatever the multiplier.
constexpr std::chrono::milliseconds kMaxRetryDelay{15000};

}  // namespace

QueryRunner::QueryRunner(vel::services::graphql::Query&& query, QueryConfig&& config, QueryCallback&& callback)
    : mStopwatch(Quarn::StdC::Stopwatch::kUnitsMilliseconds, true), mName(config.name), mAttempt(1) {
    const uint8_t maxAttempts = config.maxAttempts;
    RetryExecutor::Params params{
            vel::foundation::ExponentialBackoff(maxAttempts, config.initialRetryDelay, kMaxRetryDelay,
                                                config.retryDelayMultiplier),
            [this, maxAttempts](const HttpResultPair& result) { return isSuccess(result, maxAttempts); },
            vel::foundation::getGlobalComputeQueue()};

    VEL_LOG(INFO, "Welk query [{}] starting attempt=[{}/{}]", mName, 1, maxAttempts);

    auto link = vel::services::graphql::link(
            RetryExecutor::link(vel::services::httpUtils::makeDefaultLink(), std::move(params)));

    // The callback may destroy this runner: after it is called nothing here is touched, and the
    // task itself lives in the retry executor, which the running delivery keeps alive.
    vel::foundation::WrappedTask<void(GraphQLResponse &&)> completion(
            [this, callback = std::move(callback)](GraphQLResponse&& response) mutable {
                QueryResult result = getResult(response, mName, mStopwatch, mAttempt.load());
                callback(std::move(result));
            },
            vel::foundation::SourceLocation{"", "QueryRunner", __LINE__});

    mRequestHandle = link(std::move(query), std::move(completion),
                          vel::foundation::concurrency::WorkQueueExecutor(config.callbackQueue));
}

QueryRunner::~QueryRunner() { mRequestHandle.reset(); }

bool QueryRunner::isSuccess(const HttpResultPair& result, uint8_t maxAttempts) {
    const auto status = static_cast<int32_t>(result.response.status);
    // Exactly 200: a 204 without a body is no answer to a query.
    if (status == 200) return true;
    const uint8_t attempt = ++mAttempt;
    VEL_LOG(WARN, "Welk query [{}] failed with status=[{}] retrying, attempt=[{}/{}]", mName, status, attempt,
            maxAttempts);
    return false;
}

QueryResult getResult(const GraphQLResponse& response, std::string_view name, Quarn::StdC::Stopwatch& stopwatch,
                      uint8_t attempt) {
    QueryResult result;
    stopwatch.Stop();
    result.totalTime = std::chrono::milliseconds(static_cast<int64_t>(stopwatch.GetElapsedTime()));
    if (const auto found = response.headers.find("x-request-id"); found != response.headers.end()) {
        result.requestId = found->second;
    }
    result.attempt = attempt;
    result.status = static_cast<int32_t>(response.status);
    result.responseCode = response.statusCode;
    result.networkError = static_cast<int32_t>(response.errorCode);
    result.body = response.body;
    result.requestTime = response.elapsed;
    result.certificateFingerprint = response.certificateHash;
    VEL_LOG(INFO, "Welk query [{}] ended, attempt=[{}], status=[{}], totalTime=[{}] milliseconds", name, result.attempt,
            result.responseCode, result.totalTime.count());
    return result;
}

}  // namespace vel::components::contentLibrary::query
