/*
 * Checks how session, client, network and application messages open and close the gate for content
 * changes, and what they do to a running install flow. The Sessions fixture delivers messages to a
 * hosted component and touches its internals on the component's queue; a flow test there calls
 * startWithLibrary, signIn, prepare and run in that order. SettablePipeline takes the place of the
 * real install work, so a test chooses how the flow ends and reads back what it was given. The
 * last test builds its own ticking kernel, because there the tick has to pause and restart the
 * job.
 */
#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"
#include "ScriptedPipeline.h"

#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/ipc/IpcSender.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
namespace app = vel::domain::messages::application;
using vel::domain::model::Connectivity;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::PauseReason;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::auth::AuthInfo;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::ModifyType;
using vel::foundation::ObjectCache;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;

// This value and the account below are distinctive strings, so that expectNoSecretLogged can
// search the log for them without matching ordinary text.
constexpr const char kToken[] = "token-in-clear-7f3a";
constexpr const char kAccount[] = "account-hash-51c2";

// The pipeline the component was built with runs whatever the test set last, and keeps what
// each attempt was given and the command it saw at its end.
struct SettablePipeline {
    // Kept behind a shared_ptr because the component holds its own copy of the pipeline: the
    // test's object and that copy must see the same script, counter and results.
    struct Shared {
        std::mutex mutex;
        ModifyContentFlow::Pipeline current;
        // Atomic because tests poll it without taking the mutex.
        std::atomic<int> runs{0};
        std::string token;
        std::string clientUserName;
        // Written when an attempt ends, so during a run it still shows the previous attempt's
        // command, or RUN before the first one has ended.
        AsyncCommand lastCommand = AsyncCommand::RUN;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    void set(ModifyContentFlow::Pipeline pipeline) {
        // Takes effect with the next attempt, as one already running works on the copy it took at
        // its start.
        std::lock_guard lock(shared->mutex);
        shared->current = std::move(pipeline);
    }
    void set(Script script) { set(ModifyContentFlow::Pipeline(ScriptedPipeline(std::move(script)))); }
    std::string token() const {
        std::lock_guard lock(shared->mutex);
        return shared->token;
    }
    std::string clientUserName() const {
        std::lock_guard lock(shared->mutex);
        return shared->clientUserName;
    }
    AsyncCommand lastCommand() const {
        std::lock_guard lock(shared->mutex);
        return shared->lastCommand;
    }
    ModifyContentFlowResult operator()(const ModifyContentFlowParams& params,
                                       const vel::domain::model::auth::AccessToken& token,
                                       ModifyContentControl& control, ModifyContentMonitor& monitor) const {
        // Copied under the lock and called outside it. A gated script can block for long, and
        // holding the mutex meanwhile would also block set, token and the other readers.
        ModifyContentFlow::Pipeline pipeline;
        {
            std::lock_guard lock(shared->mutex);
            pipeline = shared->current;
            shared->token = token.get();
            shared->clientUserName = params.clientUserName;
        }
        // Raised after the token and user name are stored, so a test that has seen the new count
        // can read both for that attempt.
        ++shared->runs;
        auto result = pipeline(params, token, control, monitor);
        std::lock_guard lock(shared->mutex);
        // Stored before the result is returned, so a test that sees the flow completed also finds
        // the command that ended it.
        shared->lastCommand = control.getCommand();
        return result;
    }
};

// Playing until released, reading the command as a real step does.
Script gatedScript(const std::shared_future<void>& gate) {
    // A single tick that waits at the gate. Left alone, it ends as Finished once the gate opens; a
    // pause command ends it earlier, with the gate still closed, and the tests that expect a
    // paused flow rely on that.
    ScriptTick tick;
    tick.gate = gate;
    return Script{{tick}, ModifyContentFlowOutcome(ModifyContentFlowFinished{})};
}

class Sessions : public Hosting {
protected:
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    Quarn::Test::TempDir games{"games"};
    SettablePipeline pipeline;
    std::promise<void> release;
    // Initialised from release, so it has to stay declared after it.
    std::shared_future<void> gate = release.get_future().share();
    bool released = false;
    std::vector<uint64_t> sessionKeys;

    // The gate state that is cleared here does not belong to one component instance, so the result
    // of one test could otherwise decide whether the next one logs a change.
    Sessions() { ContentInstallComponent::Impl::resetModifyContentGateForTests(); }
    ~Sessions() override {
        // The order matters: the gate opens first so that a pipeline blocked at it can return,
        // then a flow still in progress is told to stop, and the component is destroyed after the
        // flow has been reset. This also covers tests that left early through a failed ASSERT.
        releaseGate();
        if (started) {
            onQueue([&] {
                auto& flow = impl().mModifyContentFlow;
                // A flow that was never started or has already completed is left alone, and the
                // wait below then ends once it has been reset.
                if (flow.isStarted() && !flow.isCompleted()) flow.stop(true);
            });
            EXPECT_TRUE(waitUntil([&] { return !flowStarted(); }));
        }
        destroy();
    }
    void releaseGate() {
        // Setting the promise twice throws, and both a test and the destructor call this.
        if (!released) release.set_value();
        released = true;
    }

