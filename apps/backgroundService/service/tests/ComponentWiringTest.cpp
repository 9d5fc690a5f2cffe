// The service component's wiring: its subscriptions against the fixture of its table and relay
// list, the relay and the agent forwarding through the project's IpcClient, the install-state
// relay with the library counts, the restart into the repair state and machine.ini.

#include "ComponentClients.h"
#include "ComponentHarness.h"
#include "RelayedSamples.h"

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/ipc/IpcClient.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#ifndef QUARN_SOURCE_DIR
#error "QUARN_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
namespace content = vel::domain::model::content;
namespace lists = vel::apps::componentMessages;
using vel::LogSeverity;

// The fixture's sections: "handlers", "relayed", "agent".
std::map<std::string, std::vector<std::string>> fixtureSections() {
    // The path comes from the source tree, so the test does not depend on its working directory. A
    // file that cannot be opened simply yields no lines: the map comes back empty, and the
    // caller's at("handlers") throws rather than comparing two empty lists.
    std::ifstream in(std::string(QUARN_SOURCE_DIR) +
                     "/apps/backgroundService/service/tests/fixtures/component-subscriptions.txt");
    std::map<std::string, std::vector<std::string>> sections;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A header loses its first and last character: "[agent]" has 7, so substr(1, 5) gives
        // "agent". Lines after it are added to that section in file order, which the handler
        // comparison relies on.
        if (line.front() == '[') section = line.substr(1, line.size() - 2);
        else sections[section].push_back(line);
    }
    return sections;
}

// The base of the install-state and restart fixtures too. It makes no component itself, because
// some tests must set up a recorder, a log hook or a setting before makeComponent() runs.
class ComponentWiring : public ::testing::Test {
protected:
    // A client of the component's front subscribed to the types, once the server holds the plan.
    std::unique_ptr<vel::services::ipc::IpcClient> client(std::vector<std::string> types) {
        // Everything the client is sent lands in the fixture's one Received, which is never
        // emptied between steps. The tests call makeComponent() and makeFront() before this.
        return connectClient(h, received, "QuarnDesktop", std::move(types));
    }

    // Broadcasts and runs the component's queue until the client got count messages in all.
    bool deliver(const MessagePtr& m, size_t count) {
        // count is a running total, not the number this message adds: three deliveries in a row
        // pass 1, 2 and 3. More than count also satisfies the wait, so a test that cares about
        // duplicates checks the exact number afterwards.
        vel::foundation::messaging::Mailbox::broadcast(m);
        return h.queues.runUntil([&] { return received.size() >= count; });
    }

    ComponentHarness h;
    Received received;
};

// Records each subscription while the component is constructed and compares the names with the
// fixture file, list by list. A type added to or taken from the component's lists needs the same
// change in that file and in the counts below.
TEST_F(ComponentWiring, SubscribesTheTableInOrderTheRelayListAndTheAgentTypesEachOnce) {
    std::map<std::string, std::vector<std::string>> made;
    std::set<vel::foundation::messaging::MessageId> ids;
    size_t total = 0;
    // Cleared however the construction ends: the recorder refers to this frame.
    struct RecorderGuard {
        // Declared after made, ids and total, so it is destroyed before them. A failing ASSERT
        // returns from the test early, and the recorder is still taken away before its references
        // dangle.
        ~RecorderGuard() { lists::setSubscriptionRecorder({}); }
    } guard;
    // Must be in place before makeComponent(), since the subscriptions it records are made during
    // construction.
    lists::setSubscriptionRecorder(
            [&](lists::Kind kind, vel::foundation::messaging::MessageId id, std::string_view name) {
                // The keys match the fixture's section names. A kind that is neither Handler nor
                // Relay is counted under "agent", where the exact comparison would expose it.
                made[kind == lists::Kind::Handler ? "handlers"
                     : kind == lists::Kind::Relay ? "relayed"
                                                  : "agent"]
                        .emplace_back(name);
                ids.insert(id);
                ++total;
            });
    h.makeComponent();

    const auto expected = fixtureSections();
    // The sizes are pinned separately so that the fixture and the component cannot both lose the
    // same entry unnoticed. They add up to the total checked at the end: 39 + 67 + 2 = 108.
    ASSERT_EQ(expected.at("handlers").size(), 39u);
    ASSERT_EQ(expected.at("relayed").size(), 67u);
    ASSERT_EQ(expected.at("agent").size(), 2u);
    // Comparing vectors checks the order as well as the names; the handlers must be subscribed in
    // the order the file lists them.
    EXPECT_EQ(made["handlers"], expected.at("handlers"));
    // The relay list's order is free; its set is not.
    auto relayed = made["relayed"];
    auto expectedRelayed = expected.at("relayed");
    // Sorted as vectors rather than turned into sets, so a name relayed twice still makes the
    // comparison fail.
    std::sort(relayed.begin(), relayed.end());
    std::sort(expectedRelayed.begin(), expectedRelayed.end());
    EXPECT_EQ(relayed, expectedRelayed);
    EXPECT_EQ(made["agent"], expected.at("agent"));
    // No type twice, within a list or across them.
    EXPECT_EQ(ids.size(), total);
    // The set drops repeated ids while total counts each call. One type subscribed twice among 108
    // calls would leave 107 ids against a total of 108.
    EXPECT_EQ(total, 108u);
    EXPECT_TRUE(h.asserts.reports().empty());
}

