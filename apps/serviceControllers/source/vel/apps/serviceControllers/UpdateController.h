#pragma once

// The client self-update of the service: the update state machine, fed the component's queue and
// callbacks at init, with the suite's requests forwarded to it.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/updater/UpdaterStateMachine.h>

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

    vel::domain::messages::update::UpdateInfo getUpdateInfo() const { return mStateMachine.getUpdateInfo(); }
    bool hasAnUpdateCheckCompleted() const { return mStateMachine.hasAnUpdateCheckCompleted(); }
    void onUserActivity() { mStateMachine.recordUserActivity(); }
    void beginActiveUpdateCheck() { mStateMachine.beginActiveUpdateCheck(); }
    void acceptUpdate() { mStateMachine.acceptUpdate(); }
    // A BeginUpdateResult.
    int32_t beginUpdate() { return mStateMachine.beginUpdate(); }
    void startUpdateCheckTimer() {}
    // Each posts its task to the controller's queue and returns at once; the tasks count what ran.
    void pause();
    void handleClientConnected();
    uint32_t pausesRun() const { return mPausesRun->load(); }
    uint32_t clientConnectionsRun() const { return mClientConnectionsRun->load(); }
    void onPreTerm();
    void onTerm();

    vel::services::updater::UpdaterStateMachine& stateMachine() { return mStateMachine; }

private:
    UpdaterConfig mConfig;
    vel::foundation::WorkQueueHandle mQueue;
    vel::services::updater::UpdaterStateMachine mStateMachine;
    // Shared with the queued tasks, which may outlive the controller.
    std::shared_ptr<std::atomic<uint32_t>> mPausesRun = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<uint32_t>> mClientConnectionsRun = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace vel::apps
