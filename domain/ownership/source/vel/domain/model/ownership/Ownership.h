#pragma once

// Which store owns an entitlement, a request or an install, and who asked for a request and from
// where. Plain values and pure functions over constant tables: any thread.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::domain::model::content {

// The entitlement's "externalType" as the account backend reports it.
enum class ExternalType : int32_t {
    None = 0,  // ""
    Subscription = 1,
    Steam = 2,
    SteamSubscription = 3,
    SteamVaultGame = 4,
    Epic = 5,
    Gifting = 6,
    ExtraContentTrial = 7,
    XgpVaultGame = 8,
    XgpSubscription = 9,
    EpicSubscription = 10,
    EpicVaultGame = 11,
    Luna = 12,
    LunaVaultGame = 13,
};

// "UNKNOWN" (after a fatal report) outside the table.
std::string toString(ExternalType type);
// Ignores ASCII case; "invalid name lookup value: <text>" otherwise.
vel::Result<ExternalType, std::string> externalTypeFromString(std::string_view text);

}  // namespace vel::domain::model::content

namespace vel::domain::model::ownership {

enum class PlatformType : int32_t {
    Null = 0,
    Quarn = 1,
    Steam = 2,
    Epic = 3,
    Microsoft = 4,
    Luna = 5,
};

enum class RequestSource : int32_t {
    None = 0,
    Client = 1,
    Rtp = 2,
    QuarnConnectMicrosoft = 3,
    QuarnLocalHostSvc = 4,
    Link2Quarn = 5,
    GameSdk = 6,
    SocialSdk = 7,
    Itd = 8,
    SteamLauncher = 9,
    EgsLauncher = 10,
    XboxLauncher = 11,
};

enum class RequestTrigger : int32_t {
    InitialRequest = 0,
    RetryAfterTimeout = 1,
    RetryAfterContentRefresh = 2,
};

// A value outside its table is reported (fatal) and gives "NULL".
std::string toString(PlatformType platform);
std::string toString(RequestSource source);
std::string toString(RequestTrigger trigger);

// Ignore ASCII case; "invalid name lookup value: <text>" otherwise.
vel::Result<PlatformType, std::string> platformTypeFromString(std::string_view text);
vel::Result<RequestSource, std::string> requestSourceFromString(std::string_view text);
vel::Result<RequestTrigger, std::string> requestTriggerFromString(std::string_view text);

// "Quarn", "Steam", "Epic", "Xbox", "Luna"; empty for NULL and anything else.
std::string_view displayName(PlatformType platform);

// The telemetry labels of a request's source ("client", "rtp_launch", ...) and owner ("steam",
// "epic", "xboxwinapp", "luna"); empty for values without one and outside the tables.
std::string_view sourceLabel(RequestSource source);
std::string_view platformLabel(PlatformType platform);

// NULL outside the external types' table.
PlatformType platformFromExternalType(content::ExternalType type);

bool isOwnershipPlatform2or4(PlatformType platform);
bool isSteam(PlatformType platform);
// EPIC and every value past MICROSOFT (LUNA and values outside the table).
bool isEpicOrLunaPlatform(PlatformType platform);
bool isSteamExternalType(content::ExternalType type);
bool isSubscriptionVaultType(content::ExternalType type);

// Who a request is made for and where it came from; copied into each request that carries it.
struct RequestData {
    PlatformType requestOwner = PlatformType::Null;
    RequestSource requestSource = RequestSource::None;
    int64_t param1 = 0;
    std::string param2;
    uint64_t requestTimestamp = 0;  // 0: not given
    std::string userId;

    bool operator==(const RequestData&) const = default;
};

bool isQuarnRtpRequest(const RequestData& data);

// "requestTimestamp" only when not 0.
nlohmann::json toJson(const RequestData& data);
// Stops at the first failure and gives its text unchanged; the time stamp and the user id are
// lenient (0 and empty when missing or of another kind).
vel::Result<RequestData, std::string> fromJson(const nlohmann::json& json);

}  // namespace vel::domain::model::ownership
