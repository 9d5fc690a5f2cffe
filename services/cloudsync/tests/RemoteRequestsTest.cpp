// The cloud side against the python3 stand-in: the retrieval of a lock and the manifest under
// it, the retry rule with its budget, the deletion runs, the manifest upload, and the signed
// storage addresses kept out of the log and the telemetry.

#include "LockServiceStandIn.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cloudsync/LockRequests.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/cloudsync/RemoteState.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cloudsync_test;
using namespace vel::services::cloudsync;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::SyncStatus;
using vel::domain::model::personae::UserIdStr;
using vel::services::HttpRequestMethod;

// The token is expected as a header of the lock request, the id "1000" as a part of its path.
const UserInfo kUser{"auth-token-1", UserIdStr("1000")};
const CloudId kCloud("cloud-1");

// Drives the asynchronous request functions from the test thread: each helper hands a promise to
// the callback and waits on its future. The recorded log lines, events and requests grow through
// the whole test, so tests with several cases compare differences or clear them.
class RemoteRequests : public LockServiceFixture {
protected:
    struct Retrieval {
        // Keeps the retrieval going. Once it is dropped, a pending resend is not sent any more, so
        // it must live until the result is in.
        std::shared_ptr<RemoteStateRetrievalContext> context;
        std::future<RemoteStateResult> result;
        // Shared with the lock callback, which may run after this struct has been moved to the
        // caller.
        std::shared_ptr<std::vector<Lock>> granted = std::make_shared<std::vector<Lock>>();
    };

    // The base class goes first, then the criteria get a path variable, so that
    // "%Home%/Saves/a.sav" from a manifest becomes a path in the test's own home folder with a
    // single slash in between.
    void SetUp() override {
        LockServiceFixture::SetUp();
        criteria = std::make_shared<SaveFileCriteria>("<saveFileCriteria/>", "", nullptr);
        criteria->pathSubstituter = PathSubstituter(std::vector<PathVariable>{{"%Home%", home.path() + "/"}});
    }

    // Started as a session starts it: the test holds the context until the answer is in.
    Retrieval start(LockType type, uint64_t budgetMs = 30000) {
        Retrieval retrieval;
        // The promise belongs to the callback, so an answer that arrives after the test has given
        // up still finds it alive.
        auto promise = std::make_shared<std::promise<RemoteStateResult>>();
        retrieval.result = promise->get_future();
        auto granted = retrieval.granted;
        retrieval.context = retrieveLockedRemoteState(
                type, budgetMs, kCloud, kUser, criteria, [granted](Lock lock) { granted->push_back(lock); },
                [promise](RemoteStateResult&& result) { promise->set_value(std::move(result)); });
        return retrieval;
    }
    // For tests that need only the outcome. The local Retrieval holds the context until the result
    // is there, and the 60 s wait is longer than the 30 s default budget.
    RemoteStateResult retrieve(LockType type, uint64_t budgetMs = 30000) {
        Retrieval retrieval = start(type, budgetMs);
        EXPECT_EQ(retrieval.result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return retrieval.result.get();
    }

    // Finds the part anywhere in the message, so a test can leave out what comes before it.
    std::vector<std::string> lines(vel::LogSeverity severity, const std::string& part) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(part) != std::string::npos)
                found.push_back(line.message);
        }
        return found;
    }
    std::vector<nlohmann::json> events(const std::string& taxonomy) const {
        std::vector<nlohmann::json> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams());
        }
        return found;
    }
    size_t count(const std::string& route) const {
        size_t n = 0;
        for (const std::string& seen : standIn.routes()) n += seen == route;
        return n;
    }
    // The HTTP client logs its own lines ("conn[...]") with full addresses; ours must not.
    void expectNoSignatureLeaked() const {
        // An empty token would be found in any text at position 0, so the search below would say
        // nothing about leaks.
        ASSERT_FALSE(standIn.token().empty());
        for (const auto& line : services.logger.lines()) {
            // Skips lines by their prefix only; a message of the code under test that merely
            // contains "conn[" is still checked.
            if (line.message.rfind("conn[", 0) == 0) continue;
            EXPECT_EQ(line.message.find(standIn.token()), std::string::npos) << line.message;
        }
        // Searches the whole event as text, so a signature in any field is found, not only in the
        // error text.
        for (const auto& event : services.telemetry.events()) {
            EXPECT_EQ(event.getParams().dump().find(standIn.token()), std::string::npos) << event.getParams().dump();
        }
    }

    template <class T>
    static T await(std::future<T>& future) {
        // A callback that never comes is reported here after 60 s.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    vel::Result<AuthorizeResultsWithLock, std::string> authorizeNow(const Lock& lock,
                                                                    const AuthorizeRequests& requests) {
        auto promise = std::make_shared<std::promise<vel::Result<AuthorizeResultsWithLock, std::string>>>();
        auto future = promise->get_future();
        // The answer arrives on the global compute queue, while the test thread waits for it
        // below.
        authorizeRemoteRequests(lock, kUser, requests, vel::foundation::getGlobalComputeQueue(),
                                [promise](auto&& result) { promise->set_value(std::move(result)); });
        return await(future);
    }

    Quarn::Test::TempDir home{"quarn-cloudsync-home"};
    std::shared_ptr<SaveFileCriteria> criteria;
    vel::foundation::testing::AssertRecorder asserts;
};

