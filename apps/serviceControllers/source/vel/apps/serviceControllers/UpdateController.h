#pragma once

// The client self-update of the service: the update state machine, fed the component's queue and
// callbacks at init, with the suite's requests forwarded to it.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/updater/UpdaterStateMachine.h>

#include <cstdint>
#include <functional>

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
    void pause() {}
    void handleClientConnected() {}
    void onPreTerm();
    void onTerm();

    vel::services::updater::UpdaterStateMachine& stateMachine() { return mStateMachine; }

private:
    UpdaterConfig mConfig;
    vel::foundation::WorkQueueHandle mQueue;
    vel::services::updater::UpdaterStateMachine mStateMachine;
};

}  // namespace vel::apps
