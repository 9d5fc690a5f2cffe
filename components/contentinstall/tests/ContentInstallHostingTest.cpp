/*
 * Drives a hosted install component through its life and checks what it stores, announces and
 * logs. A test calls start(), sends messages with deliver() or changes the component's state
 * inside onQueue(), and then runs tick(), which is where changed state is saved and announced.
 * Results are read back from the message probes, the log and the stored "IQ" and "IS" documents.
 * Probes and log belong to the fixture and not to the component, so their counts run on across
 * destroy() and a second start(). A test that looks at the outcome of an install store save calls
 * settle() first, because that save ends after the tick that began it.
 */
#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"
#include "InstallStateTestSupport.h"

#include <vel/domain/messages/application/ConnectivityMessages.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
namespace app = vel::domain::messages::application;
namespace gls = vel::domain::messages::gls;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::OfferKey;
using vel::foundation::ObjectCache;
using vel::foundation::messaging::MessageId;

// The id is the payload hash of the same ConcreteMessage wrapper that broadcastMessage() sends, so
// the table and the delivered messages name a type in one way.
template <class M>
constexpr MessageId idOf() {
    return vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash;
}

// The order counts: the test compares whole vectors, and it takes out the ApplicationStateChanged
// entry by its position. An entry added or moved ahead of that one shifts the position and needs
// the index in the test changed too.
const std::vector<MessageId>& tableOfSubscriptions() {
    static const std::vector<MessageId> ids{
            idOf<content::EntitlementDataUnloaded>(),
            idOf<content::EntitlementDataLoaded>(),
            idOf<content::CatalogStoreAdded>(),
            idOf<content::CatalogEntriesUpdate>(),
            idOf<content::CatalogUpdated>(),
            idOf<content::EntitlementCacheUpdated>(),
            idOf<gls::GameRunStatus>(),
            idOf<content::InstallConfigUpdated>(),
            idOf<content::ContentUninstallStatus>(),
            idOf<content::CheckGameInstalledRequest>(),
            idOf<content::VerifyDetectedBundles>(),
            idOf<content::InstallContentRequestMsg>(),
            idOf<content::UpdateContentRequestMsg>(),
            idOf<content::RepairContentRequestMsg>(),
            idOf<content::LanguageChangeRequestMsg>(),
            idOf<content::ContentControlRequest>(),
            idOf<content::ClearInstallFinishList>(),
            idOf<content::RefreshInstallLocaleRequest>(),
            idOf<content::RefreshInstallStateRequest>(),
            idOf<content::GetInstallQueue>(),
            idOf<content::ChangeInstalledLocale>(),
            idOf<app::ClientConnected>(),
            idOf<app::ClientDisconnected>(),
            idOf<app::ClientProcessId>(),
            idOf<app::UserSessionChanged>(),
            idOf<app::ExternalAction>(),
            idOf<app::ApplicationStateChanged>(),
            idOf<app::NetworkStateChanged>(),
            idOf<app::ClientVisibilityChanged>(),
            idOf<app::UserActivity>(),
    };
    return ids;
}

// Takes its list by value, so the caller's stays as it was. Sorting both lists of ids lets the
// tests compare contents without depending on the order within a message.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::vector<std::string> texts(const std::vector<SoftwareId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.get());
    return sorted(out);
}

std::vector<std::string> offers(const std::vector<OfferKey>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(key.offerId.get());
    return sorted(out);
}

// Writes through storedDocument(), so the file has the category, user and machine binding under
// which loadStored() looks for it. The assertion ends only this helper when it fails; the calling
// test goes on.
void storeQueue(const InstallQueue& queue) {
    auto config = storedDocument("IQ");
    ASSERT_TRUE(localStorage::resolveAndSaveUserDataStorage(config, toJson(queue), false).isOk());
}

// Only the software id is set. A test that needs an install path or a status sets it on the
// returned record, and a record left as it is counts as not installed.
std::shared_ptr<ContentInstallInfo> record(const std::string& softwareId) {
    auto info = std::make_shared<ContentInstallInfo>();
    info->softwareId = SoftwareId(softwareId);
    return info;
}

