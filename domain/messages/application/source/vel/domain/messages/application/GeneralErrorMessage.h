#pragma once

// A one-line error for the desktop client, forwarded to it as it is.

#include <vel/domain/messagecore/WireForm.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::application {

struct GeneralErrorMessage {
    // An error token; the service sends "OfflineCacheFailed" when install information could not be
    // saved.
    std::string errorMsg;

    bool operator==(const GeneralErrorMessage&) const = default;
    friend constexpr auto wireFields(std::type_identity<GeneralErrorMessage>) {
        return vel::serialization::fieldList(vel::serialization::field("errorMsg", &GeneralErrorMessage::errorMsg));
    }
};

}  // namespace vel::domain::messages::application
