#include "InstallQueueTestSupport.h"

#include <vel/foundation/assert/Assert.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using vel::foundation::AssertLevel;

class InstallQueueFamilies : public QueueFixture {};

TEST_F(InstallQueueFamilies, JobsJoinTheirFamilyByTheRuleTheirTitlesChoose) {
    const Family saga{{"m1"}, ""};
    struct Row {
        const char* what;
        std::string slugBasedParents;
        std::vector<Job> jobs;
        bool startFirst;
        std::string layout;
        std::function<void(const InstallQueue&)> check;
    };
    const std::vector<Row> rows = {
            {"a base game goes before its queued DLC and pauses it",
             "",
             {job("dlc", "swDlc", false, saga), job("other"), job("base", "swBase", true, saga)},
             true,
             "base dlc | other",
             [](const InstallQueue& queue) {
                 EXPECT_EQ(queued(queue, "dlc").status, JobStatus::Paused);
                 EXPECT_EQ(queued(queue, "dlc").previousStatus, JobStatus::Started);
                 EXPECT_EQ(queued(queue, "base").status, JobStatus::NotStarted);
             }},
            {"a DLC goes to the back of its family",
             "",
             {job("base", "swBase", true, saga), job("dlc1", "sw1", false, saga), job("dlc2", "sw2", false, saga)},
             false,
             "base dlc1 dlc2",
             {}},
            {"slug rule on: an equal base-game slug joins without a shared title",
             "listed",
             {job("base", "swBase", true, {{"p1"}, "saga"}), job("dlc", "swDlc", false, {{"p2", "listed"}, "saga"})},
             false,
             "base dlc",
             {}},
            {"slug rule off: the joining job's own titles must be listed",
             "p1",
             {job("base", "swBase", true, {{"p1"}, "saga"}), job("dlc", "swDlc", false, {{"p2", "listed"}, "saga"})},
             false,
             "base | dlc",
             {}},
            {"slug rule on: a shared title with another slug stays apart",
             "listed",
             {job("base", "swBase", true, {{"listed"}, "saga"}), job("dlc", "swDlc", false, {{"listed"}, "other"})},
             false,
             "base | dlc",
             {}},
            {"slug rule off: the shared title joins",
             "",
             {job("base", "swBase", true, {{"listed"}, "saga"}), job("dlc", "swDlc", false, {{"listed"}, "other"})},
             false,
             "base dlc",
             {}},
            {"a game SDK request opens a front group and displaces the active job",
             "",
             {job("a"), job("b"), fromGameSdk(job("sdk", "swSdk", false, {{"lone"}, ""}))},
             true,
             "sdk | a | b",
             [](const InstallQueue& queue) {
                 EXPECT_EQ(queued(queue, "a").status, JobStatus::Paused);
                 EXPECT_EQ(queued(queue, "a").previousStatus, JobStatus::Started);
                 EXPECT_EQ(queued(queue, "sdk").status, JobStatus::NotStarted);
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config.set("title.slugBasedParents", row.slugBasedParents, vel::config::ConfigScope::App);
        InstallQueue queue;
        for (size_t i = 0; i < row.jobs.size(); ++i) {
            auto added = queue.addJob(row.jobs[i]);
            ASSERT_TRUE(added.isOk()) << added.peekErrorUnchecked().message;
            EXPECT_EQ(added.peekUnchecked(), row.jobs[i].id);
            if (i == 0 && row.startFirst) queue.tryStartTopJob();
        }
        EXPECT_EQ(layout(queue), row.layout);
        EXPECT_TRUE(queue.mModified);
        if (row.check) row.check(queue);
    }
}

TEST_F(InstallQueueFamilies, ASecondJobOfAnOfferOrASoftwareIsRefusedWithItsTextAndChangesNothing) {
    InstallQueue queue;
    add(queue, {job("base", "swBase", true, {{"m1"}, ""})});
    queue.mModified = false;

    Job sameOffer = job("base");
    sameOffer.id = Uuid("another-id");
    auto refused = queue.addJob(sameOffer);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked().message, "job already exists, offerId=[base]");
    EXPECT_EQ(refused.peekErrorUnchecked().offerId, OfferId("base"));

    refused = queue.addJob(job("edition", "swBase", true, {{"m2"}, ""}));
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked().message, "job already exists, softwareId=[swBase]");
    EXPECT_EQ(refused.peekErrorUnchecked().offerId, OfferId("edition"));

    EXPECT_EQ(layout(queue), "base");
    EXPECT_FALSE(queue.mModified);
}

