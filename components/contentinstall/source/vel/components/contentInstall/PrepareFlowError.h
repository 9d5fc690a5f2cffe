#pragma once

// The one refusal record of install, update, repair and language-change requests and of job
// preparation.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>

#include <string>

namespace vel::components::contentInstall {

struct PrepareFlowError {
    std::string offerId;
    std::string slug;
    std::string trigger;
    PrepareErrorCode errorCode = PrepareErrorCode::None;
    std::string errorDetail;

    bool operator==(const PrepareFlowError&) const = default;
};

// "offerId=[{}] slug=[{}] trigger=[{}] errorCode=[{}] errorDetail=[{}]", the code by its name.
std::string toString(const PrepareFlowError& error);

}  // namespace vel::components::contentInstall
