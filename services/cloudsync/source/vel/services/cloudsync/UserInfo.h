#pragma once

// The signed-in user's credentials as cloud saves use them; both empty while nobody is signed in.

#include <vel/domain/model/Identifiers.h>

#include <string>

namespace vel::services::cloudsync {

struct UserInfo {
    std::string authToken;
    vel::domain::model::personae::UserIdStr userId;

    bool operator==(const UserInfo&) const = default;
};

}  // namespace vel::services::cloudsync
