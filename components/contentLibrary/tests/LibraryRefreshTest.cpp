// When the library refreshes, on its own queue with the real stores behind the GraphQL stand-in
// (which also plays the commerce gateway): the checks before a content refresh, the auto-refresh
// timer with the jitter fixed, the gateway refresh of other stores' entitlements and what its
// end leads to, and the staged-release listener.

#include "RefreshSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>

#include <optional>

namespace library_test {
namespace {

using vel::LogSeverity;
using vel::domain::model::ContentId;
using vel::domain::model::content::getString;
using Failed = content::LoadEntitlementsFailed;
using vel::foundation::WorkQueueTimer;

class LibraryRefresh : public RefreshFixture {};

// Every way a content refresh stops before it asks the backend.
TEST_F(LibraryRefresh, AContentRefreshNeedsToBeOnlineWithAnOnlineSession) {
    struct Case {
        const char* name;
        bool offline;
        // Applied to the session after it started; null: no session at all.
        std::function<void(vel::domain::model::auth::AuthInfo&)> session;
        Failed::ErrorType error;
        std::string estr;  // the "entl.erro.msg" text; empty: none sent
    };
    const std::vector<Case> cases = {
            {"offline", true, [](auto&) {}, Failed::ErrorType::Offline, ""},
            {"no session", false, nullptr, Failed::ErrorType::InvalidUserSession, "requestContentRefresh: 0"},
            {"an offline token", false,
             [](auto& info) { info.accessToken = vel::domain::model::auth::AccessToken("offline"); },
             Failed::ErrorType::InvalidUserSession, "requestContentRefresh: 5"},
            {"an expired token", false, [](auto& info) { info.expiresAt = {}; }, Failed::ErrorType::InvalidUserSession,
             "requestContentRefresh: 6"},
    };
    makeLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOnlineSession("u1");
        onKernel([&] {
            impl().mOfflineSince = std::chrono::steady_clock::time_point::max();
            impl().resetContentAutoRefresher();
        });
        const auto before = timer();
        ASSERT_NE(before, nullptr);
        if (c.session) {
            onKernel([&] { c.session(*session); });
        } else {
            onKernel([&] { impl().mAuthInfo.reset(); });
        }
        if (c.offline) goOffline();
        probe.clear();
        services.logger.clear();
        const size_t mark = entlErrors().size();

        onKernel([&] { impl().requestContentRefresh(EntitlementLoadTrigger::CacheTooOld); });

        EXPECT_EQ(probe.payloads<Failed>(), (std::vector<Failed>{{c.error, EntitlementLoadTrigger::CacheTooOld}}));
        const auto warnings = logLines(LogSeverity::WARN, "without an online capable user session");
        if (c.estr.empty()) {
            EXPECT_TRUE(since(mark).empty());
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(since(mark), std::vector<std::string>{"InvalidUserSession|" + c.estr + "|CacheTooOld"});
            const std::string code = c.estr.substr(c.estr.rfind(' ') + 1);
            EXPECT_EQ(warnings, std::vector<std::string>{"Attempted to reload ostrel store without an online capable "
                                                         "user session: [" +
                                                         code + "]"});
        }
        // Neither set anew nor released.
        EXPECT_EQ(timer(), before);
        EXPECT_TRUE(logLines(LogSeverity::INFO, "Scheduling auto-refresh").empty());
    }
    EXPECT_TRUE(standIn.requests("getLegacyEntitlements").empty());
}

TEST_F(LibraryRefresh, TwoRefreshesForOneUserRescheduleTwiceAndReloadOnce) {
    makeLibrary();
    seedCatalog({"OF-01"});
    startOnlineSession("u1");
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({ostrelItem("1", "OF-01")}, 300)});
    probe.clear();
    services.logger.clear();
    std::shared_ptr<WorkQueueTimer> first;
    std::shared_ptr<WorkQueueTimer> second;
    onKernel([&] {
        impl().requestContentRefresh(EntitlementLoadTrigger::AutoRefresh);
        first = impl().mAutoRefreshTimer;
        impl().requestContentRefresh(EntitlementLoadTrigger::AutoRefresh);
        second = impl().mAutoRefreshTimer;
    });
    EXPECT_EQ(logLines(LogSeverity::INFO, "Scheduling auto-refresh").size(), 2u);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(logLines(LogSeverity::WARN, "already in progress").size(), 1u);

    // The reload completes once: one catalog refresh and one reconciliation.
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return !probe.payloads<content::ContentUpdated>().empty(); }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_EQ(probe.payloads<content::EntitlementCacheUpdated>().size(), 1u);
    EXPECT_EQ(standIn.requests("getLegacyEntitlements").size(), 1u);
    EXPECT_TRUE(probe.payloads<Failed>().empty());
}

