/*
 * Reports the step as 0 of 1 and then 1 of 1, which notifies progress listeners twice, and returns
 * success without reading its parameters.
 */
#include <vel/components/contentInstall/flow/SetQuarnAccessKeys.h>

namespace vel::components::contentInstall::SetQuarnAccessKeys {

vel::Result<void, ModifyContentFlowError> Run(const Params&, ModifyContentMonitor& monitor) {
    using vel::domain::model::download::ModifyContentFlowStep;
    monitor.setProgress({ModifyContentFlowStep::SetQuarnAccessKeys, 0, 1});
    monitor.setProgress({ModifyContentFlowStep::SetQuarnAccessKeys, 1, 1});
    return vel::makeOk();
}

}  // namespace vel::components::contentInstall::SetQuarnAccessKeys
