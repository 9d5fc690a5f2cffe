#pragma once

// What an ExternalAction asks for; ExternalAction::type holds its number.

#include <array>
#include <cstdint>
#include <string_view>

namespace vel::domain::messages::application {

enum class ExternalActionType : int32_t {
    None = 0,
    ClientLaunch = 1,
    ClientLaunchMigration = 2,
    GameLaunch = 3,
    GameInstall = 4,
    LibraryOpen = 5,
    StoreOpen = 6,
    GameUninstall = 7,
    GameCancelInstall = 8,
    GamePauseInstall = 9,
    GameResumeInstall = 10,
    Link2QuarnRequest = 11,
    PendingLink2QuarnRequest = 12,
    InstallThroughDisk = 13,
    InsertDisk = 14,
    ProtocolReplay = 15,
    StoreCheckout = 16,
};

// The enumerator's name; "Unknown" outside the table.
constexpr std::string_view toString(ExternalActionType type) {
    constexpr std::array<std::string_view, 17> kNames = {"None",
                                                         "ClientLaunch",
                                                         "ClientLaunchMigration",
                                                         "GameLaunch",
                                                         "GameInstall",
                                                         "LibraryOpen",
                                                         "StoreOpen",
                                                         "GameUninstall",
                                                         "GameCancelInstall",
                                                         "GamePauseInstall",
                                                         "GameResumeInstall",
                                                         "Link2QuarnRequest",
                                                         "PendingLink2QuarnRequest",
                                                         "InstallThroughDisk",
                                                         "InsertDisk",
                                                         "ProtocolReplay",
                                                         "StoreCheckout"};
    const auto value = static_cast<int32_t>(type);
    return value >= 0 && value < static_cast<int32_t>(kNames.size()) ? kNames[static_cast<size_t>(value)] : "Unknown";
}

}  // namespace vel::domain::messages::application