// Checks the order of two handlers for the same message by looking at the Impl's state at the
// moment the coordinator logs its line.
TEST_F(ComponentWiring, TheCoordinatorHandlesTheStoreAnnouncementsBeforeTheImpl) {
    // What the Impl had done when the coordinator's handler ran. Set before any thread of the
    // component logs, and kept: it touches the Impl only on the coordinator's lines.
    auto seen = std::make_shared<std::vector<std::string>>();
    // The hook lives in the harness, which outlasts the test body, so it holds seen by shared
    // ownership; a reference to a local could be used after the body ends.
    h.services.logger.onLog = [this, seen] {
        const auto line = h.services.logger.lines().back();
        // rfind with position 0 can only match at the start of the line, so this is a prefix test
        // that leaves out the store's id.
        if (line.message.rfind("Elevation proxy: install store [", 0) == 0)
            seen->push_back(h.impl().mInstallStore ? "install store set" : "install store empty");
        if (line.message.rfind("Elevation proxy: entitlement store [", 0) == 0)
            seen->push_back(vel::expandFormatToStr("{} counts", h.services.telemetry.events().size()));
    };
    h.makeComponent();
    auto& impl = h.impl();
    // The stores go into the cache first because the announcements carry only ids, which the
    // handlers look up when the queue runs.
    const uint64_t installId = h.addToCache(std::make_shared<content::InstallStore>(), "installs");
    const uint64_t entitlementId = h.addToCache(std::make_shared<content::EntitlementStore>(), "user");
    vel::foundation::messaging::Mailbox::broadcast(message(msg::content::InstallStoreAdded{installId}));
    vel::foundation::messaging::Mailbox::broadcast(message(msg::content::EntitlementDataLoaded{entitlementId}));
    h.queues.runAll();
    // Had the Impl's handlers run first, this would read "install store set" and "1 counts", since
    // the Impl keeps the store and sends its counts event while handling these same messages.
    EXPECT_EQ(*seen, (std::vector<std::string>{"install store empty", "0 counts"}));
    EXPECT_TRUE(impl.mInstallStore);
    EXPECT_TRUE(impl.mEntitlementStore);
    EXPECT_EQ(h.services.telemetry.events().size(), 1u);
}

