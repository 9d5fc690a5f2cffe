#include <vel/components/contentLibrary/CatalogParser.h>

#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vel::components::contentLibrary {

namespace {

using nlohmann::json;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::content::CatalogDefinition;
using vel::domain::model::content::ItemSubType;
using vel::domain::model::content::OptionalDate;
using vel::domain::model::content::PackageType;
namespace fjson = vel::foundation::json;

constexpr const char kDateFormat[] = "%Y-%m-%dT%H:%M:%S";

enum class LegacyDisplayType : int32_t {
    None = 0,
    FullGame = 1,
    Expansion = 2,
    FullGamePlusExpansion = 3,
    Addon = 4,
    GameOnly = 5,
};

enum class DownloadType { Live, Staged };

// The tables are built once, on first use; the statics' guards make concurrent first calls wait.
const std::unordered_map<std::string, PackageType>& packageTypes() {
    static const std::unordered_map<std::string, PackageType> table{{"downloadinplace", PackageType::DownloadInPlace},
                                                                    {"single", PackageType::Single},
                                                                    {"unpacked", PackageType::Unpacked},
                                                                    {"externalurl", PackageType::ExternalUrl},
                                                                    {"ambrelplugin", PackageType::AmbrelPlugin},
                                                                    {"unknown", PackageType::Unknown}};
    return table;
}

const std::unordered_map<std::string, LegacyDisplayType>& displayTypes() {
    static const std::unordered_map<std::string, LegacyDisplayType> table{
            {"none", LegacyDisplayType::None},
            {"", LegacyDisplayType::None},
            {"full game", LegacyDisplayType::FullGame},
            {"fullgame", LegacyDisplayType::FullGame},
            {"expansion", LegacyDisplayType::Expansion},
            {"full game plus expansion", LegacyDisplayType::FullGamePlusExpansion},
            {"fullgameplusexpansion", LegacyDisplayType::FullGamePlusExpansion},
            {"addon", LegacyDisplayType::Addon},
            {"game only", LegacyDisplayType::GameOnly},
            {"gameonly", LegacyDisplayType::GameOnly}};
    return table;
}

const std::unordered_map<std::string, ItemSubType>& itemSubTypes() {
    static const std::unordered_map<std::string, ItemSubType> table{
            {"NORMAL_GAME", ItemSubType::NormalGame},
            {"ALPHA", ItemSubType::Alpha},
            {"BETA", ItemSubType::Beta},
            {"TRIAL_GAMETIME", ItemSubType::TrialGametime},
            {"TRIAL_ACCESS", ItemSubType::TrialAccess},
            {"FREE_WEEKEND_TRIAL", ItemSubType::FreeWeekendTrial},
            {"LIMITED_TRIAL", ItemSubType::LimitedTrial},
            {"LIMITED_WEEKEND_TRIAL", ItemSubType::LimitedWeekendTrial},
            {"NON_AMBREL", ItemSubType::NonAmbrel},
            {"DEMO", ItemSubType::Demo},
            {"ON_THE_HOUSE", ItemSubType::OnTheHouse},
            {"GAME_GIVEAWAY", ItemSubType::GameGiveaway},
            {"UNKNOWN", ItemSubType::Unknown}};
    return table;
}

const std::unordered_map<std::string, DownloadType>& downloadTypes() {
    static const std::unordered_map<std::string, DownloadType> table{{"LIVE", DownloadType::Live},
                                                                     {"STAGED", DownloadType::Staged}};
    return table;
}

std::string toLowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The kinds of read of a legacy offer. nlohmann's own getters raise its out_of_range for a
// missing member and its type_error for a wrong type, which is what refuses an answer; these add
// the defaults the library has no notion of (null in a required member, a boolean read as an
// integer).
namespace read {

// Saturates: a backend number beyond 32 bits must not be an undefined conversion.
int32_t toInt32(const json& number) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (number.is_number_unsigned()) {
        const uint64_t value = number.get<uint64_t>();
        return value > static_cast<uint64_t>(kMax) ? static_cast<int32_t>(kMax) : static_cast<int32_t>(value);
    }
    if (number.is_number_integer()) {
        return static_cast<int32_t>(std::clamp<int64_t>(number.get<int64_t>(), kMin, kMax));
    }
    // Anything but a float throws type_error here.
    const double value = std::trunc(number.get<double>());
    if (value >= static_cast<double>(kMax)) return static_cast<int32_t>(kMax);
    if (value <= static_cast<double>(kMin)) return static_cast<int32_t>(kMin);
    return static_cast<int32_t>(value);
}

std::string requiredText(const json& offer, const char* key, const char* fallback = "") {
    const json& member = offer.at(key);
    if (member.is_null()) return fallback;
    return member.get_ref<const std::string&>();
}

int32_t requiredInteger(const json& offer, const char* key, int32_t fallback) {
    const json& member = offer.at(key);
    if (member.is_null()) return fallback;
    if (member.is_boolean()) return member.get<bool>() ? 1 : 0;
    return toInt32(member);
}

bool requiredBool(const json& offer, const char* key, bool fallback) {
    const json& member = offer.at(key);
    if (member.is_null()) return fallback;
    return member.get<bool>();
}

const std::string& strictText(const json& object, const char* key) {
    return object.at(key).get_ref<const std::string&>();
}

bool strictBool(const json& object, const char* key) { return object.at(key).get<bool>(); }

OptionalDate date(const json& offer, const char* key) {
    const auto [valid, seconds] = tryReadIsoDateTime(offer, key);
    return OptionalDate{valid, static_cast<uint64_t>(seconds)};
}

// Missing or null: no elements. Another kind than an array is a type_error.
const json::array_t& list(const json& offer, const char* key) {
    static const json::array_t kNone;
    const auto member = offer.find(key);
    if (member == offer.end() || member->is_null()) return kNone;
    return member->get_ref<const json::array_t&>();
}

std::vector<std::string> texts(const json& offer, const char* key) {
    std::vector<std::string> result;
    for (const json& element : list(offer, key)) result.push_back(element.get_ref<const std::string&>());
    return result;
}

// Absent gives ""; a present value must be text (type_error otherwise, null included).
std::string memberTextOrEmpty(const json::object_t& object, const char* key) {
    const auto member = object.find(key);
    return member == object.end() ? std::string() : member->second.get_ref<const std::string&>();
}

// Optional reads of a game product: absent, null or another kind gives the default.
std::string optionalText(const json& value, const std::string& key) {
    const auto member = fjson::getString(value, key);
    return member.isOk() ? member.peekUnchecked().get<std::string>() : std::string();
}

bool optionalBool(const json& value, const std::string& key, bool fallback) {
    const auto member = fjson::getBool(value, key);
    return member.isOk() ? member.peekUnchecked().get<bool>() : fallback;
}

int32_t optionalInteger(const json& value, const std::string& key, int32_t fallback) {
    const auto member = fjson::getNumber(value, key);
    return member.isOk() ? toInt32(member.peekUnchecked()) : fallback;
}

}  // namespace read