// Put into the object cache as the content library puts its stores; the id it got.
template <class T>
uint64_t cacheStore(const std::shared_ptr<T>& store) {
    uint64_t id = 0, deletionKey = 0;
    // The deletion key is dropped on return, so the store stays in the process-wide cache after
    // the test that put it there.
    Singleton<ObjectCache>::getMutable().addObject(store, "", id, deletionKey);
    return id;
}

using ContentInstallSubscriptions = Hosting;

TEST_F(ContentInstallSubscriptions, TheTableInOrderWithApplicationStateOnlyWhileTheFlagIsOff) {
    for (const bool flagOn : {false, true}) {
        SCOPED_TRACE(flagOn ? "flag on" : "flag off");
        // Must come before start(): the component settles its subscriptions while it starts, as
        // the switch further down shows.
        env.config.set("features.connectivity_experience_ux", flagOn ? "1" : "0");
        start();
        // This is a copy, although the function returns a reference, so the erase below does not
        // touch the static table that the other pass uses.
        auto expected = tableOfSubscriptions();
        // Index 26 is ApplicationStateChanged when counted from zero: 21 content and game entries
        // take 0 to 20, and five application entries take 21 to 25.
        if (flagOn) expected.erase(expected.begin() + 26);
        EXPECT_EQ(impl().mSubscribedMessageIds, expected);

        // Switching the flag later changes nothing.
        env.config.set("features.connectivity_experience_ux", flagOn ? "0" : "1");
        // The lines counted below must come from the two deliveries alone, not from the start or
        // from the pass before.
        env.services.logger.clear();
        deliver(app::ApplicationStateChanged{});
        deliver(app::NetworkStateChanged{});
        // The network message is the control: it is logged in both passes, so a count of 0 here
        // means a missing subscription and not a delivery that failed.
        EXPECT_EQ(env.linesOf("Application state has changed to [offline]").size(), flagOn ? 0u : 1u);
        EXPECT_EQ(env.linesOf("Content install network availability has changed to [available]").size(), 1u);
        // Ends this component in full before the next pass builds another with the flag the other
        // way.
        destroy();
    }
}

TEST_F(ContentInstallSubscriptions, CatalogUpdatedWithoutAStoreChangesNothingAndClearingTheFinishListIsStored) {
    start();
    onQueue([&] {
        impl().mInstallQueue.mCompleteJobs.push_back(job("done"));
        // The job is pushed straight into the list, past the queue's own methods, so the flag that
        // makes a tick store and announce the queue is set by hand.
        impl().mInstallQueue.mModified = true;
    });
    tick();
    ASSERT_EQ(queueUpdates.count(), 1u);
    ASSERT_EQ(queueUpdates.seen().back().complete.size(), 1u);

    // The message carries no store. The tick after it would announce the queue again if the
    // handler had marked it modified, so the count staying at 1 shows that it was left alone.
    deliver(content::CatalogUpdated{});
    tick();
    EXPECT_EQ(queueUpdates.count(), 1u);
    onQueue([&] { EXPECT_EQ(impl().mInstallQueue.mCompleteJobs.size(), 1u); });

    deliver(content::ClearInstallFinishList{});
    onQueue([&] {
        EXPECT_TRUE(impl().mInstallQueue.mCompleteJobs.empty());
        // The handler only empties the list and sets the flag; storing and announcing wait for the
        // next tick.
        EXPECT_TRUE(impl().mInstallQueue.mModified);
    });
    tick();
    ASSERT_EQ(queueUpdates.count(), 2u);
    EXPECT_TRUE(queueUpdates.seen().back().complete.empty());
    auto stored = loadStored("IQ");
    ASSERT_TRUE(stored.isOk());
    EXPECT_TRUE(stored.peekUnchecked()["complete"].empty());
}

// Both requests have an empty offer id, which is enough here: the log line names the alternative
// that was handled, so a mix-up of the two would show as a count of 0 or 2.
TEST_F(ContentInstallSubscriptions, RepairAndLanguageChangeReachOneHandlerAsTheirAlternatives) {
    start();
    deliver(content::RepairContentRequestMsg{});
    deliver(content::LanguageChangeRequestMsg{});
    EXPECT_EQ(env.linesOf("[Content] Handling RepairContentRequest for offerId=[].").size(), 1u);
    EXPECT_EQ(env.linesOf("[Content] Handling LanguageChangeRequest for offerId=[].").size(), 1u);
}

using ContentInstallQueueHosting = Hosting;

