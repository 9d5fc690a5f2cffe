#pragma once

// The client self-update of the service: the update state machine, built from the updater's
// configuration record, fed the component's queue and callbacks at init, with the suite's requests
// forwarded to it; and the hand-over of a staged update to the destager.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/fs/Path.h>
#include <vel/services/updater/BgsConfig.h>
#include <vel/services/updater/UpdaterStateMachine.h>

#include <cstdint>
#include <functional>

namespace vel::apps {

// The culture of "location.language", the install folder with one trailing '/', and the shared
// ".temp" folder (named, not made). Unless "machine.bgsStartAction" is the clear-cache action, it
// posts the repair of the URL-scheme handlers and third-party keys to "global-io".
vel::services::updater::bgs::Config setupUpdaterConfig();

// Stops the suite's other processes (5 s), then starts QuarnDestager from the folder with
// "-noclient" unless launchClient, and the launch-helper argument when an external action is
// pending. True when it started or the configuration skipped it; blocks for the stop.
bool launchDestager(const vel::fs::Path& destagerPath, bool launchClient, bool pendingExternalAction);

class UpdateController {
public:
    explicit UpdateController(const vel::services::updater::bgs::Config& config) : mStateMachine(config) {}

    // hasPendingExternalAction must be set (reported, Fatal, when not). The destager relay and its
    // launch run on queue.
    void init(vel::foundation::WorkQueueHandle queue, std::function<bool()> hasPendingExternalAction,
              std::function<void(bool)> updateCheckComplete);

    vel::domain::messages::update::UpdateInfo getUpdateInfo() const { return mStateMachine.getUpdateInfo(); }
    bool hasAnUpdateCheckCompleted() const { return mStateMachine.hasAnUpdateCheckCompleted(); }
    void onUserActivity() { mStateMachine.recordUserActivity(); }
    void beginActiveUpdateCheck() { mStateMachine.beginActiveUpdateCheck(); }
    // The user accepted the update: marked, and the machine woken.
    void wakeFromIdle() { mStateMachine.acceptUpdate(); }
    // A BeginUpdateResult.
    int32_t beginUpdate() { return mStateMachine.beginUpdate(); }
    void pause() { mStateMachine.pause(); }
    void handleClientConnected() { mStateMachine.handleClientConnected(); }
    void startUpdateCheckTimer() { mStateMachine.startUpdateCheckTimer(); }
    void onPreTerm() { mStateMachine.onPreTerm(); }
    void onTerm() { mStateMachine.onTerm(); }
    // How many posted pauses reached the machine.
    uint32_t pausesRun() const { return mStateMachine.pausesRun(); }

    vel::services::updater::UpdaterStateMachine& stateMachine() { return mStateMachine; }

private:
    // A destager that did not start leaves the update failed and paused, and the suite restarted
    // through the launch helper: the relay has stopped it already.
    void onDestagerNotStarted();

    vel::services::updater::UpdaterStateMachine mStateMachine;
};

}  // namespace vel::apps
