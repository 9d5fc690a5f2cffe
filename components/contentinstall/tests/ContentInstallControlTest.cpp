/*
 * Checks how the install component answers control requests (pause, resume, cancel) and game run
 * statuses. Tests call start(), put jobs straight into the component's in-memory queue, deliver a
 * message and then read back job copies, telemetry events and log lines. The queue and the other
 * component state are touched inside onQueue(), so the fixture's helpers wrap that access and hand
 * out copies. Telemetry and log counts add up over a test, so a later expectation includes what
 * earlier requests produced.
 */
#include "ContentInstallHostingSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/gls/GameRunStatus.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::InstallQueueRequest;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::PauseReason;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::UpdateContentRequest;
using vel::domain::model::content::InstallControlReqType;
using vel::domain::model::content::ModifyType;
using vel::foundation::TelemetryEvent;
namespace gls = vel::domain::messages::gls;

class Control : public Hosting {
protected:
    // A job of its own group, at the queue's end.
    void addJob(const std::string& offerId, JobStatus status, InstallQueueRequest request,
                ModifyType modifyType = ModifyType::Install, uint32_t expectingDisk = 0) {
        // Ids are derived from the offer id, so a test can predict them: offer "byslug" gets the
        // slug "slug-byslug", which the cancel request by slug relies on.
        InstallQueueJob made;
        made.id = vel::domain::model::Uuid("job-" + offerId);
        made.offerId = OfferId(offerId);
        made.modifyType = modifyType;
        made.status = status;
        made.request = std::move(request);
        made.expectingDiskNo = expectingDisk;
        made.catalogData = vel::domain::model::InstallQueueCatalogData{};
        made.catalogData->softwareId = SoftwareId("sw-" + offerId);
        made.catalogData->slug = Slug("slug-" + offerId);
        // The lambda refers to the local job, so this depends on onQueue() finishing the work
        // before it returns.
        onQueue([&] {
            // A new group is appended first and the job goes into that group, so jobs added one
            // after another never share a group.
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(made);
        });
    }
    static InstallQueueRequest install(const std::string& offerId, bool disc = false) {
        InstallContentRequest request;
        request.offerIds = {OfferId(offerId)};
        request.isITD = disc;
        return InstallQueueRequest(request);
    }
    static InstallQueueRequest autoUpdate(const std::string& offerId) {
        UpdateContentRequest request;
        request.offerIds = {OfferId(offerId)};
        request.autoUpdate = true;
        return InstallQueueRequest(request);
    }
    // Gives a copy as of this call, or nothing when the queue holds no such job. Call it again
    // after each delivery, since an earlier copy does not follow the queue.
    std::optional<InstallQueueJob> job(const std::string& offerId) {
        std::optional<InstallQueueJob> found;
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offerId)); });
        return found;
    }
    // Returns the events recorded since the test began, not just those of the last request.
    std::vector<TelemetryEvent> eventsNamed(const std::string& taxonomy) const {
        std::vector<TelemetryEvent> found;
        for (const auto& event : env.services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        }
        return found;
    }
    void control(InstallControlReqType type, std::vector<std::string> offers, const std::string& slug = "") {
        content::ContentControlRequest request;
        request.controlType = type;
        // The order is kept because the first offer decides which job is controlled.
        for (const auto& offer : offers) request.offerIds.emplace_back(offer);
        request.slug = Slug(slug);
        deliver(request);
    }
    void runStatus(const std::string& offerId, int32_t state) {
        gls::GameRunStatus status;
        status.offerKey.offerId = OfferId(offerId);
        status.state = state;
        deliver(status);
    }
};

