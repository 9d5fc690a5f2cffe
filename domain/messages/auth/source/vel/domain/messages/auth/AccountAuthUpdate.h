#pragma once

// The account's authentication state handed over by the desktop client, with the reason of the
// change; and the same update sent again as a replay. Only "reason" and "authInfo" are read by
// the service; the rest travel through unread.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/modelwire/AuthWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::auth {

struct AccountAuthUpdate {
    // 0, 2, 5, 6 session changed; 1 ended; 3 expired; 4 a link request; 7 never set.
    uint32_t reason = 7;
    model::auth::AuthInfo authInfo;
    bool isFirstTimeAccountLink = false;
    bool ignoreFailure = false;
    std::string flow;
    uint32_t requestOwner = 0;
    bool goOffline = false;

    bool operator==(const AccountAuthUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<AccountAuthUpdate>) {
        namespace wire = vel::serialization;
        using U = AccountAuthUpdate;
        return wire::fieldList(wire::field("reason", &U::reason), wire::field("authInfo", &U::authInfo),
                               wire::field("isFirstTimeAccountLink", &U::isFirstTimeAccountLink),
                               wire::field("ignoreFailure", &U::ignoreFailure), wire::field("flow", &U::flow),
                               wire::field("requestOwner", &U::requestOwner), wire::field("goOffline", &U::goOffline));
    }
};

// In JSON the update's object under "authUpdate"; in binary exactly the update's bytes.
struct AccountAuthUpdateReplay {
    AccountAuthUpdate authUpdate;

    bool operator==(const AccountAuthUpdateReplay&) const = default;
    friend constexpr auto wireFields(std::type_identity<AccountAuthUpdateReplay>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("authUpdate", &AccountAuthUpdateReplay::authUpdate));
    }
};

}  // namespace vel::domain::messages::auth
