#pragma once

// The language of the process's user interface and content requests: a short lower-case code
// ("en", "es-mx", "zh-hant"). init decides it once, from "location.language" or else from the
// system's language and country, writes it back to the configuration store
// (Singleton<vel::config::ConfigSystem>) and makes the process-wide string translator. Without a
// store, nothing is read or written and the defaults apply.

#include <vel/foundation/localization/StringTranslator.h>

#include <array>
#include <string>

namespace vel::services::language {

struct LanguageMapping {
    std::string language;          // a language code
    std::string region;            // a lower-case country code; empty for any country
    std::string resolvedLanguage;  // the language to use
};

// Searched in order; the first row that fits wins.
extern const std::array<LanguageMapping, 27> kLanguageMappings;

// Start-up thread, once the configuration files are loaded. Null when a translator existed
// already (the configuration is written all the same).
const vel::foundation::localization::StringTranslator* init();
// Destroys the translator; without one, only a report.
void term();

// The first fitting row's language (both inputs lower-cased), else "location.defaultLanguage",
// else "en" after a report.
std::string getDefaultLanguage(const std::string& systemLocale, const std::string& systemCountry);
// code is the row's language, or that language followed by '-' and more.
bool languageMatches(const std::string& code, const LanguageMapping& row);

// For the user interface's language settings.
// "app.user.language", else "user.language", else "en"; "en" for an expansion language.
std::string getUserLanguage();
bool isLanguageSupportedInExpansion(const std::string& language);
std::string getExpansionDefaultLanguage();

}  // namespace vel::services::language