    void startWithLibrary() {
        // Counted before preInit, so that the wait sees the announcement this start causes. The
        // entitlements are delivered after it, when the install store is loaded.
        const size_t before = added.count();
        preInit(ModifyContentFlow::Pipeline(pipeline));
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        uint64_t entitlementsId = 0, key = 0;
        // The cache gets the same shared store that the fixture keeps, so entitlements that
        // prepare adds later are found without another message.
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
    }
    // A session record in the cache; its deletion key in sessionKeys.
    uint64_t session(bool authenticated) {
        auto auth = std::make_shared<AuthInfo>();
        auth->authenticated = authenticated;
        if (authenticated) {
            auth->accessToken = vel::domain::model::auth::AccessToken(kToken);
            auth->userId = kAccount;
        }
        uint64_t id = 0, key = 0;
        // The number of sessions made so far goes into the name, giving session-0, session-1 and
        // so on, so a new record does not take the place of an earlier one.
        Singleton<ObjectCache>::getMutable().addObject(auth, "session-" + std::to_string(sessionKeys.size()), id, key);
        sessionKeys.push_back(key);
        return id;
    }
    void signIn() { deliver(app::UserSessionChanged{app::UserSessionChanged::kStarted, session(true)}); }
    void network(Connectivity::System system) {
        Connectivity state;
        state.system = system;
        deliver(app::NetworkStateChanged{state});
    }
    // A base game with its record, and a started job of it alone in the queue.
    InstallQueueJob prepare(const std::string& offer, const std::string& softwareId) {
        // The store's size gives the next entitlement number: 1 for the first prepared game, 2 for
        // the second.
        auto made = entitlement(entitlements->size() + 1, offer, softwareId, true, true);
        made->ostrelEntitlement.entTag = "ambrel_download";
        made->catalogIds.slug = Slug("slug-" + softwareId);
        made->catalogDef.defaultInstallFolder = "Folder" + softwareId;
        made->catalogDef.supportedLocales = {"en_US"};
        entitlements->addEntitlement(made);
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId(offer);
        info->softwareId = SoftwareId(softwareId);
        info->baseSlug = Slug("slug-" + softwareId);
        InstallQueueJob queued = job(offer, softwareId, true);
        // Queued as Started because a paused flow leaves its job in that state, and the tests
        // check that it stays so.
        queued.status = JobStatus::Started;
        vel::domain::model::InstallContentRequest install;
        install.offerIds = {OfferId(offer)};
        install.installPath = games.path();
        install.preferredLanguage = "en_US";
        install.trigger = "user";
        queued.request = vel::domain::model::InstallQueueRequest(install);
        onQueue([&] {
            impl().mInstallStore->updateInfo(SoftwareId(softwareId), info);
            // Drops what an earlier prepare queued, so the new job is the top job. Finished jobs
            // are kept in mCompleteJobs and are not touched here.
            impl().mInstallQueue.mGroups.clear();
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(queued);
        });
        return queued;
    }
    // Started through the top-job handler; returns once the pipeline runs.
    void run(const InstallQueueJob& made) {
        // Read before the job is handed over, since the pipeline may start before the wait begins.
        // If it does not start, errorText puts the component's errors into the failure message.
        const int runs = pipeline.shared->runs.load();
        // Calls the handler directly and so bypasses canModifyContent: a flow can be run this way
        // with no client, no network and even no token.
        onQueue([&] { impl().handleTopJob(made); });
        ASSERT_TRUE(waitUntil([&] { return pipeline.shared->runs.load() == runs + 1; })) << errorText();
    }
    std::optional<InstallQueueJob> find(const std::string& offer) {
        std::optional<InstallQueueJob> found;
        // The job is copied out on the queue, so the caller can look at it while the component
        // goes on changing its own.
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offer)); });
        return found;
    }
    bool flowStarted() {
        bool isStarted = false;
        onQueue([&] { isStarted = impl().mModifyContentFlow.isStarted(); });
        return isStarted;
    }
    bool gateOpen() {
        bool open = false;
        // Asking is not free of effects: canModifyContent logs a line when its result differs from
        // the last one, and the gate test counts those lines.
        onQueue([&] { open = impl().canModifyContent(); });
        return open;
    }
    // The mark ties the connection to the message while it is handled.
    void reportPid(uint32_t pid, const vel::services::ipc::IpcSender& sender) {
        using vel::foundation::messaging::detail::ConcreteMessage;
        // Built by hand instead of through broadcastMessage because the mark needs the address of
        // the very message that is delivered.
        auto message = std::make_shared<const ConcreteMessage<app::ClientProcessId>>(app::ClientProcessId{pid});
        vel::services::ipc::senders::SenderMark mark(message.get(), sender);
        vel::foundation::messaging::Mailbox::broadcast(message);
        // Runs the queue while the mark is still in scope, so the message is handled with its
        // sender known.
        env.component->run([] {});
    }
    void expectNoSecretLogged() const {
        // Covers the lines of the whole test so far, so it belongs at the end of a test.
        for (const auto& line : env.services.logger.lines()) {
            EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find(kAccount), std::string::npos) << line.message;
        }
    }
};