LegacyDisplayType parseLegacyDisplayType(const std::string& text) {
    const auto& table = displayTypes();
    const auto found = table.find(toLowerAscii(text));
    if (found == table.end()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid legacy display type=[{}]", text);
        return LegacyDisplayType::None;
    }
    return found->second;
}

// A valid text (the empty one too) replaces the value; an invalid one is logged and ignored.
void readPathOverride(const json& offer, const char* key, const OfferId& offerId, RegistryFilePath& target) {
    const std::string text = read::requiredText(offer, key);
    if (!RegistryFilePath::isValidText(text)) {
        VEL_LOG(WARN, "Ignoring invalid {} [{}] for offerId [{}]", key, text, offerId);
        return;
    }
    target = RegistryFilePath(text);
}

void readBuild(const json& element, const OfferId& offerId, CatalogDefinition& definition) {
    // A non-object element is a type_error like any other wrong kind.
    element.get_ref<const json::object_t&>();
    const std::string& type = read::strictText(element, "downloadType");
    const auto found = downloadTypes().find(type);
    if (found == downloadTypes().end()) {
        throw std::invalid_argument(fmt::format("Invalid DownloadSoftwareType=[{}] for offerId=[{}]", type, offerId));
    }
    CatalogDefinition::BuildMetaData& build =
            found->second == DownloadType::Live ? definition.noOverrideLiveMetadata : definition.stagedMetadata;

    const std::string liveDate = read::requiredText(element, "buildLiveDate");
    if (!liveDate.empty()) {
        // Before 1970 the seconds are negative and wrap to a date the unsigned comparisons of the
        // staged release never reach.
        build.releaseDate = static_cast<uint64_t>(vel::foundation::parseDateTimeSeconds(liveDate, kDateFormat));
        build.valid = true;
    }
    build.zelApiEnabled = read::strictBool(element, "zelApiEnabled");
    build.version = vel::foundation::file::VersionInfo::fromString(read::strictText(element, "version"));
    build.treatUpdatesAsMandatory = read::strictBool(element, "treatUpdatesAsMandatory");
    build.enableDifferentialUpdate = read::optionalBool(element, "enableDifferentialUpdate", false);
    build.enableVersionUpdate = read::optionalBool(element, "enableVersionUpdate", false);
}

