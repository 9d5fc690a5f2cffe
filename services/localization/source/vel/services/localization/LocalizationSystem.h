#pragma once

// Language codes ("es-mx") to culture names ("es-MX"). One process-wide instance
// (Singleton<LocalizationSystem>), filled by the application core before any reader runs and
// only read afterwards, so any thread may read it.

#include <map>
#include <string>
#include <unordered_map>

namespace vel::services::localization {

class LocalizationSystem {
public:
    void configure(const std::string& defaultCulture, const std::unordered_map<std::string, std::string>& cultures);

    // Exact and case-sensitive; an unknown code is logged and gets the default culture.
    std::string getCultureFromISO639(const std::string& code) const;
    // The system's country code; without one, a WARN and the default culture's country.
    std::string getUserSystemCountry() const;
    // The culture cut at its first '-': "language" before it, "country" after it.
    std::map<std::string, std::string> getLanguageAndCountry(const std::string& code) const;

private:
    std::unordered_map<std::string, std::string> mCultures;
    std::string mDefaultCulture;
};

}  // namespace vel::services::localization