// The steps build on one another: each starts from the state the previous one left, so moving or
// removing one changes the lines expected of those after it.
TEST_F(Sessions, GateFollowsTheMessagesAndLogsEachChangeOnce) {
    start();
    deliver(app::ClientConnected{});
    network(Connectivity::System::Connected);
    signIn();
    // Rebuilds the line the component logs, for a component that is not shutting down. For
    // example, formula(false, true, 0, false, true) gives canModifyContent=[false] with
    // mNetworkOnline=true, mClientConnected=0, continuedContentInstalls=false and mAuthToken=true:
    // with neither a client nor continued installs, the result is false.
    const auto formula = [](bool result, bool network, int clients, bool continued, bool token) {
        return fmt::format(
                "canModifyContent=[{}] based on (!mIsShuttingDown={} && mNetworkOnline={} && (mClientConnected={} || "
                "continuedContentInstalls={}) && mAuthToken={})",
                result, true, network, clients, continued, token);
    };
    EXPECT_TRUE(gateOpen());
    EXPECT_EQ(linesStartingWith("canModifyContent="), 0u);  // a first true result is not logged

    struct Step {
        const char* name;
        std::function<void()> act;
        bool open;
        std::string line;  // the one line the change logs; empty: none
    };
    // A client or continued installs is enough for the middle term, so the gate reopens with 0
    // clients once the option is on. Losing the network or the token closes it in spite of that
    // option.
    const Step steps[] = {
            {"client gone", [&] { deliver(app::ClientDisconnected{}); }, false, formula(false, true, 0, false, true)},
            {"again, unchanged", [] {}, false, ""},
            {"unmatched disconnect", [&] { deliver(app::ClientDisconnected{}); }, false, ""},
            {"continued installs", [&] { env.config.set("user.continuedContentInstalls", "true"); }, true,
             formula(true, true, 0, true, true)},
            {"network disconnected", [&] { network(Connectivity::System::Disconnected); }, false,
             formula(false, false, 0, true, true)},
            {"network unstable", [&] { network(Connectivity::System::Unstable); }, true,
             formula(true, true, 0, true, true)},
            {"application offline",
             [&] { deliver(app::ApplicationStateChanged{app::ApplicationStateChanged::kOffline}); }, false,
             formula(false, false, 0, true, true)},
            {"application online",
             [&] { deliver(app::ApplicationStateChanged{app::ApplicationStateChanged::kOnline}); }, true,
             formula(true, true, 0, true, true)},
            {"session ended",
             [&] {
                 deliver(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
             },
             false, formula(false, true, 0, true, false)},
            {"signed in again", [&] { signIn(); }, true, formula(true, true, 0, true, true)},
            {"client back, continued off",
             [&] {
                 // With the option off and no client the gate would be closed, but it is next
                 // evaluated after the client has connected. The result is true as before, so no
                 // line is expected although two inputs changed.
                 env.config.set("user.continuedContentInstalls", "false");
                 deliver(app::ClientConnected{});
             },
             true, ""},
    };
    for (const auto& step : steps) {
        // Counts are compared with those before the step, because the same line can come up again:
        // the one for an open gate with 0 clients and continued installs is expected in four of
        // the steps.
        const size_t before = linesStartingWith("canModifyContent=");
        const size_t same = step.line.empty() ? 0 : env.linesOf(step.line).size();
        step.act();
        // This evaluation notices the change and logs it. The repeated one below finds the same
        // result and must add nothing.
        EXPECT_EQ(gateOpen(), step.open) << step.name;
        EXPECT_EQ(gateOpen(), step.open) << step.name;  // evaluated twice, logged at most once
        EXPECT_EQ(linesStartingWith("canModifyContent="), before + (step.line.empty() ? 0 : 1)) << step.name;
        if (!step.line.empty()) {
            EXPECT_EQ(env.linesOf(step.line).size(), same + 1) << step.name;
        }
    }
    EXPECT_EQ(env.linesOf("Client disconnected while none was counted; the count stays 0").size(), 1u);
    // Two disconnects were delivered and both end at 0: the first takes the count from 1 to 0, the
    // unmatched one leaves it there.
    EXPECT_EQ(env.linesOf("Number of connected clients=[0]").size(), 2u);
    // Had the unmatched disconnect taken the count below 0, the single connect after it could not
    // have brought it to 1.
    onQueue([&] { EXPECT_EQ(impl().mClientConnected, 1u); });

    // Shutting down closes it for good.
    onQueue([&] { component->onPreTerm(); });
    EXPECT_FALSE(gateOpen());
    // The other inputs are all favourable at this point, so shutting down alone closes the gate.
    EXPECT_EQ(env.linesOf("canModifyContent=[false] based on (!mIsShuttingDown=false && mNetworkOnline=true && "
                          "(mClientConnected=1 || continuedContentInstalls=false) && mAuthToken=true)")
                      .size(),
              1u);
    expectNoSecretLogged();
}

TEST_F(Sessions, SessionEventsOverCachedRecords) {
    AssertRecorder asserts;
    // Set before the sign-in, whose handler is expected to schedule the automatic update check.
    env.config.set("user.automaticContentUpdates", "true");
    MessageProbe<content::InstallQueueUpdated> updates;
    startWithLibrary();
    signIn();
    // The log may show that a token is set and a hash of the account, but neither value itself.
    EXPECT_EQ(env.linesOf(fmt::format("AuthToken set to [value], ostrelhash=[{}]",
                                      vel::foundation::computeHash(std::string(kAccount))))
                      .size(),
              1u);
    EXPECT_EQ(env.linesOf("Schedule auto-update check in [180] secs").size(), 1u);
    EXPECT_EQ(env.linesOf("authenticated=1").size(), 1u);
    onQueue([&] {
        EXPECT_EQ(impl().mAuthToken, std::optional<std::string>(kToken));
        EXPECT_EQ(impl().mUserId, kAccount);
    });
    // The flow's next attempt carries the token.
    const auto made = prepare("o1", "s1");
    // A script without ticks has nothing to wait for and goes straight to its outcome.
    pipeline.set(Script{{}, ModifyContentFlowOutcome(ModifyContentFlowFinished{})});
    run(made);
    // The flow has to be reset before the next job is prepared and run, since the component has
    // one flow for all jobs.
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    EXPECT_EQ(pipeline.token(), kToken);

    // Ended because the token expired: the next pause says so.
    deliver(app::UserSessionChanged{app::UserSessionChanged::kExpired, 0});
    EXPECT_EQ(env.linesOf("AuthToken set to [null]").size(), 1u);
    onQueue([&] {
        // Kept apart from the missing token, because a later pause has to tell an expired session
        // from other reasons.
        EXPECT_TRUE(impl().mAuthTokenExpired);
        EXPECT_FALSE(impl().mAuthToken);
    });
    const auto paused = prepare("o2", "s2");
    pipeline.set(Script{{}, ModifyContentFlowOutcome(ModifyContentFlowPaused{})});
    // There is no token now, so the gate is closed, but run hands the job to the handler directly
    // and the flow still starts and pauses.
    run(paused);
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    // A copy of the events sent so far. The pause event has to be the latest one, as the checks
    // below look at the last entry.
    const auto events = env.services.telemetry.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().getTaxonomy(), "title.install.paused");
    EXPECT_EQ(events.back().getParams().at("pause_reason"), "tokenexpired");

    // Modified, on a usable network: the changed queue is announced.
    network(Connectivity::System::Connected);
    onQueue([&] {
        // Finished jobs of records whose files are not there would be dropped by the
        // reconciliation, changing the queue again.
        impl().mInstallQueue.mCompleteJobs.clear();
        impl().mInstallQueue.mModified = true;
    });
    const size_t announced = updates.count();
    deliver(app::UserSessionChanged{app::UserSessionChanged::kModified, session(true)});
    EXPECT_EQ(updates.count(), announced + 1);
    onQueue([&] {
        // The new session clears the expiry mark, and announcing the queue clears its modified
        // mark.
        EXPECT_FALSE(impl().mAuthTokenExpired);
        EXPECT_FALSE(impl().mInstallQueue.mModified);
    });
    // Modified while offline announces nothing.
    network(Connectivity::System::Disconnected);
    onQueue([&] { impl().mInstallQueue.mModified = true; });
    deliver(app::UserSessionChanged{app::UserSessionChanged::kModified, session(true)});
    EXPECT_EQ(updates.count(), announced + 1);

    // Signed out: no token, no account.
    deliver(app::UserSessionChanged{app::UserSessionChanged::kModified, session(false)});
    // With no account the hash is left empty; it is not the hash of an empty string.
    EXPECT_EQ(env.linesOf("AuthToken set to [null], ostrelhash=[]").size(), 1u);
    onQueue([&] { EXPECT_TRUE(impl().mUserId.empty()); });

    // An unknown type and a record gone from the cache change nothing.
    signIn();
    // Taken after the sign-in, so that the unchanged count further down shows that neither of the
    // two bad events touched the token.
    const size_t tokenLines = linesStartingWith("AuthToken set to");
    deliver(app::UserSessionChanged{7, session(false)});
    EXPECT_EQ(asserts.count("Unexpected user session event [7]"), 1u);
    const uint64_t gone = session(false);
    // Removal needs the deletion key, which session has just put at the end of sessionKeys. The id
    // is still sent afterwards, but the cache no longer has a record for it.
    Singleton<ObjectCache>::getMutable().removeObject(sessionKeys.back());
    deliver(app::UserSessionChanged{app::UserSessionChanged::kStarted, gone});
    EXPECT_EQ(linesStartingWith("AuthToken set to"), tokenLines);
    onQueue([&] { EXPECT_EQ(impl().mAuthToken, std::optional<std::string>(kToken)); });
    expectNoSecretLogged();
}

