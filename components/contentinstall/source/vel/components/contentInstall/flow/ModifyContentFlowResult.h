#pragma once

// How one attempt, and a whole flow, ends: paused, cancelled or finished, or an error.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/foundation/result/Result.h>

#include <string>
#include <variant>

namespace vel::components::contentInstall {

// The six fields every outcome begins with, as the error does.
struct FlowOutcomeFields {
    vel::domain::model::InstallMetrics metrics;
    vel::domain::model::download::ModifyContentFlowStep step =
            vel::domain::model::download::ModifyContentFlowStep::Invalid;
    DownloadCdn cdn = DownloadCdn::Unspecified;
    float progress = 0;
    bool isKvp = false;
    bool isInPlaceUpdate = false;

    bool operator==(const FlowOutcomeFields&) const = default;
};

struct ModifyContentFlowPaused : FlowOutcomeFields {
    // The attempt stopped without a pause command, as when the current disc is done.
    bool stoppedWithoutPauseCommand = false;
    // The user cancelled a dependency's installer during finalisation.
    bool dependencyInstallCanceled = false;

    bool operator==(const ModifyContentFlowPaused&) const = default;
};

struct ModifyContentFlowCanceled : FlowOutcomeFields {
    bool operator==(const ModifyContentFlowCanceled&) const = default;
};

struct ModifyContentFlowFinished : FlowOutcomeFields {
    std::string version;  // the version now installed
    bool hasPendingEula = false;

    bool operator==(const ModifyContentFlowFinished&) const = default;
};

using ModifyContentFlowOutcome =
        std::variant<ModifyContentFlowPaused, ModifyContentFlowCanceled, ModifyContentFlowFinished>;
// Empty (neither) until an attempt ends.
using ModifyContentFlowResult = vel::Result<ModifyContentFlowOutcome, ModifyContentFlowError>;

}  // namespace vel::components::contentInstall
