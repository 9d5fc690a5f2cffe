// External actions and launch requests sent to the component through an IPC client of its front:
// the early catalog refresh for Steam launches, the queue's pushes, pops and clears, the disk
// request and a pending game launch.

#include "ComponentHarness.h"
#include "HandlerProbe.h"

#include <vel/components/contentLibrary/ContentLibraryComponent.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/services/ipc/IpcClient.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
using msg::application::ExternalAction;
using msg::application::ExternalActionType;
using vel::LogSeverity;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;
using Refresh = msg::content::CatalogRequestRefreshBySteamAppId;

class TestLibrary : public vel::components::contentLibrary::ContentLibraryComponent {
public:
    using ContentLibraryComponent::ContentLibraryComponent;
    void registerMailbox() { mMailbox.registerMailbox(); }
};

const std::vector<std::string> kRefreshLines = {
        "Steam launch request has empty Steam App ID", "CatalogStore not available for early Steam catalog query",
        "Unconditional refresh to get the latest, triggering early catalog refresh for Steam App ID ["};

// The component with its front, the content library beside it, a probe of what reaches the
// service's components and an IPC client that sends as the desktop client's peers do.
class ExternalActionsRig {
public:
    ExternalActionsRig() {
        h.makeComponent();
        h.makeFront();
        auto& queue = h.impl().mExternalRequestHandler;
        // What onPreInit wires: the update state, and a check that has completed.
        queue.doGetUpdateInfo = [this] { return h.impl().mUpdateController.getUpdateInfo(); };
        queue.doHasAnUpdateCheckCompleted = [] { return true; };
        // Runs as the push announces the action: what the probe holds then came before.
        queue.actionRequestAvailableEvent.addListener({[this](bool) {
                                                           const size_t refreshes = probe.payloads<Refresh>().size();
                                                           std::lock_guard lock(mutex);
                                                           events.push_back("queued after " +
                                                                            std::to_string(refreshes) + " refreshes");
                                                       },
                                                       vel::foundation::Event<bool>::nextId(),
                                                       {}});
        library.registerMailbox();
        probe.note<Refresh>();
        probe.note<msg::application::PoppedExternalActions>();
        probe.note<msg::application::ClearLink2QuarnPending>();
        probe.note<msg::application::LaunchAppInfo>();
        probe.start();
        ipc = std::make_unique<vel::services::ipc::IpcClient>(
                vel::apps::getPipeIpcEndpoint("bgs"), "some-client",
                std::vector<std::string>{typeName<msg::application::PoppedExternalActions>()},
                vel::foundation::messaging::getMessageRegistryBinary());
        ipc->messageReceived.addListener({[this](const MessagePtr& m) {
                                              if (const auto* p = m->get<msg::application::PoppedExternalActions>()) {
                                                  std::lock_guard lock(mutex);
                                                  popped.push_back(p->actions);
                                              }
                                          },
                                          vel::foundation::Event<const MessagePtr&>::nextId(),
                                          {}});
        EXPECT_TRUE(ipc->connect(kDeadline).isOk());
        EXPECT_TRUE(h.queues.runUntil([&] { return !ipc->querySubscriptions().empty(); }));
    }
    ~ExternalActionsRig() {
        ipc->disconnect();
        h.queues.runAll();
    }

    // Sends the message, then a pop, and runs the component until the pop's answer is back:
    // everything the message caused has happened by then. The answer's actions.
    std::vector<ExternalAction> sendAndPop(const MessagePtr& m) {
        EXPECT_TRUE(ipc->send(m).isOk());
        return pop();
    }
    // One pop, answered to this client; its actions.
    std::vector<ExternalAction> pop() {
        size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = popped.size();
        }
        EXPECT_TRUE(ipc->send(message(msg::application::PopExternalActions{})).isOk());
        EXPECT_TRUE(h.queues.runUntil([&] {
            std::lock_guard lock(mutex);
            return popped.size() > before;
        }));
        h.queues.runAll();
        std::lock_guard lock(mutex);
        return popped.size() > before ? popped[before] : std::vector<ExternalAction>{};
    }
    // What the early refresh logged, in order.
    std::vector<std::pair<LogSeverity, std::string>> refreshLines() const {
        std::vector<std::pair<LogSeverity, std::string>> found;
        for (const auto& line : h.services.logger.lines())
            for (const std::string& text : kRefreshLines)
                if (line.message.rfind(text, 0) == 0) found.emplace_back(line.severity, line.message);
        return found;
    }
    std::vector<std::string> takeEvents() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    ComponentHarness h;
    TestLibrary library{h.queues.kernel(), true};
    HandlerProbe probe;
    // Made once the front has its pipe key.
    std::unique_ptr<vel::services::ipc::IpcClient> ipc;
    std::mutex mutex;
    std::vector<std::string> events;                  // guarded by mutex
    std::vector<std::vector<ExternalAction>> popped;  // guarded by mutex
};