TEST_F(Sessions, SessionEndStopsWaitsForAndCompletesTheFlow) {
    startWithLibrary();
    signIn();
    const auto made = prepare("o1", "s1");
    // The gate stays closed until the fixture is torn down, so nothing but the pause from the
    // session's end can finish this flow.
    pipeline.set(gatedScript(gate));
    run(made);
    onQueue([&] {
        // An unrelated running game and a watched entry, planted so that the checks below can see
        // the session's end clear them.
        impl().mRunningGames.insert(OfferId("o9"));
        impl().mStateWatcher.mNonDipGames.emplace(SoftwareId("s9"), vel::domain::model::RegistryFilePath{});
    });
    deliver(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
    // Read straight after deliver, without a wait: the handler itself has to wait for the flow and
    // finish before it returns.
    EXPECT_EQ(pipeline.lastCommand(), AsyncCommand::PAUSE);
    onQueue([&] {
        EXPECT_FALSE(impl().mModifyContentFlow.isStarted());  // completed and reset in the handler
        EXPECT_TRUE(impl().mRunningGames.empty());
        EXPECT_TRUE(impl().mStateWatcher.mNonDipGames.empty());
        // The next session has to reconcile the installs again.
        EXPECT_FALSE(impl().mInstallsReconciled);
    });
    // The outcome was applied; the job waits in the queue for the next session.
    EXPECT_EQ(env.linesOf("Install flow paused: slug=[slug-s1], offerId=[o1]").size(), 1u);
    // Checked with ASSERT first, because the next line dereferences what find returns.
    ASSERT_TRUE(find("o1"));
    EXPECT_EQ(find("o1")->status, JobStatus::Started);
    EXPECT_FALSE(gateOpen());
}

TEST_F(Sessions, AFlowThatIgnoresThePauseDoesNotHoldTheQueue) {
    startWithLibrary();
    signIn();
    // Shortened so that the handler gives up quickly on a flow that will not stop. The value also
    // appears in the expected log line.
    onQueue([&] { impl().mSessionEndFlowWait = std::chrono::milliseconds(100); });
    const auto made = prepare("o1", "s1");
    // Never looks at the command.
    pipeline.set([held = gate](const ModifyContentFlowParams&, const vel::domain::model::auth::AccessToken&,
                               ModifyContentControl&, ModifyContentMonitor&) -> ModifyContentFlowResult {
        // Neither the control nor the command is read, so the pause has no effect and the attempt
        // ends when the gate opens. The future is captured by copy, so it does not depend on the
        // fixture's member.
        held.wait();
        return vel::makeOk(ModifyContentFlowOutcome(ModifyContentFlowPaused{}));
    });
    run(made);
    deliver(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
    EXPECT_EQ(env.linesOf("Install flow did not stop within 100 ms of the session end; its outcome is applied when "
                          "it ends")
                      .size(),
              1u);
    // An unrelated message shows that the queue is served again although the flow is still
    // hanging.
    deliver(app::ClientVisibilityChanged{true});
    EXPECT_EQ(env.linesOf("Client visibility changed. mIsClientVisible=true").size(), 1u);
    EXPECT_TRUE(flowStarted());

    releaseGate();
    // The handler has long returned, so the outcome is applied later, once the attempt really
    // ends.
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    EXPECT_EQ(env.linesOf("Install flow paused: slug=[slug-s1], offerId=[o1]").size(), 1u);
    // Exactly one line for the pause and one for the completion: the late outcome is applied once,
    // although the session's end had already tried to finish the flow.
    EXPECT_EQ(env.linesOf("Completed install flow: slug=[slug-s1], offerId=[o1]").size(), 1u);
}

// The calls differ in the uid alone, so a refused report in the test below comes down to the uid,
// the pid or the install folder.
vel::services::ipc::IpcSender connectionOf(uint32_t uid) {
    vel::services::ipc::IpcSender sender;
    sender.server = 1;
    sender.connection = 1;
    sender.peerKnown = true;
    sender.uid = uid;
    sender.clientName = "QuarnDesktop";
    return sender;
}

using Running = Quarn::Test::RunningChild;
using Quarn::Test::executableOf;

TEST_F(Sessions, ClientUserIsTakenOnlyFromTheSendersOwnDesktopClient) {
    Quarn::Test::TempDir source{"client"};
    // A copy of sleep under the desktop client's file name gives a process that runs long enough
    // and whose executable has the right name.
    const std::string copy = source / "QuarnDesktop";
    std::filesystem::copy_file("/bin/sleep", copy);
    // The other user must be able to read and execute the copy.
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    Quarn::Test::AnotherUser nobody(copy);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // Taken from the path the other user really runs, which need not be the folder the copy was
    // made in.
    const std::string installDir = std::filesystem::path(nobody.program()).parent_path();
    Quarn::Test::ScopedEnv install("QUARN_INSTALL_DIR", installDir);

    startWithLibrary();
    signIn();
    Running client(nobody.Command({nobody.program(), "600"}));
    ASSERT_GT(client.pid(), 0);
    // Until the child has replaced its image, its executable is still the test program, and a
    // report sent that early would be judged by the wrong path.
    ASSERT_TRUE(waitUntil([&] { return executableOf(client.pid()) == nobody.program(); }));
    const auto pid = static_cast<uint32_t>(client.pid());

    // Pid, uid and folder all agree here: the process runs as the connection's user, from the
    // install folder.
    reportPid(pid, connectionOf(65534));
    onQueue([&] { EXPECT_EQ(impl().mClientUserName, "nobody"); });
    pipeline.set(Script{{}, ModifyContentFlowOutcome(ModifyContentFlowFinished{})});
    run(prepare("o1", "s1"));
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    // The accepted name reaches the install through the flow's parameters.
    EXPECT_EQ(pipeline.clientUserName(), "nobody");

    const auto refused = [](uint32_t refusedPid) {
        return "Refused client pid=[" + std::to_string(refusedPid) +
               "]: not the desktop client of the connection that reported it";
    };
    // Another connection's user, root's pid 1, and the copy outside the install folder.
    onQueue([&] { impl().mClientUserName = "kept"; });
    // The process is the right one, but it belongs to another user than the connection with uid
    // 1000.
    reportPid(pid, connectionOf(1000));
    reportPid(1, connectionOf(65534));
    {
        Quarn::Test::TempDir elsewhere{"elsewhere"};
        // The variable is changed for this block alone. Pid and uid are those of the accepted
        // report, so the folder is the one reason to refuse.
        Quarn::Test::ScopedEnv moved("QUARN_INSTALL_DIR", elsewhere.path());
        reportPid(pid, connectionOf(65534));
    }
    // A message made inside the process names no connection.
    broadcastMessage(app::ClientProcessId{pid});
    env.component->run([] {});
    // Three refusals name the client's pid: the one for uid 1000, the one with the moved folder
    // and the one without a connection. Pid 1 has its own line, counted below.
    EXPECT_EQ(env.linesOf(refused(pid)).size(), 3u);
    EXPECT_EQ(env.linesOf(refused(1)).size(), 1u);

    // A pid no process holds.
    pid_t dead = ::fork();
    // The child ends with _exit so that it does not run the test program's exit handlers or flush
    // its buffers a second time.
    if (dead == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child still holds its pid. After this call the number
    // belongs to no process.
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    reportPid(static_cast<uint32_t>(dead), connectionOf(65534));
    // The lookup of the user fails before the connection can be compared, so this is a different
    // message from the refusals.
    EXPECT_EQ(env.linesOf(fmt::format("Failed to get user name for pid=[{}], error: [pid_error]", dead)).size(), 1u);
    // None of the five reports since the name was set to kept has replaced it.
    onQueue([&] { EXPECT_EQ(impl().mClientUserName, "kept"); });
}

TEST_F(Sessions, UpdateContentInstallInfoTypeForm) {
    AssertRecorder asserts;
    startWithLibrary();
    const auto put = [&](const std::string& softwareId, const std::string& path, ModifyType type) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId("o-" + softwareId);
        info->softwareId = SoftwareId(softwareId);
        info->baseInstallPath = path;
        info->detailedState.modifyType = type;
        // Goes straight into the store and so leaves mModifiedSoftwareIds alone; the cases look at
        // the marks made by the method under test.
        onQueue([&] { impl().mInstallStore->updateInfo(SoftwareId(softwareId), info); });
    };
    put("empty-path", "", ModifyType::Install);
    put("has-path", "/games/old/", ModifyType::Update);

    struct Case {
        const char* name;
        std::string softwareId;
        ModifyType type;
        std::string path;
        bool marked;
        ModifyType expectedType;
        std::string expectedPath;
        std::string problem;  // the control error sent; empty: none
    };
    // The two has-path cases share one record, so their order counts. It starts as Update with
    // /games/old/. Asking for Update again changes nothing and leaves it unmarked; asking for
    // ChangeLanguage then changes the type and marks it. The path stays both times, because a
    // given path is taken only where the record has none, as with empty-path.
    const Case cases[] = {
            {"empty id", "", ModifyType::Repair, "/x/", false, ModifyType::Install, "", "EmptySoftwareId"},
            {"missing record", "nowhere", ModifyType::Repair, "", false, ModifyType::Install, "", "MissingInstall"},
            {"path set when empty", "empty-path", ModifyType::Repair, "/games/new/", true, ModifyType::Repair,
             "/games/new/", ""},
            {"path kept, same type", "has-path", ModifyType::Update, "/games/other/", false, ModifyType::Update,
             "/games/old/", ""},
            {"path kept, type changed", "has-path", ModifyType::ChangeLanguage, "/games/other/", true,
             ModifyType::ChangeLanguage, "/games/old/", ""},
    };
    for (const auto& c : cases) {
        const size_t errors = env.services.telemetry.events().size();
        onQueue([&] {
            // Cleared so that a mark left by the previous case is not counted for this one.
            impl().mModifiedSoftwareIds.clear();
            impl().updateContentInstallInfo(SoftwareId(c.softwareId), c.type, c.path);
            EXPECT_EQ(impl().mModifiedSoftwareIds.count(SoftwareId(c.softwareId)), c.marked ? 1u : 0u) << c.name;
            // No record was put under the ids of the first two cases, so their expected type and
            // path are not compared; those cases are judged by the error event.
            if (const auto info = impl().mInstallStore->getInfo(SoftwareId(c.softwareId))) {
                EXPECT_EQ(info->detailedState.modifyType, c.expectedType) << c.name;
                EXPECT_EQ(info->baseInstallPath, c.expectedPath) << c.name;
            }
        });
        const auto events = env.services.telemetry.events();
        if (c.problem.empty()) {
            // A case without a problem must send no event at all.
            EXPECT_EQ(events.size(), errors) << c.name;
            continue;
        }
        ASSERT_GT(events.size(), errors) << c.name;
        EXPECT_EQ(events.back().getTaxonomy(), "title.control.error") << c.name;
        EXPECT_EQ(events.back().getParams().at("estr"), c.problem) << c.name;
    }
    // Once, for the missing record: the empty id is reported in another way and does not reach
    // this assert.
    EXPECT_EQ(asserts.count("Unable to find install info to update for software [nowhere]"), 1u);
    EXPECT_EQ(env.linesOf("Could not find install info for softwareId [nowhere]. Failed to update type to [" +
                          vel::domain::model::content::getString(ModifyType::Repair) + "].")
                      .size(),
              1u);

    // extractVector empties the set, keeping its order.
    std::unordered_set<SoftwareId> ids{SoftwareId("a"), SoftwareId("b"), SoftwareId("c")};
    // The iteration order of an unordered set is not specified, so the expected order is taken
    // from the set itself before it is emptied.
    const std::vector<SoftwareId> order(ids.begin(), ids.end());
    EXPECT_EQ(ContentInstallComponent::Impl::extractVector(ids), order);
    EXPECT_TRUE(ids.empty());
}

TEST_F(Sessions, BaseSlugFallsBackToParentThenStore) {
    startWithLibrary();
    auto base = entitlement(1, "base", "sb", true, true);
    base->catalogIds.slug = Slug("base-slug");
    auto dlc = entitlement(2, "dlc", "sd", false, true);
    dlc->catalogIds.slug = Slug("dlc-slug");
    // Names a base game that is in the store, so the base slug can be found even when no parent is
    // passed in.
    dlc->parentEntitlements = {OfferId("base")};
    auto orphan = entitlement(3, "orphan", "so", false, true);
    orphan->catalogIds.slug = Slug("orphan-slug");
    entitlements->addEntitlement(base);
    entitlements->addEntitlement(dlc);
    entitlements->addEntitlement(orphan);
    // Left out of the store on purpose: parent-slug can then come only from the argument.
    auto parent = entitlement(4, "parent", "sp", true, true);
    parent->catalogIds.slug = Slug("parent-slug");
    auto named = entitlement(5, "named", "sn", false, true);
    named->catalogIds.baseGameSlug = Slug("named-base");

    onQueue([&] {
        // The order of sources: a base game answers with its own slug, an entitlement that names
        // its base game uses that name even when a parent is given, then comes the parent's slug,
        // then the store's answer. With none of them, as for orphan, the slug is empty and an
        // error is logged.
        EXPECT_EQ(impl().getBaseSlug(*base, nullptr), Slug("base-slug"));
        EXPECT_EQ(impl().getBaseSlug(*named, parent), Slug("named-base"));
        EXPECT_EQ(impl().getBaseSlug(*dlc, parent), Slug("parent-slug"));
        EXPECT_EQ(impl().getBaseSlug(*dlc, nullptr), Slug("base-slug"));  // the store's answer
        EXPECT_EQ(impl().getBaseSlug(*orphan, nullptr), Slug(""));
    });
    EXPECT_EQ(env.linesOf("Unable to get base slug for entitlement with offerId=[orphan] slug [orphan-slug]").size(),
              1u);
    // The store was asked before the component gave up.
    EXPECT_EQ(errorText(),
              "Unable to locate base slug for Entitlement [3]\n"
              "Unable to get base slug for entitlement with offerId=[orphan] slug [orphan-slug]\n");
}

// The kernel ticks by itself: the gate decides on each tick whether the running job goes on.
// A paused flow leaves its job Started in the queue, so the tick starts it again once the gate
// opens.
TEST(SessionGateOnKernel, ClientAndNetworkLossPauseTheRunningJob) {
    // Clears the state that gate evaluations in earlier tests left behind, before the ticks of
    // this component begin to evaluate it.
    ContentInstallComponent::Impl::resetModifyContentGateForTests();
    ComponentEnvironment env;
    env.component.reset();  // the kernel serves its own queue
    MessageProbe<content::InstallQueueUpdated> updates;
    MessageProbe<content::InstallStoreAdded> added;
    StepClock clock;
    SettablePipeline pipeline;
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    // All attempts share this one gate, which stays closed until the end of the test, so each of
    // them can be ended only by a command.
    pipeline.set(gatedScript(gate));
    auto entitlements = std::make_shared<EntitlementStore>();
    Quarn::Test::TempDir games{"games"};

    vel::foundation::core::KernelController controller;
    const auto kernel = controller.createKernel(kComponentQueue, 30.0).lock();
    ASSERT_NE(kernel, nullptr);
    const auto component = kernel->createComponent<TestComponent>(ModifyContentFlow::Pipeline(pipeline), clock);
    component->mailbox().registerMailbox();
    controller.preInit();
    controller.start();
    // Whatever fails below, the flow is let go and the kernel stopped before the locals go.
    struct Stop {
        std::promise<void>& release;
        vel::foundation::core::KernelController& controller;
        ~Stop() {
            // This is the one place where the promise is set, so no flag is needed. It comes
            // before term so that the pipeline is not still blocked when the kernel stops.
            release.set_value();
            controller.term();
        }
    } stop{release, controller};
    ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    // The component held above keeps this reference valid. From here on it is used inside kernel
    // tasks, because the ticks work on the same state.
    auto& impl = component->getImpl();
    const auto onKernel = [&](std::function<void()> f) {
        // Shared with the task, which may still run after the wait has timed out.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        env.queue.push(vel::foundation::WrappedTask<void()>(
                [f = std::move(f), done] {
                    f();
                    done->set_value();
                },
                VEL_SOURCE_LOCATION));
        return finished.wait_for(kDeadline) == std::future_status::ready;
    };
    const auto send = [&](auto message) {
        broadcastMessage(std::move(message));
        // A failed ASSERT leaves this lambda and not the test, so the steps after it still run.
        ASSERT_TRUE(onKernel([] {}));
    };
    // Returns once a whole tick has run after everything sent so far.
    const auto nextTick = [&] {
        // Uses the queue's announcement as a sign of life: mModified is set by hand, the next tick
        // publishes the queue, and the update count rises above the one noted here.
        const size_t before = updates.count();
        return onKernel([&] { impl.mInstallQueue.mModified = true; }) &&
               waitUntil([&] { return updates.count() > before; });
    };
    const auto flowRunning = [&] {
        bool running = false;
        EXPECT_TRUE(onKernel([&] { running = impl.mModifyContentFlow.isRunning(); }));
        return running;
    };
    // Counts over the whole test, so the first pause is expected to give 1 and the second 2.
    const auto pausedLines = [&] { return env.linesOf("Install flow paused: slug=[slug-s1], offerId=[o1]").size(); };

    uint64_t entitlementsId = 0, key = 0;
    Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
    auto made = entitlement(1, "o1", "s1", true, true);
    made->ostrelEntitlement.entTag = "ambrel_download";
    made->catalogIds.slug = Slug("slug-s1");
    made->catalogDef.defaultInstallFolder = "Folder";
    made->catalogDef.supportedLocales = {"en_US"};
    entitlements->addEntitlement(made);
    auto auth = std::make_shared<AuthInfo>();
    auth->authenticated = true;
    auth->accessToken = vel::domain::model::auth::AccessToken(kToken);
    uint64_t authId = 0, authKey = 0;
    Singleton<ObjectCache>::getMutable().addObject(auth, "session", authId, authKey);
    InstallQueueJob queued = job("o1", "s1", true);
    // Placed in the queue by hand and already Started, so no install request message is needed and
    // the tick can go straight to the flow.
    queued.status = JobStatus::Started;
    vel::domain::model::InstallContentRequest install;
    install.offerIds = {OfferId("o1")};
    install.installPath = games.path();
    install.preferredLanguage = "en_US";
    queued.request = vel::domain::model::InstallQueueRequest(install);
    auto info = std::make_shared<ContentInstallInfo>();
    info->offerId = OfferId("o1");
    info->softwareId = SoftwareId("s1");
    info->baseSlug = Slug("slug-s1");
    // Filled while the gate is still closed: there is no token, network or client yet, so no tick
    // can start the job half prepared.
    ASSERT_TRUE(onKernel([&] {
        impl.mInstallStore->updateInfo(SoftwareId("s1"), info);
        impl.mInstallQueue.mGroups.push_back({});
        impl.mInstallQueue.mGroups.back().jobs.push_back(queued);
    }));
    // The entitlements go first, because the flow needs the game's entry as soon as the gate
    // opens.
    send(content::EntitlementDataLoaded{entitlementsId});
    send(app::UserSessionChanged{app::UserSessionChanged::kStarted, authId});
    send(app::NetworkStateChanged{Connectivity{}});
    // Sent last: with the token and the network in place, this is what opens the gate, and the
    // next tick starts the job.
    send(app::ClientConnected{});
    ASSERT_TRUE(waitUntil([&] { return pipeline.shared->runs.load() == 1; }));

    // The client goes, continued installs off: the next tick pauses the flow.
    send(app::ClientDisconnected{});
    ASSERT_TRUE(waitUntil([&] { return pausedLines() == 1; }));
    EXPECT_EQ(pipeline.lastCommand(), AsyncCommand::PAUSE);
    // A whole tick with the gate closed has to pass first, or an unchanged run count would prove
    // nothing.
    ASSERT_TRUE(nextTick());
    EXPECT_EQ(pipeline.shared->runs.load(), 1);  // not started again while the gate is closed

    // With continued installs the job runs on after the client goes.
    env.config.set("user.continuedContentInstalls", "true");
    // With the option now on and a client back, the gate is open, and the job, still Started in
    // the queue, runs for the second time.
    send(app::ClientConnected{});
    ASSERT_TRUE(waitUntil([&] { return pipeline.shared->runs.load() == 2; }));
    send(app::ClientDisconnected{});
    // Two whole ticks with 0 clients give a wrong pause time to show before the flow is checked.
    ASSERT_TRUE(nextTick());
    ASSERT_TRUE(nextTick());
    EXPECT_TRUE(flowRunning());
    // Still the one pause from before, so the flow was not paused and restarted in between.
    EXPECT_EQ(pausedLines(), 1u);

    // The network goes: paused likewise.
    Connectivity lost;
    lost.system = Connectivity::System::Disconnected;
    send(app::NetworkStateChanged{lost});
    // Continued installs are still on, but they replace a missing client and not a missing
    // network, so a second pause follows.
    ASSERT_TRUE(waitUntil([&] { return pausedLines() == 2; }));
    EXPECT_EQ(pipeline.lastCommand(), AsyncCommand::PAUSE);
    ASSERT_TRUE(nextTick());
    EXPECT_FALSE(flowRunning());
    // A tick has passed since the pause and the count is still 2: the job stays in the queue
    // without being started again.
    EXPECT_EQ(pipeline.shared->runs.load(), 2);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
