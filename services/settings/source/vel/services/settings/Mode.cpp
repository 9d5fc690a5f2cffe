#include <vel/services/settings/Mode.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/LocaleLookup.h>
#include <vel/foundation/crypto/Jwt.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <cstdint>

namespace vel::services::settings {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::domain::model::content::LocaleToLanguageMap;
using vel::foundation::utils::Singleton;

// In this order: where keys share their first two characters, the first one answers.
const LocaleToLanguageMap kLocaleToLanguage = {
        {"en-US", "en"},      {"cs-CZ", "cs"}, {"da-DK", "da"},    {"de-DE", "de"},    {"es-MX", "es-mx"},
        {"es-ES", "es"},      {"fi-FI", "fi"}, {"fil-ph", "fil"},  {"fr-FR", "fr"},    {"id-ID", "id"},
        {"it-IT", "it"},      {"ja-JP", "ja"}, {"ko-KR", "ko"},    {"ms-MY", "ms"},    {"nl-NL", "nl"},
        {"no-NO", "nb"},      {"pl-PL", "pl"}, {"pt-PT", "pt-br"}, {"pt-BR", "pt-br"}, {"ru-RU", "ru"},
        {"sv-SE", "sv"},      {"th-TH", "th"}, {"tr-TR", "tr"},    {"vi-VN", "vi"},    {"zh-CN", "zh-hans"},
        {"zh-TW", "zh-hant"},
};

const char* const kLunaTitles[] = {"198402", "196485", "198300"};
const char* const kLegacyInjectionTitles[] = {"198300", "198402", "196485"};

constexpr const char kNoCountry[] = "Couldn't get Luna's countryCode";

ConfigSystem* store() { return Singleton<ConfigSystem>::getMutableUnchecked(); }

template <class T>
void write(const std::string& key, const T& value) {
    if (ConfigSystem* config = store()) config->set<T>(key, value, ConfigScope::App);
}

template <class T>
T read(const std::string& key, const T& defaultValue) {
    const ConfigSystem* config = store();
    return config != nullptr ? config->get<T>(key, defaultValue) : defaultValue;
}

// Logs under the given function text, which callers match exactly.
template <class... Args>
void logAs(LogSeverity severity, std::string_view function, fmt::format_string<Args...> format, Args&&... args) {
    ILogger* logger = Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) {
        logger->log(severity, function, fmt::format(format, std::forward<Args>(args)...));
    }
}

bool isTwoAsciiLetters(const std::string& text) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return text.size() == 2 && letter(text[0]) && letter(text[1]);
}

void writeLunaSettings() {
    write<bool>("app.silentStart.enabled", true);
    write<bool>("app.silentStart.inProgress", true);
    write<bool>("flags.hardwareSurveyDisabled", true);
    write<bool>("flags.showModalsDisabled", true);
    write<bool>("flags.enableInstallMissingVCRedists", false);
    write<bool>("flags.ignoreAuthError", true);
    write<int32_t>("app.serviceStopTimeoutInSeconds", 60);
    write<bool>("app.serviceStopTimeoutForceTerminate", true);
    write<bool>("flags.ignoreLocalStateWithoutHistory", true);
    write<bool>("qa.disableGameUpdates", true);
    write<bool>("qa.disableAppUpdates", true);
    write<bool>("qa.shutDownAppAfterGameClosed", true);
    write<bool>("flags.reconnectAfterGoingOffline", true);
    write<bool>("flags.cloudsyncOffline", true);
    write<bool>("flags.socialDisableForce", true);
    write<bool>("flags.disableInternetCheck", true);
    write<bool>("app.enableCorruptionDetection", false);
    write<int32_t>("app.refreshContentAfterExternalEntitlementDelay", 2000);
    for (const char* title : kLunaTitles) {
        write<bool>(fmt::format("zel.deny.{}.home", title), true);
        write<bool>(fmt::format("zel.deny.{}.invites", title), true);
    }
    // A stored value stays; an absent key becomes true.
    for (const char* title : kLegacyInjectionTitles) {
        const std::string key = fmt::format("title.{}.requiresLegacyZelInjection", title);
        write<bool>(key, read<bool>(key, true));
    }
}

}  // namespace