TEST_F(Control, RequestsControlTheFirstOffersJob) {
    start();
    // One job per case: a running one to pause, a waiting one that must stay untouched, an
    // automatic update, a disc install and one to be found by slug.
    addJob("first", JobStatus::Started, install("first"));
    addJob("second", JobStatus::NotStarted, install("second"));
    // The modify type is deliberately Install although the request is an update, so the later
    // check for Update proves that the resume changed it.
    addJob("auto", JobStatus::Paused, autoUpdate("auto"), ModifyType::Install);
    addJob("disc", JobStatus::Paused, install("disc", true), ModifyType::Install, 2);
    addJob("byslug", JobStatus::Started, install("byslug"));

    // Both offers have jobs, yet just "first" is paused; "second" keeps NotStarted.
    control(InstallControlReqType::Pause, {"first", "second"});
    EXPECT_EQ(job("first")->status, JobStatus::Paused);
    EXPECT_EQ(job("first")->pauseReason, PauseReason::Manual);
    EXPECT_EQ(job("second")->status, JobStatus::NotStarted);
    // Read before the next control call, because that call may add its own event. The two offers
    // give one event, named after the first, with a dlc_count of 1.
    const auto requests = eventsNamed("title.control.controlreq");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].getParams().at("dlc_count"), 1);
    EXPECT_EQ(requests[0].getParams().at("offer_id"), "first");
    EXPECT_EQ(requests[0].getParams().at("control_type"), "Pause");

    // A resumed automatic update goes on as the user's update, also in the stored queue.
    control(InstallControlReqType::Resume, {"auto"});
    EXPECT_EQ(job("auto")->modifyType, ModifyType::Update);
    EXPECT_FALSE(job("auto")->request.isAutoUpdate());
    // The stored queue is read after a tick, then parsed back, so the check covers what a restart
    // would load and not just the job in memory.
    tick();
    const auto stored = loadStored("IQ");
    ASSERT_TRUE(stored.isOk());
    const auto restored = fromJson(stored.peekUnchecked());
    ASSERT_TRUE(restored.isOk());
    const auto storedAuto = restored.peekUnchecked().findJobByOfferId(OfferId("auto"));
    ASSERT_TRUE(storedAuto);
    EXPECT_EQ(storedAuto->modifyType, ModifyType::Update);
    // The stored request is still an update request; the resume cleared its automatic flag without
    // replacing its kind.
    EXPECT_FALSE(storedAuto->request.getAsUpdate().autoUpdate);

    control(InstallControlReqType::Resume, {"disc"});
    // The job was added with 2 as the disc it expects, and resuming takes that number over as the
    // current disc.
    EXPECT_EQ(job("disc")->currentDiskNo, 2u);

    // Found by slug when no offer id is given; a cancel marks the job Canceling.
    control(InstallControlReqType::Cancel, {}, "slug-byslug");
    // The job must still be in the queue here: cancelling a started job marks it and does not drop
    // it at once.
    EXPECT_EQ(job("byslug")->status, JobStatus::Canceling);
}

TEST_F(Control, RequestsWithoutAJobOrAValidType) {
    start();
    // With neither an offer id nor a slug there is nothing to look up, which is reported as a
    // telemetry error.
    control(InstallControlReqType::Pause, {});
    const auto errors = eventsNamed("title.control.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getParams().dump().find("Content control request must specify an offer id or slug") !=
                      std::string::npos,
              true)
            << errors[0].getParams().dump();

    control(InstallControlReqType::Pause, {"nobody"});
    EXPECT_EQ(env.linesOf("Job not found for offerId=[nobody] or slug=[]").size(), 1u);
    // Still the one error from the request before: an unknown offer leaves a log line but no error
    // event.
    EXPECT_EQ(eventsNamed("title.control.error").size(), 1u);

    addJob("queued", JobStatus::NotStarted, install("queued"));
    // Must exist before the invalid request is delivered, so that the assertion it raises is
    // recorded and can be counted.
    vel::foundation::testing::AssertRecorder asserts;
    control(InstallControlReqType::Invalid, {"queued"});
    EXPECT_EQ(asserts.count("invalid control type"), 1u);
    EXPECT_EQ(job("queued")->status, JobStatus::NotStarted);
}