ExternalAction action(ExternalActionType type, RequestSource source, const std::string& url) {
    ExternalAction a;
    a.type = type;
    a.requestData.requestSource = source;
    a.launchHelperArgument = url;
    a.trackingId = "t-1";
    return a;
}

TEST(ExternalActions, TheEarlyRefreshComesOnlyForSteamLinksAndAlwaysBeforeTheUnchangedPush) {
    ExternalActionsRig rig;
    using Lines = std::vector<std::pair<LogSeverity, std::string>>;
    const Lines refreshed = {{LogSeverity::INFO,
                              "Unconditional refresh to get the latest, triggering early catalog refresh for Steam App "
                              "ID [1234567]"}};
    const Lines emptyId = {{LogSeverity::WARN, "Steam launch request has empty Steam App ID"}};
    const Lines noStore = {{LogSeverity::WARN, "CatalogStore not available for early Steam catalog query"}};
    const std::string steamUrl = "steam2quarn://launchgame/1234567?platform=STEAM";
    struct Case {
        const char* name;
        ExternalActionType type;
        RequestSource source;
        std::string url;
        bool store;
        std::optional<std::string> refresh;
        Lines lines;
    };
    const std::vector<Case> cases = {
            {"from the Steam launcher", ExternalActionType::Link2QuarnRequest, RequestSource::SteamLauncher, steamUrl,
             true, "1234567", refreshed},
            {"the id keeps its case",
             ExternalActionType::Link2QuarnRequest,
             RequestSource::SteamLauncher,
             "steam2quarn://launchgame/AbC12?PLATFORM=Steam",
             true,
             "AbC12",
             {{LogSeverity::INFO,
               "Unconditional refresh to get the latest, triggering early catalog refresh for Steam App ID [AbC12]"}}},
            {"no platform=steam",
             ExternalActionType::Link2QuarnRequest,
             RequestSource::SteamLauncher,
             "steam2quarn://launchgame/1234567?platform=epic",
             true,
             std::nullopt,
             {}},
            {"an empty id", ExternalActionType::Link2QuarnRequest, RequestSource::SteamLauncher,
             "steam2quarn://launchgame/?platform=steam", true, std::nullopt, emptyId},
            {"an empty id and no store", ExternalActionType::Link2QuarnRequest, RequestSource::SteamLauncher,
             "steam2quarn://launchgame/?platform=steam", false, std::nullopt, emptyId},
            {"no store", ExternalActionType::Link2QuarnRequest, RequestSource::SteamLauncher, steamUrl, false,
             std::nullopt, noStore},
            {"from the Epic launcher",
             ExternalActionType::Link2QuarnRequest,
             RequestSource::EgsLauncher,
             steamUrl,
             true,
             std::nullopt,
             {}},
            {"a pending link from the client", ExternalActionType::PendingLink2QuarnRequest, RequestSource::Client,
             steamUrl, true, "1234567", refreshed},
            {"a pending link from anywhere", ExternalActionType::PendingLink2QuarnRequest, RequestSource::None,
             steamUrl, true, "1234567", refreshed},
            {"13 characters",
             ExternalActionType::Link2QuarnRequest,
             RequestSource::SteamLauncher,
             "platform=stea",
             true,
             std::nullopt,
             {}},
            {"exactly the pair", ExternalActionType::Link2QuarnRequest, RequestSource::SteamLauncher, "platform=steam",
             true, std::nullopt, emptyId},
            {"a game launch",
             ExternalActionType::GameLaunch,
             RequestSource::SteamLauncher,
             steamUrl,
             true,
             std::nullopt,
             {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.h.impl().mCatalogStore =
                c.store ? std::make_shared<const vel::domain::model::catalog::CatalogStore>() : nullptr;
        rig.probe.clear();
        rig.h.services.logger.clear();
        const ExternalAction sent = action(c.type, c.source, c.url);
        EXPECT_EQ(rig.sendAndPop(message(sent)), std::vector<ExternalAction>{sent});
        const auto refreshes = rig.probe.payloads<Refresh>();
        EXPECT_EQ(refreshes, c.refresh ? std::vector<Refresh>{{*c.refresh}} : std::vector<Refresh>{});
        EXPECT_EQ(rig.takeEvents(),
                  std::vector<std::string>{"queued after " + std::to_string(refreshes.size()) + " refreshes"});
        EXPECT_EQ(rig.refreshLines(), c.lines);
        // The library takes the refresh on its own queue: its catalog store starts the Steam query.
        EXPECT_EQ(rig.h.logged(LogSeverity::INFO, "Welk query [Steam Catalog Query] starting attempt=[1/3]"),
                  c.refresh ? 1u : 0u);
    }
}

TEST(ExternalActions, AGameLaunchRequestIsQueuedAsAGameLaunchOfItsOwner) {
    ExternalActionsRig rig;
    rig.h.impl().mCatalogStore = std::make_shared<const vel::domain::model::catalog::CatalogStore>();
    msg::application::ExternalGameLaunchRequest request;
    request.userInfo = {"auth", "id-token", "user-9", vel::domain::model::auth::AuthCode("secret"), "steam-user", true};
    request.offerKey = {vel::domain::model::OfferId("OFB-EAST:1"), 2};
    request.slug = vel::domain::model::Slug("the-game");
    request.cmdParams = "-windowed";
    request.requestData = {PlatformType::Steam, RequestSource::SteamLauncher, 5, "p2", 1767000000, "user-9"};
    request.launchHelperArgument = "steam2quarn://launchgame/1234567?platform=steam";

    ExternalAction expected;
    expected.type = ExternalActionType::GameLaunch;
    expected.userInfo = request.userInfo;
    expected.offerKey = request.offerKey;
    expected.slug = request.slug;
    expected.cmdParams = request.cmdParams;
    expected.requestData = request.requestData;
    expected.launchHelperArgument = request.launchHelperArgument;
    expected.platformType = PlatformType::Steam;
    EXPECT_EQ(rig.sendAndPop(message(request)), std::vector<ExternalAction>{expected});
    // No refresh on this road, whatever the source and the URL.
    EXPECT_TRUE(rig.probe.payloads<Refresh>().empty());
    EXPECT_TRUE(rig.refreshLines().empty());
}

TEST(ExternalActions, APopHandsOverTheQueueOnceAndTheNextFindsItEmpty) {
    ExternalActionsRig rig;
    const ExternalAction first = action(ExternalActionType::LibraryOpen, RequestSource::Client, "link2quarn://library");
    const ExternalAction second =
            action(ExternalActionType::StoreOpen, RequestSource::Link2Quarn, "link2quarn://store");
    EXPECT_TRUE(rig.ipc->send(message(first)).isOk());
    EXPECT_EQ(rig.sendAndPop(message(second)), (std::vector<ExternalAction>{first, second}));
    EXPECT_EQ(rig.pop(), std::vector<ExternalAction>{});
    // Each answer went to the asking connection; none was broadcast in the service.
    EXPECT_TRUE(rig.probe.payloads<msg::application::PoppedExternalActions>().empty());
}

TEST(ExternalActions, APopFromInsideTheServiceIsNotAnsweredAndTakesNothing) {
    ExternalActionsRig rig;
    const ExternalAction sent = action(ExternalActionType::LibraryOpen, RequestSource::Client, "link2quarn://x");
    EXPECT_TRUE(rig.ipc->send(message(sent)).isOk());
    EXPECT_TRUE(rig.h.queues.runUntil([&] { return rig.h.impl().mExternalRequestHandler.hasPendingExternalAction(); }));
    vel::foundation::messaging::Mailbox::broadcast(message(msg::application::PopExternalActions{}));
    EXPECT_TRUE(rig.h.queues.runUntil([&] {
        return rig.h.logged(LogSeverity::WARN, "PopExternalActions without a client connection is not answered") == 1;
    }));
    EXPECT_EQ(rig.pop(), std::vector<ExternalAction>{sent});
    EXPECT_TRUE(rig.probe.payloads<msg::application::PoppedExternalActions>().empty());
}

TEST(ExternalActions, TheClearDropsPendingLinksAndAnswersOnlyAnAskingConnectedClient) {
    ExternalActionsRig rig;
    const ExternalAction link = action(ExternalActionType::Link2QuarnRequest, RequestSource::Client, "link2quarn://a");
    const ExternalAction pending =
            action(ExternalActionType::PendingLink2QuarnRequest, RequestSource::Client, "link2quarn://b");
    ExternalAction otherLink = link;
    otherLink.trackingId = "t-2";
    struct Case {
        bool asked;
        int32_t clients;
        bool answered;
    };
    for (const Case& c : {Case{true, 1, true}, Case{false, 1, false}, Case{true, 0, false}, Case{false, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.asked) + " " + std::to_string(c.clients));
        rig.h.impl().mClientAlive = c.clients;
        rig.probe.clear();
        for (const ExternalAction& a : {link, pending, pending, otherLink})
            EXPECT_TRUE(rig.ipc->send(message(a)).isOk());
        EXPECT_EQ(rig.sendAndPop(message(msg::application::ClearLink2QuarnPendingRequest{c.asked})),
                  (std::vector<ExternalAction>{link, otherLink}));
        EXPECT_EQ(rig.probe.payloads<msg::application::ClearLink2QuarnPending>().size(), c.answered ? 1u : 0u);
    }
    rig.h.impl().mClientAlive = 0;
}

TEST(ExternalActions, ADiskRequestIsQueuedOnlyWhileADesktopClientIsConnected) {
    ExternalActionsRig rig;
    const msg::download::InsertDisk disk{vel::domain::model::OfferId("OFB-EAST:7"), "disc-game", 2};
    // From the content-install component inside the service; each pop answers what came before it.
    // The disk request is queued by the service itself, so a client of any user may take it.
    const auto popAfter = [&](const msg::download::InsertDisk& request) {
        vel::foundation::messaging::Mailbox::broadcast(message(request));
        return rig.pop();
    };
    EXPECT_EQ(popAfter(disk), std::vector<ExternalAction>{});
    EXPECT_TRUE(rig.takeEvents().empty());

    rig.h.impl().mClientAlive = 1;
    const auto popped = popAfter(disk);
    ASSERT_EQ(popped.size(), 1u);
    ExternalAction expected;
    expected.type = ExternalActionType::InsertDisk;
    expected.offerKey = {disk.offerId, 0};
    expected.slug = vel::domain::model::Slug(disk.slug);
    expected.requestData.requestSource = RequestSource::Itd;
    expected.requestData.param1 = 2;
    EXPECT_EQ(popped[0], expected);
    EXPECT_EQ(static_cast<int32_t>(popped[0].type), 14);
    // Announced to the desktop client.
    EXPECT_EQ(rig.takeEvents(), std::vector<std::string>{"queued after 0 refreshes"});
    rig.h.impl().mClientAlive = 0;
}

TEST(ExternalActions, APendingGameLaunchWithoutAClientIsReportedAndMarkedAllTheSame) {
    ExternalActionsRig rig;
    // The service's own handler: the report goes out as telemetry.
    vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
    auto& impl = rig.h.impl();
    auto& queue = impl.mExternalRequestHandler;
    const auto startArguments = [&] {
        impl.mClientStartAttempted = false;
        impl.startClientApplication();
        const auto starts = rig.probe.payloads<msg::application::LaunchAppInfo>();
        return starts.empty() ? std::vector<std::string>{} : starts.back().cmdArgs;
    };
    EXPECT_EQ(startArguments(), std::vector<std::string>{"-ls=BackgroundService"});
    msg::gls::GameLaunchPending pending;
    pending.requestData = {PlatformType::Steam, RequestSource::SteamLauncher, 0, "", 0, ""};
    vel::foundation::messaging::Mailbox::broadcast(message(pending));
    EXPECT_TRUE(rig.h.queues.runUntil([&] { return queue.requiresSilentClientStart(); }));
    size_t fatal = 0;
    for (const auto& event : rig.h.services.telemetry.events()) fatal += event.getTaxonomy() == "assert.report.fatal";
    EXPECT_EQ(fatal, 1u);
    EXPECT_EQ(rig.h.logged(LogSeverity::DEBUG,
                           "Process GameLaunchPending, request-source:[SteamLauncher], request-owner:[STEAM]"),
              1u);
    // The next start of the desktop client is a silent one.
    EXPECT_EQ(startArguments(), (std::vector<std::string>{"-ls=BackgroundService", "-silent"}));
    EXPECT_TRUE(queue.hasPendingExternalAction());
}

TEST(ExternalActions, TheRefreshRequestFromAnIpcClientIsRefusedAndReachesNoHandler) {
    ExternalActionsRig rig;
    rig.h.impl().mCatalogStore = std::make_shared<const vel::domain::model::catalog::CatalogStore>();
    EXPECT_EQ(rig.sendAndPop(message(Refresh{"1234567"})), std::vector<ExternalAction>{});
    EXPECT_TRUE(rig.probe.payloads<Refresh>().empty());
    // The service's line (ERROR); the client's line of the refusing answer is a WARN.
    size_t refused = 0;
    for (const auto& line : rig.h.services.logger.lines())
        refused += line.severity == LogSeverity::ERROR &&
                   line.message.find("No registered unpacker") != std::string::npos &&
                   line.message.find("CatalogRequestRefreshBySteamAppId") != std::string::npos;
    EXPECT_EQ(refused, 1u);
    for (const auto& line : rig.h.services.logger.lines())
        EXPECT_EQ(line.message.find("Failed to refresh catalog"), std::string::npos) << line.message;
}

}  // namespace
