#pragma once

// The update the updater currently aims at and where its information came from. Reached only
// under the state machine's recursive lock.

#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/services/updater/BgsConfig.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>

namespace vel::services::updater {

struct UpdateTarget {
    explicit UpdateTarget(const bgs::Config&) {}

    vel::domain::messages::update::UpdateInfoSource source = vel::domain::messages::update::UpdateInfoSource::Unknown;
    NewUpdateInfo updateInfo;  // what the last update check found
};

}  // namespace vel::services::updater
