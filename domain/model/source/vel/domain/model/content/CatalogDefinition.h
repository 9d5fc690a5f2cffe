#pragma once

// The catalog's data of one offer and the identifiers of the offer.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/foundation/file/VersionInfo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::domain::model::content {

// A date that may be absent: seconds since 1970-01-01 00:00 UTC, 0 when absent.
struct OptionalDate {
    bool valid = false;
    uint64_t date = 0;

    bool operator==(const OptionalDate&) const = default;
};

// Download package type: "downloadinplace", "single", "unpacked", "externalurl", "ambrelplugin",
// "unknown".
enum class PackageType : int32_t {
    DownloadInPlace = 0,
    Single = 1,
    Unpacked = 2,
    ExternalUrl = 3,
    AmbrelPlugin = 4,
    Unknown = 5,
};

// Distribution sub-type, carried as its number.
enum class ItemSubType : int32_t {
    NormalGame = 0,
    Alpha = 1,
    Beta = 2,
    TrialGametime = 3,
    TrialAccess = 4,
    FreeWeekendTrial = 5,
    LimitedTrial = 6,
    LimitedWeekendTrial = 7,
    NonAmbrel = 8,
    Demo = 9,
    OnTheHouse = 10,
    GameGiveaway = 11,
    Unknown = 12,
};

// The fields whose names begin with noOverride hold the catalog's own value, before local
// overrides.
struct CatalogDefinition {
    // One build of the offer's download; valid false: the record describes no build.
    struct BuildMetaData {
        foundation::file::VersionInfo version;
        uint64_t releaseDate = 0;
        bool zelApiEnabled = false;
        bool enableDifferentialUpdate = true;
        bool valid = false;
        bool treatUpdatesAsMandatory = false;
        bool enableVersionUpdate = false;

        bool operator==(const BuildMetaData&) const = default;
    };

    std::vector<std::string> supportedLocales;
    PackageType packageType = PackageType::Unknown;
    ItemSubType itemSubType = ItemSubType::Unknown;
    std::string projectNumber;
    uint32_t minAge = 0;
    std::string zelBrowserDefaultUrl;
    std::string gameLauncherUrl;
    std::string gameLauncherUrlClientId;
    std::string installerPath;
    std::string gameTitle;
    std::string defaultInstallFolder;
    std::string dipManifestRelativePath;
    RegistryFilePath executePathOverride;
    std::string executeParameters;
    bool monitorPlay = true;
    OptionalDate releaseDate;
    OptionalDate downloadStartDate;
    OptionalDate subscriptionUnlockDate;
    OptionalDate useEndDate;
    OptionalDate subscriptionUseEndDate;
    bool isTimedTrial = false;
    BuildMetaData stagedMetadata;
    std::string steamAppId;
    std::string epicAppId;
    std::string xboxAppId;
    std::string epicSlug;
    bool isBaseGame = false;
    bool isPDLC = false;
    bool isPULC = false;
    bool isFreeTrial = false;
    bool isCloudSaveSupported = false;
    bool greyMarketControls = false;
    int32_t editionRank = 0;
    std::string saveFileCriteria;
    std::string stagingKeyPath;
    std::vector<std::string> suppressedOfferIds;
    std::string unmaskedDisplayName;
    bool ageGateRequired = false;
    BuildMetaData noOverrideLiveMetadata;
    RegistryFilePath noOverrideInstallCheck;
    std::vector<SoftwareId> noOverrideDependentSoftwares;

    bool operator==(const CatalogDefinition&) const = default;
};

struct CatalogIds {
    OfferId offerId;
    SoftwareId softwareId;
    std::string contentId;
    std::string masterTitleId;
    std::vector<std::string> masterTitleIds;
    std::string multiplayerId;
    Slug slug;
    Slug baseGameSlug;
    std::string achievementSetId;

    bool operator==(const CatalogIds&) const = default;
};

}  // namespace vel::domain::model::content
