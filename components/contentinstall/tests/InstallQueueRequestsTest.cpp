#include "InstallQueueTestSupport.h"
#include "RefreshProbe.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

namespace messaging = vel::foundation::messaging;
using Refresh = vel::domain::messages::content::CatalogRequestRefresh;

class InstallQueueRequests : public QueueFixture {
protected:
    InstallQueueRequests() {
        messaging::PostOffice::detail::resetForTests();
        messaging::PostOffice::start();
        probe = std::make_unique<RefreshProbe>();
    }
    ~InstallQueueRequests() override {
        probe.reset();
        messaging::PostOffice::detail::resetForTests();
    }

    static InstallContentRequest install(std::initializer_list<const char*> offers) {
        InstallContentRequest request;
        for (const char* offer : offers) request.offerIds.emplace_back(offer);
        request.trigger = "library";
        return request;
    }

    static std::vector<Uuid> idsOf(const std::vector<InstallQueue::AddResult>& results) {
        std::vector<Uuid> ids;
        for (const auto& result : results) {
            EXPECT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
            if (result.isOk()) ids.push_back(result.peekUnchecked());
        }
        return ids;
    }

    std::shared_ptr<TestCatalog> catalog = std::make_shared<TestCatalog>();
    std::unique_ptr<RefreshProbe> probe;
};

TEST_F(InstallQueueRequests, ABaseGameAndItsDlcKnownToTheCatalogShareOneGroupBaseFirst) {
    const Family saga{{"m1"}, "saga"};
    catalog->put("dlc1", "sw1", false, saga);
    catalog->put("base", "swBase", true, saga);
    catalog->put("dlc2", "sw2", false, saga);
    VolumeInfo volume("uuid-1", "Games", "/mnt/games");

    InstallQueue queue;
    const auto ids = idsOf(queue.queueInstall(install({"dlc1", "base", "dlc2"}), catalog, volume));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(layout(queue), "base dlc1 dlc2");
    EXPECT_EQ(queued(queue, "base").status, JobStatus::Started);
    EXPECT_EQ(queued(queue, "dlc1").status, JobStatus::NotStarted);
    EXPECT_TRUE(probe->seen().empty());

    // One clock read per call, one fresh id per job.
    const std::set<std::string> distinct = {ids[0].get(), ids[1].get(), ids[2].get()};
    EXPECT_EQ(distinct.size(), 3u);
    for (const auto& id : ids) EXPECT_EQ(id.get().size(), 36u);
    for (const char* offer : {"dlc1", "base", "dlc2"}) {
        const Job& made = queued(queue, offer);
        EXPECT_EQ(made.requestedTimeUtc, static_cast<uint64_t>(kNowSeconds));
        EXPECT_EQ(made.modifyType, ModifyType::Install);
        EXPECT_EQ(made.request.getAsInstall().trigger, "library");
        EXPECT_EQ(made.volumeInfo, volume);
        ASSERT_TRUE(made.catalogData.has_value());
        EXPECT_EQ(made.catalogData->slug, Slug(std::string("slug-") + made.catalogData->softwareId.get()));
        EXPECT_EQ(made.catalogData->baseGameSlug, Slug("saga"));
    }

    // While another job is active, nothing more starts.
    InstallQueue busy;
    add(busy, {job("x")});
    busy.tryStartTopJob();
    idsOf(busy.queueInstall(install({"dlc1", "base", "dlc2"}), catalog, std::nullopt));
    EXPECT_EQ(layout(busy), "x | base dlc1 dlc2");
    EXPECT_EQ(queued(busy, "base").status, JobStatus::NotStarted);
    EXPECT_EQ(queued(busy, "x").status, JobStatus::Started);
}

TEST_F(InstallQueueRequests, OffersTheCatalogLacksAreAskedForInOneRefreshInJobOrder) {
    InstallQueue queue;
    idsOf(queue.queueInstall(install({"o3", "o1", "o2"}), catalog, std::nullopt));
    const std::vector<std::vector<OfferId>> expected = {{OfferId("o3"), OfferId("o1"), OfferId("o2")}};
    EXPECT_EQ(probe->seen(), expected);
    EXPECT_EQ(layout(queue), "o3 | o1 | o2");
    EXPECT_EQ(queued(queue, "o3").status, JobStatus::Started);
    EXPECT_EQ(queued(queue, "o1").status, JobStatus::NotStarted);

    // Without any catalog the jobs are queued alike and nobody is asked.
    InstallQueue bare;
    idsOf(bare.queueInstall(install({"p1", "p2"}), nullptr, std::nullopt));
    EXPECT_EQ(layout(bare), "p1 | p2");
    EXPECT_EQ(probe->seen().size(), 1u);
}

