#include "LaunchHelperTestSupport.h"

#include <vel/apps/launchHelper/CommandProtocolController.h>

#include <vel/apps/launchHelper/LaunchHelperOptions.h>
#include <vel/apps/protocol/PreservedLaunchRequest.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::apps::CommandProtocolController;
using vel::domain::messages::application::ExternalAction;
using vel::domain::messages::application::ExternalActionType;
using vel::domain::model::AnyCatalogId;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;

using vel::apps::launch_test::Argv;

// The ExternalAction messages broadcast in the process, in order.
class ActionRecorder {
public:
    ActionRecorder() : mMailbox("Command protocol test inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<ExternalAction>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mActions.push_back(*m->get<ExternalAction>());
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.registerMailbox();
    }
    std::vector<ExternalAction> actions() const {
        std::lock_guard lock(mMutex);
        return mActions;
    }

private:
    vel::foundation::messaging::Mailbox mMailbox;
    mutable std::mutex mMutex;
    std::vector<ExternalAction> mActions;
};

class CommandProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::ApplicationSupport, mData}});
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(1'799'143'200'000'000);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        mBroadcasts = std::make_unique<ActionRecorder>();
    }
    void TearDown() override {
        mBroadcasts.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    // A controller over the launch helper's own option table, with a recording owner.
    std::unique_ptr<CommandProtocolController> make(std::vector<std::string> arguments) {
        Argv argv(std::move(arguments));
        vel::foundation::CommandLineParser parser(static_cast<int>(argv.pointers.size() - 1), argv.pointers.data());
        vel::apps::registerLaunchHelperCommandLineOptions(parser);
        auto controller = std::make_unique<CommandProtocolController>(parser);
        controller->notificationCallback = [this](const ExternalAction& action) { mNotified.push_back(action); };
        return controller;
    }

    // The one action a request leads to, once the start-up flow is complete.
    ExternalAction executeOne(const std::string& url) {
        const size_t before = mBroadcasts->actions().size();
        auto controller = make({url});
        EXPECT_TRUE(controller->hasPendingAction()) << url;
        controller->handleStartupFlowCompleted();
        const auto actions = mBroadcasts->actions();
        EXPECT_EQ(actions.size(), before + 1) << url;
        return actions.empty() ? ExternalAction{} : actions.back();
    }

    std::vector<vel::foundation::TelemetryEvent> protocolEvents() const {
        std::vector<vel::foundation::TelemetryEvent> events;
        for (const auto& event : mServices.telemetry.events())
            if (event.getTaxonomy() == "dci.prot.info") events.push_back(event);
        return events;
    }

    size_t logged(LogSeverity severity, const std::string& message) const {
        size_t n = 0;
        for (const auto& line : mServices.logger.lines()) n += line.severity == severity && line.message == message;
        return n;
    }

    vel::foundation::testing::AssertRecorder mAsserts;
    vel::foundation::testing::RecordingServices mServices;
    Quarn::Test::TempDir mRoot{"command-protocol"};
    std::string mData = mRoot / "data";
    std::unique_ptr<ActionRecorder> mBroadcasts;
    std::vector<ExternalAction> mNotified;
};

TEST_F(CommandProtocol, TheRequestComesFromTheFirstPositionalArgumentThenTheOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
            {{"ambrel2://library/open", "-launchHelperArgument=ambrel2://store/open"}, "ambrel2://library/open"},
            {{"-launchHelperArgument=ambrel2://store/open", "ambrel2://library/open"}, "ambrel2://library/open"},
            {{"-launchHelperArgument", "ambrel2://store/open"}, "ambrel2://store/open"},
            {{"--launchHelperArgument=ambrel2://store/open", "-noclient"}, "ambrel2://store/open"},
            {{"'\"ambrel2://library/open\"'"}, "ambrel2://library/open"},
            {{"\"'ambrel2://library/open\""}, "'ambrel2://library/open"},
            {{"\"ambrel2://library/open'"}, "ambrel2://library/open"},
            {{"\""}, ""},
            {{"''"}, ""},
            {{"-launchHelperArgument="}, std::nullopt},
            {{"-noclient"}, std::nullopt},
            {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto controller = make(c.arguments);
        EXPECT_EQ(controller->getCommandProtocolUrl(), c.url) << ::testing::PrintToString(c.arguments);
    }
    // Only the requests made an event; the empty one is processed as an empty text.
    const auto events = protocolEvents();
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[7].getParams().at("raw"), "");
    EXPECT_EQ(events[7].getParams().at("act"), "Invalid");
    EXPECT_GE(logged(LogSeverity::ERROR, "Failed to determine protocol platform"), 2u);
}