TEST_F(ContentInstallQueueHosting, AFirstStartStoresTheEmptyQueueAndASecondDropsPendingJobs) {
    start();
    EXPECT_EQ(errorLines(), 0u);
    // Starting writes nothing by itself, and a queue document that does not exist is no error. The
    // first tick creates it.
    EXPECT_EQ(loadStored("IQ").peekErrorUnchecked(), localStorage::UserDataStorageResult::StorageDoesNotExist);
    tick();
    // The second tick finds nothing modified, which is why one announcement is expected below and
    // not two.
    tick();
    auto stored = loadStored("IQ");
    ASSERT_TRUE(stored.isOk());
    EXPECT_EQ(stored.peekUnchecked(), toJson(InstallQueue{}));
    ASSERT_EQ(queueUpdates.count(), 1u);
    EXPECT_EQ(queueUpdates.seen().back(), content::InstallQueueUpdated{});
    // The stored queue is about to be replaced, so the first component must be gone; the second
    // one then reads the new document as it starts.
    destroy();

    InstallQueue queue;
    Job pending = job("pending");
    pending.status = JobStatus::Pending;
    Job paused = job("paused");
    paused.status = JobStatus::Paused;
    Job later = job("later");
    later.status = JobStatus::Pending;
    // Two groups go in: one with a pending job alone, one with a paused job and a pending one.
    // Loading drops both pending jobs and the group left empty, so the layout is just "paused".
    queue.mGroups = {InstallQueueGroup{{pending}}, InstallQueueGroup{{paused, later}}};
    storeQueue(queue);

    start();
    onQueue([&] { EXPECT_EQ(layout(impl().mInstallQueue), "paused"); });
    tick();
    // One announcement came from the first component and one from this tick, as the probe outlives
    // both.
    ASSERT_EQ(queueUpdates.count(), 2u);
    const auto announced = queueUpdates.seen().back();
    ASSERT_EQ(announced.queue.size(), 1u);
    ASSERT_EQ(announced.queue.front().jobs.size(), 1u);
    EXPECT_EQ(announced.queue.front().jobs.front().offerId.get(), "paused");
    EXPECT_EQ(errorLines(), 0u);
}

TEST_F(ContentInstallQueueHosting, GetInstallQueueReconcilesStoresAndAnnouncesAnUnchangedQueue) {
    start();
    // Uses up the store and announcement that a first start leaves for its first tick, so the
    // counts below start from 1.
    tick();
    onQueue([&] {
        impl().mInstallStore->updateInfo(SoftwareId("s1"), record("s1"));
        impl().mInstallStore->updateInfo(SoftwareId("s2"), record("s2"));
        // Queued and Paused both claim a job in the queue, and there is none. Reconciling must
        // therefore bring both records back to NotInstalled.
        impl().mInstallStore->getMutableInfo(SoftwareId("s1"))->detailedState.installStatus =
                ContentInstallStatus::Queued;
        impl().mInstallStore->getMutableInfo(SoftwareId("s2"))->detailedState.installStatus =
                ContentInstallStatus::Paused;
    });
    // With the file gone, finding it again proves that the request wrote the queue although
    // nothing in it had changed.
    std::filesystem::remove(storedPath("IQ"));
    env.services.logger.clear();

    deliver(content::GetInstallQueue{});
    // Both records are reconciled against a queue without their jobs.
    onQueue([&] {
        for (const char* softwareId : {"s1", "s2"}) {
            EXPECT_EQ(impl().mInstallStore->getInfo(SoftwareId(softwareId))->detailedState.installStatus,
                      ContentInstallStatus::NotInstalled)
                    << softwareId;
        }
    });
    EXPECT_TRUE(loadStored("IQ").isOk());
    // The request announces at once, without a tick: 1 from the first tick and 1 from the request.
    // The tick below adds none, so the request leaves nothing marked as modified.
    EXPECT_EQ(queueUpdates.count(), 2u);
    tick();
    EXPECT_EQ(queueUpdates.count(), 2u);
}