class InstallQueueStatus : public QueueFixture {};

TEST_F(InstallQueueStatus, SettingTheStatusOfALaterJobMakesItTheTopJob) {
    InstallQueue queue;
    add(queue, {job("a"), job("b"), job("c")});
    queue.tryStartTopJob();

    ASSERT_TRUE(queue.setStatus(idOf("c"), JobStatus::Paused).isOk());
    EXPECT_EQ(layout(queue), "c | a | b");
    EXPECT_EQ(queued(queue, "a").status, JobStatus::Paused);
    EXPECT_EQ(queued(queue, "a").previousStatus, JobStatus::Started);
    EXPECT_EQ(queued(queue, "c").status, JobStatus::Paused);
    EXPECT_EQ(queued(queue, "c").previousStatus, JobStatus::NotStarted);

    EXPECT_EQ(queue.setStatus(Uuid("nobody"), JobStatus::Started).peekErrorUnchecked(), "job not found");
    EXPECT_EQ(InstallQueue().setStatus(idOf("a"), JobStatus::Started).peekErrorUnchecked(), "queue is empty");
}

TEST_F(InstallQueueStatus, ADlcBehindItsBaseGameStaysWhereItIsUnlessCanceled) {
    const Family saga{{"m1"}, ""};
    InstallQueue queue;
    add(queue, {job("x"), job("base", "swBase", true, saga), job("dlc1", "sw1", false, saga),
                job("dlc2", "sw2", false, saga)});
    queue.tryStartTopJob();

    // Held behind the base game: nothing changes, one line says why.
    ASSERT_TRUE(queue.setStatus(idOf("dlc1"), JobStatus::Started).isOk());
    EXPECT_EQ(layout(queue), "x | base dlc1 dlc2");
    EXPECT_EQ(queued(queue, "dlc1").status, JobStatus::NotStarted);
    EXPECT_EQ(queued(queue, "x").status, JobStatus::Started);
    const auto info = lines(vel::LogSeverity::INFO);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "DLC job [id-dlc1] for offer [dlc1] cannot be moved ahead of base game"),
              info.end());

    // Canceling splits it off into a group of its own at the front.
    ASSERT_TRUE(queue.cancelJob(idOf("dlc2")).isOk());
    EXPECT_EQ(layout(queue), "dlc2 | x | base dlc1");
    EXPECT_EQ(queued(queue, "dlc2").status, JobStatus::Canceling);
    EXPECT_EQ(queued(queue, "x").status, JobStatus::Paused);
    EXPECT_EQ(queued(queue, "x").previousStatus, JobStatus::Started);
}

