#pragma once

// The overlay host's end behind the agent's relay, which owns the service name: start registers
// with the relay and gets its control port; the relay then hands over each game it admits, and
// from there on both ends behave as with ZelIPCServer. One thread ("ZelIPCProxyHost") accepts,
// reads and flushes; other threads only send on connections and call sendAllowedPids and stop.
//
// The relay forwards a game's request only when its four bytes are the game's pid as the kernel
// gives it, so that pid is the connection id. The relay's death disconnects every game and ends
// the thread; start may be called again then.

#include <ZelIPCConnection.h>
#include <ZelIPCHandler.h>

#include <quarn/thread/Futex.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ambrel {
class ILogger;
class ITelemetry;
namespace Mac {
class MachPort;
class MachPortSet;
}  // namespace Mac
}  // namespace Ambrel

class ZelIPCProxyHost {
public:
    // The most process ids one sendAllowedPids carries (1016 payload bytes).
    static constexpr size_t kMaxAllowedPids = 254;
    // Games connected at once; a game past it is refused with a WARN.
    static constexpr size_t kMaxConnections = 512;
    static constexpr const char* kThreadName = "ZelIPCProxyHost";

    // name: the relay's service. The logger and the telemetry are kept, not used.
    ZelIPCProxyHost(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger, Ambrel::ITelemetry* telemetry);
    // stop().
    virtual ~ZelIPCProxyHost();
    ZelIPCProxyHost(const ZelIPCProxyHost&) = delete;
    ZelIPCProxyHost& operator=(const ZelIPCProxyHost&) = delete;

    // True when running (also when it already was); false when the relay is not there or does
    // not answer within 2000 ms.
    bool start();
    // Ends the thread, then disconnects every game (with handleDisconnect) and releases the ports.
    void stop();
    // Releases the port set and the quit, write-request and host ports only; for a thread that
    // has ended.
    void teardown();
    void setHandler(ZelIPCHandler* handler);
    // Replaces the relay's list of admitted games: true when the block went, false for more than
    // kMaxAllowedPids ids (nothing is sent) or without the relay.
    bool sendAllowedPids(const std::vector<int32_t>& pids);
    // Reports every game with handleDisconnect and deletes it; drops the relay's ports. On the
    // thread, or once it has ended.
    void resetConnections();
    // Reports the game with handleDisconnect and takes its ports out of the set; it stays listed.
    void disconnectClient(ZelIPCConnection* connection);
    // False once stopped, also when the relay's death ended the thread.
    bool isRunning() const { return mRunning.load(); }

private:
    void listenerThread();
    void processWriteRequests();
    void handleIncomingConnection(const void* data, uint64_t length, Ambrel::Mac::MachPort port);
    void processDeadName(const Ambrel::Mac::MachPort& port);
    void processClientData(const void* data, uint64_t length, const Ambrel::Mac::MachPort& port);
    void dropConnection(size_t index);

    std::atomic<ZelIPCHandler*> mHandler{nullptr};
    const std::string mName;
    const uint64_t mImageBinSize;
    // The ports and the set: made by start before the thread runs, released by stop after it ended.
    std::unique_ptr<Ambrel::Mac::MachPort> mHostPort;
    std::unique_ptr<Ambrel::Mac::MachPort> mRelayControlPort;  // guarded by mLock
    std::unique_ptr<Ambrel::Mac::MachPort> mRelayWatchPort;    // guarded by mLock
    std::unique_ptr<Ambrel::Mac::MachPort> mWriteRequestPort;
    std::unique_ptr<Ambrel::Mac::MachPort> mQuitPort;
    std::unique_ptr<Ambrel::Mac::MachPortSet> mPortSet;
    // Changed by the thread while it runs; swapped out under mLock by resetConnections.
    std::vector<std::unique_ptr<ZelIPCConnection>> mConnections;
    Ambrel::ILogger* mLogger;
    Ambrel::ITelemetry* mTelemetry;
    mutable Quarn::Thread::Futex mLock;
    Quarn::Thread::Thread mThread;
    std::atomic<bool> mRunning{false};
};