bool isXboxAppId(const std::string& id) {
    constexpr size_t kXboxAppIdLength = 12;
    return id.size() == kXboxAppIdLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
           });
}

void readFirstParties(const json& offer, CatalogDefinition& definition) {
    for (const json& element : read::list(offer, "firstParties")) {
        const auto& object = element.get_ref<const json::object_t&>();
        const std::string partner = read::memberTextOrEmpty(object, "partner");
        const std::string type = read::memberTextOrEmpty(object, "partnerIdType");
        const auto id = [&] { return read::memberTextOrEmpty(object, "partnerId"); };
        if (partner == "STEAM" && type == "CONTENT_ID") definition.steamAppId = id();
        if (partner == "UNKNOWN" && type == "UNKNOWN") {
            const std::string xbox = id();
            if (isXboxAppId(xbox)) definition.xboxAppId = xbox;
        }
        if (partner == "EPIC" && type == "CONTENT_ID") definition.epicAppId = id();
        if (partner == "EPIC" && type == "PRODUCT_SLUG") definition.epicSlug = id();
    }
}

uint64_t nowSeconds() {
    return static_cast<uint64_t>(vel::foundation::utils::Singleton<vel::IClock>::getMutable().nowSeconds());
}

}  // namespace

void parseCatalogDefinition(const OfferId& offerId, const json& offer, CatalogDefinition& definition) {
    {
        const auto found = packageTypes().find(toLowerAscii(read::requiredText(offer, "downloadPackageType")));
        definition.packageType = found == packageTypes().end() ? PackageType::Unknown : found->second;
    }
    definition.stagingKeyPath = read::requiredText(offer, "stagingKeyPath");
    definition.installerPath = read::requiredText(offer, "installerPath");
    definition.releaseDate = read::date(offer, "releaseDate");
    definition.downloadStartDate = read::date(offer, "downloadStartDate");
    definition.subscriptionUnlockDate = read::date(offer, "subscriptionUnlockDate");
    definition.useEndDate = read::date(offer, "useEndDate");
    definition.subscriptionUseEndDate = read::date(offer, "subscriptionUseEndDate");
    readPathOverride(offer, "executePathOverride", offerId, definition.executePathOverride);
    definition.editionRank = read::requiredInteger(offer, "gameEditionTypeFacetKeyRankDesc", 0);
    definition.projectNumber = std::to_string(read::requiredInteger(offer, "mdmProjectNumber", 0));
    definition.defaultInstallFolder = read::requiredText(offer, "installationDirectory");
    readPathOverride(offer, "installCheckOverride", offerId, definition.noOverrideInstallCheck);
    definition.monitorPlay = read::requiredBool(offer, "monitorPlay", true);
    definition.unmaskedDisplayName = read::requiredText(offer, "displayName");
    definition.gameLauncherUrl = read::requiredText(offer, "gameLauncherURL");
    definition.gameLauncherUrlClientId = read::requiredText(offer, "gameLauncherURLClientID");
    definition.executeParameters = read::requiredText(offer, "executeParameters");
    definition.zelBrowserDefaultUrl = read::requiredText(offer, "zelBrowserDefaultUrl");
    definition.saveFileCriteria = read::requiredText(offer, "cloudSaveConfigurationOverride");
    definition.isCloudSaveSupported = !definition.saveFileCriteria.empty();
    const bool isDownloadable = read::requiredBool(offer, "isDownloadable", false);
    const LegacyDisplayType displayType = parseLegacyDisplayType(read::requiredText(offer, "displayType"));
    {
        const auto found = itemSubTypes().find(read::requiredText(offer, "distributionSubType", "UNKNOWN"));
        definition.itemSubType = found == itemSubTypes().end() ? ItemSubType::Unknown : found->second;
    }

    const bool isDlcType = displayType == LegacyDisplayType::Expansion || displayType == LegacyDisplayType::Addon;
    definition.isBaseGame = displayType == LegacyDisplayType::FullGame ||
                            displayType == LegacyDisplayType::FullGamePlusExpansion ||
                            displayType == LegacyDisplayType::GameOnly;
    definition.isPDLC = isDlcType && isDownloadable;
    definition.isPULC = isDlcType && !isDownloadable;
    const ItemSubType subType = definition.itemSubType;
    definition.isTimedTrial = subType == ItemSubType::TrialGametime || subType == ItemSubType::TrialAccess;
    definition.isFreeTrial = definition.isTimedTrial || subType == ItemSubType::FreeWeekendTrial ||
                             subType == ItemSubType::LimitedTrial || subType == ItemSubType::LimitedWeekendTrial;

    definition.greyMarketControls = read::requiredBool(offer, "greyMarketControls", false);

    definition.stagedMetadata.valid = false;
    definition.noOverrideLiveMetadata.valid = false;
    for (const json& element : read::list(offer, "downloads")) readBuild(element, offerId, definition);

    // A staged build whose date has come is the live one.
    if (definition.stagedMetadata.valid && definition.stagedMetadata.releaseDate <= nowSeconds()) {
        definition.noOverrideLiveMetadata = definition.stagedMetadata;
        definition.stagedMetadata.valid = false;
    }

    definition.supportedLocales = read::texts(offer, "softwareLocales");
    definition.dipManifestRelativePath = read::requiredText(offer, "dipManifestRelativePath");
    readFirstParties(offer, definition);
    definition.suppressedOfferIds = read::texts(offer, "suppressedOfferIds");
}

