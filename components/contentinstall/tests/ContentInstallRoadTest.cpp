/*
 * Plays one install from request to restart on a kernel thread: the test puts objects in the
 * object cache, broadcasts messages that carry their ids, and then watches the component's
 * announcements and stored state. KernelRun holds one lifetime of kernel and component, and its
 * onKernel lets the test read internals without racing the ticks. The install work is a scripted
 * pipeline held at a gate, so the running job can be inspected before it finishes. A second
 * KernelRun over the same environment then has to find the finished job and the Installed record
 * in storage.
 */
#include "ContentInstallHostingSupport.h"
#include "ScriptedPipeline.h"

#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
namespace app = vel::domain::messages::application;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::InstallStore;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

// The catalog definition's install check and the bundle registered later in the test both use this
// key and the file below. If one place used another pair, the check would look for something the
// test never made.
constexpr const char kBundleKey[] = "bundle.id.road";
constexpr const char kCheckFile[] = "Contents/check.txt";

class Catalog : public vel::domain::model::catalog::CatalogStore {
public:
    // Keyed by offer id, so a second entry with the same id replaces the first.
    void put(const vel::domain::model::catalog::CatalogEntry& entry) { mEntries[entry.catalogIds.offerId] = entry; }
};

// One kernel "kernel0" with the component on it, ticking by itself, until destroyed.
class KernelRun {
public:
    // A constructor cannot return early through ASSERT, so a failure here shows as loaded staying
    // false, which the caller has to check before it uses the object.
    KernelRun(ComponentEnvironment& env, ModifyContentFlow::Pipeline pipeline, StepClock& clock,
              const MessageProbe<content::InstallStoreAdded>& added)
        : mQueue(env.queue) {
        // Taken before the kernel starts, so that the wait below counts this run's announcement
        // alone: from 0 it waits for exactly 1.
        const size_t before = added.count();
        const auto kernel = mController.createKernel(kComponentQueue, 30.0).lock();
        EXPECT_NE(kernel, nullptr);
        if (!kernel) return;
        mComponent = kernel->createComponent<TestComponent>(std::move(pipeline), clock);
        // Registered before preInit and start, so that messages can already reach the component
        // when the kernel begins to tick.
        mComponent->mailbox().registerMailbox();
        mController.preInit();
        mController.start();
        // Tells the destructor that there is a served queue. Without it, onKernel in the
        // destructor would wait out its deadline on a kernel that never started.
        mStarted = true;
        loaded = waitUntil([&] { return added.count() == before + 1; });
    }
    // The watches go before the component: a change noticed while it is destroyed would reach
    // it from the watcher's thread.
    ~KernelRun() {
        if (!mStarted) return;
        // The ids are gathered in one loop and removed in another, so that mWatchedPaths is not
        // changed while it is being walked.
        onKernel([&] {
            std::vector<vel::domain::model::SoftwareId> watched;
            for (const auto& [path, ids] : impl().mStateWatcher.mWatchedPaths) {
                for (const auto& [id, file] : ids) watched.push_back(id);
            }
            for (const auto& id : watched) impl().mStateWatcher.removePath(id);
        });
        // An empty task as a barrier: work queued ahead of it, such as a change noticed just
        // before the watches went, has run before the kernel is terminated.
        onKernel([] {});
        mController.term();
    }
    KernelRun(const KernelRun&) = delete;
    KernelRun& operator=(const KernelRun&) = delete;

    ContentInstallComponent::Impl& impl() { return mComponent->getImpl(); }
    // Runs f on the kernel's thread and waits for it.
    bool onKernel(std::function<void()> f) {
        // The promise is shared with the task because the wait can time out and the task still run
        // later. The same does not hold for what f captures by reference. Calling this from the
        // kernel's own thread would block the thread that has to run the task, until the deadline
        // passes and it returns false.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        mQueue.push(vel::foundation::WrappedTask<void()>(
                [f = std::move(f), done] {
                    f();
                    done->set_value();
                },
                VEL_SOURCE_LOCATION));
        return finished.wait_for(kDeadline) == std::future_status::ready;
    }
    // Handled by the component before this returns.
    template <class M>
    bool send(M message) {
        broadcastMessage(std::move(message));
        // The empty task is queued behind the message, so its end means the message has been
        // handled. False means the deadline passed first.
        return onKernel([] {});
    }

    bool loaded = false;

