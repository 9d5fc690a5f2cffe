#pragma once

// The launch helper's one link to the background service: finds the target the service
// published, keeps an IPC client for it with the launch helper's subscriptions, and fires the
// client's connection changes and messages again as its own events, on its work queue. It never
// starts the service. No lock of its own: one caller thread at a time.

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/IpcClient.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vel::apps {

class IpcClientLauncher {
public:
    static constexpr const char* kClientName = "QuarnLaunchHelper";
    static constexpr std::chrono::milliseconds kRetryInterval{500};
    // What the launch helper asks the service for, in this order.
    static const std::array<const char*, 11> kSubscriptionPlan;

    explicit IpcClientLauncher(foundation::WorkQueueHandle queue);
    ~IpcClientLauncher();
    IpcClientLauncher(const IpcClientLauncher&) = delete;
    IpcClientLauncher& operator=(const IpcClientLauncher&) = delete;

    // Blocks: waits up to timeout for the target, then connects with what is left of it. No
    // target: ConnectErrorInvalidPort with port 0.
    Result<void, services::ipc::ConnectError> connect(std::chrono::milliseconds timeout);
    // Never blocks: one look for the target, then a retry every 500 ms on the queue until it is
    // found or the launcher goes; a found target is connected to in the background.
    void connectInBackground();
    bool isConnected() const;

    void forwardAsAnyMessage(const foundation::messaging::MessagePtr& message);
    // Sent only when a client exists; the outcome is not looked at.
    void sendClearAppCache();
    void sendSplashVisibility(const domain::messages::ui::ChangeSplashVisibility& visibility);

    // Fired on the launcher's queue.
    foundation::Event<bool> connectionChanged;
    foundation::Event<const foundation::messaging::MessagePtr&> messageReceived;

private:
    Result<void, std::string> prepareConnection(TargetWaitMode waitMode, std::chrono::milliseconds timeout);
    std::vector<std::string> subscribeRegistered() const;
    void bindRpcHandlers();

    std::unique_ptr<services::ipc::IpcClient> mClient;
    bool mPipeTransport = false;
    foundation::WorkQueueHandle mQueue;
    std::shared_ptr<foundation::WorkQueueTimer> mRetryTimer;
    // Last: callbacks that name the launcher hold it weakly.
    foundation::Lifetime mLifetime;
};

}  // namespace vel::apps
