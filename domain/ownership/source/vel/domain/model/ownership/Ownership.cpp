#include <vel/domain/model/ownership/Ownership.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

namespace vel::domain::model::ownership {
namespace {

using content::ExternalType;

template <class Enum, size_t N>
struct NameTable {
    const char* whatName;
    const char* defaultText;
    std::array<std::pair<Enum, const char*>, N> entries;
};

// Shared by the four enumerations: the reported text names the enumeration and the number.
template <class Enum, size_t N>
std::string nameOf(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, text] : table.entries) {
        if (entry == value) {
            return text;
        }
    }
    foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__, "toString",
                                     0, fmt::format("Unexpected {} [{}]", table.whatName, static_cast<int32_t>(value)));
    return table.defaultText;
}

template <class Enum, size_t N>
vel::Result<Enum, std::string> valueOf(const NameTable<Enum, N>& table, std::string_view text) {
    // The texts of one table differ even ignoring case, so the first match is the only one.
    for (const auto& [entry, name] : table.entries) {
        if (foundation::equalsIgnoreCase(name, text)) {
            return vel::makeOk(entry);
        }
    }
    return vel::makeError(fmt::format("invalid name lookup value: {}", text));
}

constexpr NameTable<PlatformType, 6> kPlatforms{"platform",
                                                "NULL",
                                                {{{PlatformType::Null, "NULL"},
                                                  {PlatformType::Quarn, "QUARN"},
                                                  {PlatformType::Steam, "STEAM"},
                                                  {PlatformType::Epic, "EPIC"},
                                                  {PlatformType::Microsoft, "MICROSOFT"},
                                                  {PlatformType::Luna, "LUNA"}}}};

constexpr NameTable<RequestSource, 12> kSources{"request source",
                                                "NULL",
                                                {{{RequestSource::None, "None"},
                                                  {RequestSource::Client, "Client"},
                                                  {RequestSource::Rtp, "RTP"},
                                                  {RequestSource::QuarnConnectMicrosoft, "QuarnConnectMicrosoft"},
                                                  {RequestSource::QuarnLocalHostSvc, "QuarnLocalHostSvc"},
                                                  {RequestSource::Link2Quarn, "Link2Quarn"},
                                                  {RequestSource::GameSdk, "GameSDK"},
                                                  {RequestSource::SocialSdk, "SocialSDK"},
                                                  {RequestSource::Itd, "ITD"},
                                                  {RequestSource::SteamLauncher, "SteamLauncher"},
                                                  {RequestSource::EgsLauncher, "EgsLauncher"},
                                                  {RequestSource::XboxLauncher, "XboxLauncher"}}}};

constexpr NameTable<RequestTrigger, 3> kTriggers{
        "request trigger",
        "NULL",
        {{{RequestTrigger::InitialRequest, "InitialRequest"},
          {RequestTrigger::RetryAfterTimeout, "RetryAfterTimeout"},
          {RequestTrigger::RetryAfterContentRefresh, "RetryAfterContentRefresh"}}}};

constexpr NameTable<ExternalType, 14> kExternalTypes{"external type",
                                                     "UNKNOWN",
                                                     {{{ExternalType::None, ""},
                                                       {ExternalType::Subscription, "SUBSCRIPTION"},
                                                       {ExternalType::Steam, "STEAM"},
                                                       {ExternalType::SteamSubscription, "STEAM_SUBSCRIPTION"},
                                                       {ExternalType::SteamVaultGame, "STEAM_VAULT_GAME"},
                                                       {ExternalType::Epic, "EPIC"},
                                                       {ExternalType::Gifting, "GIFTING"},
                                                       {ExternalType::ExtraContentTrial, "EXTRA_CONTENT_TRIAL"},
                                                       {ExternalType::XgpVaultGame, "XGP_VAULT_GAME"},
                                                       {ExternalType::XgpSubscription, "XGP_SUBSCRIPTION"},
                                                       {ExternalType::EpicSubscription, "EPIC_SUBSCRIPTION"},
                                                       {ExternalType::EpicVaultGame, "EPIC_VAULT_GAME"},
                                                       {ExternalType::Luna, "LUNA"},
                                                       {ExternalType::LunaVaultGame, "LUNA_VAULT_GAME"}}}};

// A JSON number as T: integers convert as integers do; a fraction is cut, and one outside T's
// range gives nothing (its conversion would be undefined).
template <class T>
std::optional<T> numberAs(const nlohmann::json& value) {
    if (!value.is_number_float()) {
        return value.get<T>();
    }
    const double number = value.get<double>();
    constexpr double kLow = std::is_signed_v<T> ? -9223372036854775808.0 : 0.0;
    constexpr double kHigh = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (!(number >= kLow && number < kHigh)) {
        return std::nullopt;
    }
    return static_cast<T>(number);
}

}  // namespace

std::string toString(PlatformType platform) { return nameOf(kPlatforms, platform); }
std::string toString(RequestSource source) { return nameOf(kSources, source); }
std::string toString(RequestTrigger trigger) { return nameOf(kTriggers, trigger); }

vel::Result<PlatformType, std::string> platformTypeFromString(std::string_view text) {
    return valueOf(kPlatforms, text);
}
vel::Result<RequestSource, std::string> requestSourceFromString(std::string_view text) {
    return valueOf(kSources, text);
}
vel::Result<RequestTrigger, std::string> requestTriggerFromString(std::string_view text) {
    return valueOf(kTriggers, text);
}

