#pragma once

// The agent's end of the local IPC with the background service: one IPC server on the pipe of
// "agent" or on a loopback port, serving only clients named "QuarnBackgroundService" (whose
// program the server's peer check proves). Where it listens is published in
// "backgroundagent.ini" before a constructor returns. Every client message reaches
// handleMessage on the owner's queue, connection changes are re-fired as mConnectivityChanged
// there, and broadcast sends a message to the clients subscribed to its type.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/services/ipc/IpcPort.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::services::ipc {
class IpcServer;
}  // namespace vel::services::ipc

namespace vel::apps {

class FixedIpcTarget;

// "BackgroundAgentPort=<port>\nBackgroundAgentPid=<pid>\n"; the pipe's port is 2147483648.
std::string agentPortFileContent(const FixedIpcTarget& target, int processId);
// Writes the agent's port file (agentPortFilePath()); a failure is logged at ERROR and the
// caller serves on. True when written.
bool publishAgentPortFile(const FixedIpcTarget& target);
// Removes the agent's port file when it is a regular file of this process's user that still
// names this process: a file another agent wrote in its place stays. True when removed.
bool removeAgentPortFile();

class BackgroundAgentIpcServer {
public:
    // Why the agent cannot listen where it is configured to: a socket path longer than a socket
    // address holds, and what to do. None when it can.
    static std::optional<std::string> unusableEndpoint();

    // The pipe of "agent".
    explicit BackgroundAgentIpcServer(vel::foundation::WorkQueueHandle queue);
    // Loopback TCP with TLS; port 0 lets the system choose, and the file names the bound port.
    BackgroundAgentIpcServer(int port, vel::foundation::WorkQueueHandle queue);
    ~BackgroundAgentIpcServer();
    BackgroundAgentIpcServer(const BackgroundAgentIpcServer&) = delete;
    BackgroundAgentIpcServer& operator=(const BackgroundAgentIpcServer&) = delete;

    // To every client subscribed to the message's type. From any thread.
    void broadcast(const vel::foundation::messaging::MessagePtr& message);
    // The bound TCP port; 0 on the pipe.
    vel::services::ipc::IpcPort port() const { return mPort; }

    // Set by the owner before its queue runs tasks; a message arriving while it is empty is
    // reported ("handleMessage") and dropped.
    std::function<void(const vel::foundation::messaging::MessagePtr&)> handleMessage;
    vel::foundation::Event<const std::string&, bool> mConnectivityChanged;  // (client name, connected)

private:
    void bindRpcHandlers();
    void receive(const vel::foundation::messaging::MessagePtr& message);

    vel::foundation::Lifetime mLifetime;
    std::unique_ptr<vel::services::ipc::IpcServer> mServer;
    vel::services::ipc::IpcPort mPort;
    vel::foundation::WorkQueueHandle mWorkQueue;
    // Guards the connectivity relay; released first, so relays still queued do nothing.
    vel::foundation::Lifetime mRelayLifetime;
};

}  // namespace vel::apps