Manifest oneFileManifest(std::vector<SnapshotId> snapshots) {
    Manifest manifest;
    // The local path keeps its variable, as in a stored manifest; replacing it is the retrieval's
    // task.
    manifest.files.push_back(File{5,
                                  "content/5-5d41402abc4b2a76b9719d911017c592",
                                  "XUFAKrxLKna5cZ2REBfFkg==",
                                  {{"%Home%/Saves/a.sav", 1700000000, 1700000061}}});
    manifest.snapshots = std::move(snapshots);
    return manifest;
}

// The full course of a good retrieval: a POST for the lock, then a GET for the manifest, with the
// headers, the time limit, the log line and the telemetry that belong to them.
TEST_F(RemoteRequests, AValidManifestUnderAGrantedLock) {
    standIn.seed(writeManifestXml(oneFileManifest({SnapshotId("s1"), SnapshotId("s2")})));
    // Uses start and not retrieve, because the list of granted locks is looked at after the
    // result.
    Retrieval retrieval = start(LockType::Write);
    RemoteStateResult result = await(retrieval.result);
    ASSERT_TRUE(result.isOk());
    const RemoteState& state = result.peekUnchecked();
    EXPECT_EQ(state.status, RemoteStateStatus::Valid);
    EXPECT_EQ(state.lock.id, "lock-1");
    EXPECT_EQ(state.lock.expiresAt, kNow + 60);
    EXPECT_EQ(state.lock.type, LockType::Write);
    EXPECT_EQ(state.rootPath, standIn.origin() + "/storage");
    ASSERT_EQ(state.manifest.files.size(), 1u);
    // The variable has been replaced: the manifest says "%Home%/Saves/a.sav".
    EXPECT_EQ(state.manifest.files[0].localPaths[0].path, home.path() + "/Saves/a.sav");
    // With the snapshots s1 and s2, the last one is the manifest's own.
    EXPECT_EQ(state.manifest.snapshotId().get(), "s2");
    // The lock is reported once through its own callback and is the same one the result carries,
    // so a session can know of it before the manifest is in.
    ASSERT_EQ(retrieval.granted->size(), 1u);
    EXPECT_EQ(retrieval.granted->front(), state.lock);

    const auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    // The path is made up of the lock type, the user id and the cloud id, in this order.
    EXPECT_EQ(requests[0].path, "/svc/lock/write/1000/cloud-1");
    EXPECT_EQ(requests[0].header("X-Ambrel-AuthToken"), std::vector<std::string>{"auth-token-1"});
    EXPECT_EQ(requests[1].route, "manifestget");
    EXPECT_EQ(requests[1].header("Cache-Control"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(requests[1].header("Accept"), std::vector<std::string>{"text/xml, application/xml"});
    EXPECT_EQ(requests[1].header("Connection"), std::vector<std::string>{"keep-alive"});
    // The user's token goes to the lock service only. The storage must not get it, as its address
    // is already signed.
    EXPECT_TRUE(requests[1].header("X-Ambrel-AuthToken").empty());
    // The budget is far away: the service time-out bounds the download.
    EXPECT_EQ(lastHandedOver().timeout, std::chrono::milliseconds(10000));

    // The blank at the end belongs to the message; the comparison is exact.
    EXPECT_EQ(lines(vel::LogSeverity::INFO, "Computed RemoteState"),
              std::vector<std::string>{"[CloudSync] Computed RemoteState: Lock [lock-1], rootPath [" +
                                       standIn.origin() + "/storage], Number of files [1], SnapshotId [s2] "});
    const auto lockEvents = events("game.cloud.lock");
    ASSERT_EQ(lockEvents.size(), 1u);
    // The duration differs from run to run, so it is taken from the event itself. All other fields
    // are compared exactly, and an additional one, such as an error text, would fail the test.
    EXPECT_EQ(lockEvents[0], (nlohmann::json{{"type", "AcquireLock"},
                                             {"cloud_id", "cloud-1"},
                                             {"http_code", 200},
                                             {"status_code", 200},
                                             {"nwer", "00000000"},
                                             {"request_dur_ms", lockEvents[0]["request_dur_ms"]}}));
    expectNoSignatureLeaked();
}

// Once the lock is granted, each of these manifest answers gives an Ok result with the lock in it;
// only the status tells them apart. An error result would leave the caller without the lock.
TEST_F(RemoteRequests, WhatTheManifestAnswerMakesOfTheCloud) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        int manifestStatus;  // 0: the storage's own answer
        RemoteStateStatus status;
        // How many warning events the case may add; only a manifest that arrived but cannot be
        // used warns.
        size_t warnings;
    };
    // A missing manifest, an unreadable one and a refused download must stay three different
    // outcomes, since "nothing stored" and "could not look" call for different behaviour.
    const std::vector<Case> cases = {
            {"none stored", std::nullopt, 0, RemoteStateStatus::Missing, 0},
            {"empty last snapshot", writeManifestXml(oneFileManifest({SnapshotId("s1"), SnapshotId("")})), 0,
             RemoteStateStatus::InvalidManifest, 1},
            {"cut document", std::string("<manifest><file"), 0, RemoteStateStatus::InvalidManifest, 1},
            {"refused", std::nullopt, 403, RemoteStateStatus::Unavailable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the case and subtracted afterwards, as the recorder is not cleared between
        // cases.
        const size_t warnedBefore = events("game.cloud.warn").size();
        standIn.seed(c.manifest);
        standIn.setRoute("manifestget", {{c.manifestStatus, "denied"}});
        const size_t before = count("manifestget");
        RemoteStateResult result = retrieve(LockType::Read);
        ASSERT_TRUE(result.isOk());
        const RemoteState& state = result.peekUnchecked();
        EXPECT_EQ(state.status, c.status);
        EXPECT_FALSE(state.lock.id.empty());
        EXPECT_EQ(state.lock.type, LockType::Read);
        EXPECT_EQ(state.rootPath, standIn.origin() + "/storage");
        // Nothing of an invalid manifest is passed on: the second case names a file, yet the list
        // is empty.
        EXPECT_TRUE(state.manifest.files.empty());
        EXPECT_TRUE(state.manifest.snapshots.empty());
        // One request in each case: a 403 is not sent again, unlike the 503 in the next test.
        EXPECT_EQ(count("manifestget") - before, 1u);
        EXPECT_EQ(events("game.cloud.warn").size() - warnedBefore, c.warnings);
    }
    // The first case warns of nothing, so the front event is from the empty last snapshot. An
    // earlier valid id, here s1, does not save the manifest.
    EXPECT_EQ(events("game.cloud.warn").front()["extra_ctx"], "no valid snapshot");
    EXPECT_EQ(events("game.cloud.warn").front()["estr"], "invalid remote manifest");
    EXPECT_EQ(lines(vel::LogSeverity::WARN, "Ignoring invalid remote manifest").size(), 2u);
    EXPECT_EQ(lines(vel::LogSeverity::WARN,
                    "[CloudSync] Ignoring invalid remote manifest for cloudId [cloud-1]: no valid snapshot")
                      .size(),
              1u);
    EXPECT_EQ(lines(vel::LogSeverity::WARN, "Failed to retrieve the manifest, treating cloud data as missing").size(),
              1u);
    expectNoSignatureLeaked();
}

TEST_F(RemoteRequests, TransientLockFailuresAreResentWithGrowingGaps) {
    standIn.seed(std::nullopt);
    standIn.setRoute("read", {{503, "busy"}, {503, "busy"}, {503, "busy"}, {0}});
    RemoteStateResult result = retrieve(LockType::Read);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.peekUnchecked().status, RemoteStateStatus::Missing);
    std::vector<double> times;
    for (const auto& request : standIn.requests()) {
        if (request.route == "read") times.push_back(request.time);
    }
    ASSERT_EQ(times.size(), 4u);
    // The delay doubles from 1 s to 2 s to 4 s, 7 s in all and well within the 30 s budget. The
    // bounds are 10 ms lower to allow for small differences between clocks.
    EXPECT_GE(times[1] - times[0], 0.99);
    EXPECT_GE(times[2] - times[1], 1.99);
    EXPECT_GE(times[3] - times[2], 3.99);
    const auto retries = lines(vel::LogSeverity::WARN, "Retrying HTTP request");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_NE(retries[0].find("in [1000ms] after transient failure: status [503], network error [0]"),
              std::string::npos);
    EXPECT_NE(retries[2].find("in [4000ms]"), std::string::npos);
    expectNoSignatureLeaked();
}

