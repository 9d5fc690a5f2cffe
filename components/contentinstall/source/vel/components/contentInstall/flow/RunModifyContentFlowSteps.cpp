#include <vel/components/contentInstall/flow/RunModifyContentFlowSteps.h>

namespace vel::components::contentInstall {

namespace {

template <class Outcome>
Outcome endedAt(const ModifyContentMonitor& monitor) {
    Outcome outcome;
    const auto progress = monitor.getProgress();
    outcome.step = progress.step;
    outcome.progress = static_cast<float>(progress.fraction());
    return outcome;
}

}  // namespace

ModifyContentFlowResult RunModifyContentFlowSteps(const ModifyContentFlowParams& /*params*/,
                                                  const vel::domain::model::auth::AccessToken& /*token*/,
                                                  ModifyContentControl& control, ModifyContentMonitor& monitor) {
    switch (control.getCommand()) {
    case AsyncCommand::PAUSE: {
        auto paused = endedAt<ModifyContentFlowPaused>(monitor);
        paused.stoppedWithoutPauseCommand = false;
        return vel::makeOk(ModifyContentFlowOutcome(std::move(paused)));
    }
    case AsyncCommand::CANCEL:
        return vel::makeOk(ModifyContentFlowOutcome(endedAt<ModifyContentFlowCanceled>(monitor)));
    case AsyncCommand::RUN: break;
    }
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Prepare;
    error.errorCode = static_cast<uint32_t>(PrepareErrorCode::InternalError);
    error.message = "modify-content steps are not built";
    error.command = control.getCommand();
    return vel::makeError(std::move(error));
}

}  // namespace vel::components::contentInstall
