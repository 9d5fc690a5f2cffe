/*
 * Drives content repair, locale change and install state refresh through messages, then checks the
 * jobs, telemetry, log lines and stored records that result. A test starts the component with its
 * library, sets up bundles, offers and install records through the inherited fixture, delivers a
 * message and looks at the outcome. The component's internals are read and changed inside onQueue.
 * Set-up leaves traces of its own, such as queued groups and modified marks, so the tests clear
 * these before the step they measure.
 */
#include "InstalledContentFixture.h"

#include <vel/domain/messages/content/ContentRequests.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/StoreRequests.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using namespace installed;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::RepairContentRequest;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementLoadTrigger;
using vel::foundation::TelemetryEvent;

class Repair : public InstalledContent {
protected:
    MessageProbe<content::ReloadEntitlements> reloads;
    MessageProbe<content::RefreshInstallStateCompleted> refreshed;

    // Returns once the message is delivered, so callers can look at jobs and telemetry directly
    // afterwards. No offer has to exist for the id; one test relies on that.
    void repair(const std::string& offerId) {
        RepairContentRequest request;
        request.offerId = OfferId(offerId);
        request.trigger = "user";
        deliver(content::RepairContentRequestMsg{request});
    }
    // Filters the whole telemetry history, so the count grows over a test and a later step that
    // adds no refusal leaves it unchanged.
    std::vector<TelemetryEvent> rejected() const {
        std::vector<TelemetryEvent> found;
        for (const auto& event : env.services.telemetry.events()) {
            if (event.getTaxonomy() == "title.repair.rejected") found.push_back(event);
        }
        return found;
    }
    // Needs an existing record for the id, because the result of getInfo is dereferenced without a
    // check. The string is copied out inside onQueue, so the caller holds no reference into the
    // store.
    std::string localeOf(const std::string& softwareId) {
        std::string locale;
        onQueue([&] { locale = impl().mInstallStore->getInfo(SoftwareId(softwareId))->installedLocale; });
        return locale;
    }
};

TEST_F(Repair, AQueuedOfferIsRefusedAndAMissingDlcIsLeftOut) {
    startWithLibrary();
    for (const char* id : {"s-game", "s-dlc1", "s-dlc2"}) bundle(id);
    auto game = offer("game", "s-game");
    game->childEntitlements = {OfferId("dlc1"), OfferId("dlc2")};
    offer("dlc1", "s-dlc1", false);
    offer("dlc2", "s-dlc2", false);
    for (const char* id : {"game", "dlc1", "dlc2"}) {
        record(id, std::string("s-") + id, ContentInstallStatus::Installed);
    }

    // Just the DLC is queued, not the game that is asked for. The repair is still refused as a
    // whole, and the message names dlc2, the child found in the queue.
    addGroup({{"dlc2", JobStatus::NotStarted}});
    repair("game");
    ASSERT_EQ(rejected().size(), 1u);
    EXPECT_EQ(rejected()[0].getParams().at("estr"), "AlreadyInQueue");
    EXPECT_EQ(rejected()[0].getParams().at("emsg"), "Attempted to repair a queued game, offerId=[dlc2] in queue");
    EXPECT_FALSE(job("game"));

    // Without emptying the queue the second repair would be refused for the same reason as the
    // first.
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
    // The record of dlc1 still says Installed, so the skip below follows from the absent check
    // file and not from the recorded status.
    std::filesystem::remove(checkFileOf("s-dlc1"));
    repair("game");
    EXPECT_EQ(lines("Skipped repair for DLC childOfferId=[dlc1], install check does not exist"), 1u);
    ASSERT_TRUE(job("game"));
    EXPECT_EQ(job("game")->modifyType, vel::domain::model::content::ModifyType::Repair);
    EXPECT_TRUE(job("dlc2"));
    EXPECT_FALSE(job("dlc1"));
    // Still the one refusal from the first attempt: leaving a DLC out is logged but not counted as
    // a rejection.
    EXPECT_EQ(rejected().size(), 1u);
}