TEST_F(InstallQueueStatus, RemovingTheTopJobSettlesTheNextOne) {
    struct Row {
        const char* what;
        JobStatus status;
        JobStatus previousStatus;
        PauseReason reason;
        bool gameRunning;
        const char* pauseInGame;  // null: absent
        bool nextFromGameSdk;
        JobStatus expectedStatus;
        PauseReason expectedReason;
    };
    const Row rows[] = {
            {"paused by hand stays paused", JobStatus::Paused, JobStatus::Started, PauseReason::Manual, false, nullptr,
             false, JobStatus::Paused, PauseReason::Manual},
            {"a running game pauses it by default", JobStatus::NotStarted, JobStatus::NotStarted, PauseReason::Unknown,
             true, nullptr, false, JobStatus::Paused, PauseReason::GameLaunch},
            {"pausing in game switched off starts it", JobStatus::NotStarted, JobStatus::NotStarted,
             PauseReason::Unknown, true, "0", false, JobStatus::Started, PauseReason::Unknown},
            {"a game SDK job starts while its game runs", JobStatus::NotStarted, JobStatus::NotStarted,
             PauseReason::Unknown, true, nullptr, true, JobStatus::Started, PauseReason::Unknown},
            {"a displaced cancellation resumes", JobStatus::Paused, JobStatus::Canceling, PauseReason::Unknown, true,
             nullptr, false, JobStatus::Canceling, PauseReason::Unknown},
            {"no game: it starts", JobStatus::Paused, JobStatus::Started, PauseReason::GameLaunch, false, nullptr,
             false, JobStatus::Started, PauseReason::GameLaunch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.pauseInGame != nullptr) {
            config.set("user.pauseDownloadsWhenInGame", row.pauseInGame, vel::config::ConfigScope::User);
        } else {
            config.removeScopeKeysWithPrefix(vel::config::ConfigScope::User, "user.");
        }
        InstallQueue queue;
        add(queue, {job("a"), job("b"), job("c")});
        queue.tryStartTopJob();
        Job& next = queue.mGroups[1].jobs[0];
        // Added plainly, a game SDK job would have gone to the front.
        if (row.nextFromGameSdk) next = fromGameSdk(next);
        next.status = row.status;
        next.previousStatus = row.previousStatus;
        next.pauseReason = row.reason;
        const InstallQueue::RunningGames running{OfferId("game")};
        if (row.gameRunning) queue.mRunningGames = &running;

        auto removed = queue.removeJob(idOf("a"), false);
        ASSERT_TRUE(removed.isOk());
        EXPECT_TRUE(removed.peekUnchecked().groupRemoved);
        EXPECT_EQ(removed.peekUnchecked().job.status, JobStatus::Started);
        EXPECT_EQ(layout(queue), "b | c");
        EXPECT_EQ(queued(queue, "b").status, row.expectedStatus);
        EXPECT_EQ(queued(queue, "b").pauseReason, row.expectedReason);
        EXPECT_EQ(queued(queue, "c").status, JobStatus::NotStarted);
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(InstallQueueStatus, RemovingABaseGameWithItsDependentsTakesItsGroup) {
    const Family saga{{"m1"}, ""};
    InstallQueue queue;
    add(queue, {job("base", "swBase", true, saga), job("dlc1", "sw1", false, saga), job("dlc2", "sw2", false, saga),
                job("x")});
    ASSERT_TRUE(queue.removeJobAndDependents(idOf("dlc1")).isOk());
    EXPECT_EQ(layout(queue), "base dlc2 | x");
    auto removed = queue.removeJobAndDependents(idOf("base"));
    ASSERT_TRUE(removed.isOk());
    EXPECT_TRUE(removed.peekUnchecked().groupRemoved);
    EXPECT_EQ(layout(queue), "x");
    EXPECT_EQ(queued(queue, "x").status, JobStatus::Started);
    EXPECT_EQ(queue.removeJob(idOf("base"), false).peekErrorUnchecked(), "job not found");
}

TEST_F(InstallQueueStatus, ACompletedJobLeadsTheCompleteListWithTheClocksTime) {
    InstallQueue queue;
    Job earlier = job("a", "swA");
    earlier.status = JobStatus::Finished;
    earlier.finishedTimeUtc = 5;
    queue.mCompleteJobs = {job("z", "swZ"), earlier};
    add(queue, {job("a", "swA"), job("b")});
    ASSERT_EQ(queue.mCompleteJobs.size(), 1u) << "adding a job drops the finished one of its software";
    queue.mCompleteJobs.push_back(earlier);
    queue.tryStartTopJob();

    auto completed = queue.completeJob(idOf("a"));
    ASSERT_TRUE(completed.isOk());
    EXPECT_TRUE(completed.peekUnchecked());
    ASSERT_EQ(queue.mCompleteJobs.size(), 2u);
    const Job& done = queue.mCompleteJobs.front();
    EXPECT_EQ(done.offerId, OfferId("a"));
    EXPECT_EQ(done.status, JobStatus::Finished);
    EXPECT_EQ(done.previousStatus, JobStatus::Started);
    EXPECT_EQ(done.finishedTimeUtc, static_cast<uint64_t>(kNowSeconds));
    EXPECT_EQ(queue.mCompleteJobs.back().offerId, OfferId("z"));
    EXPECT_EQ(queued(queue, "b").status, JobStatus::Started);
}

TEST_F(InstallQueueStatus, FinishedIsRefusedWithOneFatalReport) {
    InstallQueue queue;
    add(queue, {job("a")});
    queue.mModified = false;
    auto refused = queue.setStatus(idOf("a"), JobStatus::Finished);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked(), "finished is not supported by this method");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].message, "finished is not supported by this method");
    EXPECT_EQ(queued(queue, "a").status, JobStatus::NotStarted);
    EXPECT_FALSE(queue.mModified);
}

