/*
 * Fulfils the hook with plain success; the parameters are unnamed because none is read.
 */
#include <vel/components/contentInstall/steps/PrepareDependencySpace.h>

namespace vel::components::contentInstall {

vel::Result<void, ModifyContentFlowError> prepareDependencySpace(const std::string&, int32_t, ModifyContentMonitor&) {
    return vel::makeOk();
}

}  // namespace vel::components::contentInstall