std::string_view displayName(PlatformType platform) {
    switch (platform) {
    case PlatformType::Quarn: return "Quarn";
    case PlatformType::Steam: return "Steam";
    case PlatformType::Epic: return "Epic";
    case PlatformType::Microsoft: return "Xbox";
    case PlatformType::Luna: return "Luna";
    default: return {};
    }
}

PlatformType platformFromExternalType(ExternalType type) {
    switch (type) {
    case ExternalType::None:
    case ExternalType::Subscription:
    case ExternalType::Gifting:
    case ExternalType::ExtraContentTrial: return PlatformType::Quarn;
    case ExternalType::Steam:
    case ExternalType::SteamSubscription:
    case ExternalType::SteamVaultGame: return PlatformType::Steam;
    case ExternalType::Epic:
    case ExternalType::EpicSubscription:
    case ExternalType::EpicVaultGame: return PlatformType::Epic;
    case ExternalType::XgpVaultGame:
    case ExternalType::XgpSubscription: return PlatformType::Microsoft;
    case ExternalType::Luna:
    case ExternalType::LunaVaultGame: return PlatformType::Luna;
    }
    return PlatformType::Null;
}

bool isOwnershipPlatform2or4(PlatformType platform) {
    return platform == PlatformType::Steam || platform == PlatformType::Microsoft;
}

bool isSteam(PlatformType platform) { return platform == PlatformType::Steam; }

bool isEpicOrLunaPlatform(PlatformType platform) {
    switch (platform) {
    case PlatformType::Null:
    case PlatformType::Quarn:
    case PlatformType::Steam:
    case PlatformType::Microsoft: return false;
    default: return true;
    }
}

bool isSteamExternalType(ExternalType type) {
    return type == ExternalType::Steam || type == ExternalType::SteamSubscription ||
           type == ExternalType::SteamVaultGame;
}

bool isSubscriptionVaultType(ExternalType type) {
    return type == ExternalType::Subscription || type == ExternalType::SteamVaultGame ||
           type == ExternalType::XgpVaultGame || type == ExternalType::EpicVaultGame;
}

bool isQuarnRtpRequest(const RequestData& data) {
    return data.requestOwner == PlatformType::Quarn && data.requestSource == RequestSource::Rtp;
}

nlohmann::json toJson(const RequestData& data) {
    nlohmann::json json = nlohmann::json::object();
    json["requestOwner"] = toString(data.requestOwner);
    json["requestSource"] = toString(data.requestSource);
    json["param1"] = data.param1;
    json["param2"] = data.param2;
    if (data.requestTimestamp != 0) {
        json["requestTimestamp"] = data.requestTimestamp;
    }
    json["userId"] = data.userId;
    return json;
}

vel::Result<RequestData, std::string> fromJson(const nlohmann::json& json) {
    namespace fj = foundation::json;
    RequestData data;

    auto owner = fj::getString(json, "requestOwner");
    if (owner.isError()) {
        return vel::makeError(owner.unwrapErrorUnchecked());
    }
    auto platform = platformTypeFromString(owner.peekUnchecked().get_ref<const std::string&>());
    if (platform.isError()) {
        return vel::makeError(platform.unwrapErrorUnchecked());
    }
    data.requestOwner = platform.unwrapUnchecked();

    auto sourceText = fj::getString(json, "requestSource");
    if (sourceText.isError()) {
        return vel::makeError(sourceText.unwrapErrorUnchecked());
    }
    auto source = requestSourceFromString(sourceText.peekUnchecked().get_ref<const std::string&>());
    if (source.isError()) {
        return vel::makeError(source.unwrapErrorUnchecked());
    }
    data.requestSource = source.unwrapUnchecked();

    auto param1 = fj::getNumber(json, "param1");
    if (param1.isError()) {
        return vel::makeError(param1.unwrapErrorUnchecked());
    }
    const auto param1Value = numberAs<int64_t>(param1.peekUnchecked());
    if (!param1Value) {
        return vel::makeError(std::string("Value of key [param1] is out of range"));
    }
    data.param1 = *param1Value;

    auto param2 = fj::getString(json, "param2");
    if (param2.isError()) {
        return vel::makeError(param2.unwrapErrorUnchecked());
    }
    data.param2 = param2.peekUnchecked().get<std::string>();

    auto timestamp = fj::getNumber(json, "requestTimestamp");
    if (timestamp.isOk()) {
        data.requestTimestamp = numberAs<uint64_t>(timestamp.peekUnchecked()).value_or(0);
    }
    auto userId = fj::getString(json, "userId");
    if (userId.isOk()) {
        data.userId = userId.peekUnchecked().get<std::string>();
    }
    return vel::makeOk(std::move(data));
}

}  // namespace vel::domain::model::ownership

namespace vel::domain::model::content {

std::string toString(ExternalType type) { return ownership::nameOf(ownership::kExternalTypes, type); }

vel::Result<ExternalType, std::string> externalTypeFromString(std::string_view text) {
    return ownership::valueOf(ownership::kExternalTypes, text);
}

}  // namespace vel::domain::model::content
