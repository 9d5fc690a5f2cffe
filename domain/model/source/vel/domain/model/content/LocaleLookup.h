#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vel::domain::model::content {

// Locale texts ("pt-BR") to language codes, searched in list order.
using LocaleToLanguageMap = std::vector<std::pair<std::string, std::string>>;

// The locale with '_' read as '-': its exact entry, else the first entry whose key starts with the
// same two characters, else the default.
std::string lookupLocale(const std::string& locale, const LocaleToLanguageMap& map, const std::string& defaultValue);

}  // namespace vel::domain::model::content