TEST_F(RemoteRequests, ALockRefusedFourTimesIsUnavailable) {
    // A single reply in the list answers every request on the route, so the service stays busy
    // through all attempts.
    standIn.setRoute("write", {{503, "busy"}});
    RemoteStateResult result = retrieve(LockType::Write);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.peekErrorUnchecked().status, SyncStatus::UnavailableLock);
    EXPECT_EQ(result.peekErrorUnchecked().message.rfind(
                      "[CloudSync] Failed to get S3 lock with statusCode [503] and error message [peer[", 0),
              0u);
    // One first attempt and three resends; a lock that was never granted also means that no
    // manifest is asked for.
    EXPECT_EQ(count("write"), 4u);
    EXPECT_EQ(count("manifestget"), 0u);
    // The fourth answer is handed over without the retry test.
    EXPECT_EQ(lines(vel::LogSeverity::WARN, "Retrying HTTP request").size(), 3u);
    EXPECT_TRUE(lines(vel::LogSeverity::WARN, "Not retrying").empty());
    // Telemetry has one event for the whole lock request, not one for each attempt.
    EXPECT_EQ(events("game.cloud.lock").size(), 1u);
}

TEST_F(RemoteRequests, ATimedOutLockIsSentOnceAndIsAConnectionError) {
    config().set("cloudsync.serviceTimeout", 1, vel::config::ConfigScope::App);
    standIn.setRoute("write", {{200, "", {}, 3000}});
    RemoteStateResult result = retrieve(LockType::Write);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.peekErrorUnchecked().status, SyncStatus::ConnectionError);
    // A time-out is not resent, in contrast to a 503, and it ends as a connection error, not as an
    // unavailable lock.
    EXPECT_EQ(count("write"), 1u);
    const auto lockEvents = events("game.cloud.lock");
    ASSERT_EQ(lockEvents.size(), 1u);
    EXPECT_EQ(lockEvents[0]["http_code"], 1);
    EXPECT_TRUE(lockEvents[0].contains("estr"));
}

