#pragma once

// The service's IPC client of the per-user agent: one agent endpoint (its gRPC port or its pipe),
// the client name "QuarnBackgroundService", the one type the agent publishes for the service.
// Messages from the agent are broadcast to the service's own subscribers; connection changes are
// fired again. Both handlers run on the callback queue and never after the object is gone. The
// agent controller creates, uses and destroys it, on its own queue only.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcPort.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

inline constexpr const char kAgentIpcClientName[] = "QuarnBackgroundService";
inline constexpr const char kAgentPipeServiceName[] = "agent";

class BackgroundAgentIpcClient {
public:
    // The agent's pipe of the user; only a server run by that user (or root) is trusted.
    BackgroundAgentIpcClient(uint32_t userId, foundation::WorkQueueHandle callbackQueue);
    // The agent's gRPC port; only a listener of expectedUid (or root) is trusted.
    BackgroundAgentIpcClient(services::ipc::IpcPort port, uint32_t expectedUid,
                             foundation::WorkQueueHandle callbackQueue);
    ~BackgroundAgentIpcClient();
    BackgroundAgentIpcClient(const BackgroundAgentIpcClient&) = delete;
    BackgroundAgentIpcClient& operator=(const BackgroundAgentIpcClient&) = delete;

    // Binds the handlers; once, before connect.
    void init();
    vel::Result<void, services::ipc::ConnectError> connect(std::chrono::milliseconds timeout);
    bool isConnected() const;
    // A failed send is reported (Warning) and not tried again; true when the client took it, false
    // when it failed or was refused (which the client logs).
    bool forwardAsAnyMessage(const foundation::messaging::MessagePtr& message);

    foundation::Event<bool> connectionChanged;

private:
    void bindRpcHandlers();

    std::unique_ptr<services::ipc::IpcClient> mClient;
    foundation::WorkQueueHandle mCallbackQueue;
    foundation::Lifetime mLifetime;
};

// Only the types the service subscribed to come on from the agent: it runs as the console user, and
// anything else it sent would pass by the checks the IPC front makes on that user's messages.
bool isRelayedFromAgent(const foundation::messaging::Message& message);

// The registry's names among the requested ones, each once; unknown names are reported (Error)
// as a JSON array and kept.
std::vector<std::string> subscribeRegistered(const std::vector<std::string>& typeNames);

}  // namespace vel::apps