TEST_F(LibraryRefresh, StagedReleasesReconcileForAValidSession) {
    makeLibrary();
    // Nothing loaded for the user: the reconciliation reports it, naming its trigger.
    startSession("u1");
    probe.clear();
    onKernel([&] { impl().mCatalogStore->stagedBuildReleasedEvent.notify(); });
    EXPECT_EQ(probe.payloads<Failed>(),
              (std::vector<Failed>{{Failed::ErrorType::OstrelStoreNotFound, EntitlementLoadTrigger::SoftwareDestage}}));

    // A session without its id is no valid session.
    onKernel([&] { session->sessionId.clear(); });
    probe.clear();
    onKernel([&] { impl().mCatalogStore->stagedBuildReleasedEvent.notify(); });
    onKernel([&] { impl().mAuthInfo.reset(); });
    onKernel([&] { impl().mCatalogStore->stagedBuildReleasedEvent.notify(); });
    EXPECT_TRUE(probe.types().empty());
}

TEST_F(LibraryRefresh, TheAutoRefreshTimer) {
    struct Case {
        const char* name;
        std::optional<std::string> period;  // none: the default
        int64_t jitter;
        std::optional<int64_t> seconds;  // none: no timer pending
    };
    const std::vector<Case> cases = {
            {"the default, earliest", std::nullopt, -300, 3300},
            {"the default, latest", std::nullopt, 300, 3900},
            {"zero, the floor from below", "0", -300, 30},
            {"zero, the floor itself", "0", 30, 30},
            {"zero, just above the floor", "0", 31, 31},
            {"zero, latest", "0", 300, 300},
            {"a short period", "40", -20, 30},
            {"off", "-1", 0, std::nullopt},
            {"not a number reads 0", "abc", 120, 120},
    };
    makeLibrary();
    startOnlineSession("u1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.period) {
            config().set(vel::components::contentLibrary::kEntitlementRefreshPeriodKey, *c.period,
                         vel::config::ConfigScope::App);
        } else {
            config().set(vel::components::contentLibrary::kEntitlementRefreshPeriodKey, "3600",
                         vel::config::ConfigScope::App);
        }
        gJitter.store(c.jitter);
        services.logger.clear();
        onKernel([&] { impl().resetContentAutoRefresher(); });
        const auto current = timer();
        if (!c.seconds) {
            EXPECT_EQ(current, nullptr);
            continue;
        }
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->getMode(), vel::foundation::WorkQueueTimerMode::SingleShot);
        EXPECT_EQ(current->getInterval(), std::chrono::seconds(*c.seconds));
        EXPECT_EQ(logLines(LogSeverity::INFO, "Scheduling auto-refresh"),
                  std::vector<std::string>{"Scheduling auto-refresh of Entitlements and CatalogDefs in [" +
                                           std::to_string(*c.seconds) + "] seconds"});
    }
}