TEST_F(RemoteRequests, AFailureThatCannotBeRetriedWithinTheBudgetIsFinal) {
    standIn.seed(writeManifestXml(oneFileManifest({SnapshotId("s1")})));
    // A 500 that would otherwise be worth a resend; only the short budget makes the first failure
    // final.
    standIn.setRoute("manifestget", {{500, "oops"}});
    // A whole further attempt (time-out 5000 ms, delay 1000 ms) does not fit into 2 s.
    RemoteStateResult result = retrieve(LockType::Write, 2000);
    ASSERT_TRUE(result.isOk());
    // Not an error: the lock was granted, so the result is Ok and only the manifest counts as
    // unavailable.
    EXPECT_EQ(result.peekUnchecked().status, RemoteStateStatus::Unavailable);
    EXPECT_EQ(count("manifestget"), 1u);
    const auto exhausted = lines(vel::LogSeverity::WARN, "retrieval time budget exhausted");
    ASSERT_EQ(exhausted.size(), 1u);
    // The logged address has its query replaced by "####", which keeps the signature out of the
    // line.
    EXPECT_NE(exhausted[0].find("?####]"), std::string::npos) << exhausted[0];
    // The budget of 2000 ms does not shorten the time-out below 5000 ms, while the full 30 s
    // budget in the first test leaves it at 10000 ms.
    EXPECT_EQ(lastHandedOver().timeout, std::chrono::milliseconds(5000));
    expectNoSignatureLeaked();
}