void parseProduct(const json& product, CatalogEntry& entry) {
    auto& ids = entry.catalogIds;
    auto& definition = entry.catalogDef;
    ids.slug = Slug(read::optionalText(product, "gameSlug"));
    ids.baseGameSlug = Slug(read::optionalText(product, "/baseItem/baseGameSlug"));
    definition.minAge = static_cast<uint32_t>(
            std::clamp(read::optionalInteger(product, "/baseItem/regionalRatingV2/ageRating/minAge", 0), 0, 255));
    definition.gameTitle = read::optionalText(product, "/baseItem/title");
    definition.ageGateRequired = read::optionalBool(product, "isAgeVerificationRequired", false);
    const std::string gameType = read::optionalText(product, "/baseItem/gameType");

    if (definition.isBaseGame && gameType == "EXPANSION_PACK") {
        definition.isBaseGame = false;
        definition.isPDLC = true;
        VEL_LOG(WARN,
                "Offer with slug [{}] was incorrectly identified as base game while it's not as it has gameType=[{}] "
                "-> fixed: isBaseGame={} isPDLC={}",
                ids.slug.get(), gameType, definition.isBaseGame, definition.isPDLC);
    }
    if (definition.isBaseGame && ids.baseGameSlug.get().empty()) ids.baseGameSlug = ids.slug;
}

std::unordered_map<OfferId, CatalogEntry> parseCatalogQueryResponse(const json& response) {
    std::unordered_map<OfferId, CatalogEntry> entries;
    entries.max_load_factor(1.0f);

    const auto offersRead = fjson::getArray(response, "/data/legacyOffers");
    const json offers = offersRead.isOk() ? offersRead.peekUnchecked() : json::array();
    entries.reserve(offers.size());

    for (const json& offer : offers) {
        const auto idRead = fjson::getString(offer, "offerId");
        if (idRead.isError()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Detected a catalog result without an offerId, response=[{}]",
                                     offer.dump(-1, ' ', false, json::error_handler_t::replace));
            continue;
        }
        const OfferId offerId(idRead.peekUnchecked().get<std::string>());
        CatalogEntry& entry = entries.try_emplace(offerId).first->second;
        auto& ids = entry.catalogIds;
        ids.offerId = offerId;
        ids.softwareId = SoftwareId(read::requiredText(offer, "softwareId"));
        ids.contentId = read::requiredText(offer, "contentId");
        ids.masterTitleId = read::requiredText(offer, "primaryMasterTitleId");
        std::vector<std::string> masterTitleIds = read::texts(offer, "mdmTitleIds");
        std::sort(masterTitleIds.begin(), masterTitleIds.end());
        masterTitleIds.erase(std::unique(masterTitleIds.begin(), masterTitleIds.end()), masterTitleIds.end());
        ids.masterTitleIds = std::move(masterTitleIds);
        ids.multiplayerId = read::requiredText(offer, "multiplayerId");
        ids.achievementSetId = read::requiredText(offer, "achievementSetOverride");
        parseCatalogDefinition(offerId, offer, entry.catalogDef);
    }

    const auto productsRead = fjson::getArray(response, "/data/gameProducts/items");
    const json products = productsRead.isOk() ? productsRead.peekUnchecked() : json::array();
    for (const json& product : products) {
        const OfferId offerId(read::strictText(product, "ambrelOfferId"));
        const auto found = entries.find(offerId);
        if (found == entries.end()) {
            VEL_LOG(WARN, "Detected a game product result without a legacy catalog entry offerId=[{}]", offerId);
            continue;
        }
        parseProduct(product, found->second);
        VEL_LOG(VERBOSE, "offer [{}] has slug [{}] and baseGameSlug [{}]", offerId, found->second.catalogIds.slug.get(),
                found->second.catalogIds.baseGameSlug.get());
    }
    return entries;
}

}  // namespace vel::components::contentLibrary
