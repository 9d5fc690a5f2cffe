#include <vel/services/localization/LocalizationSystem.h>

#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/logging/Log.h>

#include <cstdio>

namespace vel::services::localization {

namespace {

// What follows the first '-' ("" without one).
std::string afterDash(const std::string& culture) {
    const size_t dash = culture.find('-');
    return dash == std::string::npos ? std::string() : culture.substr(dash + 1);
}

}  // namespace

void LocalizationSystem::configure(const std::string& defaultCulture,
                                   const std::unordered_map<std::string, std::string>& cultures) {
    mDefaultCulture = defaultCulture;
    mCultures = cultures;
}

std::string LocalizationSystem::getCultureFromISO639(const std::string& code) const {
    if (const auto it = mCultures.find(code); it != mCultures.end()) return it->second;
    const int length = std::snprintf(nullptr, 0, "Cannot find Language Code '%s'! Returning default culture '%s'!",
                                     code.c_str(), mDefaultCulture.c_str());
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::snprintf(message.data(), message.size() + 1, "Cannot find Language Code '%s'! Returning default culture '%s'!",
                  code.c_str(), mDefaultCulture.c_str());
    VEL_LOG(WARN, "{}", message);
    return mDefaultCulture;
}

std::string LocalizationSystem::getUserSystemCountry() const {
    std::string country = vel::PlatformUtils::getSystemLocale();
    if (!country.empty()) return country;
    VEL_LOG(WARN, "Cannot get the user's country.");
    return afterDash(mDefaultCulture);
}

std::map<std::string, std::string> LocalizationSystem::getLanguageAndCountry(const std::string& code) const {
    const std::string culture = getCultureFromISO639(code);
    const size_t dash = culture.find('-');
    return {{"language", culture.substr(0, dash)}, {"country", afterDash(culture)}};
}

}  // namespace vel::services::localization