TEST_F(RemoteRequests, DroppingTheContextDuringAWaitSendsNothingMore) {
    // The second reply would succeed, so a resend sent in spite of the drop would show in both
    // counts at the end.
    standIn.setRoute("write", {{503, "busy"}, {0}});
    // Held through a pointer so that the test can end the Retrieval, and the context in it, in the
    // middle of the wait.
    auto retrieval = std::make_unique<Retrieval>(start(LockType::Write));
    // The log line shows that the first answer was handled and the 1000 ms wait has begun.
    // Dropping the context earlier would test another moment.
    ASSERT_TRUE(waitUntil([&] { return lines(vel::LogSeverity::WARN, "Retrying HTTP request").size() == 1; }));
    retrieval.reset();
    // Timers fire in deadline order: once this later one ran, the dropped resend would have too.
    std::promise<void> passed;
    // Started after the resend's timer and 500 ms longer, so its deadline is certainly the later
    // one. Waiting for it proves the absence of a resend without guessing a sleep.
    auto marker = vel::foundation::getGlobalComputeQueue().createTimer(
            vel::foundation::WrappedTask<void()>([&] { passed.set_value(); }, vel::foundation::SourceLocation{}),
            vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(1500));
    ASSERT_EQ(passed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Counted at the client and at the service, so a request that was sent but never arrived would
    // be noticed too.
    EXPECT_EQ(http().sent().size(), 1u);
    EXPECT_EQ(count("write"), 1u);
}

TEST_F(RemoteRequests, DeletesRunWithTheirConcurrencyAndAlwaysEndWithTheLock) {
    struct Case {
        size_t files;
        int setting;
        int concurrency;
        int status;  // 0: the storage's own answer
    };
    const Lock lock{"lock-9", kNow + 60, LockType::Write};
    // Expected limits: 3 files with a setting of 10 go one at a time, a setting of 64 is cut to
    // 16, 0 is raised to 1, and 4 is used as it stands for 5 files that all fail.
    for (const Case& c : std::vector<Case>{{3, 10, 1, 0}, {100, 64, 16, 0}, {8, 0, 1, 0}, {5, 4, 4, 500}}) {
        SCOPED_TRACE(std::to_string(c.files) + " files, setting " + std::to_string(c.setting));
        config().set("cloudsync.maxConcurrentDeletes", c.setting, vel::config::ConfigScope::App);
        std::map<std::string, std::string> contents;
        AuthorizeRequests requests;
        for (size_t i = 0; i < c.files; ++i) {
            const std::string text = "save " + std::to_string(i);
            // Text length and index, so "save 0" becomes "6-0" and "save 10" becomes "7-10"; the
            // index keeps the ids distinct.
            const std::string id = std::to_string(text.size()) + "-" + std::to_string(i);
            if (i % 2 == 0) contents[id] = text;  // the others answer 404
            requests.push_back({HttpRequestMethod::DELETE, "content/" + id, "", ""});
        }
        standIn.seed(std::nullopt, contents);
        // Each answer takes 50 ms, long enough for requests to overlap; with instant answers the
        // highest number in flight could stay below the limit.
        standIn.setRoute("contentdelete", {{c.status, "no", {}, 50}});
        auto authorized = authorizeNow(lock, requests);
        ASSERT_TRUE(authorized.isOk());
        // The authorization request and its log lines must not count, so both recorders are
        // emptied just before the deletion starts.
        http().resetInFlight();
        services.logger.clear();

        auto promise = std::make_shared<std::promise<vel::Result<Lock, std::string>>>();
        auto future = promise->get_future();
        AuthorizeResultsWithLock results = authorized.unwrapUnchecked();
        // Puts the known lock in place of the one the authorization returned, so that the
        // comparison at the end has a fixed value.
        results.lock = lock;
        startRemoteDeletion(std::move(results), vel::foundation::getGlobalComputeQueue(),
                            [promise](vel::Result<Lock, std::string>&& done) { promise->set_value(std::move(done)); });
        auto done = await(future);
        // The run is Ok even if every delete was answered with 500: a failure is logged for its
        // file, and the lock still comes back so that it can be released.
        ASSERT_TRUE(done.isOk());
        EXPECT_EQ(done.peekUnchecked(), lock);
        EXPECT_EQ(http().maxInFlight("DELETE"), c.concurrency);
        // Half of the files were never stored and answer 404, yet no warning is expected for them:
        // a file that is already gone counts as deleted.
        EXPECT_EQ(lines(vel::LogSeverity::WARN, "Failed to delete unused remote file").size(),
                  c.status == 500 ? c.files : 0u);
        EXPECT_EQ(lines(vel::LogSeverity::DEBUG, "[CloudSync] Deleting [" + std::to_string(c.files) +
                                                         "] remote files with up to [" + std::to_string(c.concurrency) +
                                                         "] concurrent requests")
                          .size(),
                  1u);
        if (c.status == 0) {
            EXPECT_TRUE(standIn.state()["contents"].empty());
        }
    }
    // Nothing to delete: the lock comes back at once.
    std::optional<Lock> immediate;
    // The result is read without any waiting, so the callback has to run before the call returns;
    // only then may the lambda refer to the local variable.
    startRemoteDeletion(AuthorizeResultsWithLock{{}, lock}, vel::foundation::getGlobalComputeQueue(),
                        [&](vel::Result<Lock, std::string>&& done) { immediate = done.unwrapUnchecked(); });
    EXPECT_EQ(immediate, lock);
    expectNoSignatureLeaked();
}

TEST_F(RemoteRequests, TheManifestUploadAndItsRefusals) {
    const Lock lock{"lock-3", kNow + 60, LockType::Write};
    const AuthorizeRequests manifestPut{{HttpRequestMethod::PUT, "/manifest.xml", "", "text/xml"}};
    const std::string xml = writeManifestXml(oneFileManifest({SnapshotId("s9")}));
    // Chains the two steps of a manifest push: the authorization fetches a signed address, and its
    // response is handed to onManifestAuthorized, which sends the XML and returns the lock or an
    // error that carries it.
    auto push = [&](const AuthorizeRequests& requests) {
        auto promise = std::make_shared<std::promise<vel::Result<Lock, ErrorWithLock>>>();
        auto future = promise->get_future();
        authorize(lock, requests, kUser, vel::foundation::getGlobalComputeQueue(),
                  [promise, xml](AuthorizeResponse&& response) {
                      // Passes a copy of the text, since the lambda keeps its own.
                      onManifestAuthorized(std::move(response), vel::foundation::getGlobalComputeQueue(),
                                           std::string(xml), [promise](vel::Result<Lock, ErrorWithLock>&& result) {
                                               promise->set_value(std::move(result));
                                           });
                  });
        return await(future);
    };
    const std::string renewedLock = "lock-4";
    // An answer that renews the lock through its headers: the id and a remaining time of 30 s. The
    // lock the push returns must be this one and no longer lock-3.
    const auto withLock = [&](const std::string& body) {
        return StandInReply{200, body, {{"x-ambrel-sync-lock", renewedLock}, {"x-ambrel-sync-lock-ttl", "30"}}};
    };
    // One authorized request with a signed address and the headers to send with it; the token is
    // in both, so a leak of either one would be found.
    const std::string oneResult = "<authorizations><request id=\"0\"><url>" + standIn.origin() +
                                  "/storage/manifest.xml?sig=" + standIn.token() +
                                  "</url><headers><header key=\"x-ambrel-signature\" value=\"" + standIn.token() +
                                  "\"/><header key=\"Content-Type\" value=\"text/xml\"/></headers></request>"
                                  "</authorizations>";
    const Lock expected{renewedLock, kNow + 30, LockType::Read};

    standIn.setRoute("authorize", {withLock(oneResult)});
    standIn.setRoute("manifestput", {{0}, {201}, {500, "broken"}});
    auto stored = push(manifestPut);
    ASSERT_TRUE(stored.isOk()) << stored.peekErrorUnchecked().message;
    EXPECT_EQ(stored.peekUnchecked(), expected);
    EXPECT_EQ(standIn.state()["manifest"], xml);
    const auto requests = standIn.requests();
    ASSERT_EQ(count("manifestput"), 1u);
    // The authorization comes first and the upload last, so the last request is the PUT.
    const StandInRequest& put = requests.back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Connection"), std::vector<std::string>{"keep-alive"});
    // Both this header and the signature come from the authorization's answer and have to be sent
    // on unchanged.
    EXPECT_EQ(put.header("Content-Type"), std::vector<std::string>{"text/xml"});
    EXPECT_EQ(put.header("x-ambrel-signature"), std::vector<std::string>{standIn.token()});
    EXPECT_EQ(put.body, xml);

    EXPECT_TRUE(push(manifestPut).isOk());  // 201
    auto refused = push(manifestPut);       // 500
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.peekErrorUnchecked().message,
              "[CloudSync] Failed to push the manifest with statusCode [500] and error message [broken]");
    // The error carries the renewed lock as well, so the caller can still release it after a
    // failed push.
    EXPECT_EQ(refused.peekErrorUnchecked().lock, expected);
    // Three pushes and three PUTs: the 500 was not sent again.
    EXPECT_EQ(count("manifestput"), 3u);

    // An authorization of two results is not used.
    standIn.setRoute("authorize", {StandInReply{200, "", {{"x-ambrel-sync-lock", renewedLock}}}});
    // The body of this answer is empty, so it counts as no result at all; the manifest needs
    // exactly one.
    auto twice = push({manifestPut[0], manifestPut[0]});
    ASSERT_FALSE(twice.isOk());
    EXPECT_NE(twice.peekErrorUnchecked().message.find("result count [0]"), std::string::npos);
    standIn.setRoute("authorize", {{0}});
    twice = push({manifestPut[0], manifestPut[0]});
    ASSERT_FALSE(twice.isOk());
    EXPECT_EQ(twice.peekErrorUnchecked().message.rfind(
                      "[CloudSync] Failed to authorize manifest: statusCode [200], result count [2], error []", 0),
              0u);
    // The count has not moved: neither of the two refusals sent a manifest.
    EXPECT_EQ(count("manifestput"), 3u);

    // A batch answered one result short.
    standIn.setRoute("authorize", {withLock(oneResult)});
    // Two requests and one result: which request it belongs to must not be guessed, so the whole
    // batch fails.
    auto shortAnswer = authorizeNow(lock, {manifestPut[0], {HttpRequestMethod::DELETE, "content/1-aa", "", ""}});
    ASSERT_FALSE(shortAnswer.isOk());
    EXPECT_EQ(shortAnswer.peekErrorUnchecked(),
              "[CloudSync] AuthorizeRequests and AuthorizeResults size doesn't match");
    standIn.setRoute("authorize", {{503, "later"}});
    // A service that does not authorize gives an error with its status; only the start of the
    // message is compared, as connection details follow.
    auto failed = authorizeNow(lock, manifestPut);
    ASSERT_FALSE(failed.isOk());
    EXPECT_EQ(failed.peekErrorUnchecked().rfind(
                      "[CloudSync] Failed to get authorized S3 urls with statusCode [503] and error message [peer[", 0),
              0u);
    expectNoSignatureLeaked();
}

