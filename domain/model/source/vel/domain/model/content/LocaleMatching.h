#pragma once

// Choosing an install locale among the ones a game supports.

#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/result/Result.h>

#include <optional>
#include <string>
#include <vector>

namespace vel::domain::model::content {

// The installed locale when the list holds it (ignoring case); for Traditional Chinese ("zh_TW",
// "zh_HK" or a locale containing "hant") "zh_TW", else "zh_HK", when listed; else the first
// listed locale of the same language (first two letters, ignoring case). Empty when either input
// is empty or nothing matches.
std::optional<std::string> matchSupportedLocale(const std::string& installedLocale,
                                                const std::vector<std::string>& supportedLocales);

// The preferred locale as listed when the list holds it (ignoring case); else the first listed
// locale of its language (first two letters, ignoring case); else the first listed; else the
// preferred one.
std::string chooseRankedLocale(const std::string& preferredLocale, const std::vector<std::string>& supportedLocales);

// The requested locale when the text contains it; else the five characters where its first three
// first occur; else the text's first five. An empty request comes back unchanged.
std::string chooseInstalledLocale(const std::string& requestedLocale, const std::string& supportedLocales);

// The locale recorded on this machine for the entitlement's software: its install record's
// installed locale. No record, or an empty locale, is an error naming the install check.
vel::Result<std::string, std::string> readInstalledLocale(const Entitlement& entitlement, const InstallStore& installs);

// The recorded locale; else the first catalog locale containing "en_", else the last catalog
// locale, else "en_US".
std::string getRegistryLocale(const Entitlement& entitlement, const InstallStore& installs,
                              const std::vector<std::string>& catalogLocales);

}  // namespace vel::domain::model::content