TEST_F(LibraryRefresh, AtMostOneTimerIsPendingAndOfflineReleasesIt) {
    makeLibrary();
    startOnlineSession("u1");
    // The component holds the only strong reference to its timer, the dispatcher a weak one:
    // every timer but the current one must be gone after each call.
    std::vector<std::weak_ptr<WorkQueueTimer>> made;
    auto check = [&](bool pending) {
        std::weak_ptr<WorkQueueTimer> current;
        onKernel([&] { current = impl().mAutoRefreshTimer; });
        if (!current.expired()) made.push_back(current);
        size_t alive = 0;
        for (const auto& timer : made) alive += timer.expired() ? 0 : 1;
        EXPECT_EQ(alive, pending ? 1u : 0u);
    };
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    const std::vector<std::function<void()>> calls = {
            [&] { impl().resetContentAutoRefresher(); },
            [&] { impl().resetContentAutoRefresher(); },
            [&] { impl().requestContentRefresh(EntitlementLoadTrigger::AutoRefresh); },
            [&] { impl().requestContentRefresh(EntitlementLoadTrigger::AutoRefresh); },
            [&] { impl().resetContentAutoRefresher(); },
    };
    for (const auto& call : calls) {
        onKernel(call);
        check(true);
    }
    goOffline();
    onKernel([&] { impl().resetContentAutoRefresher(); });
    check(false);
    EXPECT_EQ(timer(), nullptr);
    // Back online: a negative period releases it as well.
    onKernel([&] {
        impl().mOfflineSince = std::chrono::steady_clock::time_point::max();
        impl().resetContentAutoRefresher();
    });
    check(true);
    config().set(vel::components::contentLibrary::kEntitlementRefreshPeriodKey, "-5", vel::config::ConfigScope::App);
    onKernel([&] { impl().resetContentAutoRefresher(); });
    check(false);
}

// The timer's task, run where the dispatcher would run it: the gateway refresh with AutoRefresh.
TEST_F(LibraryRefresh, TheTimersTaskStartsAnExternalRefresh) {
    makeLibrary();
    startOnlineSession("u1");
    standIn.setRoute(kGateway, {{200, "{}"}});
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    onKernel([&] { impl().resetContentAutoRefresher(); });
    onKernel([&] { impl().mAutoRefreshTimer->fire(); });
    EXPECT_EQ(logLines(LogSeverity::INFO, "due to auto-refresh"),
              std::vector<std::string>{"Request refresh Entitlements and CatalogDefs due to auto-refresh"});
    EXPECT_EQ(logLines(LogSeverity::INFO, "Requesting external entitlement refresh"),
              std::vector<std::string>{"Requesting external entitlement refresh with trigger=[AutoRefresh]"});
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::AutoRefresh));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
}

TEST_F(LibraryRefresh, ExternalRefreshEndings) {
    struct Case {
        const char* name;
        std::vector<contentlibrary_test::StandInReply> replies;
        int maxRetries;
        std::vector<uint32_t> statuses;
        bool reload;  // else RefreshAuth
    };
    const std::vector<Case> cases = {
            {"two failures, then success", {{500, ""}, {500, ""}, {200, "{}"}}, 5, {500, 500, 200}, true},
            {"forbidden asks for authentication", {{403, ""}}, 5, {403}, false},
            {"failures until the attempts run out", {{500, ""}}, 2, {500, 500, 500}, true},
    };
    makeLibrary();
    startOnlineSession("u1");
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standIn.setRoute(kGateway, c.replies);
        setInt("app.maxRetryLoadEntitlementAttempts", c.maxRetries);
        outcomes.clear();
        services.logger.clear();
        const size_t reloads = standIn.requests("getLegacyEntitlements").size();
        const size_t sent = standIn.requests(kGateway).size();

        refresh(EntitlementLoadTrigger::SessionChangeRefresh);
        ASSERT_TRUE(refreshRunning());
        ASSERT_TRUE(contentlibrary_test::waitUntil([&] {
            return contentRefreshes(EntitlementLoadTrigger::SessionChangeRefresh) == 1 ||
                   !outcomes.payloads<vel::domain::messages::auth::RefreshAuth>().empty();
        }));
        ASSERT_TRUE(runOn(kernel(), [] {}));
        EXPECT_FALSE(refreshRunning());
        EXPECT_EQ(reportedStatuses(), c.statuses);
        for (const auto& status : outcomes.payloads<content::RefreshExternalEntitlementsStatus>())
            EXPECT_EQ(status.entitlementTrigger, EntitlementLoadTrigger::SessionChangeRefresh);
        const auto auths = outcomes.payloads<vel::domain::messages::auth::RefreshAuth>();
        if (c.reload) {
            EXPECT_TRUE(auths.empty());
            ASSERT_TRUE(standIn.waitForRequests("getLegacyEntitlements", reloads + 1));
        } else {
            EXPECT_EQ(auths, (std::vector<vel::domain::messages::auth::RefreshAuth>{{false}}));
            for (const auto& seen : outcomes.seen()) {
                if (seen.type != "RefreshAuth") continue;
                auto packed = seen.message->serialize(1);
                ASSERT_TRUE(packed.isOk());
                EXPECT_EQ(json::parse(packed.peekUnchecked().payload), json({{"force", false}}));
            }
            EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::SessionChangeRefresh), 0u);
        }
        EXPECT_EQ(standIn.requests(kGateway).size() - sent, c.statuses.size());
    }
    // The forbidden case asked for no reload at all.
    EXPECT_EQ(standIn.requests("getLegacyEntitlements").size(), 2u);
}

