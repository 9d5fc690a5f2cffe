#pragma once

// Keeps the process's trusted clock in step with the backend: asks the GraphQL endpoint for the
// server's Unix time, sets the clock from the answer, resyncs hourly, retries failures with
// growing delays while the network is there, and starts again when the network comes back.
// All work runs on the queue given at construction.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vel::services::servertime {

// The query document, sent collapsed in the URL of a GET.
extern const char* const kServerTimeQuery;

// Where the object reaches outside itself; tests hand in their own.
struct ServerTimeHooks {
    // A single-shot timer running task on the object's queue after delay; releasing the result
    // cancels it. Empty: WorkQueueHandle::createTimer.
    std::function<std::shared_ptr<void>(std::function<void()> task, std::chrono::milliseconds delay)> startTimer;
    // Sends one query and calls back on the queue with the seconds (below 1 on failure). Empty:
    // queryServerTime.
    std::function<void(std::function<void(long long)>&&)> sendQuery;
    // The machine's system time. Empty: the system clock.
    std::function<vel::SystemTimePoint()> systemNow;
    // The monotonic time the new trusted time is anchored at. Empty: the steady clock.
    std::function<vel::SteadyTimePoint()> steadyNow;
};

class ServerTime {
public:
    ServerTime(vel::foundation::WorkQueueHandle queue,
               std::function<void(std::chrono::system_clock::time_point)> onTimeUpdated, ServerTimeHooks hooks = {});
    ~ServerTime();
    ServerTime(const ServerTime&) = delete;
    ServerTime& operator=(const ServerTime&) = delete;

    // Starts one attempt unless one is in flight. On the queue's thread.
    void query();
    // From any thread: posts a query when available, else cancels the pending timer.
    void handleNetworkChanged(bool available);
    // One attempt's outcome: the server's seconds, or below 1 for a failure.
    void processServerFnResult(int64_t seconds);

private:
    void post(void (*action)(ServerTime&), const vel::foundation::SourceLocation& location);

    int32_t mFailedAttempts = 0;
    uint32_t mNetworkCallbackId = 0;
    bool mQueryInFlight = false;
    std::shared_ptr<void> mTimer;
    vel::foundation::WorkQueueHandle mQueue;
    std::function<void(std::chrono::system_clock::time_point)> mOnTimeUpdated;
    ServerTimeHooks mHooks;
    // Tasks and completions hold it weakly and do nothing once the object is gone.
    std::shared_ptr<ServerTime*> mSelf;
};

void queryServerTime(vel::foundation::WorkQueueHandle queue, std::function<void(long long)>&& callback);
// The seconds of an answer, or 0 when it holds none.
int64_t handleQueryTimeResponse(const vel::services::graphql::GraphQLResponse& response);

}  // namespace vel::services::servertime
