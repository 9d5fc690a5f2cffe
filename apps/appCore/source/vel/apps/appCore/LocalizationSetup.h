#pragma once

#include <string>
#include <unordered_map>

namespace vel::apps {

inline constexpr const char kDefaultCulture[] = "en-US";

// The language codes the client ships and the culture each reports.
const std::unordered_map<std::string, std::string>& getCultureTable();

// Creates the process-wide LocalizationSystem (Singleton) with the default culture and the
// table; it lives until the process ends. Start-up thread, before anything asks for a culture.
void setUpLocalization();

}  // namespace vel::apps
