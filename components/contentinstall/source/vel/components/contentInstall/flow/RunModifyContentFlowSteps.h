#pragma once

// One attempt of an install, update, repair or language change, on the calling thread.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowParams.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowResult.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/domain/model/auth/AccessToken.h>

namespace vel::components::contentInstall {

// The steps themselves are not built yet: a paused or cancelled command ends the attempt as
// such, anything else with a Prepare InternalError.
ModifyContentFlowResult RunModifyContentFlowSteps(const ModifyContentFlowParams& params,
                                                  const vel::domain::model::auth::AccessToken& token,
                                                  ModifyContentControl& control, ModifyContentMonitor& monitor);

}  // namespace vel::components::contentInstall