// The bytes that could not be read are kept as "IQ.bad", replacing an older copy, and the
// first tick stores the empty queue in their place.
TEST_F(ContentInstallQueueHosting, AnUnreadableStoredQueueIsKeptBesideTheEmptyOne) {
    InstallQueue queue;
    Job paused = job("paused");
    paused.status = JobStatus::Paused;
    queue.mGroups = {InstallQueueGroup{{paused}}};
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* error;  // the start of our ERROR line; null: the only ERROR line
    };
    const Case cases[] = {
            {"truncated",
             [&] {
                 storeQueue(queue);
                 const std::string bytes = Quarn::Test::ReadFile(storedPath("IQ"));
                 // Half of the bytes are cut off, so the document fails while it is being read
                 // from storage.
                 Quarn::Test::WriteFile(storedPath("IQ"), bytes.substr(0, bytes.size() / 2));
             },
             "install queue deserialization failed with error ["},
            {"refused document",
             [&] {
                 auto config = storedDocument("IQ");
                 // This document is whole and can be read from storage, but "queue" is a number
                 // and not a list, so it is turned down only when the queue is built from it.
                 ASSERT_TRUE(localStorage::resolveAndSaveUserDataStorage(config, nlohmann::json{{"queue", 7}}, false)
                                     .isOk());
             },
             nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const std::string path = storedPath("IQ");
        // An older copy is laid down first, so that the check below tells replacing it from
        // leaving it alone.
        Quarn::Test::WriteFile(path + ".bad", "an older copy");
        // Read before start(), because the first tick writes the empty queue over these bytes.
        const std::string spoiled = Quarn::Test::ReadFile(path);
        env.services.logger.clear();

        start();
        if (c.error != nullptr) {
            EXPECT_EQ(linesStartingWith(c.error), 1u);
        } else {
            EXPECT_EQ(errorLines(), 1u);
        }
        onQueue([&] { EXPECT_TRUE(impl().mInstallQueue.mGroups.empty()); });
        tick();
        EXPECT_EQ(Quarn::Test::ReadFile(path + ".bad"), spoiled);
        auto stored = loadStored("IQ");
        ASSERT_TRUE(stored.isOk());
        EXPECT_EQ(stored.peekUnchecked(), toJson(InstallQueue{}));
        // The next case spoils the same path, which needs this component gone so that it cannot
        // write there meanwhile.
        destroy();
    }
}