void setMode(std::string_view mode) {
    logAs(LogSeverity::INFO, "void vel::services::settings::setMode(std::string_view)", "Setting mode to: [{}]", mode);
    write<std::string>("app.mode", std::string(mode));
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->setAppMode(std::string(mode));
    }
}

void setNormalMode() {
    logAs(LogSeverity::INFO, "void vel::services::settings::setNormalMode()", "Setting mode to: [{}]", "normal");
    setMode("normal");
}

void setTamberMode() {
    logAs(LogSeverity::INFO, "void vel::services::settings::setTamberMode()", "Setting mode to: [{}]", "tamber");
    setMode("tamber");
}

void setLunaMode() {
    logAs(LogSeverity::INFO, "void vel::services::settings::setLunaMode()", "Setting mode to: [{}]", "luna");
    setMode("luna");
    writeLunaSettings();
    if constexpr (vel::isConfigurableBuild) {
        const bool forced = read<bool>("qa.forceLunaMode", false);
        const std::string locale = read<std::string>("qa.forceLunaLocale", forced ? "en_US" : "");
        if (!locale.empty()) setLunaLocale(locale);
    }
}

std::string getMode() {
    std::string mode = read<std::string>("app.mode", "");
    if (mode.empty()) {
        logAs(LogSeverity::WARN, "std::string vel::services::settings::getMode()", "Mode accessed before set");
    }
    return mode;
}

bool isLunaMode() { return vel::foundation::equalsIgnoreCase(getMode(), "luna"); }

bool isTamberMode() { return vel::foundation::equalsIgnoreCase(getMode(), "tamber"); }

bool isTamberInstalled() { return false; }

void setLunaLocale(const std::string& locale) {
    write<std::string>("lunaLocale", vel::foundation::replaceAll(locale, "-", "_"));
    const std::string language = vel::domain::model::content::lookupLocale(locale, kLocaleToLanguage, "en");
    write<std::string>("location.language", language);
    write<std::string>("app.user.language", language);
}

void setLunaCountryFromToken(const std::string& token) {
    constexpr std::string_view kFunction = "void vel::services::settings::setLunaCountryFromToken(const std::string &)";
    auto country = decodeLunaCountry(token);
    if (country.isOk()) {
        write<std::string>("qa.locationOverride", country.peekUnchecked());
        logAs(LogSeverity::DEBUG, kFunction, "Setting luna country=[{}]", country.peekUnchecked());
    } else {
        write<std::string>("qa.locationOverride", "CA");
        logAs(LogSeverity::ERROR, kFunction,
              "Couldn't decode the luna token because of: {} , setting Luna Country to CA",
              country.peekErrorUnchecked());
    }
}

vel::Result<std::string, std::string> decodeLunaCountry(const std::string& token) {
    auto decoded = vel::foundation::jwt::decode(token);
    if (decoded.isError()) return vel::makeError(std::string("Couldn't decode Luna token"));
    auto payload = vel::foundation::json::parseObject(decoded.peekUnchecked().payload);
    if (payload.isError()) return vel::makeError(std::string(kNoCountry));
    auto member = vel::foundation::json::getString(payload.peekUnchecked(), "countryCode");
    if (member.isError()) return vel::makeError(std::string(kNoCountry));
    // The text goes into requests to the backend: only a country code's shape is taken.
    std::string country = member.peekUnchecked().get<std::string>();
    if (!isTwoAsciiLetters(country)) return vel::makeError(std::string(kNoCountry));
    return vel::makeOk(std::move(country));
}

}  // namespace vel::services::settings