TEST_F(CommandProtocol, AnActionWaitsForTheStartupFlowAndIsExecutedOnce) {
    const std::string url =
            "ambrel2://game/"
            "launch?id=OFR.1,OFR.2&contextType=OFFER&cmdParams=-a%20b%2&clientPage=library&authCode=AC-1";
    auto controller = make({url});
    ASSERT_TRUE(controller->hasPendingAction());
    EXPECT_TRUE(mBroadcasts->actions().empty());
    EXPECT_TRUE(mNotified.empty());

    const auto events = protocolEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getParams(),
              (nlohmann::json{{"raw",
                               "ambrel2://game/launch?id=OFR.1,OFR.2&contextType=OFFER&cmdParams=-a%20b%2"
                               "&clientPage=library&authCode="},
                              {"cmd", "game/launch"},
                              {"act", "GameLaunch"},
                              {"id_list", "OFR.1,OFR.2"},
                              {"cprm", "-a%20b%2"}}));

    controller->handleStartupFlowCompleted();
    EXPECT_EQ(logged(LogSeverity::INFO, "Startup flow completed"), 1u);
    const auto actions = mBroadcasts->actions();
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_EQ(mNotified.size(), 1u);
    EXPECT_EQ(mNotified[0], actions[0]);
    const ExternalAction& action = actions[0];
    EXPECT_EQ(action.type, ExternalActionType::GameLaunch);
    EXPECT_EQ(action.anyCatalogIds, (std::vector<AnyCatalogId>{AnyCatalogId(vel::domain::model::OfferId("OFR.1")),
                                                               AnyCatalogId(vel::domain::model::OfferId("OFR.2"))}));
    EXPECT_EQ(action.cmdParams, "-a b%2");
    EXPECT_EQ(action.platformType, PlatformType::Quarn);
    EXPECT_EQ(action.requestData.requestOwner, PlatformType::Quarn);
    EXPECT_EQ(action.requestData.requestSource, RequestSource::Rtp);
    EXPECT_EQ(action.userInfo.authCode, "AC-1");
    EXPECT_EQ(action.clientPage, "library");
    EXPECT_EQ(action.protocolUrl, url);
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Send external action to BGS, type: [GameLaunch], platform: [QUARN]"), 1u);

    // Executed once: the request is gone, a second completion does nothing.
    EXPECT_FALSE(controller->hasPendingAction());
    EXPECT_EQ(controller->getCommandProtocolUrl(), std::nullopt);
    EXPECT_EQ(controller->getParsedRequest(), std::nullopt);
    controller->handleStartupFlowCompleted();
    EXPECT_EQ(mBroadcasts->actions().size(), 1u);
    EXPECT_EQ(mNotified.size(), 1u);
}

TEST_F(CommandProtocol, ClearRequestDropsTheActionAndGetParsedRequestParsesAnew) {
    auto controller = make({"ambrel2://game/launch?id=OFR.9&authCode=AC-2"});
    const auto first = controller->getParsedRequest();
    const auto second = controller->getParsedRequest();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->authCode, "AC-2");
    EXPECT_EQ(first->anyCatalogIds, second->anyCatalogIds);
    EXPECT_NE(&first->anyCatalogIds, &second->anyCatalogIds);

    controller->clearRequest();
    EXPECT_FALSE(controller->hasPendingAction());
    EXPECT_EQ(controller->getParsedRequest(), std::nullopt);
    controller->handleStartupFlowCompleted();
    EXPECT_TRUE(mBroadcasts->actions().empty());
    EXPECT_TRUE(mNotified.empty());
}

