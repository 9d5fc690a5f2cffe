#pragma once

// The client self-update state of the service. The update state machine is not started on this
// platform: every answer is that of a machine that has not started.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vel::apps {

struct UpdaterConfig {};

UpdaterConfig setupUpdaterConfig();

class UpdateController {
public:
    explicit UpdateController(const UpdaterConfig& config) : mConfig(config) {}

    // hasPendingExternalAction must be set (reported, Fatal, when not).
    void init(vel::foundation::WorkQueueHandle queue, std::function<bool()> hasPendingExternalAction,
              std::function<void(bool)> onUpdateCheckCompleted);

    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    bool hasAnUpdateCheckCompleted() const { return false; }
    void onUserActivity() {}
    void beginActiveUpdateCheck() {}
    void acceptUpdate() {}
    // 3: the machine has not started.
    int32_t beginUpdate() { return 3; }
    void startUpdateCheckTimer() {}
    // Each posts its task to the controller's queue and returns at once; the tasks count what ran.
    void pause();
    void handleClientConnected();
    uint32_t pausesRun() const { return mPausesRun->load(); }
    uint32_t clientConnectionsRun() const { return mClientConnectionsRun->load(); }
    void onPreTerm();
    void onTerm();

private:
    UpdaterConfig mConfig;
    vel::foundation::WorkQueueHandle mQueue;
    std::function<bool()> mHasPendingExternalAction;
    std::function<void(bool)> mOnUpdateCheckCompleted;
    // Shared with the queued tasks, which may outlive the controller.
    std::shared_ptr<std::atomic<uint32_t>> mPausesRun = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<uint32_t>> mClientConnectionsRun = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace vel::apps
