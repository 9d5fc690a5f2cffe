/*
 * Answers questions about one title or offer by reading a key through the small readers below,
 * each of which looks the store up again and falls back to a default when there is none. Ordinary
 * keys go through readList and readBool; the "qa." keys go through readQaText and readQaBool,
 * which decide at compile time whether the store is consulted at all. The public functions build
 * on each other: the touch-up mode follows from the skip list, and the override path from the
 * override check. Only the pause setter writes.
 */
#include <vel/domain/settings/TitleConfig.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/utils/Singleton.h>

#include <fmt/format.h>

#include <algorithm>

namespace vel::config::titleConfig {
namespace {

using vel::foundation::utils::Singleton;

// Null until a store has been created and again after it is destroyed, so callers test the pointer
// before using it.
const ConfigSystem* store() { return Singleton<ConfigSystem>::getMutableUnchecked(); }

std::vector<std::string> readList(const char* key) {
    const ConfigSystem* config = store();
    return config != nullptr ? config->get(key, std::vector<std::string>(), ",") : std::vector<std::string>();
}

bool readBool(const std::string& key, bool defaultValue) {
    const ConfigSystem* config = store();
    return config != nullptr ? config->get<bool>(key, defaultValue) : defaultValue;
}

// Test keys: a release build never reads them, whatever a configuration file holds.
std::string readQaText(const std::string& key) {
    // The choice is made at compile time: in a release build the function always gives an empty
    // string, which its callers treat as "not set".
    if constexpr (!vel::isConfigurableBuild) {
        return {};
    } else {
        const ConfigSystem* config = store();
        return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
    }
}

bool readQaBool(const std::string& key, bool defaultValue) {
    if constexpr (!vel::isConfigurableBuild) {
        return defaultValue;
    } else {
        return readBool(key, defaultValue);
    }
}

}  // namespace

std::vector<std::string> getSlugBasedParents() { return readList("title.slugBasedParents"); }

bool isSlugBasedParent(const std::string& masterTitleId) {
    // The vector is spelled out because a bare braced string could also match the string and set
    // overloads.
    return isSlugBasedParent(std::vector<std::string>{masterTitleId});
}

// One matching id is enough; an empty list on either side gives false. Each listed parent is
// searched for linearly, while the set overload does a hash lookup instead.
bool isSlugBasedParent(const std::vector<std::string>& masterTitleIds) {
    for (const auto& parent : getSlugBasedParents()) {
        if (std::find(masterTitleIds.begin(), masterTitleIds.end(), parent) != masterTitleIds.end()) return true;
    }
    return false;
}

bool isSlugBasedParent(const std::unordered_set<std::string>& masterTitleIds) {
    for (const auto& parent : getSlugBasedParents()) {
        if (masterTitleIds.count(parent) != 0) return true;
    }
    return false;
}

bool isUpToDateStatusOverridden(const vel::domain::model::OfferId& offerId) {
    const std::string key = fmt::format("qa.{}.OverrideUpToDateStatus", offerId.get());
    // The text is read first so that an unset or empty key counts as no override. A per-offer
    // value of false does not shield the offer: with the offer's key false and
    // "qa.disableGameUpdates" true, the answer is still true.
    if (!readQaText(key).empty() && readQaBool(key, false)) return true;
    return readQaBool("qa.disableGameUpdates", false);
}

bool shouldPauseDownloadsWhenInGame() { return readBool("user.pauseDownloadsWhenInGame", true); }

void setPauseDownloadsWhenInGame(bool pause) {
    // Without a store the new value is dropped silently, and the getter goes on answering true.
    if (auto* config = Singleton<ConfigSystem>::getMutableUnchecked()) {
        config->set<bool>("user.pauseDownloadsWhenInGame", pause, ConfigScope::User);
    }
}

bool shouldSkipTouchupCheck(const vel::domain::model::SoftwareId& softwareId) {
    const auto listed = readList("gls.skipTouchupCheckSoftwareIds");
    const std::unordered_set<std::string> ids(listed.begin(), listed.end());
    return ids.count(softwareId.get()) != 0;
}

int32_t getTouchupCheckMode(const vel::domain::model::SoftwareId& softwareId) {
    return shouldSkipTouchupCheck(softwareId) ? 0 : 2;
}

// Fails unless both texts are non-empty, so in a release build, where both read as empty, it
// always returns the error.
vel::Result<vel::domain::model::RegistryFilePath, std::string> getOverrideExecuteCheck(
        const vel::domain::model::OfferId& offerId) {
    const std::string key = readQaText(fmt::format("qa.{}.OverrideExecuteRegistryKey", offerId.get()));
    const std::string file = readQaText(fmt::format("qa.{}.OverrideExecuteFilename", offerId.get()));
    if (key.empty() || file.empty()) {
        return vel::makeError(
                std::string("One of OverrideExecuteRegistryKey or OverrideExecuteFilename have an empty value"));
    }
    return vel::makeOk(vel::domain::model::RegistryFilePath(key, file));
}

vel::Result<std::string, std::string> getOverrideExecutePath(const vel::domain::model::OfferId& offerId) {
    auto check = getOverrideExecuteCheck(offerId);
    if (check.isError()) {
        // The check's own message is replaced here; only an error from toPath below reaches the
        // caller as it was.
        return vel::makeError(
                std::string("Either OverrideExecuteRegistryKey or OverrideExecuteFilename contain an invalid value"));
    }
    return check.peekUnchecked().toPath();
}

std::string getGameDisplayName(const vel::domain::model::content::CatalogDefinition& definition) {
    if (!vel::domain::model::content::isUnreleased(definition)) return definition.unmaskedDisplayName;
    // Serves both as the translation key and as the text shown when no translator exists, so the
    // real name of an unreleased game is not given away in either case.
    constexpr const char* kUnreleased = "DEVELOPER_MODE_UNRELEASED_GAME";
    auto* translator = Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
    return translator != nullptr ? translator->translate(kUnreleased) : std::string(kUnreleased);
}

}  // namespace vel::config::titleConfig