TEST_F(InstallQueueStatus, PausingAndResumingTheQueueWorkOnTheTopJob) {
    InstallQueue queue;
    add(queue, {job("a"), job("b")});
    queue.tryStartTopJob();
    queue.pauseQueue(PauseReason::GameLaunch);
    queue.pauseQueue(PauseReason::Offline);  // already paused: its reason stays
    EXPECT_EQ(queued(queue, "a").status, JobStatus::Paused);
    EXPECT_EQ(queued(queue, "a").pauseReason, PauseReason::GameLaunch);
    queue.resumeQueueIfActivePreGameLaunch();
    EXPECT_EQ(queued(queue, "a").status, JobStatus::Started);

    ASSERT_TRUE(queue.pauseJob(idOf("a"), PauseReason::Manual).isOk());
    queue.resumeQueueIfActivePreGameLaunch();
    EXPECT_EQ(queued(queue, "a").status, JobStatus::Paused);
    ASSERT_TRUE(queue.resumeJob(idOf("a")).isOk());
    EXPECT_EQ(queued(queue, "a").status, JobStatus::Started);
    EXPECT_EQ(queued(queue, "a").pauseReason, PauseReason::Unknown);
    EXPECT_EQ(queue.getActiveJob()->offerId, OfferId("a"));
}

class InstallQueueEdges : public QueueFixture {};

TEST_F(InstallQueueEdges, PendingJobsAndTheGroupsTheyEmptyAreDropped) {
    InstallQueue queue;
    add(queue, {job("a", "swA", true, {{"m"}, ""}), job("b", "swB", false, {{"m"}, ""}), job("c")});
    queue.mGroups[0].jobs[1].status = JobStatus::Pending;
    queue.mGroups[1].jobs[0].status = JobStatus::Pending;
    queue.mModified = false;
    queue.removePendingJobs();
    EXPECT_EQ(layout(queue), "a");
    EXPECT_TRUE(queue.mModified);

    queue.mModified = false;
    queue.removePendingJobs();
    EXPECT_FALSE(queue.mModified);
}

TEST_F(InstallQueueEdges, CompletedJobsWithoutCatalogDataStayAndAreReported) {
    InstallQueue queue;
    queue.mCompleteJobs = {job("bare"), job("one", "sw1"), job("two", "sw1")};
    queue.mModified = false;

    queue.removeCompletedJob(SoftwareId("sw2"));
    EXPECT_EQ(queue.mCompleteJobs.size(), 3u);
    EXPECT_FALSE(queue.mModified);
    EXPECT_EQ(lines(vel::LogSeverity::WARN), std::vector<std::string>{"A completed job does not have catalog data"});

    queue.removeCompletedJob(SoftwareId("sw1"));
    ASSERT_EQ(queue.mCompleteJobs.size(), 1u);
    EXPECT_EQ(queue.mCompleteJobs[0].offerId, OfferId("bare"));
    EXPECT_TRUE(queue.mModified);
}