// One save at a time: the ids changed while it runs wait for a tick after its completion.
TEST_F(ContentInstallQueueHosting, OneInstallStoreSaveInFlightAndEachAnnouncedWithItsBaseGames) {
    // The three entitlements cover the choices: s1 is an active base game, s2 is active but no
    // base game, s3 is a base game but inactive. All three ids are announced as changed, o1 and o2
    // give offer keys, and s1 alone is listed as a base game.
    auto entitlements = std::make_shared<EntitlementStore>();
    entitlements->addEntitlement(entitlement(1, "o1", "s1", true, true));
    entitlements->addEntitlement(entitlement(2, "o2", "s2", false, true));
    entitlements->addEntitlement(entitlement(3, "o3", "s3", true, false));
    start();
    onQueue([&] { impl().mEntitlementStore = entitlements; });
    tick();

    // While the IO is held, the save that the next tick starts cannot complete, which keeps the
    // gate in use for as long as the test needs.
    env.globalIo->hold();
    onQueue([&] {
        for (const char* id : {"s1", "s2", "s3"}) {
            impl().mInstallStore->updateInfo(SoftwareId(id), record(id));
            impl().mModifiedSoftwareIds.insert(SoftwareId(id));
        }
    });
    tick();
    // The announcement goes out with the start of the save: the IO is still held here, so nothing
    // has completed.
    ASSERT_EQ(stateChanges.count(), 1u);
    ASSERT_EQ(baseGames.count(), 1u);
    EXPECT_EQ(texts(stateChanges.seen().back().softwareIds), (std::vector<std::string>{"s1", "s2", "s3"}));
    // Only active entitlements give their keys.
    EXPECT_EQ(offers(stateChanges.seen().back().offerKeys), (std::vector<std::string>{"o1", "o2"}));
    EXPECT_EQ(stateChanges.seen().back().installStoreCacheId, impl().mInstallStoreCacheId);
    EXPECT_EQ(texts(baseGames.seen().back().softwareIds), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(baseGames.seen().back().installStoreCacheId, impl().mInstallStoreCacheId);

    // This id arrives during the save. The two ticks find the gate in use, announce nothing and
    // leave mPending set, and the id stays for later.
    onQueue([&] { impl().mModifiedSoftwareIds.insert(SoftwareId("s2")); });
    tick();
    tick();
    EXPECT_EQ(stateChanges.count(), 1u);
    onQueue([&] {
        EXPECT_TRUE(impl().mInstallStoreSaveGate.mInUse);
        EXPECT_TRUE(impl().mInstallStoreSaveGate.mPending);
    });

    env.globalIo->release();
    // Waits for the completion without ticking, so the id that waited is still unsaved and goes
    // out with the tick below.
    settle();
    onQueue([&] { EXPECT_FALSE(impl().mInstallStoreSaveGate.mInUse); });
    tick();
    ASSERT_EQ(stateChanges.count(), 2u) << errorText();
    EXPECT_EQ(texts(stateChanges.seen().back().softwareIds), (std::vector<std::string>{"s2"}));
    ASSERT_EQ(baseGames.count(), 2u);
    // A base game message follows each save even when it has nothing to list, as here, where s2 is
    // no base game.
    EXPECT_TRUE(baseGames.seen().back().softwareIds.empty());
    // The second save must have ended before the document is read back.
    settle();
    EXPECT_EQ(generalErrors.count(), 0u);

    auto stored = loadStored("IS");
    ASSERT_TRUE(stored.isOk());
    vel::domain::model::content::InstallStore reread;
    ASSERT_TRUE(vel::domain::serialize::content::deserializeInstallStore(stored.peekUnchecked(), reread));
    // The last save was for s2 alone, yet the document holds all three records: the store is
    // written whole, and s3 is kept in spite of its inactive entitlement.
    EXPECT_EQ(reread.size(), 3u);
}

TEST_F(ContentInstallQueueHosting, ClosingAClosedGateIsReported) {
    ContentInstallComponent::Impl::SerializationGate gate;
    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_TRUE(gate.tryOpen());
    // A refused tryOpen() takes no hold of its own, so the single close() below is enough to close
    // the gate.
    EXPECT_FALSE(gate.tryOpen());
    EXPECT_TRUE(gate.close());
    EXPECT_EQ(asserts.reports().size(), 0u);
    EXPECT_FALSE(gate.close());
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports().front().condition, "mInUse");
    EXPECT_EQ(asserts.reports().front().message, "Trying to close an already closed serialization gate");
    EXPECT_FALSE(gate.mInUse);
}

