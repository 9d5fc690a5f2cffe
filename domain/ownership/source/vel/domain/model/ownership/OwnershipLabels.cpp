#include <vel/domain/model/ownership/Ownership.h>

#include <unordered_map>

namespace vel::domain::model::ownership {

namespace {

template <class Key>
std::string_view labelOf(const std::unordered_map<Key, std::string_view>& table, Key key) {
    const auto found = table.find(key);
    return found == table.end() ? std::string_view() : found->second;
}

}  // namespace

std::string_view sourceLabel(RequestSource source) {
    static const std::unordered_map<RequestSource, std::string_view> kLabels = {
            {RequestSource::None, ""},
            {RequestSource::Client, "client"},
            {RequestSource::Rtp, "rtp_launch"},
            {RequestSource::QuarnConnectMicrosoft, ""},
            {RequestSource::QuarnLocalHostSvc, "quarnlocalhostsvc"},
            {RequestSource::Link2Quarn, "client"},
            {RequestSource::GameSdk, "sdk"},
            {RequestSource::SocialSdk, "social_sdk"},
            {RequestSource::Itd, "install_through_disk"},
            {RequestSource::SteamLauncher, "client"},
            {RequestSource::EgsLauncher, "client"},
            {RequestSource::XboxLauncher, "client"},
    };
    return labelOf(kLabels, source);
}

std::string_view platformLabel(PlatformType platform) {
    static const std::unordered_map<PlatformType, std::string_view> kLabels = {
            {PlatformType::Null, ""},
            {PlatformType::Quarn, ""},
            {PlatformType::Steam, "steam"},
            {PlatformType::Epic, "epic"},
            {PlatformType::Microsoft, "xboxwinapp"},
            {PlatformType::Luna, "luna"},
    };
    return labelOf(kLabels, platform);
}

}  // namespace vel::domain::model::ownership
