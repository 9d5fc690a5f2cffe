/*
 * Checks the content model's plain records and id types: ids act as their text, new records start
 * from fixed defaults, and install state, folder ownership and playability follow from a few
 * fields. The tests share no state. Each builds a record, changes some of its fields and asks it
 * again, so the order of steps inside a test matters where a later expectation rests on a field
 * set earlier. Error texts are compared word for word, so rewording one in the model breaks a test
 * here. Disk access is limited to the folder marker test, which works in a temporary directory.
 */
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <type_traits>
#include <unordered_set>

namespace {

namespace model = vel::domain::model;
namespace content = vel::domain::model::content;
using content::ContentInstallStatus;
using content::ModifyType;

// The comparison is on the exact type, so adding, dropping or reordering one of the listed traits
// fails the build even where behaviour stays the same.
static_assert(
        std::is_same_v<model::SoftwareId,
                       vel::foundation::NamedStrongType<std::string, model::SoftwareIdTag, vel::foundation::Hashable,
                                                        vel::foundation::Comparable, vel::foundation::Formattable,
                                                        vel::foundation::CerealSerializable>>);
// is_convertible_v looks at implicit conversion alone, so writing OfferId("a") still compiles
// while passing a bare string, or one kind of id for another, does not.
static_assert(!std::is_convertible_v<std::string, model::OfferId>, "built only on purpose");
static_assert(!std::is_convertible_v<model::Slug, model::SoftwareId>);

TEST(ContentIdentifiers, BehaveAsTheirText) {
    const model::OfferId offer("Origin.OFR.50.0001 é");
    // The accented letter shows that text outside ASCII comes through get(), formatting and
    // streaming unchanged.
    EXPECT_EQ(offer.get(), "Origin.OFR.50.0001 é");
    EXPECT_EQ(fmt::format("[{}]", offer), "[Origin.OFR.50.0001 é]");
    std::ostringstream out;
    out << offer << '|' << model::cloudsync::CloudId("c1") << '|' << model::personae::UserIdStr("u1");
    EXPECT_EQ(out.str(), "Origin.OFR.50.0001 é|c1|u1");
    EXPECT_LT(model::OfferId("a"), model::OfferId("b"));
    EXPECT_EQ(std::hash<model::OfferId>{}(offer), std::hash<std::string>{}(offer.get()));
    // Two separate objects with equal text must collapse into one element, which takes a hash and
    // an equality that both go by the text.
    std::unordered_set<model::EntitlementId> ids = {model::EntitlementId("1"), model::EntitlementId("1")};
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(fmt::format("{}", model::MasterTitleId("m")), "m");
    EXPECT_TRUE(model::Slug().get().empty());
}

TEST(ContentRecords, DefaultsOfNewRecords) {
    const model::catalog::CatalogEntry entry;
    const auto& def = entry.catalogDef;
    EXPECT_EQ(def.packageType, content::PackageType::Unknown);
    // The numbers are pinned beside the name, so a new enumerator placed ahead of these two, which
    // would shift them, is caught here.
    EXPECT_EQ(static_cast<int32_t>(def.packageType), 5);
    EXPECT_EQ(static_cast<int32_t>(def.itemSubType), 12);
    // These flags start as true, so a record filled with zeros is not the same as a new one.
    EXPECT_TRUE(def.monitorPlay);
    EXPECT_TRUE(def.stagedMetadata.enableDifferentialUpdate);
    EXPECT_TRUE(def.noOverrideLiveMetadata.enableDifferentialUpdate);
    EXPECT_FALSE(def.stagedMetadata.valid);
    EXPECT_FALSE(def.releaseDate.valid);
    EXPECT_EQ(def.editionRank, 0);
    EXPECT_FALSE(def.isTimedTrial);
    EXPECT_FALSE(def.isFreeTrial);

    const content::OstrelEntitlement ostrel;
    // The start value is -1, which keeps an unset time apart from a trial with 0 seconds left.
    EXPECT_EQ(ostrel.trialTimeRemainingSeconds, -1);
    EXPECT_EQ(ostrel.status, 0);

    const content::ContentInstallInfo info;
    EXPECT_EQ(info.detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(info.detailedState.previousInstallStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(info.detailedState.modifyType, ModifyType::Install);
}

TEST(ContentRecords, InstalledAndTheInstallLocation) {
    // Which statuses count as installed, for a plain install and for an update.
    struct Case {
        ContentInstallStatus status;
        // Expected answer while modifyType keeps its default, Install.
        bool asInstall;
        // Expected answer for Update, Repair and ChangeLanguage alike.
        bool asUpdate;
    };
    // A queued, active, paused or canceling first install has nothing usable yet, while the same
    // status during an update, repair or language change concerns content that is already there.
    // NotInstalled is therefore the one status that is false in both columns.
    const Case cases[] = {
            {ContentInstallStatus::NotInstalled, false, false}, {ContentInstallStatus::Queued, false, true},
            {ContentInstallStatus::Active, false, true},        {ContentInstallStatus::Paused, false, true},
            {ContentInstallStatus::Canceling, false, true},     {ContentInstallStatus::Installed, true, true},
            {ContentInstallStatus::Uninstalling, true, true},
    };
    for (const auto& c : cases) {
        content::ContentInstallInfo info;
        info.detailedState.installStatus = c.status;
        EXPECT_EQ(content::isInstalled(info), c.asInstall) << static_cast<int>(c.status);
        for (const auto type : {ModifyType::Update, ModifyType::Repair, ModifyType::ChangeLanguage}) {
            info.detailedState.modifyType = type;
            EXPECT_EQ(content::isInstalled(info), c.asUpdate) << static_cast<int>(c.status);
        }
    }

    content::ContentInstallInfo info;
    // The path is checked before the status: this record is not installed either, yet the error
    // speaks of the empty path.
    EXPECT_EQ(info.getInstallLocation().unwrapErrorUnchecked(), "base install path is empty");
    info.baseInstallPath = "/opt/Game";
    EXPECT_EQ(info.getInstallLocation().unwrapErrorUnchecked(), "content not installed. baseInstallPath=[/opt/Game]");
    EXPECT_EQ(info.getExecutablePath().unwrapErrorUnchecked(), "content not installed");
    // setInstallStatus returns the status it replaces. The second call replaces Installed, which
    // then shows up as previousInstallStatus.
    EXPECT_EQ(info.setInstallStatus(ContentInstallStatus::Installed), ContentInstallStatus::NotInstalled);
    EXPECT_EQ(info.setInstallStatus(ContentInstallStatus::Uninstalling), ContentInstallStatus::Installed);
    EXPECT_EQ(info.detailedState.previousInstallStatus, ContentInstallStatus::Installed);
    // The status is Uninstalling by now, which still counts as installed for a plain install, so
    // the location is given.
    EXPECT_EQ(info.getInstallLocation().unwrapUnchecked(), "/opt/Game");
    EXPECT_EQ(info.getExecutablePath().unwrapErrorUnchecked(), "executable path is empty");
    info.executablePath = "/opt/Game/run";
    EXPECT_EQ(info.getExecutablePath().unwrapUnchecked(), "/opt/Game/run");
}

TEST(ContentRecords, OwnedBySteamOrXboxByTheFolderMarkers) {
    Quarn::Test::TempDir dir;
    struct Case {
        // An empty name means that no marker is written.
        const char* marker;  // file name
        const char* text;
        ContentInstallStatus status;
        bool owned;
    };
    // The .vdf file counts by being there, since its text is empty, whereas the .ini file counts
    // by its StoreName: Xbox gives true and Epic gives false.
    const Case cases[] = {
            {"installScript.vdf", "", ContentInstallStatus::Installed, true},
            {"QuarnStore.ini", "StoreName=Xbox\n", ContentInstallStatus::Installed, true},
            {"QuarnStore.ini", "StoreName=Epic\n", ContentInstallStatus::Installed, false},
            {"", "", ContentInstallStatus::Installed, false},
            // Not installed: the folder is not asked.
            {"installScript.vdf", "", ContentInstallStatus::NotInstalled, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered folder for each case keeps one case's marker from deciding the next.
        const std::string folder = dir / std::to_string(n++);
        std::filesystem::create_directories(folder);
        if (*c.marker != 0) Quarn::Test::WriteFile(folder + "/" + c.marker, c.text);
        content::ContentInstallInfo info;
        info.baseInstallPath = folder;
        info.detailedState.installStatus = c.status;
        EXPECT_EQ(info.isOwnedBySteamOrXbox(), c.owned) << c.marker << " " << c.text;
    }
}

TEST(ContentRecords, EntitlementIdAndItsBackendFlags) {
    content::Entitlement entitlement;
    // This is the largest unsigned 64-bit value; an id that passed through a signed type or a
    // double would print as another number.
    entitlement.ostrelEntitlement.entId = 18446744073709551615ull;
    EXPECT_EQ(entitlement.getEntitlementId().get(), "18446744073709551615");
    // Of -1 to 14 just 2, 3 and 4 are externally managed, and the values beyond both ends catch a
    // comparison left open on one side. The loop leaves externalType at 14, which the offer key at
    // the end of the test relies on.
    for (int32_t type = -1; type <= 14; ++type) {
        entitlement.ostrelEntitlement.externalType = type;
        EXPECT_EQ(entitlement.isExternallyManaged(), type >= 2 && type <= 4) << type;
    }
    EXPECT_FALSE(entitlement.isActive());
    EXPECT_FALSE(entitlement.isPlayableBaseGame(true));  // no software id
    entitlement.catalogIds.softwareId = model::SoftwareId("sw");
    entitlement.catalogDef.isBaseGame = true;
    // The status is still 0, so the entitlement is inactive; passing true lets an inactive one
    // count, passing false does not.
    EXPECT_FALSE(entitlement.isPlayableBaseGame(false));
    EXPECT_TRUE(entitlement.isPlayableBaseGame(true));
    entitlement.ostrelEntitlement.status = 1;
    EXPECT_TRUE(entitlement.isActive());
    EXPECT_TRUE(entitlement.isPlayableBaseGame(false));
    entitlement.catalogIds.offerId = model::OfferId("o");
    EXPECT_EQ(entitlement.getOfferKey(), (content::OfferKey{model::OfferId("o"), 14}));
}

}  // namespace