TEST_F(LibraryRefresh, ASecondExternalRefreshIsRefusedWhileOneRuns) {
    makeLibrary();
    startOnlineSession("u1");
    standIn.setRoute(kGateway, {{200, "{}", {}, 300}});
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    refresh(EntitlementLoadTrigger::UserLogin);
    const size_t mark = entlErrors().size();
    probe.clear();
    refresh(EntitlementLoadTrigger::AutoRefresh);
    EXPECT_EQ(since(mark), std::vector<std::string>{"ParallelRefreshRequests|multiple refreshes at once|AutoRefresh"});
    EXPECT_EQ(logLines(LogSeverity::WARN, "Attempted to reload external entitlements"),
              std::vector<std::string>{"Attempted to reload external entitlements while another external "
                                       "entitlement call is taking place"});
    EXPECT_TRUE(probe.payloads<Failed>().empty());
    // The first one runs to its end, alone.
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::UserLogin));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::AutoRefresh), 0u);
}

TEST_F(LibraryRefresh, AnExternalRefreshReleasedDuringAPauseEndsSilently) {
    makeLibrary();
    startOnlineSession("u1");
    setInt("app.retryLoadEntitlementDelayMS", 300);
    standIn.setRoute(kGateway, {{500, ""}, {200, "{}"}});
    refresh(EntitlementLoadTrigger::SessionChangeRefresh);
    ASSERT_TRUE(contentlibrary_test::waitUntil([&] { return reportedStatuses().size() == 1; }));
    // As a session change releases it.
    std::weak_ptr<vel::components::contentLibrary::ExternalRefreshContext> released;
    onKernel([&] {
        released = impl().mExternalRefresh;
        impl().mExternalRefresh.reset();
    });
    // Nothing else held it, so its retry timer went with it.
    EXPECT_TRUE(released.expired());
    // Proving an absence: well past the retry that would have been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    EXPECT_EQ(reportedStatuses().size(), 1u);
    EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::SessionChangeRefresh), 0u);
}

