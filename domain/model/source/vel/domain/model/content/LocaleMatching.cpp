/*
 * Picks a locale from what is installed, requested or preferred and what is supported. Three
 * independent choosers work on plain texts: two go through a list, exact match before language
 * match, and one searches a single joined text. The two registry functions build on each other:
 * one reads the install record and reports an error, the other turns that error into a catalog
 * fallback. Nothing here changes the stores or lists passed in.
 */
#include <vel/domain/model/content/LocaleMatching.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vel::domain::model::content {

namespace {

bool listed(const std::vector<std::string>& locales, std::string_view locale) {
    return std::any_of(locales.begin(), locales.end(),
                       [&](const std::string& l) { return foundation::equalsIgnoreCase(l, locale); });
}

}  // namespace

std::optional<std::string> matchSupportedLocale(const std::string& installedLocale,
                                                const std::vector<std::string>& supportedLocales) {
    if (installedLocale.empty() || supportedLocales.empty()) return std::nullopt;
    // Returns the caller's spelling, not the list's: "EN_us" against a listed "en_US" comes back
    // as "EN_us".
    if (listed(supportedLocales, installedLocale)) return installedLocale;
    const bool traditionalChinese = installedLocale == "zh_TW" || installedLocale == "zh_HK" ||
                                    foundation::containsIgnoreCase(installedLocale, "hant");
    // Must run before the two-letter pass, which would take the first listed "zh" locale: with
    // "zh_CN,zh_TW" listed, "zh_HK" gives "zh_TW" here but would give "zh_CN" below. With neither
    // fallback listed, control still falls through to that pass.
    if (traditionalChinese) {
        for (const char* fallback : {"zh_TW", "zh_HK"}) {
            if (listed(supportedLocales, fallback)) return std::string(fallback);
        }
    }
    if (installedLocale.size() < 2) return std::nullopt;
    const std::string_view language = std::string_view(installedLocale).substr(0, 2);
    for (const auto& locale : supportedLocales) {
        if (locale.size() >= 2 && foundation::equalsIgnoreCase(std::string_view(locale).substr(0, 2), language)) {
            return locale;
        }
    }
    return std::nullopt;
}

// Unlike matchSupportedLocale, this returns the list's own spelling and gives Traditional Chinese
// no special order. It has an answer even without a match.
std::string chooseRankedLocale(const std::string& preferredLocale, const std::vector<std::string>& supportedLocales) {
    for (const auto& locale : supportedLocales) {
        if (foundation::equalsIgnoreCase(locale, preferredLocale)) return locale;
    }
    if (preferredLocale.size() >= 2) {
        const std::string_view language = std::string_view(preferredLocale).substr(0, 2);
        for (const auto& locale : supportedLocales) {
            if (locale.size() >= 2 && foundation::equalsIgnoreCase(std::string_view(locale).substr(0, 2), language)) {
                return locale;
            }
        }
    }
    return supportedLocales.empty() ? preferredLocale : supportedLocales.front();
}

std::string chooseInstalledLocale(const std::string& requestedLocale, const std::string& supportedLocales) {
    if (requestedLocale.empty()) return requestedLocale;
    // A plain substring test, so a partial request also passes: "en" is found in "en_US,fr_FR" and
    // comes back as "en".
    if (supportedLocales.find(requestedLocale) != std::string::npos) return requestedLocale;
    if (requestedLocale.size() >= 3) {
        // The three characters include the separator. For "fr_CA" in "en_US,fr_FR", "fr_" is found
        // at 6 and the five characters from there give "fr_FR".
        const size_t at = supportedLocales.find(requestedLocale.substr(0, 3));
        if (at != std::string::npos) return supportedLocales.substr(at, 5);
    }
    return supportedLocales.substr(0, 5);
}

vel::Result<std::string, std::string> readInstalledLocale(const Entitlement& entitlement,
                                                          const InstallStore& installs) {
    const auto record = installs.getInfo(entitlement.catalogIds.softwareId);
    // The null test has to come first, because the second test dereferences the record.
    if (!record || record->installedLocale.empty()) {
        return makeError(fmt::format("Failed to read a valid locale from registry key [{}]",
                                     getInstallCheck(entitlement).toString()));
    }
    return makeOk(record->installedLocale);
}

std::string getRegistryLocale(const Entitlement& entitlement, const InstallStore& installs,
                              const std::vector<std::string>& catalogLocales) {
    auto recorded = readInstalledLocale(entitlement, installs);
    // The error text is dropped here; a missing record only moves the choice on to the catalog.
    if (recorded.isOk()) return recorded.unwrapUnchecked();
    for (const auto& locale : catalogLocales) {
        if (locale.find("en_") != std::string::npos) return locale;
    }
    return catalogLocales.empty() ? std::string("en_US") : catalogLocales.back();
}

}  // namespace vel::domain::model::content