TEST_F(InstallQueueEdges, DiscNumbersOfAbsentAndQueuedJobs) {
    InstallQueue queue;
    add(queue, {job("a")});
    EXPECT_EQ(queue.incrementDisk(Uuid("absent")), 0u);

    queue.mModified = false;
    queue.updateCurrentDisk(idOf("a"));  // none expected
    EXPECT_FALSE(queue.mModified);
    queue.mGroups[0].jobs[0].currentDiskNo = 2;
    EXPECT_EQ(queue.incrementDisk(idOf("a")), 3u);
    queue.updateCurrentDisk(idOf("a"));
    EXPECT_EQ(queued(queue, "a").currentDiskNo, 3u);
    EXPECT_EQ(queued(queue, "a").expectingDiskNo, 0u);
    queue.mModified = false;
    queue.setExpectingDisk(idOf("a"), 0);
    EXPECT_FALSE(queue.mModified);
    queue.setExpectingDisk(idOf("a"), 5);
    EXPECT_EQ(queued(queue, "a").expectingDiskNo, 5u);
    EXPECT_TRUE(queue.mModified);
}

TEST_F(InstallQueueEdges, ARequestsGroupsGoWithoutThoseOfAnotherRequestOfTheSameSecond) {
    InstallQueue queue;
    InstallContentRequest first;
    first.offerIds = {OfferId("a1"), OfferId("a2")};
    InstallContentRequest second;
    second.offerIds = {OfferId("b1")};
    queue.queueInstall(first, nullptr, std::nullopt);
    queue.queueInstall(second, nullptr, std::nullopt);
    ASSERT_EQ(layout(queue), "a1 | a2 | b1");
    ASSERT_EQ(queued(queue, "a1").requestedTimeUtc, queued(queue, "b1").requestedTimeUtc);

    queue.mModified = false;
    queue.removeAllJobsOfRequest(queued(queue, "a2"));
    EXPECT_EQ(layout(queue), "b1");
    EXPECT_TRUE(queue.mModified);
}

TEST_F(InstallQueueEdges, JobFlagsAndTheUserUpdateConversion) {
    InstallQueue queue;
    Job automatic = job("auto");
    UpdateContentRequest update;
    update.offerIds = {OfferId("auto")};
    update.autoUpdate = true;
    automatic.request = InstallQueueRequest(update);
    automatic.modifyType = ModifyType::Repair;
    add(queue, {automatic, job("manual")});

    EXPECT_EQ(queue.setIsInPlaceUpdate(Uuid("absent"), true).peekErrorUnchecked(), "job not found");
    EXPECT_EQ(queue.setIsKvp(Uuid("absent"), true).peekErrorUnchecked(), "job not found");
    queue.mModified = false;
    ASSERT_TRUE(queue.setIsInPlaceUpdate(idOf("manual"), true).isOk());
    EXPECT_TRUE(queue.mModified);
    queue.mModified = false;
    ASSERT_TRUE(queue.setIsKvp(idOf("manual"), true).isOk());
    EXPECT_TRUE(queue.mModified);
    EXPECT_TRUE(queued(queue, "manual").isInPlaceUpdate);
    EXPECT_TRUE(queued(queue, "manual").isKvp);

    queue.mModified = false;
    queue.convertToUserUpdate(idOf("manual"));
    EXPECT_FALSE(queue.mModified);
    queue.convertToUserUpdate(idOf("auto"));
    EXPECT_TRUE(queue.mModified);
    EXPECT_EQ(queued(queue, "auto").modifyType, ModifyType::Update);
    EXPECT_FALSE(queued(queue, "auto").request.isAutoUpdate());
    EXPECT_TRUE(queued(queue, "auto").request.isUpdate());
}

}  // namespace
}  // namespace vel::components::contentInstall::test