private:
    vel::foundation::WorkQueueHandle mQueue;
    vel::foundation::core::KernelController mController;
    std::shared_ptr<TestComponent> mComponent;
    bool mStarted = false;
};

// From the messages alone: the library's stores, a session, a client and the network, then the
// client's install request; the flow's outcome is scripted.
TEST(InstallRoad, ARequestIsInstalledAnnouncedStoredAndKeptAcrossARestart) {
    // Called on the class before a component exists: the state it clears is not held by one
    // component, so an earlier test could otherwise influence this one.
    ContentInstallComponent::Impl::resetModifyContentGateForTests();
    ComponentEnvironment env;
    env.component.reset();  // the kernel serves its own queue
    vel::foundation::testing::AssertRecorder asserts;
    MessageProbe<content::InstallStoreAdded> added;
    MessageProbe<content::InstallQueueUpdated> queueUpdates;
    MessageProbe<content::ContentInstallStateChanged> stateChanges;
    MessageProbe<content::InstallCompleted> completions;
    StepClock clock;
    Quarn::Test::TempDir games{"games"};

    std::promise<void> release;
    ScriptTick gated;
    gated.gate = release.get_future().share();
    ModifyContentFlowFinished finished;
    finished.version = "1.0.0.7";
    const ScriptedPipeline pipeline(Script{{gated}, ModifyContentFlowOutcome(finished)});
    bool released = false;
    const auto letGo = [&] {
        // Setting a promise twice throws, and letGo runs both in the test body and from the guard,
        // so the flag turns the second call into nothing.
        if (!released) release.set_value();
        released = true;
    };

    auto run = std::make_unique<KernelRun>(env, ModifyContentFlow::Pipeline(pipeline), clock, added);
    // Whatever fails below, the flow is let go before the kernel stops.
    struct LetGo {
        // The guard is declared after run and so is destroyed before it. On an early return from
        // an ASSERT, that order opens the gate first and stops the kernel second.
        const std::function<void()> f;
        ~LetGo() { f(); }
    } guard{letGo};
    ASSERT_TRUE(run->loaded);

    // The content library publishes its stores and announces them.
    auto entitlements = std::make_shared<EntitlementStore>();
    auto game = entitlement(1, "o1", "s1", true, true);
    game->ostrelEntitlement.entTag = "ambrel_download";
    game->catalogIds.slug = Slug("slug-s1");
    game->catalogDef.defaultInstallFolder = "RoadGame";
    game->catalogDef.supportedLocales = {"en_US"};
    game->catalogDef.noOverrideInstallCheck = RegistryFilePath(kBundleKey, kCheckFile);
    // The dates come from the test clock and not from the machine's time. Taking off 86'400
    // seconds puts both one day in the past, so by that clock the game is released and its
    // download open.
    const uint64_t now = static_cast<uint64_t>(clock.systemSeconds.load());
    game->catalogDef.downloadStartDate = {true, now - 86'400};
    game->catalogDef.releaseDate = {true, now - 86'400};
    entitlements->addEntitlement(game);
    auto catalog = std::make_shared<Catalog>();
    vel::domain::model::catalog::CatalogEntry entry;
    // The catalog entry copies the entitlement's ids and definition, so that the two stores agree
    // about the game.
    entry.catalogIds = game->catalogIds;
    entry.catalogDef = game->catalogDef;
    catalog->put(entry);
    // Each addObject call overwrites key. Nothing is taken out of the cache here, so the ids are
    // what counts.
    uint64_t entitlementsId = 0, catalogId = 0, key = 0;
    Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
    Singleton<ObjectCache>::getMutable().addObject(std::shared_ptr<vel::domain::model::catalog::CatalogStore>(catalog),
                                                   "allUsersGenericId", catalogId, key);
    // The messages carry a cache id and no object, so the stores have to be in the cache before
    // they are sent.
    ASSERT_TRUE(run->send(content::EntitlementDataLoaded{entitlementsId}));
    ASSERT_TRUE(run->send(content::CatalogStoreAdded{catalogId}));
    content::EntitlementCacheUpdated updated;
    updated.entitlementStoreCacheId = entitlementsId;
    ASSERT_TRUE(run->send(updated));
    std::optional<ContentInstallStatus> status;
    const auto statusOfRecord = [&] {
        // Cleared first, so that a missing record reads as empty and fails the comparison instead
        // of repeating the status of the previous call.
        status.reset();
        EXPECT_TRUE(run->onKernel([&] {
            if (const auto info = run->impl().mInstallStore->getInfo(SoftwareId("s1"))) {
                status = info->detailedState.installStatus;
            }
        }));
        return status;
    };
    ASSERT_EQ(statusOfRecord(), ContentInstallStatus::NotInstalled);  // made by the reconciliation

    // An access token, a connected client and a usable network are what the gate for content
    // changes still lacks. The three messages below supply them, and the request is sent after
    // that.
    auto auth = std::make_shared<vel::domain::model::auth::AuthInfo>();
    auth->authenticated = true;
    auth->accessToken = vel::domain::model::auth::AccessToken("road-token");
    uint64_t authId = 0;
    Singleton<ObjectCache>::getMutable().addObject(auth, "session", authId, key);
    ASSERT_TRUE(run->send(app::UserSessionChanged{app::UserSessionChanged::kStarted, authId}));
    ASSERT_TRUE(run->send(app::ClientConnected{}));
    // A default Connectivity counts as online, which the start of the flow further down depends
    // on.
    ASSERT_TRUE(run->send(app::NetworkStateChanged{vel::domain::model::Connectivity{}}));

    InstallContentRequest request;
    request.offerIds = {OfferId("o1")};
    request.installPath = games.path();
    request.preferredLanguage = "en_US";
    request.trigger = "user";
    ASSERT_TRUE(run->send(content::InstallContentRequestMsg{request}));

    // The tick starts the queued job's flow.
    ASSERT_TRUE(waitUntil([&] { return pipeline.ticksPlayed() == 1; }));
    std::optional<vel::domain::model::InstallQueueJob> job;
    std::string installFolder;
    // The gate still holds the flow, so the job is caught while in progress. Both values are
    // copied out on the kernel's thread, and the folder is the one the component chose under the
    // requested path.
    ASSERT_TRUE(run->onKernel([&] {
        job = run->impl().mInstallQueue.findJobByOfferId(OfferId("o1"));
        installFolder = run->impl().mModifyContentFlow.getParams().baseInstallPath;
    }));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Started);
    EXPECT_EQ(statusOfRecord(), ContentInstallStatus::Active);

    // What the flow would leave: the game's files and its registered bundle.
    std::filesystem::create_directories(installFolder + "/Contents");
    Quarn::Test::WriteFile(installFolder + "/" + kCheckFile, "");
    // The file and the registration have to exist before letGo, because the record's install check
    // names this key and this file, and the component may look for them as soon as the flow ends.
    ASSERT_EQ(vel::platform::registerBundle(installFolder, kBundleKey), 0);
    size_t changesAtCompletion = 0;
    // Set before the flow is let go, since the completion can arrive at once. It notes how many
    // state changes came earlier: with 2 announced by then, the search below starts at seen[2] and
    // cannot mistake the Active announcement for the Installed one.
    completions.onMessage = [&] { changesAtCompletion = stateChanges.count(); };
    letGo();

    ASSERT_TRUE(waitUntil([&] { return completions.count() == 1; }));
    EXPECT_EQ(completions.seen().front().offerId, OfferId("o1"));
    EXPECT_TRUE(completions.seen().front().groupFinished);
    // A later tick announces the Installed record, then its save ends.
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = stateChanges.seen();
        for (size_t i = changesAtCompletion; i < seen.size(); ++i) {
            for (const auto& id : seen[i].softwareIds) {
                if (id == SoftwareId("s1")) return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(statusOfRecord(), ContentInstallStatus::Installed);
    ASSERT_TRUE(waitUntil([&] {
        bool saved = false;
        EXPECT_TRUE(run->onKernel([&] {
            // All three must hold together: no save in progress, no record waiting for one and no
            // unsaved queue change. Otherwise the stored data read below could be older than the
            // state in memory.
            saved = !run->impl().mInstallStoreSaveGate.mInUse && run->impl().mModifiedSoftwareIds.empty() &&
                    !run->impl().mInstallQueue.mModified;
        }));
        return saved;
    }));
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = queueUpdates.seen();
        return !seen.empty() && seen.back().queue.empty() && seen.back().complete.size() == 1;
    }));

    // Read from storage and not from the component, since this is what the restart will have to
    // work with.
    auto storedQueue = loadStored("IQ");
    ASSERT_TRUE(storedQueue.isOk());
    auto queue = fromJson(storedQueue.peekUnchecked());
    ASSERT_TRUE(queue.isOk()) << queue.peekErrorUnchecked();
    EXPECT_TRUE(queue.peekUnchecked().mGroups.empty());
    ASSERT_EQ(queue.peekUnchecked().mCompleteJobs.size(), 1u);
    EXPECT_EQ(queue.peekUnchecked().mCompleteJobs.front().offerId, OfferId("o1"));
    auto storedRecords = loadStored("IS");
    ASSERT_TRUE(storedRecords.isOk());
    InstallStore records;
    ASSERT_TRUE(vel::domain::serialize::content::deserializeInstallStore(storedRecords.peekUnchecked(), records));
    // Checked with ASSERT because the next two lines dereference the record.
    ASSERT_NE(records.getInfo(SoftwareId("s1")), nullptr);
    EXPECT_EQ(records.getInfo(SoftwareId("s1"))->detailedState.installStatus, ContentInstallStatus::Installed);
    EXPECT_EQ(records.getInfo(SoftwareId("s1"))->installedVersion, "1.0.0.7");

    // Started again on the same machine root: the finished job and the Installed record stay. The
    // kernel's end stopped message delivery for good, so it starts afresh.
    run.reset();
    vel::foundation::messaging::PostOffice::detail::resetForTests();
    vel::foundation::messaging::PostOffice::start();
    // Created after delivery was started afresh and counting from 0, so it sees the second run's
    // announcement and not the first one's.
    MessageProbe<content::InstallStoreAdded> addedAgain;
    run = std::make_unique<KernelRun>(env, ModifyContentFlow::Pipeline(pipeline), clock, addedAgain);
    ASSERT_TRUE(run->loaded);
    // No message is sent to this second run, so the status can come only from the stored state and
    // what the component makes of it while loading.
    EXPECT_EQ(statusOfRecord(), ContentInstallStatus::Installed);
    size_t completeJobs = 0;
    ASSERT_TRUE(run->onKernel([&] {
        completeJobs = run->impl().mInstallQueue.mCompleteJobs.size();
        EXPECT_TRUE(run->impl().mInstallQueue.mGroups.empty());
    }));
    EXPECT_EQ(completeJobs, 1u);
    // The kernel is stopped before the reports are read, so that asserts raised during shutdown
    // fail the test as well.
    run.reset();
    for (const auto& report : asserts.reports()) ADD_FAILURE() << report.message;
}

}  // namespace
}  // namespace vel::components::contentInstall::test