// Sends every sample through the component and counts what reaches a client, by type name. Samples
// the client does not read and both agent types must arrive zero times.
TEST_F(ComponentWiring, RelaysEachPackingTypeOnceAndForwardsAgentTypesToTheAgentOnly) {
    // The client claims a suite program's name from within the test binary, and the service lets
    // only root's peers do so without checking which program they are.
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    h.makeComponent();
    h.makeFront();
    std::vector<std::string> names;
    std::set<std::string> expected;
    std::vector<MessagePtr> messages;
    for (const RelayedSample& sample : relayedSamples()) {
        // All names are subscribed to, but only those with clientReads are expected. An unexpected
        // arrival is therefore seen and counted instead of being filtered out by a missing
        // subscription.
        names.push_back(sample.name);
        messages.push_back(sample.message);
        if (sample.clientReads) expected.insert(sample.name);
    }
    // The agent types are subscribed to as well but stay out of expected, so a copy sent to the
    // desktop client would fail the count.
    names.push_back(typeName<msg::application::LaunchAppInfo>());
    names.push_back(typeName<msg::content::DetectBundles>());
    // Keeps the test from passing on a sample table that has become nearly empty.
    ASSERT_GT(expected.size(), 50u);
    auto desktop = client(names);

    for (const auto& m : messages) vel::foundation::messaging::Mailbox::broadcast(m);
    vel::foundation::messaging::Mailbox::broadcast(message(msg::application::LaunchAppInfo{}));
    vel::foundation::messaging::Mailbox::broadcast(message(msg::content::DetectBundles{}));
    ASSERT_TRUE(h.queues.runUntil([&] { return received.size() >= expected.size(); }));
    // Anything sent twice would have come by now, after the stream's later messages.
    deliver(message(msg::content::InstallUpdated{}), expected.size() + 1);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // InstallUpdated was broadcast once more as the closing message, so it is due one time
        // more than its sample alone accounts for: twice if the client reads that sample.
        const size_t extra = name == typeName<msg::content::InstallUpdated>() ? 1 : 0;
        EXPECT_EQ(static_cast<size_t>(std::ranges::count(received.names(), name)),
                  (expected.count(name) ? 1u : 0u) + extra);
    }
    // What goes to the agent is read from its controller's pending tasks. They keep the broadcast
    // order, so LaunchAppInfo is first and DetectBundles second, and exactly two means that no
    // relayed sample went there.
    const auto tasks = h.impl().mBackgroundAgentController.pendingTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].message->getMessageId(),
              vel::foundation::messaging::detail::ConcreteMessage<msg::application::LaunchAppInfo>::kPayloadTypeHash);
    EXPECT_EQ(tasks[0].api, std::string(tasks[0].message->getTypeNameView()));
    EXPECT_EQ(tasks[1].message->getMessageId(),
              vel::foundation::messaging::detail::ConcreteMessage<msg::content::DetectBundles>::kPayloadTypeHash);
}

// Three install records, the entitlement store and the stores' notices.
class InstallStateRelay : public ComponentWiring {
protected:
    // Both stores are filled and cached here but not announced. Each test decides when, and
    // whether, the component learns of them.
    void SetUp() override {
        h.makeComponent();
        h.makeFront();
        // Three installed records, of which only sw.a gets an entitlement below. That lets the
        // tests tell the whole store (3) from the library's installed count (1).
        for (const char* software : {"sw.a", "sw.b", "sw.c"}) {
            auto info = std::make_shared<content::ContentInstallInfo>();
            info->softwareId = vel::domain::model::SoftwareId(software);
            info->detailedState.installStatus = content::ContentInstallStatus::Installed;
            installs->updateInfo(info->softwareId, info);
        }
        auto game = std::make_shared<content::Entitlement>();
        game->ostrelEntitlement.status = 1;
        game->catalogIds.softwareId = vel::domain::model::SoftwareId("sw.a");
        game->catalogDef.isBaseGame = true;
        entitlements->addEntitlement(game);
        installId = h.addToCache(installs, "installs");
        entitlementId = h.addToCache(entitlements, "user");
    }

    // Names sw.a alone although the store holds three records, so an update with three records
    // shows that the store was sent and not just the named software.
    msg::content::ContentInstallStateChanged notice(uint64_t id) {
        msg::content::ContentInstallStateChanged n;
        n.installStoreCacheId = id;
        n.offerKeys = {content::OfferKey{vel::domain::model::OfferId("offer.a"), 0}};
        n.softwareIds = {vel::domain::model::SoftwareId("sw.a")};
        return n;
    }
    // Each comparison adds 0 or 1. Filtering by taxonomy keeps other telemetry from disturbing the
    // number.
    size_t counts() {
        size_t n = 0;
        for (const auto& e : h.services.telemetry.events()) n += e.getTaxonomy() == "sendLibraryCountsTelemetry";
        return n;
    }

    std::shared_ptr<content::InstallStore> installs = std::make_shared<content::InstallStore>();
    std::shared_ptr<content::EntitlementStore> entitlements = std::make_shared<content::EntitlementStore>();
    uint64_t installId = 0;
    uint64_t entitlementId = 0;
};