// Run as another user, so the folder's mode holds: a refused save is reported once, retried
// only after kSaveRetryPause, and stored once the folder takes it.
TEST_F(ContentInstallQueueHosting, RefusedSavesAreKeptReportedOnceAndRetriedAfterThePause) {
    // Must stay equal to the suite and test name above, since it is both the filter for the second
    // run and the marker by which that run knows itself.
    const std::string name = "ContentInstallQueueHosting.RefusedSavesAreKeptReportedOnceAndRetriedAfterThePause";
    const char* marker = std::getenv("QUARN_TEST_RERUN");
    // The first run finds no marker, starts this program again as the other user for this one
    // test, and returns. The second run finds its own name in the variable and goes on to the body
    // below.
    if (marker == nullptr || name != marker) {
        Quarn::Test::AnotherUser nobody;
        QUARN_REQUIRE_ANOTHER_USER(nobody);
        if (::geteuid() == 65534) GTEST_SKIP() << "already the other user";
        const auto result = nobody.Run({"env", "QUARN_TEST_RERUN=" + name, nobody.program(), "--gtest_filter=" + name});
        EXPECT_TRUE(result.ok()) << result.out << result.err;
        // A skipped test also ends with success, so the exit code alone would not show that the
        // body ran.
        EXPECT_EQ(result.out.find("[  SKIPPED ]"), std::string::npos) << result.out;
        return;
    }
    // Root may write whatever the folder's mode says, so under root no save would be refused.
    ASSERT_NE(::geteuid(), 0u);
    const std::string folder = std::filesystem::path(storedPath("IQ")).parent_path();
    std::filesystem::create_directories(folder);
    // Read and enter, but no write: loading still works while no file can be created.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    start();
    onQueue([&] {
        // The modified flag is not set by hand here, since no tick has run yet and a first start
        // leaves the queue waiting to be stored.
        impl().mInstallQueue.mCompleteJobs.push_back(job("done"));
        impl().mInstallStore->updateInfo(SoftwareId("s1"), record("s1"));
        impl().mModifiedSoftwareIds.insert(SoftwareId("s1"));
    });
    // The clock stands still through all 20 rounds, so the pause never ends and only the first
    // round tries to save. That is why each count below is 1.
    for (int i = 0; i < 20; ++i) {
        tick();
        settle();
    }
    EXPECT_EQ(linesStartingWith("install queue serialization failed with error ["), 1u);
    EXPECT_EQ(generalErrors.count(), 1u);
    EXPECT_EQ(generalErrors.seen().front().errorMsg, "OfflineCacheFailed");
    EXPECT_EQ(stateChanges.count(), 1u);
    onQueue([&] {
        EXPECT_FALSE(impl().mInstallStoreSaveGate.mInUse);
        // A refused save gives back what it took: the queue is still modified and the id is in the
        // set again, so the retry has something to write.
        EXPECT_TRUE(impl().mInstallQueue.mModified);
        EXPECT_EQ(impl().mModifiedSoftwareIds.count(SoftwareId("s1")), 1u);
    });

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    tick();
    settle();
    // The folder takes files again, but the clock has not moved, so the tick above did not try.
    EXPECT_FALSE(loadStored("IQ").isOk());
    // Exactly the pause is enough; the retry does not need a moment more.
    clock.advance(ContentInstallComponent::Impl::kSaveRetryPause);
    tick();
    settle();
    EXPECT_TRUE(loadStored("IQ").isOk());
    EXPECT_TRUE(loadStored("IS").isOk());
    EXPECT_EQ(generalErrors.count(), 1u);
    onQueue([&] { EXPECT_TRUE(impl().mModifiedSoftwareIds.empty()); });
    destroy();

    // A fresh component shows that the retried files hold the data and do not merely exist.
    start();
    onQueue([&] {
        ASSERT_EQ(impl().mInstallQueue.mCompleteJobs.size(), 1u);
        EXPECT_EQ(impl().mInstallQueue.mCompleteJobs.front().offerId.get(), "done");
        EXPECT_NE(impl().mInstallStore->getInfo(SoftwareId("s1")), nullptr);
    });
}