TEST_F(Control, RunningGamesPauseTheQueueUntilTheLastStops) {
    start();
    env.config.config.set("user.automaticContentUpdates", true, vel::config::ConfigScope::User);
    addJob("download", JobStatus::Started, install("download"));
    // Two games run at once. Stopping g1 still leaves g2, so the job stays paused; stopping g2
    // leaves none, and the job returns to Started.
    runStatus("g1", gls::GameRunStatus::kStateRunning);
    runStatus("g2", gls::GameRunStatus::kStateRunning);
    EXPECT_EQ(job("download")->status, JobStatus::Paused);
    // The reason tells this pause apart from a user's, which the first test sees as Manual.
    EXPECT_EQ(job("download")->pauseReason, PauseReason::GameLaunch);

    runStatus("g1", 1);
    EXPECT_EQ(job("download")->status, JobStatus::Paused);
    runStatus("g2", 1);
    EXPECT_EQ(job("download")->status, JobStatus::Started);
    // The last stopped game is checked for an update at once (here its entitlement is missing).
    EXPECT_EQ(linesStartingWith("Content update check, skip for offerId=[g2]"), 1u);

    if (vel::isConfigurableBuild) {
        // With game updates disabled, stopping g3 must not lead to the check that stopping g2 did,
        // hence the count of 0 below.
        env.config.set("qa.disableGameUpdates", "true");
        // A launch of a game marked for an update after launch clears its up-to-date override.
        env.config.set("qa.g3.updateAfterLaunch", "true");
        env.config.set("qa.g3.overrideUpToDateStatus", "true");
        runStatus("g3", gls::GameRunStatus::kStateRunning);
        // The fallback is true, so a missing key would fail here: the override has to be stored as
        // false.
        EXPECT_FALSE(env.config.config.get<bool>("qa.g3.overrideUpToDateStatus", true));
        runStatus("g3", 1);
        EXPECT_EQ(linesStartingWith("Content update check, skip for offerId=[g3]"), 0u);
    }

    runStatus("", gls::GameRunStatus::kStateRunning);
    EXPECT_EQ(env.linesOf("Game run status invalid, ignoring install control, offer=[] status=[2]").size(), 1u);
    // Covers two things: the status without an offer id added no entry, and g1, g2 and g3 were
    // taken out when they stopped.
    onQueue([&] { EXPECT_TRUE(impl().mRunningGames.empty()); });
}

TEST_F(Control, WithoutPausingARunningGameStillBlocksItsOwnJob) {
    start();
    env.config.config.set("user.pauseDownloadsWhenInGame", false, vel::config::ConfigScope::User);
    addJob("game", JobStatus::Started, install("game"));
    // Sets the online, connected, signed-in and entitlement state by hand, so that the running
    // game is what holds the job back. The single prepareJob() line after the game stops confirms
    // that this setup was enough.
    onQueue([&] {
        impl().mNetworkOnline = true;
        impl().mClientConnected = 1;
        impl().mAuthToken = "token";
        impl().mEntitlementStore = std::make_shared<vel::domain::model::content::EntitlementStore>();
    });
    runStatus("game", gls::GameRunStatus::kStateRunning);
    onQueue([&] { EXPECT_EQ(impl().mRunningGames.count(OfferId("game")), 1u); });
    // The tick gives the queue a chance to prepare the job. While the game runs it must not, even
    // though the job's status is still Started.
    tick();
    EXPECT_EQ(job("game")->status, JobStatus::Started);  // not paused
    EXPECT_EQ(linesStartingWith("prepareJob() called for offer=[game]"), 0u);

    runStatus("game", 1);
    tick();
    EXPECT_EQ(linesStartingWith("prepareJob() called for offer=[game]"), 1u);
}

TEST_F(Control, ThePrioritizedGamesFirstRunStatusRearmsTheDeferredPassAtOneSecond) {
    start();
    vel::domain::model::content::OfferKey key;
    key.offerId = OfferId("steam-game");
    // The offer has to be prioritized before the run status arrives, as the status is matched
    // against it. The pass starts with its normal delay, so the 1000 ms seen below can only come
    // from rearming.
    onQueue([&] {
        impl().mDeferredReconciliation.setPrioritizedOffer(key);
        impl().scheduleDeferredInstallReconciliation(ContentInstallComponent::Impl::kDeferredReconciliationDelay);
    });
    runStatus("steam-game", gls::GameRunStatus::kStateRunning);
    std::shared_ptr<vel::foundation::WorkQueueTimer> timer;
    onQueue([&] { timer = impl().mDeferredReconciliationTimer; });
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->getInterval(), std::chrono::milliseconds(1000));
}

TEST_F(Control, RemoveOrCancelByTheJobsStatus) {
    start();
    addJob("waiting", JobStatus::NotStarted, install("waiting"));
    addJob("running", JobStatus::Started, install("running"));
    addJob("canceling", JobStatus::Canceling, install("canceling"));
    // The three statuses give three outcomes: a job not yet started is removed, a started one
    // becomes Canceling, and one already Canceling stays so.
    for (const char* offer : {"waiting", "running", "canceling"}) {
        const auto found = job(offer);
        ASSERT_TRUE(found);
        // Passes the copy, not a reference into the queue, so the argument stays valid when the
        // call removes the job itself.
        onQueue([&] { impl().removeOrCancelInstall(*found); });
    }
    EXPECT_FALSE(job("waiting"));
    EXPECT_EQ(job("running")->status, JobStatus::Canceling);
    EXPECT_EQ(job("canceling")->status, JobStatus::Canceling);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