// Sends a notice with a known id, one with an unknown id and the known one again, then checks the
// three updates in order of arrival.
TEST_F(InstallStateRelay, SendsTheWholeStoreOnceToTheClientsOnly) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    auto desktop = client({typeName<msg::content::InstallUpdated>()});
    ASSERT_TRUE(deliver(message(notice(installId)), 1));
    // An unknown id: the notice's lists, no records.
    ASSERT_TRUE(deliver(message(notice(installId + 12345)), 2));
    // A third, so that a second copy of either would have come before it.
    ASSERT_TRUE(deliver(message(notice(installId)), 3));
    // Drains what is still queued, so a surplus update has its chance to arrive before the exact
    // count is taken.
    h.queues.runAll();

    const auto updates = received.all<msg::content::InstallUpdated>();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].contentInfo.size(), 3u);
    EXPECT_EQ(updates[0].offerKeys, notice(installId).offerKeys);
    EXPECT_EQ(updates[0].softwareIds, notice(installId).softwareIds);
    // An unknown store id does not suppress the update: the offer keys and software ids still go
    // out, with no records beside them.
    EXPECT_TRUE(updates[1].contentInfo.empty());
    EXPECT_EQ(updates[1].offerKeys, notice(installId).offerKeys);
    EXPECT_EQ(updates[1].softwareIds, notice(installId).softwareIds);
    EXPECT_EQ(updates[2].contentInfo.size(), 3u);
    // The error belongs to the second notice alone, whereas the forwarding line is logged for all
    // three.
    EXPECT_EQ(h.logged(LogSeverity::ERROR, "Install Store not ready"), 1u);
    EXPECT_EQ(h.logged(LogSeverity::INFO, "Received 'ContentInstallStateChanged' msg, forwarding InstallUpdated."), 3u);
}

// Walks one component through the steps in order. Each row depends on what the earlier ones left
// known, so rows cannot be reordered or run alone.
TEST_F(InstallStateRelay, LibraryCountsOnceBothStoresAreKnown) {
    using vel::foundation::messaging::Mailbox;
    const struct {
        const char* step;
        MessagePtr message;
        // A running total, so an unchanged number means that the step sent nothing. The install
        // store's arrival sends no counts, while a notice or an entitlement load does once both
        // stores are known. Loading an id that is not in the cache makes the component forget the
        // entitlements, so the last notice leaves the total at 3.
        size_t counts;  // sent so far
    } steps[] = {
            {"notice, no store known", message(notice(installId)), 0},
            {"entitlements, install store unknown", message(msg::content::EntitlementDataLoaded{entitlementId}), 0},
            {"install store known", message(msg::content::InstallStoreAdded{installId}), 0},
            {"notice", message(notice(installId)), 1},
            {"entitlements again", message(msg::content::EntitlementDataLoaded{entitlementId}), 2},
            {"notice again", message(notice(installId)), 3},
            {"entitlements gone from the cache", message(msg::content::EntitlementDataLoaded{entitlementId + 999}), 3},
            {"notice, entitlements unknown", message(notice(installId)), 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        Mailbox::broadcast(step.message);
        h.queues.runAll();
        EXPECT_EQ(counts(), step.counts);
    }
    const auto events = h.services.telemetry.events();
    ASSERT_FALSE(events.empty());
    // The fallback of 99 makes a missing parameter fail instead of passing as a plausible number.
    // Three records are installed, but the only entitlement is for sw.a, so both values are 1.
    EXPECT_EQ(events.back().getParams().value("entitled", 99u), 1u);
    EXPECT_EQ(events.back().getParams().value("installed", 99u), 1u);
}

// Runs restart() with the stopping of processes replaced by a recorder, so no real process is
// touched and the order of the steps can be read from what the recorder saw.
class Restart : public ComponentWiring {
protected:
    void SetUp() override {
        QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
        h.makeComponent();
        h.makeFront();
        h.impl().mStopSuiteProcesses = [this](vel::apps::suite::RepairStateApp app, std::chrono::milliseconds wait) {
            // The suite hears of the shutdown before anything is stopped or stored.
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            // The message travels to the client over IPC, hence the polling. If it does not come
            // before the deadline, the loop ends and the entry says "shutdown:0", which fails the
            // comparison instead of hanging the test.
            while (received.all<msg::application::ShutdownAppSuite>().empty() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
            // Captures the state at the moment of the stop. "stop 0 5000 shutdown:1 action:0"
            // means app 0, a wait of 5000 ms, the client already told and no start action stored
            // yet.
            calls.push_back(vel::expandFormatToStr("stop {} {} shutdown:{} action:{}", static_cast<int>(app),
                                                   wait.count(),
                                                   received.all<msg::application::ShutdownAppSuite>().size(),
                                                   h.config().get<int32_t>("machine.bgsStartAction", 0)));
            // Stands for whether the repair state was entered; a test sets it to false to take the
            // failure path.
            return repairs;
        };
    }
    // Reading leaves the tasks in the controller, so the result covers every launch since the test
    // began.
    std::vector<msg::application::LaunchAppInfo> launches() {
        std::vector<msg::application::LaunchAppInfo> found;
        for (const auto& task : h.impl().mBackgroundAgentController.pendingTasks())
            if (const auto* info = task.message->get<msg::application::LaunchAppInfo>()) found.push_back(*info);
        return found;
    }

    std::vector<std::string> calls;
    bool repairs = true;
};

TEST_F(Restart, AppRecoveryTellsTheClientThenQueuesTheCacheClearAndRestarts) {
    auto desktop = client({typeName<msg::application::ShutdownAppSuite>()});
    h.impl().restart(msg::application::ShutdownAppSuite::RequestSource::AppRecovery);
    h.queues.runAll();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop 0 5000 shutdown:1 action:0"}));
    const auto shutdowns = received.all<msg::application::ShutdownAppSuite>();
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].requestSource, msg::application::ShutdownAppSuite::RequestSource::AppRecovery);
    // The recorder saw 0 during the stop, so the 1 was stored only after the repair state had been
    // entered.
    EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 0), 1);
    const auto started = launches();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].appId, msg::application::AppId::LaunchHelper);
    EXPECT_EQ(started[0].cmdArgs, (std::vector<std::string>{"-restartBgs", "-noclient"}));
}

