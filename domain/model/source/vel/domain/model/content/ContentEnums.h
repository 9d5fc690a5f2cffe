#pragma once

// Enumerations of the content model with their texts for logs, telemetry and documents. A value
// outside a table is reported (fatal) and gives "***enum-string-undefined***".

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::domain::model::content {

inline constexpr const char* kEnumStringUndefined = "***enum-string-undefined***";

// What a job does to the content.
enum class ModifyType : int32_t { Install = 0, Update = 1, Repair = 2, ChangeLanguage = 3 };

std::string getString(ModifyType type);

// The value whose text equals the given one ignoring ASCII case, else
// "invalid name lookup value: <text>".
template <class Enum>
vel::Result<Enum, std::string> fromString(std::string_view text);
template <>
vel::Result<ModifyType, std::string> fromString<ModifyType>(std::string_view text);

enum class ContentInstallStatus : int32_t {
    NotInstalled = 0,
    Queued = 1,
    Active = 2,
    Paused = 3,
    Canceling = 4,
    Installed = 5,
    Uninstalling = 6,
};

std::string getString(ContentInstallStatus status);

// What caused an entitlement load or refresh; its text is also a telemetry attribute.
enum class EntitlementLoadTrigger : int32_t {
    Unknown = 0,
    UserLogin = 1,
    Link2Quarn = 2,
    SubscriptionEvent = 3,
    AutoRefresh = 4,
    AutoRefreshAfterOffline = 5,
    InvalidCacheLoad = 6,
    DeveloperToolOverride = 7,
    PendingLaunch = 8,
    PendingInstall = 9,
    InstallReqMissingSlug = 10,
    SessionChangeRefresh = 11,
    SteamProxy = 12,
    Spa = 13,
    DebugMenu = 14,
    CatalogChange = 15,
    SoftwareDestage = 16,
    CacheTooOld = 17,
};

std::string getString(EntitlementLoadTrigger trigger);

enum class InstallControlReqType : int32_t { Invalid = 0, Pause = 1, Resume = 2, Cancel = 3 };

std::string getString(InstallControlReqType type);

enum class RegistryErrorType : int32_t {
    None = 0,
    EmptyKey = 1,
    DecomposeError = 2,
    KeyNotFound = 3,
    ValueNotFound = 4,
    EmptyValue = 5,
    WriteAccessError = 6,
    ReadAccessError = 7,
};

std::string getString(RegistryErrorType type);

// A failed look-up of a registry (preference) key.
struct RegistryKeyQueryError {
    RegistryErrorType type = RegistryErrorType::None;
    std::string message;
    std::string keyName;

    bool operator==(const RegistryKeyQueryError&) const = default;
};

}  // namespace vel::domain::model::content

namespace vel::domain::model {
// The install job records name it from here.
using content::ModifyType;
}  // namespace vel::domain::model