TEST_F(ContentInstallQueueHosting, InstallFolderVolumeErrorsAndAJobFoundThroughTheCatalog) {
    start();
    const std::string missing = env.root / "gone";
    const std::string present = env.root.path();
    onQueue([&] {
        auto notInstalled = record("s1");
        // The path does not exist either, but the record is not installed, and that is the error
        // reported: the status is checked before the path.
        notInstalled->baseInstallPath = "/nowhere";
        impl().mInstallStore->updateInfo(SoftwareId("s1"), notInstalled);
        auto vanished = record("s2");
        vanished->baseInstallPath = missing;
        vanished->detailedState.installStatus = vel::domain::model::content::ContentInstallStatus::Installed;
        impl().mInstallStore->updateInfo(SoftwareId("s2"), vanished);
        auto installed = record("s3");
        installed->baseInstallPath = present;
        installed->detailedState.installStatus = vel::domain::model::content::ContentInstallStatus::Installed;
        impl().mInstallStore->updateInfo(SoftwareId("s3"), installed);
    });
    struct Case {
        const char* softwareId;
        bool withoutStore;
        std::string error;  // empty: the volume is found
    };
    // The cases follow the order of the checks: store, empty id, record, install status, path. The
    // first one uses s1, which has another error further down, to show that a missing store is
    // noticed first.
    const Case cases[] = {
            {"s1", true, "Install store is not available"},
            {"", false, "SoftwareId is empty"},
            {"unknown", false, "Could not find install info for softwareId=[unknown]"},
            {"s1", false,
             "Could not get install folder for softwareId=[s1]. Error: [content not installed. "
             "baseInstallPath=[/nowhere]]"},
            {"s2", false, "Path does not exist: [" + missing + "]"},
            {"s3", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.softwareId);
        onQueue([&] {
            auto store = impl().mInstallStore;
            // Taking the store away and putting it back happen in one run on the component's
            // queue, so no other work there sees the component without it. The local pointer keeps
            // the store alive meanwhile.
            if (c.withoutStore) impl().mInstallStore = nullptr;
            const auto found = impl().getInstallFolderVolumeInfo(SoftwareId(c.softwareId));
            impl().mInstallStore = store;
            if (c.error.empty()) {
                ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked();
                const auto mount = Quarn::Test::RunCommand({"findmnt", "-no", "TARGET", "--target", present});
                // The mount point is compared only where findmnt ran with success. Its output ends
                // with a newline, hence the one added below.
                if (mount.ok()) {
                    EXPECT_EQ(found.peekUnchecked().devicePath + "\n", mount.out);
                }
            } else {
                ASSERT_TRUE(found.isError());
                EXPECT_EQ(found.peekErrorUnchecked(), c.error);
            }
        });
    }

    auto catalog = std::make_shared<TestCatalog>();
    catalog->put("o1", "s9", true, {});
    catalog->put("o2", "s8", true, {});
    onQueue([&] {
        impl().mInstallQueue.addJob(job("o1"));
        // A job knows its offer but not its software, so without a catalog that leads from s9 to
        // o1 the job cannot be found.
        EXPECT_FALSE(impl().findJobBySoftwareId(SoftwareId("s9")));
    });
    deliver(content::CatalogStoreAdded{
            cacheStore(std::shared_ptr<vel::domain::model::catalog::CatalogStore>(catalog))});
    onQueue([&] {
        const auto found = impl().findJobBySoftwareId(SoftwareId("s9"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offerId.get(), "o1");
        // The catalog knows s8 through o2, but no job has that offer: an entry in the catalog
        // alone gives no job.
        EXPECT_FALSE(impl().findJobBySoftwareId(SoftwareId("s8")));
    });
}

TEST_F(ContentInstallQueueHosting, StoresFromTheContentLibraryAreTakenByTheirCacheIds) {
    auto entitlements = std::make_shared<EntitlementStore>();
    entitlements->addEntitlement(entitlement(1, "o1", "s1", true, true));
    entitlements->addEntitlement(entitlement(2, "o2", "s2", false, true));
    // Active, but s9 is never marked as changed, so o9 must not turn up among the offer keys
    // below.
    entitlements->addEntitlement(entitlement(9, "o9", "s9", true, true));
    const uint64_t entitlementsId = cacheStore(entitlements);
    const uint64_t catalogId = cacheStore(std::make_shared<vel::domain::model::catalog::CatalogStore>());
    start();
    tick();

    deliver(content::EntitlementDataLoaded{entitlementsId});
    // The same id again: the first delivery is logged as loaded, the second as changed, because a
    // store is already held.
    deliver(content::EntitlementDataLoaded{entitlementsId});
    EXPECT_EQ(env.linesOf("Entitlement data loaded").size(), 1u);
    EXPECT_EQ(env.linesOf("Entitlement data changed").size(), 1u);
    {
        vel::foundation::testing::AssertRecorder asserts;
        // The id is known to the cache but belongs to a catalog. The mismatch is reported, and the
        // entitlement store taken before stays in place.
        deliver(content::EntitlementDataLoaded{catalogId});
        EXPECT_EQ(asserts.count("Object type mismatch (expected: [vel::domain::model::content::EntitlementStore])"),
                  1u);
    }
    onQueue([&] { EXPECT_EQ(impl().mEntitlementStore, entitlements); });

    const auto save = [&] {
        onQueue([&] {
            impl().mModifiedSoftwareIds.insert(SoftwareId("s1"));
            impl().mModifiedSoftwareIds.insert(SoftwareId("s2"));
        });
        tick();
        // Without this wait the gate could still be in use at the next call, whose ids would then
        // be held back, and the announcement returned would be the earlier one.
        settle();
        return stateChanges.seen().back();
    };
    EXPECT_EQ(offers(save().offerKeys), (std::vector<std::string>{"o1", "o2"}));
    deliver(content::EntitlementDataUnloaded{});
    EXPECT_EQ(env.linesOf("Entitlement data unloaded").size(), 1u);
    EXPECT_TRUE(save().offerKeys.empty());
    EXPECT_TRUE(baseGames.seen().back().softwareIds.empty());

    // An unknown id changes nothing.
    deliver(content::EntitlementDataLoaded{entitlementsId + catalogId + 100});
    onQueue([&] { EXPECT_EQ(impl().mEntitlementStore, nullptr); });

    // An update without a load before it takes the store too, and ends the reload that waited.
    onQueue([&] {
        impl().mPendingEntitlementUpdateGate.running = true;
        impl().mPendingEntitlementUpdateGate.reloadCounter = 3;
    });
    content::EntitlementCacheUpdated updated;
    updated.entitlementStoreCacheId = entitlementsId;
    deliver(updated);
    EXPECT_EQ(env.linesOf("Set mPendingEntitlementUpdateGate.running = false;  "
                          "mPendingEntitlementUpdateGate.reloadCounter=[3]")
                      .size(),
              1u);
    // One line is from the first load and one from this update. The unload between them left no
    // store, so the update counts as a load and not as a change.
    EXPECT_EQ(env.linesOf("Entitlement data loaded").size(), 2u);
    onQueue([&] {
        EXPECT_FALSE(impl().mPendingEntitlementUpdateGate.running);
        EXPECT_EQ(impl().mEntitlementStore, entitlements);
    });
}

TEST_F(ContentInstallQueueHosting, TheFullReconciliationVisitsActiveEntitlementsOnly) {
    auto entitlements = std::make_shared<EntitlementStore>();
    entitlements->addEntitlement(entitlement(1, "o1", "s1", true, true));
    entitlements->addEntitlement(entitlement(2, "o2", "s2", true, false));
    entitlements->addEntitlement(entitlement(3, "o3", "s3", false, true));
    start();
    onQueue([&] { impl().reconcileContentInstallInfoForAllEntitlements(); });
    // Without an entitlement store the call returns before it logs, so the later count of one
    // belongs to the second call alone.
    EXPECT_TRUE(env.linesOf("Reconciling content for all entitlements").empty());

    onQueue([&] {
        impl().mEntitlementStore = entitlements;
        impl().reconcileContentInstallInfoForAllEntitlements();
    });
    const auto lines = env.linesOf("Reconciling content for all entitlements");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().severity, vel::LogSeverity::INFO);
    EXPECT_EQ(lines.front().function,
              "void vel::components::contentInstall::ContentInstallComponent::Impl::"
              "reconcileContentInstallInfoForAllEntitlements()");
    onQueue([&] {
        // None of the three had a record before. The visit creates those of s1 and s3, and the
        // missing one of s2 shows that an inactive entitlement is passed over, base game or not.
        EXPECT_TRUE(impl().mInstallStore->getInfo(SoftwareId("s1")));
        EXPECT_FALSE(impl().mInstallStore->getInfo(SoftwareId("s2")));
        EXPECT_TRUE(impl().mInstallStore->getInfo(SoftwareId("s3")));
    });
}

