#pragma once

// The game's end of an overlay IPC connection. It has no thread of its own: the game polls it
// (processMessages) and sends on it directly from any of its threads. start, stop and
// processMessages serialise on the client's lock, which is taken before the connection's.

#include <ZelIPCConnection.h>

#include <quarn/thread/Futex.h>

#include <cstdint>

namespace Ambrel {
class ILogger;
class ITelemetry;
}  // namespace Ambrel

class ZelIPCClient : public ZelIPCConnection {
public:
    // Connection attempts are at least this far apart, in milliseconds of up time.
    static constexpr uint32_t kAttemptIntervalMs = 10000;

    // Milliseconds of the system's up time (CLOCK_MONOTONIC), wrapping at 32 bits.
    using UptimeClock = uint32_t (*)();
    // Replaces the clock start reads (null: CLOCK_MONOTONIC again); for tests.
    static void SetUptimeClock(UptimeClock clock);
    static uint32_t Uptime();

    // The logger and the telemetry are kept, not used.
    ZelIPCClient(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger, Ambrel::ITelemetry* telemetry);
    // stop(null) first.
    ~ZelIPCClient() override;

    // One connection attempt: false while connected, within kAttemptIntervalMs of the last
    // attempt (without a system call), or when any step fails (nothing is left behind then).
    // On success the handler's handleConnect runs.
    bool start() override;
    // When connected: the handler's handleDisconnect with the context, then the disconnect.
    void stop(void* context) override;
    // Hands every waiting message to the handler until it returns true; without a handler they
    // are dropped.
    void processMessages(void* context);
    // The client's lock is made anew too; the next start after the interval connects as the
    // child's own.
    void abandonAfterFork() override;

    // Set by the owner right after creation, before start.
    ZelIPCHandler* mHandler = nullptr;

private:
    // The attempt itself, under the connection's lock.
    bool handshake();

    uint32_t mLastAttempt = 0;  // guarded by mClientLock
    Quarn::Thread::Futex mClientLock;
    Ambrel::ILogger* mLogger;
    Ambrel::ITelemetry* mTelemetry;
};