TEST_F(CommandProtocol, OtherStoresRequestsBecomeAccountLinkRequests) {
    const ExternalAction steam = executeOne(
            "steam2quarn://launchgame/570?platformToken=PT-3&AUTH_PASSWORD=PW-4&authCode=AC-5&cmdParamsBase64=LWE%3D");
    EXPECT_EQ(steam.type, ExternalActionType::Link2QuarnRequest);
    EXPECT_EQ(steam.platformType, PlatformType::Steam);
    EXPECT_EQ(steam.requestData.requestOwner, PlatformType::Steam);
    EXPECT_EQ(steam.requestData.requestSource, RequestSource::Link2Quarn);
    EXPECT_EQ(steam.externalAppId.get(), "570");
    EXPECT_EQ(steam.userInfo.authCode, "AC-5");
    EXPECT_EQ(steam.userInfo.platformToken.get(), "PT-3");
    EXPECT_EQ(steam.cmdParams, "LWE=");
    EXPECT_EQ(steam.gameInvite.platformType, 2u);
    EXPECT_TRUE(steam.gameInvite.initial);
    EXPECT_EQ(mNotified.size(), 1u);

    // The Xbox connect request: "xboxApp" names no platform, and kind 5 converts to None.
    const ExternalAction xbox = executeOne("quarnconnect.microsoft://launch?version=2&port=4000");
    EXPECT_EQ(xbox.type, ExternalActionType::None);
    EXPECT_EQ(xbox.platformType, PlatformType::Null);
    EXPECT_EQ(xbox.requestData.requestOwner, PlatformType::Quarn);
    EXPECT_EQ(xbox.requestData.requestSource, RequestSource::Rtp);
    EXPECT_EQ(mAsserts.count("Missing ExternalActionType for ActionType [5]"), 1u);
    const auto events = protocolEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].getParams().at("act"), "LaunchQuarnConnect");
    EXPECT_EQ(events[1].getParams().at("cmd"), "launch");
}

TEST_F(CommandProtocol, CredentialsStayInTheActionAndOutOfLogsAndTelemetry) {
    const std::vector<std::string> secrets = {"AC-SECRET-71", "PT-SECRET-72", "PW-SECRET-73", "AC-SECRET-74"};
    const std::string url =
            "link2quarn://launchgame/12?platform=steam&authCode=AC-SECRET-71&platformToken=PT-SECRET-72"
            "#AUTH_PASSWORD=PW-SECRET-73& authCode =AC-SECRET-74&cmdParamsBase64=x";
    auto controller = make({"-launchHelperArgument=" + url});
    controller->handleStartupFlowCompleted();
    ASSERT_EQ(mBroadcasts->actions().size(), 1u);
    const ExternalAction action = mBroadcasts->actions()[0];
    // The parser's "authCode" is the last one, its trimmed key wins.
    EXPECT_EQ(action.userInfo.authCode, "AC-SECRET-74");
    EXPECT_EQ(action.userInfo.platformToken.get(), "PT-SECRET-72");
    EXPECT_EQ(action.protocolUrl, url);

    std::string seen;
    for (const auto& line : mServices.logger.lines()) seen += line.message + "\n";
    const auto events = protocolEvents();
    ASSERT_EQ(events.size(), 1u);
    seen += events[0].getParams().at("raw").get<std::string>() + "\n";
    EXPECT_EQ(events[0].getParams().at("raw"),
              "link2quarn://launchgame/12?platform=steam&authCode=&platformToken=#AUTH_PASSWORD=& authCode "
              "=&cmdParamsBase64=x");
    EXPECT_NE(seen.find("Received command protocol request on boot: [link2quarn://launchgame/12?platform=steam&"
                        "authCode=&platformToken=#"),
              std::string::npos);
    EXPECT_NE(seen.find("Processing command protocol request: [link2quarn://"), std::string::npos);

    std::vector<std::string> grep = {"grep", "-F"};
    for (const auto& secret : secrets) grep.insert(grep.end(), {"-e", secret});
    const auto found = Quarn::Test::RunCommand(grep, seen);
    EXPECT_EQ(found.status, 1) << found.out;
}