TEST_F(InstallQueueRequests, AnAlreadyQueuedOfferIsRefusedInItsPlaceAndTheOthersQueued) {
    InstallQueue queue;
    add(queue, {job("o2")});
    const auto results = queue.queueInstall(install({"o1", "o2", "o3"}), nullptr, std::nullopt);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].isOk());
    ASSERT_TRUE(results[1].isError());
    EXPECT_EQ(results[1].peekErrorUnchecked().message, "job already exists, offerId=[o2]");
    EXPECT_TRUE(results[2].isOk());
    // The first job without catalog data starts, ahead of the waiting one.
    EXPECT_EQ(layout(queue), "o1 | o2 | o3");
    EXPECT_EQ(queued(queue, "o1").status, JobStatus::Started);
    EXPECT_EQ(queued(queue, "o2").status, JobStatus::Paused);
}

TEST_F(InstallQueueRequests, CatalogDataThatArrivesLaterRegroupsTheFamily) {
    InstallQueue queue;
    idsOf(queue.queueInstall(install({"dlc1", "base", "dlc2"}), catalog, std::nullopt));
    ASSERT_EQ(layout(queue), "dlc1 | base | dlc2");
    ASSERT_EQ(queued(queue, "dlc1").status, JobStatus::Started);

    queue.reconcileCatalogData(nullptr);
    EXPECT_EQ(layout(queue), "dlc1 | base | dlc2");

    const Family saga{{"m1", "m2"}, ""};
    catalog->put("dlc1", "sw1", false, {{"m1"}, ""});
    catalog->put("base", "swBase", true, saga);
    catalog->put("dlc2", "sw2", false, {{"m1"}, ""});
    queue.reconcileCatalogData(catalog);
    // The later members join the first one's group, the base game at its front; the displaced
    // DLC waits and the base game starts.
    EXPECT_EQ(layout(queue), "base dlc1 dlc2");
    EXPECT_EQ(queued(queue, "base").status, JobStatus::Started);
    EXPECT_EQ(queued(queue, "dlc1").status, JobStatus::Paused);
    EXPECT_EQ(queued(queue, "dlc1").previousStatus, JobStatus::Started);
    EXPECT_EQ(probe->seen().size(), 1u) << "only the queueing asked for the catalog";
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(InstallQueueRequests, UpdatesWaitWithoutTheActivateFlagAndRepairsStart) {
    const Family saga{{"m1"}, ""};
    catalog->put("u1", "swU1", true, saga);
    catalog->put("u2", "swU2", false, saga);
    UpdateContentRequest update;
    update.offerIds = {OfferId("u1"), OfferId("u2")};

    InstallQueue queue;
    idsOf(queue.queueUpdate(update, update.offerIds, catalog, std::nullopt, false));
    EXPECT_EQ(layout(queue), "u1 u2");
    for (const char* offer : {"u1", "u2"}) {
        EXPECT_EQ(queued(queue, offer).status, JobStatus::Pending);
        EXPECT_EQ(queued(queue, offer).modifyType, ModifyType::Update);
        EXPECT_TRUE(queued(queue, offer).request.isUpdate());
    }
    EXPECT_FALSE(queue.getActiveJob().has_value());

    InstallQueue active;
    idsOf(active.queueUpdate(update, update.offerIds, catalog, std::nullopt, true));
    EXPECT_EQ(queued(active, "u1").status, JobStatus::Started);
    EXPECT_EQ(queued(active, "u2").status, JobStatus::NotStarted);

    ChangeLanguageContentRequest language;
    language.offerId = OfferId("r1");
    language.trigger = "settings";
    InstallQueue repairs;
    idsOf(repairs.queueRepair(language, {OfferId("r1")}, nullptr, std::nullopt));
    EXPECT_EQ(queued(repairs, "r1").modifyType, ModifyType::ChangeLanguage);
    EXPECT_EQ(queued(repairs, "r1").request.getAsChangeLanguage(), language);
    EXPECT_EQ(queued(repairs, "r1").status, JobStatus::Started);

    RepairContentRequest repair;
    repair.offerId = OfferId("r2");
    idsOf(repairs.queueRepair(repair, {OfferId("r2")}, nullptr, std::nullopt));
    EXPECT_EQ(queued(repairs, "r2").modifyType, ModifyType::Repair);
    EXPECT_TRUE(queued(repairs, "r2").request.isRepair());
    EXPECT_EQ(queued(repairs, "r2").status, JobStatus::NotStarted);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
