/*
 * Builds the table from language code to culture and hands it, with the default culture, to the
 * newly created localization singleton. The table is a function-local static, so it is built once
 * on first use and the returned reference stays valid afterwards.
 */
#include <vel/apps/appCore/LocalizationSetup.h>

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/localization/LocalizationSystem.h>

namespace vel::apps {

// Keys are lower case and several may share a culture: "nb", "nn" and "no" all give "no-NO".
const std::unordered_map<std::string, std::string>& getCultureTable() {
    static const std::unordered_map<std::string, std::string> kCultures = {
            {"en", "en-US"},    {"cs", "cs-CZ"},      {"da", "da-DK"},      {"de", "de-DE"}, {"es-mx", "es-MX"},
            {"es", "es-ES"},    {"fi", "fi-FI"},      {"fil", "fil-ph"},    {"fr", "fr-FR"}, {"id", "id-ID"},
            {"it", "it-IT"},    {"ja", "ja-JP"},      {"ko", "ko-KR"},      {"ms", "ms-MY"}, {"nl", "nl-NL"},
            {"nb", "no-NO"},    {"nn", "no-NO"},      {"no", "no-NO"},      {"pl", "pl-PL"}, {"pt", "pt-BR"},
            {"pt-br", "pt-BR"}, {"ru", "ru-RU"},      {"sv", "sv-SE"},      {"th", "th-TH"}, {"tr", "tr-TR"},
            {"vi", "vi-VN"},    {"zh-hans", "zh-CN"}, {"zh-hant", "zh-TW"},
    };
    return kCultures;
}

void setUpLocalization() {
    auto& localization = vel::foundation::utils::Singleton<vel::services::localization::LocalizationSystem>::create();
    localization.configure(kDefaultCulture, getCultureTable());
}

}  // namespace vel::apps