// What each answer reports: the body's head, the told status and the status the refresh goes on with.
TEST_F(LibraryRefresh, EachAnswerIsReported) {
    makeLibrary();
    startOnlineSession("u1");
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    setInt("app.maxRetryLoadEntitlementAttempts", 0);

    std::string body;
    for (int i = 0; i < 500; ++i) body.push_back(static_cast<char>('a' + i % 26));
    standIn.setRoute(kGateway, {{500, body, {{"x-merrow-sequence", "seq-7"}}}});
    const size_t mark = services.telemetry.events().size();
    refresh(EntitlementLoadTrigger::AutoRefresh);
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::AutoRefresh));
    const auto told = outcomes.payloads<content::RefreshExternalEntitlementsStatus>();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].responseBody, body.substr(0, 200));
    EXPECT_EQ(told[0].responseStatus, 500u);
    std::vector<json> errors;
    const auto events = services.telemetry.events();
    for (size_t i = mark; i < events.size(); ++i) {
        if (events[i].getTaxonomy() == "entl.erro.msg") errors.push_back(events[i].getParams());
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("command"), "external-ents");
    EXPECT_EQ(errors[0].at("estr"), body.substr(0, 200));
    EXPECT_EQ(errors[0].at("trigger"), "AutoRefresh");
    EXPECT_EQ(errors[0].at("correlation_id"), "seq-7");
    EXPECT_EQ(errors[0].at("certfp"), std::string(40, '0'));
    EXPECT_EQ(logLines(LogSeverity::INFO, "External entitlement refresh completed"),
              std::vector<std::string>{
                      "External entitlement refresh completed with statusCode=[500], fail purposefully: [false]"});

    // The QA roll: what is told fails, what the refresh goes on with does not (one request, done).
    config().set("qa.extEntQueryFailureRate", 100, vel::config::ConfigScope::App);
    standIn.setRoute(kGateway, {{200, "{}"}});
    outcomes.clear();
    services.logger.clear();
    const size_t errorMark = entlErrors().size();
    const size_t sent = standIn.requests(kGateway).size();
    refresh(EntitlementLoadTrigger::UserLogin);
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::UserLogin));
    EXPECT_EQ(reportedStatuses(), std::vector<uint32_t>{vel::isConfigurableBuild ? 404u : 200u});
    EXPECT_EQ(standIn.requests(kGateway).size() - sent, 1u);
    EXPECT_EQ(entlErrors().size(), errorMark);
    EXPECT_EQ(logLines(LogSeverity::INFO, "fail purposefully").at(0),
              vel::isConfigurableBuild
                      ? "External entitlement refresh completed with statusCode=[404], fail purposefully: [true]"
                      : "External entitlement refresh completed with statusCode=[200], fail purposefully: [false]");
}

TEST_F(LibraryRefresh, ExternalRefreshChecksBeforeTheGateway) {
    makeLibrary();
    goOffline();
    probe.clear();
    refresh(EntitlementLoadTrigger::AutoRefreshAfterOffline);
    EXPECT_EQ(probe.payloads<Failed>(),
              (std::vector<Failed>{{Failed::ErrorType::Offline, EntitlementLoadTrigger::AutoRefreshAfterOffline}}));
    onKernel([&] { impl().mOfflineSince = std::chrono::steady_clock::time_point::max(); });
    probe.clear();
    refresh(EntitlementLoadTrigger::UserLogin);
    EXPECT_EQ(probe.payloads<Failed>(),
              (std::vector<Failed>{{Failed::ErrorType::InvalidUserSession, EntitlementLoadTrigger::UserLogin}}));
    EXPECT_EQ(logLines(LogSeverity::ERROR, "Asked to refresh entitlements"),
              std::vector<std::string>{"Asked to refresh entitlements but userState=[0] would not allow it"});
    EXPECT_FALSE(refreshRunning());
    EXPECT_TRUE(standIn.requests(kGateway).empty());
}

// The mailbox's request: with the flag the gateway sees the content id encoded; without it only
// the content refresh runs.
TEST_F(LibraryRefresh, ReloadEntitlementsThroughTheMailbox) {
    makeLibrary();
    startOnlineSession("u1");
    standIn.setRoute(kGateway, {{200, "{}"}});
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    using vel::foundation::messaging::detail::ConcreteMessage;
    vel::foundation::messaging::Mailbox::broadcast(std::make_shared<const ConcreteMessage<content::ReloadEntitlements>>(
            content::ReloadEntitlements{EntitlementLoadTrigger::AutoRefresh, true, ContentId("a&b=1#c")}));
    ASSERT_TRUE(standIn.waitForRequests(kGateway, 1));
    EXPECT_EQ(standIn.requests(kGateway)[0].path,
              "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE&firstpartyofferid=a%26b%3d1%23c");
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::AutoRefresh));

    vel::foundation::messaging::Mailbox::broadcast(std::make_shared<const ConcreteMessage<content::ReloadEntitlements>>(
            content::ReloadEntitlements{EntitlementLoadTrigger::CacheTooOld, false, ContentId("c1")}));
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::CacheTooOld));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    EXPECT_EQ(logLines(LogSeverity::INFO, "due to [ReloadEntitlements]"),
              (std::vector<std::string>{"Request refresh Entitlements due to [ReloadEntitlements] message",
                                        "Request refresh Entitlements due to [ReloadEntitlements] message"}));
}

}  // namespace
}  // namespace library_test
