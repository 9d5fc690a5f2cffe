#pragma once

// The preserved launch request: one external action kept on disk, for one hour, until the desktop
// client can take it. One record per user and environment, in the saving user's own
// application-data folder, written and read through local storage (enciphered). Free functions
// without state or locks; they run on the calling thread, and callers serialise their own calls.
// Credentials of the action are never logged.

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::apps {

enum class PreserveLaunchRequestOwner : int32_t {
    Generic = 0,
    TamberMigration = 1,
};

// "Generic", "TamberMigration"; any other value is reported (Error) and gives "Generic".
std::string toString(PreserveLaunchRequestOwner owner);

// The setting that holds the record's 24-byte entry key; every executable that reads or writes
// the record must see the same value.
inline constexpr const char kLaunchRequestEntryKeySetting[] = "app.preservedLaunchRequest.entryKey";
inline constexpr const char kDefaultLaunchRequestEntryKey[] = "p7Lr!Qe2#Vz9m$Kb4wT&x6Nd";

// The request object: all 24 members, every time.
nlohmann::json buildPreserveLaunchRequestData(const domain::messages::application::ExternalAction& action);
// Replaces whatever record was there, of either owner. Failures are logged only.
void savePreserveLaunchRequestData(const nlohmann::json& request, PreserveLaunchRequestOwner owner);
// The action of a valid, unexpired record of the expected owner; never deletes.
std::optional<domain::messages::application::ExternalAction> getPreservedLaunchRequestData(
        PreserveLaunchRequestOwner expected);
// Removes the record; without force only a stale or unreadable one.
void tryDeleteLaunchRequestFile(bool force);
// Rewrites protocolUrl for a replay through the Steam client or the Epic launcher.
void updateProtocolUrl(domain::messages::application::ExternalAction& action);

// <user's application data>/PLR/<app.environment>/<SHA-256 of "allUsersGenericId">/PLR, the
// folders made when missing; "" (after a WARN) when it cannot be made or "app.environment" is not
// one plain path component.
std::string getLaunchRequestFilePath();
services::localStorage::SerializationConfigBase makeLaunchRequestStorageConfig();
// Older than one hour by the process clock; an empty or unreadable timestamp is expired.
bool isLaunchRequestExpired(const std::string& timestamp);
vel::Result<domain::messages::application::ExternalAction, std::string> parsePreserveLaunchRequestData(
        const nlohmann::json& record);

}  // namespace vel::apps
