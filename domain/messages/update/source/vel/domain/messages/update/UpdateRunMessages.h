#pragma once

// Beginning a client update run and reporting its course.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/update/UpdateEnums.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::update {

// Asks to begin the run now. Carries nothing: "{}" in JSON, no bytes in binary; any JSON object
// (or an array root) and any binary payload load.
struct BeginUpdate {
    bool operator==(const BeginUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<BeginUpdate>) {
        return vel::serialization::fieldList<BeginUpdate>();
    }
};

struct BeginUpdateCompleted {
    int32_t result = 0;  // 1: the run begins; any other value is the updater's reason why not

    bool operator==(const BeginUpdateCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<BeginUpdateCompleted>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("result", &BeginUpdateCompleted::result));
    }
};

struct UpdateStepCompleted {
    Step step = Step::UpdateCheck;
    Status status = Status::UpdateIdle;

    bool operator==(const UpdateStepCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<UpdateStepCompleted>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("step", &UpdateStepCompleted::step),
                               wire::field("status", &UpdateStepCompleted::status));
    }
};

// The counts are not compared: a received count above the total travels unchanged.
struct UpdateDownloadProgress {
    int64_t bytesReceived = 0;
    int64_t bytesTotal = 0;

    bool operator==(const UpdateDownloadProgress&) const = default;
    friend constexpr auto wireFields(std::type_identity<UpdateDownloadProgress>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("bytesReceived", &UpdateDownloadProgress::bytesReceived),
                               wire::field("bytesTotal", &UpdateDownloadProgress::bytesTotal));
    }
};

// Per cent of the package unpacked into the staging folder, 0 to 100. JSON takes any number.
struct UpdateStagingProgress {
    float percentage = 0;

    bool operator==(const UpdateStagingProgress&) const = default;
    friend constexpr auto wireFields(std::type_identity<UpdateStagingProgress>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("percentage", &UpdateStagingProgress::percentage));
    }
};

}  // namespace vel::domain::messages::update