TEST_F(ContentInstallQueueHosting, TheInstallCheckIsLookedForUnderItsKeyThenUnderTheBaseInstallPath) {
    GameBundle game;
    start();
    const std::string base = env.root / "base";
    std::filesystem::create_directories(base + "/Contents");
    Quarn::Test::WriteFile(base + "/Contents/Info.plist", "");
    Quarn::Test::WriteFile(game.bundle + "/Contents/Info.plist", "");
    struct Case {
        const char* name;
        std::string key;
        std::string file;
        std::string baseInstallPath;
        bool present;
    };
    // A key that resolves does not settle the matter: in the third case the file is missing from
    // the bundle and is still found under the base path. Without an install check the answer is
    // no, even though the base folder exists.
    const Case cases[] = {
            {"no install check", "", "", base, false},
            {"key resolves, file there", kGameKey, "Contents/Info.plist", "", true},
            {"key resolves, file only under the base", kGameKey, "Contents/Base.plist", base, true},
            {"key unresolved, file under the base", "bundle.id.unknown", "Contents/Info.plist", base, true},
            {"neither", "bundle.id.unknown", "Contents/Missing.plist", base, false},
    };
    // Written under the base path only, so the case that asks for it can succeed only by falling
    // back from the resolved key.
    Quarn::Test::WriteFile(base + "/Contents/Base.plist", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentInstallInfo info;
        // An empty key leaves installCheck unset, which is not the same as a check whose key
        // cannot be resolved.
        if (!c.key.empty()) info.installCheck = vel::domain::model::RegistryFilePath(c.key, c.file);
        info.baseInstallPath = c.baseInstallPath;
        onQueue([&] { EXPECT_EQ(impl().isInstallCheckPresent(info), c.present); });
    }
}

}  // namespace
}  // namespace vel::components::contentInstall::test
