#pragma once

// The overlay's telemetry: any thread hands a short message to the one dispatcher (Send); it is
// logged, copied into a ring of the newest 24, and a worker sends each as one fixed record of
// 204 bytes (message type 288) on the telemetry channel "quarn.ambrel.tel". A session frames
// the stream: BeginSession connects and queues the begin record, RecordSession starts the worker,
// EndSession queues the end record, stops queueing for good and joins the worker once it sent
// what was queued.
//
// Send and the ring take only a spin lock, so a game thread never waits for the channel.

#include <ZelIPCHandler.h>

#include <mac/MacUtils.h>

#include <quarn/thread/NoDestructor.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class ZelIPCClient;

// The overlay's renderer kind; records carry its name.
enum class TelemetryRenderer : int32_t {
    Unknown = 0,
    DX7 = 1,
    DX8 = 2,
    DX9 = 3,
    DX10 = 4,
    DX11 = 5,
    DX12 = 6,
    Mantle = 7,
    OpenGL = 8,
    Callback = 9,
    Metal = 10,
};

enum class TelemetryFcn : int32_t {
    SessionBegin = 0,
    Setup = 1,
    Hooking = 2,
    SessionEnd = 3,
    Statistics = 4,
    Event = 5,
};

enum class TelemetryContext : int32_t {
    Generic = 0,
    ThirdParty = 1,
    MHook = 2,
    Resource = 3,
    Hardware = 4,
};

struct TelemetryInfo {
    char renderer[8];  // at most 7 characters, terminated
    char text[128];    // terminated
};
static_assert(sizeof(TelemetryInfo) == 136);

struct TelemetryQueueEntry {
    int32_t fcn;
    int32_t context;
    TelemetryInfo info;
};
static_assert(sizeof(TelemetryQueueEntry) == 144);

class TelemetryDispatcher : public ZelIPCHandler {
public:
    static constexpr int kRingSize = 25;
    static constexpr int kRingCapacity = kRingSize - 1;
    static constexpr size_t kMaxText = 126;
    static constexpr size_t kRecordSize = 204;
    static constexpr uint32_t kRecordType = 288;
    static constexpr uint32_t kRecordVersion = 1;
    static constexpr size_t kMaxProductId = 63;
    static constexpr size_t kRecordProductId = 31;
    static constexpr uint32_t kWakeWaitMs = 2000;

    // Built on first use, never destroyed: its worker and any thread sending may go on while
    // another thread runs the exit handlers.
    static TelemetryDispatcher& instance();

    // Nothing for a renderer outside 0 to 10 or a null format. The format is the runtime
    // library's ("%I64u" included); the text is cut at 126 characters.
    void Send(TelemetryFcn fcn, TelemetryContext context, TelemetryRenderer renderer, const char* format, ...);

    // Reads ZIG_TELEMETRY_PRODID and ZIG_TELEMETRY_TS, connects to the telemetry channel and
    // queues the begin record.
    void BeginSession();
    // Starts the worker, unless it runs or the dispatcher stopped.
    void RecordSession();
    // With a worker: queues the end record (once), stops queueing, and joins the worker.
    void EndSession();

    // The channel's own messages change nothing; they are logged.
    void handleConnect(ZelIPCConnection* connection) override;
    void handleDisconnect(ZelIPCConnection* connection, void* context) override;
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void* context) override;

    // Around a fork of the game (pthread_atfork): the ring's lock is taken before it and given
    // back after; the child has no worker and sends nothing on the parent's channel.
    static void ForkPrepare();
    static void ForkParent();
    static void ForkChild();

    // "UNKNOWN" ... "METAL", "Generic" ... "Hardware"; null outside the tables.
    static const char* RendererName(int32_t renderer);
    static const char* ContextName(int32_t context);
    // The record of one message, every byte not set zero.
    static void FillRecord(uint8_t (&record)[kRecordSize], int32_t pid, int64_t timestamp, const char* productId,
                           int32_t fcn, int32_t context, const TelemetryInfo& info);

private:
    friend class Quarn::Thread::NoDestructor<TelemetryDispatcher>;
    TelemetryDispatcher();
    TelemetryDispatcher(const TelemetryDispatcher&) = delete;
    TelemetryDispatcher& operator=(const TelemetryDispatcher&) = delete;

    // A busy wait on an atomic flag; holders never block inside it except to start the worker.
    class SpinLock {
    public:
        void lock();
        void unlock() { mFlag.clear(std::memory_order_release); }

    private:
        std::atomic_flag mFlag = ATOMIC_FLAG_INIT;
    };

    void PushMsg(int32_t fcn, int32_t context, const TelemetryInfo& info);
    bool PopMsg(TelemetryQueueEntry& entry);
    static intptr_t StartThread(void* self);
    void Listen();
    void DispatchMsg(const TelemetryQueueEntry& entry);

    SpinLock mSpinLock;
    // Below guarded by mSpinLock.
    int64_t mSessionTimestamp = 0;
    char mProductId[kMaxProductId + 1] = {};
    size_t mProductIdLength = 0;
    Quarn::Thread::Thread* mWorker = nullptr;
    bool mSignalled = false;
    TelemetryQueueEntry mRing[kRingSize] = {};
    int mReadPos = 0;
    int mWritePos = 0;
    int mCount = 0;
    bool mOverflowReported = false;

    std::atomic<ZelIPCClient*> mConnection{nullptr};
    Ambrel::Mac::Semaphore mWakeSemaphore{0};
    std::atomic<bool> mStopped{false};
};