// Two restarts in one test: the first from another source, the second an AppRecovery whose repair
// state fails.
TEST_F(Restart, OtherSourcesRestartOnlyAndAFailedRepairStateSkipsTheRequest) {
    auto desktop = client({typeName<msg::application::ShutdownAppSuite>()});
    h.impl().restart(msg::application::ShutdownAppSuite::RequestSource::ClientUpdateDestaging);
    h.queues.runAll();
    // Only the start action depends on the source here. This restart still queues its launch, but
    // the stored value stays 0.
    EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 0), 0);
    EXPECT_EQ(launches().size(), 1u);

    repairs = false;
    h.impl().restart(msg::application::ShutdownAppSuite::RequestSource::AppRecovery);
    h.queues.runAll();
    // The second restart reached the stop, making two calls, but went no further: the action is
    // still 0 and the one launch is the first restart's.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(h.logged(LogSeverity::WARN, "Failed to enter repair state, skipping request [AppRecovery]"), 1u);
    EXPECT_EQ(h.config().get<int32_t>("machine.bgsStartAction", 0), 0);
    EXPECT_EQ(launches().size(), 1u);
    // The suite was told all the same.
    EXPECT_TRUE(h.queues.runUntil([&] { return received.all<msg::application::ShutdownAppSuite>().size() == 2; }));
}

// Checks that a change in machine scope is written at once and that a change in another scope does
// not touch the file at all.
TEST_F(ComponentWiring, MachineScopeChangesRewriteMachineIniAndOthersLeaveIt) {
    // Set before the component exists. Finding it in the file later, next to machine.second, shows
    // that a rewrite keeps the earlier machine values too.
    h.config().set("machine.first", std::string("1"), vel::config::ConfigScope::Machine);
    h.makeComponent();
    const std::string file = vel::PlatformUtils::getMachineIniPath();
    struct stat before {};
    // Only asks that the file exists once the component has been made, before any further change.
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;

    h.config().set("machine.second", std::string("two"), vel::config::ConfigScope::Machine);
    // Read straight after set() without running the queues, so the rewrite has to happen within
    // the call.
    const std::string text = Quarn::Test::ReadFile(file);
    EXPECT_NE(text.find("machine.first=1"), std::string::npos) << text;
    EXPECT_NE(text.find("machine.second=two"), std::string::npos) << text;

    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    h.config().set("app.somethingElse", std::string("x"), vel::config::ConfigScope::App);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Equal text alone would miss a rewrite with the same content. A replaced file would show a
    // new inode, and one written in place a new modification time, compared down to the
    // nanosecond.
    EXPECT_EQ(after.st_ino, written.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, written.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(Quarn::Test::ReadFile(file), text);
}

}  // namespace