TEST_F(CommandProtocol, TrueResumesThePreservedRequestWithoutNotifyingTheOwner) {
    struct Case {
        PlatformType platform;
        ExternalActionType type;
        RequestSource source;
        PlatformType owner;
    };
    const std::vector<Case> cases = {
            {PlatformType::Epic, ExternalActionType::Link2QuarnRequest, RequestSource::Link2Quarn, PlatformType::Epic},
            {PlatformType::Steam, ExternalActionType::Link2QuarnRequest, RequestSource::Link2Quarn,
             PlatformType::Steam},
            // Another platform keeps type 0 and gets the owner QUARN.
            {PlatformType::Microsoft, ExternalActionType::None, RequestSource::Rtp, PlatformType::Quarn},
    };
    for (const auto& c : cases) {
        ExternalAction preserved;
        preserved.platformType = c.platform;
        preserved.anyCatalogIds = {AnyCatalogId(std::string("OFR.7"))};
        preserved.userInfo.authCode = "AC-P";
        vel::apps::savePreserveLaunchRequestData(vel::apps::buildPreserveLaunchRequestData(preserved),
                                                 vel::apps::PreserveLaunchRequestOwner::Generic);
        const std::string file = vel::apps::getLaunchRequestFilePath();
        ASSERT_TRUE(std::filesystem::exists(file));

        const size_t before = mBroadcasts->actions().size();
        auto controller = make({"TRUE"});
        ASSERT_TRUE(controller->hasPendingAction());
        controller->handleStartupFlowCompleted();
        const auto actions = mBroadcasts->actions();
        ASSERT_EQ(actions.size(), before + 1);
        const ExternalAction& resumed = actions.back();
        EXPECT_EQ(resumed.type, c.type);
        EXPECT_EQ(resumed.requestData.requestSource, c.source);
        EXPECT_EQ(resumed.requestData.requestOwner, c.owner);
        EXPECT_EQ(resumed.userInfo.authCode, "AC-P");
        EXPECT_EQ(resumed.anyCatalogIds, preserved.anyCatalogIds);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(mNotified.empty());
    EXPECT_EQ(logged(LogSeverity::INFO, "Attempting to recover preserved action request"), cases.size());
    ASSERT_EQ(protocolEvents().size(), cases.size());
    EXPECT_EQ(protocolEvents()[0].getParams().at("act"), "Unknown");

    // Set fields stay as they were.
    ExternalAction preserved;
    preserved.platformType = PlatformType::Steam;
    preserved.type = ExternalActionType::GameLaunch;
    preserved.requestData.requestSource = RequestSource::SteamLauncher;
    preserved.requestData.requestOwner = PlatformType::Luna;
    vel::apps::savePreserveLaunchRequestData(vel::apps::buildPreserveLaunchRequestData(preserved),
                                             vel::apps::PreserveLaunchRequestOwner::Generic);
    const ExternalAction kept = executeOne("true");
    EXPECT_EQ(kept.type, ExternalActionType::GameLaunch);
    EXPECT_EQ(kept.requestData.requestSource, RequestSource::SteamLauncher);
    EXPECT_EQ(kept.requestData.requestOwner, PlatformType::Luna);
}

TEST_F(CommandProtocol, TrueWithoutAPreservedRequestLeavesNothingWaiting) {
    auto controller = make({"true"});
    EXPECT_FALSE(controller->hasPendingAction());
    EXPECT_EQ(controller->getCommandProtocolUrl(), "true");
    EXPECT_EQ(logged(LogSeverity::WARN, "Failed to recover preserved action request"), 1u);
    controller->handleStartupFlowCompleted();
    EXPECT_TRUE(mBroadcasts->actions().empty());
    EXPECT_TRUE(mNotified.empty());
}

TEST(CommandProtocolRedaction, OnlyTheValuesOfCredentialSettingsInTheQueryGo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"ambrel2://game/launch?authCode=A&id=1", "ambrel2://game/launch?authCode=&id=1"},
            {"ambrel2:\\\\game\\launch?id=1&platformToken=T", "ambrel2:\\\\game\\launch?id=1&platformToken="},
            {"x://y?AUTH_PASSWORD=P#authCode=A", "x://y?AUTH_PASSWORD=#authCode="},
            {"x://y?authcode=kept&authCode", "x://y?authcode=kept&authCode"},
            {"authCode=A?x://y", "authCode=A?x://y"},
            {"x://y/authCode=A", "x://y/authCode=A"},
            {"true", "true"},
            {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(vel::apps::redactCommandProtocolUrl(url), shown) << url;
}

}  // namespace
