/*
 * Turns the system's language and country, or a stored setting, into one language code and keeps
 * the string translator that goes with it. init tries the stored setting first and falls back to a
 * search of the mapping table, then stores the result, so later readers go to the configuration
 * store and do not repeat the search. That store is the state shared by start-up and the read
 * functions, and each access allows for its absence. An override key placed above the stored
 * result lets the language read back differ from the one init chose.
 */
#include <vel/services/language/Language.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localization/LocalizationSystem.h>
#include <vel/services/logging/Log.h>

#include <span>
#include <string_view>

namespace vel::services::language {

// Rows with a country stand before the row for the same language without one. Were {"es", ""}
// first, "es" with "mx" would stop there and give "es", not "es-mx". A language that has only
// country rows is not matched elsewhere: "pt" with "pt" finds nothing and goes on to the
// configured default.
const std::array<LanguageMapping, 27> kLanguageMappings{{
        {"de", "", "de"},
        {"en", "", "en"},
        {"es", "mx", "es-mx"},
        {"es", "us", "es-mx"},
        {"es", "", "es"},
        {"fr", "", "fr"},
        {"it", "", "it"},
        {"ja", "", "ja"},
        {"ko", "", "ko"},
        {"pl", "pl", "pl"},
        {"pt", "br", "pt-br"},
        {"ru", "", "ru"},
        {"th", "", "th"},
        {"zh-hans", "cn", "zh-hans"},
        {"zh-hant", "tw", "zh-hant"},
        {"zh-cn", "", "zh-hans"},
        {"zh-sg", "", "zh-hans"},
        {"zh-tw", "", "zh-hant"},
        {"zh-hk", "", "zh-hant"},
        {"zh-mo", "", "zh-hant"},
        {"tr", "tr", "tr"},
        {"id", "id", "id"},
        {"fil", "ph", "fil"},
        {"vi", "vn", "vi"},
        {"ms", "my", "ms"},
        {"ms", "bn", "ms"},
        {"ms", "sg", "ms"},
}};

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::localization::StringTranslator;
using vel::foundation::utils::Singleton;

struct ExpansionLanguage {
    std::string_view language;
    std::string_view country;
};

// No language is offered as an expansion language.
constexpr std::span<const ExpansionLanguage> kExpansionLanguages{};

// May be null, before the store is made or after it is destroyed; callers test the result.
ConfigSystem* store() { return Singleton<ConfigSystem>::getMutableUnchecked(); }

std::string readText(const char* key, const std::string& defaultValue) {
    const ConfigSystem* config = store();
    return config != nullptr ? config->get<std::string>(key, defaultValue) : defaultValue;
}

std::string lower(const std::string& text) { return vel::foundation::toLower(std::string_view(text)); }

// Nested defaults: the inner lookup supplies the value for a missing outer key. With only
// "user.language" set to "de" the result is "de"; once "app.user.language" is "fr" it is "fr".
std::string userLanguageChain() { return readText("app.user.language", readText("user.language", "en")); }

}  // namespace

// The comparison is case-sensitive, so code must already be lower-case, as getDefaultLanguage
// makes it.
bool languageMatches(const std::string& code, const LanguageMapping& row) {
    if (code == row.language) return true;
    // The strict size test comes first and keeps the index in the last term within the text.
    // "es-419" fits "es" because '-' follows the prefix; "esx" has 'x' there and does not.
    return code.size() > row.language.size() && code.compare(0, row.language.size(), row.language) == 0 &&
           code[row.language.size()] == '-';
}

std::string getDefaultLanguage(const std::string& systemLocale, const std::string& systemCountry) {
    const std::string locale = lower(systemLocale);
    const std::string country = lower(systemCountry);
    for (const LanguageMapping& row : kLanguageMappings) {
        // Both parts must fit the same row: "zh-hans" with "tw" passes the language test of the
        // "cn" row but fails its country, and no later row takes it.
        if (languageMatches(locale, row) && (row.region.empty() || row.region == country)) {
            return row.resolvedLanguage;
        }
    }
    std::string fallback = readText("location.defaultLanguage", "");
    // An empty setting counts as a missing one.
    if (fallback.empty()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected missing default language");
        // Reached when the report returns, as it does under the tests' recorder.
        return "en";
    }
    return fallback;
}

// The decision and its writes come before the translator check, so a repeated call still refreshes
// the configuration.
const StringTranslator* init() {
    ConfigSystem* config = store();
    const std::string settingsLanguage = readText("location.language", "");
    const std::string systemLocale = lower(vel::PlatformUtils::getSystemLanguage());
    // getSystemLocale supplies the country here: on a system set to es_US the two values are "es"
    // and "us".
    const std::string systemCountry = lower(vel::PlatformUtils::getSystemLocale());
    VEL_LOG(INFO, "Language init: settingsLanguage=[{}], systemLocale=[{}], systemCountry=[{}]", settingsLanguage,
            systemLocale, systemCountry);

    // A stored setting is taken as it is, neither lower-cased nor looked up in the table.
    std::string language = settingsLanguage;
    if (language.empty()) {
        language = getDefaultLanguage(systemLocale, systemCountry);
        VEL_LOG(INFO, "Language init: resolved default language=[{}]", language);
        // Saved under the key read above, so a later init on this store takes it as the setting
        // and no longer follows the system locale.
        if (config != nullptr) config->set<std::string>("location.language", language, ConfigScope::User);
    }
    VEL_LOG(INFO, "Language init: language=[{}]", language);
    if (config != nullptr) config->set<std::string>("user.language", language, ConfigScope::App);

    // An existing translator is left untouched, even if the language decided above differs from
    // its own.
    if (Singleton<StringTranslator>::getMutableUnchecked() != nullptr) return nullptr;
    StringTranslator& translator = Singleton<StringTranslator>::create(language);
    if (vel::isConfigurableBuild && vel::gDeveloperMode.load() && config != nullptr &&
        config->get<bool>("qa.loc.onlyshowkeys", false)) {
        translator.setOnlyShowKeys(true);
    }
    (void)translator.setAppLanguage(language);
    // The singleton keeps ownership; the pointer is good until term.
    return &translator;
}

void term() { Singleton<StringTranslator>::destroy(); }

std::string getUserLanguage() {
    const std::string language = userLanguageChain();
    if (const ConfigSystem* config = store()) {
        (void)config->get<bool>("machine.experiments.expansionLanguageRejected", false);
    }
    if (isLanguageSupportedInExpansion(language)) {
        VEL_LOG(VERBOSE,
                "user.language supported in expansion, but we shouldn't use the expansion language setting: [{}]",
                language);
        return "en";
    }
    return language;
}

bool isLanguageSupportedInExpansion(const std::string& language) {
    for (const ExpansionLanguage& entry : kExpansionLanguages) {
        if (entry.language == language) return true;
    }
    return false;
}

// A country match ranks above a language match. With the list empty, both searches are skipped and
// the answer is that of the configuration chain.
std::string getExpansionDefaultLanguage() {
    if (!kExpansionLanguages.empty()) {
        if (const auto* localization =
                    Singleton<vel::services::localization::LocalizationSystem>::getMutableUnchecked()) {
            const std::string country = localization->getUserSystemCountry();
            for (const ExpansionLanguage& entry : kExpansionLanguages) {
                if (entry.country == country) return std::string(entry.language);
            }
        }
        const std::string systemLanguage = vel::PlatformUtils::getSystemLanguage();
        for (const ExpansionLanguage& entry : kExpansionLanguages) {
            if (entry.language == systemLanguage) return std::string(entry.language);
        }
    }
    return userLanguageChain();
}

}  // namespace vel::services::language
