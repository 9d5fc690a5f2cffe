#pragma once

// The overlay's IPC broker: owns the service the host (the desktop client) and the game
// processes look up, registers one host, admits the clients the host lists, introduces each
// client to the host and relays their data both ways.
//
// start() and stop() are called from one owning thread; everything else runs on the proxy's own
// thread "ZelIPCProxy", which alone touches the state below after start().

#include <ambrel/mac/MachPort.h>

#include <quarn/thread/Thread.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <vector>

struct ZelIPCProxyConfig {
    std::string serviceName;
    // Empty: no process is the host.
    std::function<bool(pid_t)> hostVerifier;
    // Empty: every client is accepted.
    std::function<bool(pid_t, const std::vector<pid_t>&)> clientVerifier;
    // Where the proxy's own warnings go (this layer has no logger); empty drops them.
    std::function<void(const std::string&)> warningLog;
};

class ZelIPCProxy {
public:
    explicit ZelIPCProxy(ZelIPCProxyConfig config);
    ~ZelIPCProxy();
    ZelIPCProxy(const ZelIPCProxy&) = delete;
    ZelIPCProxy& operator=(const ZelIPCProxy&) = delete;

    // Claims the service and starts the loop; true when running (also when it already was).
    bool start();
    // Wakes the loop, waits for its thread to end, then releases every port.
    void stop();
    bool isRunning() const { return mRunning.load(); }

    // Queue limit of the ports peers send to; the watch ports have none.
    static constexpr int kQueueLimit = 512;
    static constexpr int kIntroductionTimeoutMs = 2000;
    // Connections kept at once; a client introduced past it is not remembered.
    static constexpr size_t kMaxClients = 1024;

private:
    struct ClientConnection {
        Ambrel::Mac::MachPort clientPort{0u, false, false};
        Ambrel::Mac::MachPort fromClientPort{0u, false, false};
        Ambrel::Mac::MachPort hostPort{0u, false, false};
        Ambrel::Mac::MachPort fromHostPort{0u, false, false};
        Ambrel::Mac::MachPort deathWatchPort{0u, false, false};
        pid_t pid = 0;
    };

    void messageLoop();
    void handleNewConnection(char* data, unsigned long length, Ambrel::Mac::MachPort& peerPort, int pid);
    void handleDeadName(Ambrel::Mac::MachPort& port);
    void handleControlMessage(char* data, unsigned long length);
    void handleClientMessage(char* data, unsigned long length, const Ambrel::Mac::MachPort& port,
                             Ambrel::Mac::MachPort& peerPort);
    void resetConnections();
    void removeClientFromPortSet(ClientConnection& connection);
    void releasePorts();

    ZelIPCProxyConfig mConfig;
    Ambrel::Mac::MachPort mServicePort{0u, false, false};
    Ambrel::Mac::MachPort mControlPort{0u, false, false};
    Ambrel::Mac::MachPortSet* mPortSet = nullptr;
    Ambrel::Mac::MachPort mHostPort{0u, false, false};
    Ambrel::Mac::MachPort mHostControlPort{0u, false, false};
    Ambrel::Mac::MachPort mHostDeathWatchPort{0u, false, false};
    pid_t mHostPid = 0;
    std::list<ClientConnection> mClients;
    std::vector<pid_t> mAllowedPids;
    Quarn::Thread::Thread mThread;
    std::atomic<bool> mRunning{false};
};