TEST_F(Repair, AMissingEntitlementIsReloadedAndTheRepairGoesOnWhenItsEntryIsAnnounced) {
    startWithLibrary();
    bundle("s-late");
    repair("late");
    ASSERT_EQ(reloads.count(), 1u);
    // The request is parked rather than rejected: a reload with the PendingInstall trigger goes
    // out and no job exists yet.
    EXPECT_EQ(reloads.seen()[0], (content::ReloadEntitlements{EntitlementLoadTrigger::PendingInstall, true, {}}));
    EXPECT_FALSE(job("late"));

    // The offer and its record have to be in place before the update is delivered, because the
    // announcement is what makes the waiting repair look for the entitlement again.
    offer("late", "s-late");
    record("late", "s-late", ContentInstallStatus::Installed);
    deliver(content::CatalogEntriesUpdate{{OfferId("late")}});
    EXPECT_EQ(lines("Entitlement found after refresh for repair request offerId=[late], proceeding with repair"), 1u);
    EXPECT_TRUE(job("late"));

    // Still unknown after the reload: refused.
    repair("never");
    // The same announcement as for "late", but with no offer added beforehand, so the second
    // look-up fails and the wait ends in a refusal.
    deliver(content::CatalogEntriesUpdate{{OfferId("never")}});
    ASSERT_EQ(rejected().size(), 1u);
    EXPECT_EQ(rejected()[0].getParams().at("estr"), "EntitlementNotFound");
}

TEST_F(Repair, ChangeInstalledLocaleChoosesFromTheSupportedLocales) {
    startWithLibrary();
    offer("game", "s-game");
    record("game", "s-game", ContentInstallStatus::Installed);
    onQueue([&] {
        auto info = impl().mInstallStore->getMutableInfo(SoftwareId("s-game"));
        info->localInstallProperties.supportedLocales = "en_US,fr_CA";
        info->installedLocale = "en_US";
        // Drops marks made by the set-up, so the first case can show that choosing the current
        // locale marks nothing.
        impl().mModifiedSoftwareIds.clear();
    });
    struct Case {
        const char* requested;
        const char* stored;
        bool marked;
    };
    // The order matters, as each case starts from the locale the previous one stored. en_US is
    // already stored, so nothing is marked; fr_FR is not supported and becomes fr_CA, which shares
    // its language; de_DE has no match in its language and falls back to en_US, a change from
    // fr_CA and therefore marked.
    for (const Case& c : {Case{"en_US", "en_US", false}, Case{"fr_FR", "fr_CA", true}, Case{"de_DE", "en_US", true}}) {
        SCOPED_TRACE(c.requested);
        deliver(content::ChangeInstalledLocale{c.requested, "game", ""});
        EXPECT_EQ(localeOf("s-game"), c.stored);
        onQueue([&] {
            EXPECT_EQ(impl().mModifiedSoftwareIds.count(SoftwareId("s-game")), c.marked ? 1u : 0u);
            impl().mModifiedSoftwareIds.clear();
        });
    }
}

TEST_F(Repair, RefreshInstallStateTellsWhetherRecordsAwaitSaving) {
    startWithLibrary();
    bundle("s-game");
    offer("game", "s-game");
    record("game", "s-game", ContentInstallStatus::NotInstalled);
    // The record says NotInstalled although the bundle exists. Clearing the marks here means that
    // the flag expected below comes from the refresh correcting that record, not from the set-up.
    onQueue([&] { impl().mModifiedSoftwareIds.clear(); });
    deliver(content::RefreshInstallStateRequest{{SoftwareId("s-game")}});
    ASSERT_EQ(refreshed.count(), 1u);
    EXPECT_TRUE(refreshed.seen()[0].installStateChanged);
    EXPECT_EQ(statusOf("s-game"), ContentInstallStatus::Installed);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