TEST_F(RemoteRequests, AnHrefOutsideTheCloudCopyIsNeverSentForAuthorization) {
    const Lock lock{"lock-5", kNow + 60, LockType::Write};
    // The first href is fine and the second is not. The batch is refused as a whole, so the good
    // one is not sent either.
    auto refused = authorizeNow(lock, {{HttpRequestMethod::GET, "content/5-aa", "", ""},
                                       {HttpRequestMethod::DELETE, "content/../../../escape-delete", "", ""}});
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.peekErrorUnchecked(),
              "[CloudSync] Refusing to authorize the href [content/../../../escape-delete], which has a dot segment");
    // Nothing left the client at all, so the check has to run before the request is built, not on
    // the service's answer.
    EXPECT_EQ(count("authorize"), 0u);
    EXPECT_TRUE(http().sent().empty());

    // And a manifest that names one is corrupted data.
    Manifest manifest = oneFileManifest({SnapshotId("s1")});
    manifest.files.front().href = "content/../../../escape-href";
    standIn.seed(writeManifestXml(manifest));
    RemoteStateResult result = retrieve(LockType::Read);
    // Unlike a manifest that cannot be read, which gives an Ok result with the InvalidManifest
    // status, an href like this makes the retrieval itself fail.
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.peekErrorUnchecked().status, SyncStatus::CorruptedDataError);
    EXPECT_EQ(result.peekErrorUnchecked().message,
              "[CloudSync] The remote manifest for cloudId [cloud-1] names the href [content/../../../escape-href], "
              "which has a dot segment");
    EXPECT_EQ(events("game.cloud.warn").back()["estr"], "remote href outside the cloud copy");
}

