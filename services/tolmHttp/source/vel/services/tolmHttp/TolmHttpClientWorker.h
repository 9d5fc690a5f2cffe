#pragma once

// The engine of one HTTP client: one thread "http-worker-<n>" that does all of the client's
// networking. It takes commands from a locked list, keeps a pool of connections per host, binds
// requests to free connections, queues the rest in arrival order and pumps every transfer. It
// sleeps on its wake pipe and on the sockets of connections that wait for a response, ticking
// every 30 ms while anything waits on the network. queueCommand, start and stop may be called
// from any thread; everything else belongs to the worker thread.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>
#include <vel/services/tolmHttp/TolmHttpWakeSignal.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <quarn/thread/Thread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::services::tolmHttp {

enum class CommandType : int32_t {
    StartRequest = 0,
    CancelRequest = 1,
    ClearConnectionPool = 2,
    Preconnect = 3,
    Stop = 4,
};

struct Command {
    explicit Command(CommandType commandType = CommandType::StartRequest, uint32_t id = 0)
        : type(commandType), requestId(id) {}

    CommandType type;
    uint32_t requestId;
    TolmRequestHandlerRef handler;
    std::string url;
    vel::domain::model::FeatureArea featureArea{-1};
};

class alignas(64) TolmHttpClientWorker {
public:
    using Clock = std::chrono::steady_clock;

    // The limit is kept within 1 to 4. The thread is not started.
    explicit TolmHttpClientWorker(size_t maxConnectionsPerHost);
    ~TolmHttpClientWorker();
    TolmHttpClientWorker(const TolmHttpClientWorker&) = delete;
    TolmHttpClientWorker& operator=(const TolmHttpClientWorker&) = delete;

    // False without a wake pipe; otherwise starts the thread once and returns whether the
    // networking SDK was open when it began.
    bool start();
    // Ends the thread (every request it held is cancelled), then cancels the requests of the
    // commands it never took.
    void stop();
    void queueCommand(Command&& command);

    // Whether the thread runs (start succeeded and stop has not ended it).
    bool isRunning() const;
    bool hasWakePipe() const { return mWakeSignal.getReadFd() >= 0; }
    const TolmHttpWakeSignal::SignalFunction& getWakeFunction() const { return mWakeSignal.getSignalFunction(); }
    uint64_t getWorkerIndex() const { return mWorkerIndex; }
    size_t getMaxConnectionsPerHost() const { return mMaxConnectionsPerHost; }

    // Asserts that no connection holds a request or preconnects and no request is queued.
    void validateIdleState();

private:
    struct HostData {
        std::vector<TolmHttpConnection> connections;
        std::vector<TolmRequestHandlerRef> queuedRequests;
        std::string proxy;
    };
    struct Shared {
        std::vector<Command> commands;
        bool started = false;
        bool networkOpen = false;
    };

    static intptr_t threadMain(void* context);
    void run();
    void pollCommandQueue(std::vector<Command>& pendingCommands, Clock::time_point deadline);
    bool processCommands(std::vector<Command>& pendingCommands);
    int32_t update();
    void handleStartRequest(TolmRequestHandlerRef handler);
    void handleCancelRequest(uint32_t requestId);
    void handleClearConnectionPool();
    void handlePreconnect(const std::string& url, vel::domain::model::FeatureArea area);
    HostData& hostFor(uint64_t key, const std::string& url);
    TolmHttpConnection* acquireConnection(HostData& host);
    bool startQueuedRequest(HostData& host, TolmHttpConnection& connection);
    void shutDown();

    uint64_t mWorkerIndex;
    Quarn::Thread::Thread mThread;
    size_t mMaxConnectionsPerHost;
    vel::foundation::LockedValue<Shared> mShared;
    std::condition_variable mStartedCondition;
    TolmHttpWakeSignal mWakeSignal;
    std::unordered_map<uint64_t, HostData> mHosts;
};

}  // namespace vel::services::tolmHttp
