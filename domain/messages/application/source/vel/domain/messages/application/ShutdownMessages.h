#pragma once

// Stopping parts of the suite: the suite's announced shut-down, the desktop client's stop or
// restart, and the service's stop or forced crash.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vel::domain::messages::application {

// Broadcast just before the service stops the suite.
struct ShutdownAppSuite {
    enum class RequestSource : int32_t {
        AppRecovery = 0,
        ClientUpdateDestaging = 1,
        LocalHostService = 2,
        TamberMigration = 3,
    };

    RequestSource requestSource = RequestSource::ClientUpdateDestaging;

    // The enumerator's name; "Invalid" after an Error report outside the table. Found by
    // argument-dependent lookup: toString(source).
    friend std::string_view toString(RequestSource source);

    bool operator==(const ShutdownAppSuite&) const = default;
    friend constexpr auto wireFields(std::type_identity<ShutdownAppSuite>) {
        return vel::serialization::fieldList(
                vel::serialization::field("requestSource", &ShutdownAppSuite::requestSource));
    }
};

enum class ShutdownOption : int32_t {
    Shutdown = 0,
    RestartClient = 1,
    RestartClientAndBgs = 2,
    RestartAndApplyUpdate = 3,
    LaunchBackupUpdater = 4,
    GoOffline = 5,
    ShutdownAndOpenUri = 6,
};

// The enumerator's name; "Unknown" after an Error report outside the table.
std::string_view toString(ShutdownOption option);

// Asks the desktop client to stop in the way option selects.
struct ShutdownClient {
    ShutdownOption option = ShutdownOption::Shutdown;
    std::string requestSource;    // free text naming the requester
    std::string postShutdownUri;  // opened after ShutdownAndOpenUri

    bool operator==(const ShutdownClient&) const = default;
    friend constexpr auto wireFields(std::type_identity<ShutdownClient>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("option", &ShutdownClient::option),
                               wire::field("requestSource", &ShutdownClient::requestSource),
                               wire::field("postShutdownUri", &ShutdownClient::postShutdownUri));
    }
};

struct ShutdownBgs {
    bool operator==(const ShutdownBgs&) const = default;
    friend constexpr auto wireFields(std::type_identity<ShutdownBgs>) {
        return vel::serialization::fieldList<ShutdownBgs>();
    }
};

// Its handler runs vel::foundation::detail::onCrashRequested and then ends the service.
struct CrashBgs {
    bool operator==(const CrashBgs&) const = default;
    friend constexpr auto wireFields(std::type_identity<CrashBgs>) { return vel::serialization::fieldList<CrashBgs>(); }
};

}  // namespace vel::domain::messages::application
