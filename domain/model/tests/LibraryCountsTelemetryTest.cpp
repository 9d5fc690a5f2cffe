// The library counts: playable base games, how many are installed, and the same for the
// subscription and the externally managed ones.

#include "ContentFixtures.h"

#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace contenttest;
using namespace vel::domain::model;
using namespace vel::domain::model::content;
using vel::foundation::testing::RecordingServices;

constexpr int32_t kSteam = 2;

EntitlementRef game(uint64_t id, const std::string& software, const std::function<void(Entitlement&)>& change = {}) {
    return makeEntitlement(id, "offer" + std::to_string(id), [&](Entitlement& e) {
        e.catalogIds.softwareId = SoftwareId(software);
        e.catalogDef.isBaseGame = true;
        if (change) change(e);
    });
}

void install(InstallStore& store, const std::string& software, ContentInstallStatus status) {
    auto info = std::make_shared<ContentInstallInfo>();
    info->softwareId = SoftwareId(software);
    info->detailedState.installStatus = status;
    store.updateInfo(SoftwareId(software), info);
}

struct Counts {
    uint64_t entitled, installed, entitledSubscription, installedSubscription, entitledExternal, installedExternal;
};

TEST(LibraryCountsTelemetry, CountsPlayableBaseGamesByInstallAndFlag) {
    RecordingServices services;
    auto entitlements = std::make_shared<EntitlementStore>();
    entitlements->addEntitlement(game(1, "sw.plain"));
    entitlements->addEntitlement(
            game(2, "sw.subscription", [](Entitlement& e) { e.ostrelEntitlement.isEntitledFromSubscription = true; }));
    entitlements->addEntitlement(
            game(3, "sw.steam", [](Entitlement& e) { e.ostrelEntitlement.externalType = kSteam; }));
    // Neither counts: an inactive grant and an add-on.
    entitlements->addEntitlement(game(4, "sw.inactive", [](Entitlement& e) { e.ostrelEntitlement.status = 3; }));
    entitlements->addEntitlement(game(5, "sw.dlc", [](Entitlement& e) { e.catalogDef.isBaseGame = false; }));
    entitlements->addEntitlement(game(6, "sw.notInstalled"));

    auto installs = std::make_shared<InstallStore>();
    for (const char* software : {"sw.plain", "sw.subscription", "sw.steam", "sw.inactive", "sw.dlc"})
        install(*installs, software, ContentInstallStatus::Installed);
    install(*installs, "sw.notInstalled", ContentInstallStatus::NotInstalled);

    const struct {
        const char* name;
        EntitlementStoreConstRef entitlements;
        InstallStoreConstRef installs;
        std::optional<Counts> counts;
    } cases[] = {
            {"no entitlement store", nullptr, installs, std::nullopt},
            {"no install store", entitlements, nullptr, std::nullopt},
            {"both", entitlements, installs, Counts{4, 3, 1, 1, 1, 1}},
            {"nothing installed", entitlements, std::make_shared<InstallStore>(), Counts{4, 0, 1, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = services.telemetry.events().size();
        entitlementHelpers::sendLibraryCountsTelemetry(c.entitlements, c.installs);
        const auto events = services.telemetry.events();
        if (!c.counts) {
            EXPECT_EQ(events.size(), before);
            continue;
        }
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().getTaxonomy(), "sendLibraryCountsTelemetry");
        const auto& params = events.back().getParams();
        EXPECT_EQ(params.value("entitled", 99u), c.counts->entitled);
        EXPECT_EQ(params.value("installed", 99u), c.counts->installed);
        EXPECT_EQ(params.value("entitledSubscription", 99u), c.counts->entitledSubscription);
        EXPECT_EQ(params.value("installedSubscription", 99u), c.counts->installedSubscription);
        EXPECT_EQ(params.value("entitledExternal", 99u), c.counts->entitledExternal);
        EXPECT_EQ(params.value("installedExternal", 99u), c.counts->installedExternal);
    }
}

}  // namespace