TEST(RemoteRequestsOffline, HrefsThatLeaveTheCloudCopyAreRefused) {
    // What must stay allowed: dots that are only part of a name, an encoded slash without a dot
    // segment, a percent sign that begins no escape, and a colon after the first slash.
    for (const char* href :
         {"content/5-5d41402abc4b2a76b9719d911017c592", "/manifest.xml", "content/a.b", "content/..x", "content/x..",
          "content/.x", "content/a%2Fb", "content/100%", "content/a:b"}) {
        EXPECT_TRUE(checkRemoteHref(href).isOk()) << href;
    }
    struct Refused {
        const char* href;
        const char* reason;
    };
    // Escapes are decoded before the test, so "content/..%2fx" is treated as "content/../x" and
    // "%2e%2E" as two dots. A colon names a scheme only before the first slash: "file:x" is
    // refused, "content/a:b" above is not.
    for (const Refused& r : std::vector<Refused>{{"", "empty"},
                                                 {"..", "has a dot segment"},
                                                 {"content/..", "has a dot segment"},
                                                 {"content/../x", "has a dot segment"},
                                                 {"./content/x", "has a dot segment"},
                                                 {"content//./x", "has a dot segment"},
                                                 {"/../x", "has a dot segment"},
                                                 {"content/%2e%2E/x", "has a dot segment"},
                                                 {"content/%2e", "has a dot segment"},
                                                 {"content/..%2fx", "has a dot segment"},
                                                 {"http://other/x", "names a scheme"},
                                                 {"file:x", "names a scheme"},
                                                 {"//other/x", "names another host"},
                                                 {"content/x?sig=1", "holds a character no storage path holds"},
                                                 {"content/x#y", "holds a character no storage path holds"},
                                                 {"content\\..\\x", "holds a character no storage path holds"},
                                                 {"content/x%00", "holds a character no storage path holds"},
                                                 {"content/x\n", "holds a character no storage path holds"}}) {
        // Each href must fail with exactly its own reason; this also fixes which check speaks
        // first, as "content\..\x" is refused for its characters and not for the dots.
        auto checked = checkRemoteHref(r.href);
        ASSERT_FALSE(checked.isOk()) << r.href;
        EXPECT_EQ(checked.peekErrorUnchecked(), r.reason) << r.href;
    }
}

TEST(RemoteRequestsOffline, TheQueryOfEveryAddressIsMasked) {
    // Everything after the question mark up to the next "<" is replaced, including further
    // parameters after "&". The second address has no query and stays as it is, port and all.
    EXPECT_EQ(maskUrlQueries("<sync><manifest>http://h/s/manifest.xml?sig=abc&x=1</manifest><host>https://h:8/"
                             "</host></sync>"),
              "<sync><manifest>http://h/s/manifest.xml?####</manifest><host>https://h:8/</host></sync>");
    // A blank also ends an address, so the text between the two is kept and each query is masked
    // separately.
    EXPECT_EQ(maskUrlQueries("a http://x/?q b https://y/p?k=v"), "a http://x/?#### b https://y/p?####");
    // A question mark outside an address is ordinary text and must not be touched.
    EXPECT_EQ(maskUrlQueries("no address ?here"), "no address ?here");
}

}  // namespace
