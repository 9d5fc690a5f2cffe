#pragma once

// The service's front to its IPC server: client messages reach handleMessage on the owner's
// queue, connection changes are re-fired as mConnectivityChanged, and broadcastToClients sends a
// message to the clients subscribed to its type. A client's message carries its sender
// (vel::services::ipc::senderOf) while it is held; sendToConnection answers that one alone.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/services/ipc/IpcPort.h>
#include <vel/services/ipc/IpcSender.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vel::services::ipc {
class IpcServer;
}  // namespace vel::services::ipc

namespace vel::apps {

// Raises the process's soft limit of open descriptors to its hard limit, so that a flood of
// local connections meets the largest table the process may have; the soft limit after it
// (logged when it changed). Called by every IpcServerBackgroundService at its start.
uint64_t raiseDescriptorSoftLimit();

class IpcServerBackgroundService {
public:
    // The pipe of "bgs".
    explicit IpcServerBackgroundService(vel::foundation::WorkQueueHandle queue);
    // Loopback TCP with TLS; port 0 lets the system choose, mPort tells which.
    IpcServerBackgroundService(int port, vel::foundation::WorkQueueHandle queue);
    ~IpcServerBackgroundService();
    IpcServerBackgroundService(const IpcServerBackgroundService&) = delete;
    IpcServerBackgroundService& operator=(const IpcServerBackgroundService&) = delete;

    // Whether the server took its socket or its port at construction. From any thread.
    bool listening() const;

    // From any thread.
    void broadcastToClients(const vel::foundation::messaging::MessagePtr& message);
    // From any thread: to the subscribed clients whose peer the system names as uid.
    void broadcastToUser(uint32_t uid, const vel::foundation::messaging::MessagePtr& message);
    // From any thread: to the sender's connection alone while it is open and subscribed to the
    // message's type; false otherwise (a sender of another server included).
    bool sendToConnection(const vel::services::ipc::IpcSender& sender,
                          const vel::foundation::messaging::MessagePtr& message);

    // Set once by the owner before its queue runs tasks.
    std::function<void(const vel::foundation::messaging::MessagePtr&)> handleMessage;
    vel::foundation::Event<const std::string&, bool> mConnectivityChanged;  // (client name, connected)

private:
    void bindRpcHandlers();
    void receiveAsMessage(const vel::foundation::messaging::MessagePtr& message);

    vel::foundation::WorkQueueHandle mWorkQueue;
    std::unique_ptr<vel::services::ipc::IpcServer> mServer;

public:
    vel::services::ipc::IpcPort mPort;  // 0 on the pipe

private:
    // Last: released first, so handler tasks still queued do nothing.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::apps
