/*
 * Translates a locale text into a language from the caller's list in two full passes, so an exact
 * entry late in the list still beats a prefix match near its start.
 */
#include <vel/domain/model/content/LocaleLookup.h>

#include <algorithm>

namespace vel::domain::model::content {

std::string lookupLocale(const std::string& locale, const LocaleToLanguageMap& map, const std::string& defaultValue) {
    std::string key = locale;
    std::replace(key.begin(), key.end(), '_', '-');
    for (const auto& [entry, language] : map) {
        if (entry == key) return language;
    }
    if (key.size() >= 2) {
        for (const auto& [entry, language] : map) {
            // A one-character entry cannot match, since compare clamps to its length and the key's
            // part has two characters.
            if (entry.compare(0, 2, key, 0, 2) == 0) return language;
        }
    }
    return defaultValue;
}

}  // namespace vel::domain::model::content
