#pragma once

// The update the updater currently aims at and where its information came from. Reached only
// under the state machine's recursive lock.

#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/updater/BgsConfig.h>

#include <string>

namespace vel::services::updater {

// What the last update check found.
struct UpdateRecord {
    bool valid = false;  // an answer of the update service (or its cached copy)
    vel::domain::messages::update::UpdateType type = vel::domain::messages::update::UpdateType::Unknown;
    vel::SystemTimePoint activationTime{};
    std::string version;
    bool hasTexts = false;
    vel::domain::messages::update::UpdateInfoSource source = vel::domain::messages::update::UpdateInfoSource::Unknown;

    // A known type with its version; an offered update also with its texts, a minimum one with
    // its activation time.
    bool isValid() const;
    // Valid, and the type is not none.
    bool hasUpdate() const;
};

struct UpdateTarget {
    explicit UpdateTarget(const bgs::Config&) {}

    vel::domain::messages::update::UpdateInfoSource source = vel::domain::messages::update::UpdateInfoSource::Unknown;
    UpdateRecord updateInfo;
};

}  // namespace vel::services::updater
