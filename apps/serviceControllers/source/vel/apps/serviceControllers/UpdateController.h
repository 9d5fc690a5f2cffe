#pragma once

// The client self-update state of the service. The update state machine is not started on this
// platform: every answer is that of a machine that has not started.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>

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

    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    bool hasAnUpdateCheckCompleted() const { return false; }
    void onUserActivity() {}
    void beginActiveUpdateCheck() {}
    void acceptUpdate() {}
    // 3: the machine has not started.
    int32_t beginUpdate() { return 3; }
    void startUpdateCheckTimer() {}
    void pause() {}
    void handleClientConnected() {}
    void onPreTerm();
    void onTerm();

private:
    UpdaterConfig mConfig;
    vel::foundation::WorkQueueHandle mQueue;
    std::function<bool()> mHasPendingExternalAction;
    std::function<void(bool)> mOnUpdateCheckCompleted;
};

}  // namespace vel::apps
