#pragma once

// Failures that repeat on every update attempt, counted per kind across runs in machine keys,
// each count compared with its configured threshold. Every counted failure is reported in
// telemetry; at the threshold the notification handler runs on the reporting thread.

#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/event/NotificationCallback.h>

namespace vel::services::updater {

class UpdaterErrorAccumulator {
public:
    using Notification = vel::foundation::NotificationCallback<>;

    // Read, count one more, report, notify when reached, then write the count.
    void reportEvent(vel::domain::messages::update::PersistentUpdaterError kind);
    void resetEvent(vel::domain::messages::update::PersistentUpdaterError kind);

    // Set once, before the first report can happen.
    Notification& notificationCallback() { return mCallback; }

private:
    Notification mCallback;
};

}  // namespace vel::services::updater
