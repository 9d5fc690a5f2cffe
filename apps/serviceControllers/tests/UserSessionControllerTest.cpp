// The user session: what each account update makes of the session and its announcements, the
// subscriptions' token, the experiments and the telemetry's session id; the token's expiry by the
// system or the trusted clock, on resume and at the 64-bit limit; the persona data.

#include "ControllerHarness.h"

#include <vel/apps/serviceControllers/UserSessionController.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/graphql/Subscriptions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace controllertest;
using vel::apps::UserSessionController;
using vel::domain::messages::application::UserSessionChanged;
using vel::domain::messages::auth::AccountAuthUpdate;
using vel::domain::model::auth::AccessToken;
using vel::domain::model::auth::AuthInfo;
using vel::foundation::testing::FixedClock;

// Feeds a UserSessionController account updates, resumes and persona messages, then checks what it
// leaves behind: announced events, the cached AuthInfo, log lines, assert reports, configuration
// and telemetry. session() and update() build the input, send() hands it over and runs the queued
// work, and events() and cached() read the result. The controller meets a clock that already
// stands at kNow. That clock decides how much of a token's lifetime is left, while the expiry
// timer itself runs in real time.
constexpr int64_t kNow = 1'800'000'000'000'000;  // microseconds

// The transport adds and the test reads; the lock allows the two to happen on different threads.
class LockedTokens {
public:
    void add(std::string token) {
        std::lock_guard lock(mMutex);
        mTokens.push_back(std::move(token));
    }
    // Returns a copy made under the lock, so the caller can compare it while add() goes on.
    std::vector<std::string> all() const {
        std::lock_guard lock(mMutex);
        return mTokens;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mTokens;  // guarded by mMutex
};

// Records the tokens the subscription manager connects with.
class RecordingTransport : public vel::services::graphql::ISubscriptionTransport {
public:
    // The transport is given away to the subscriptions, yet the fixture still reads the list, so
    // both share its ownership.
    explicit RecordingTransport(std::shared_ptr<LockedTokens> tokens) : mTokens(std::move(tokens)) {}
    // The callbacks are dropped, so this transport never reports a status or a message back; the
    // calls to connect() are its whole effect.
    void setCallbacks(StatusCallback, MessageCallback, PongCallback) override {}
    void connect(const AccessToken& token) override { mTokens->add(token.get()); }
    void disconnect() override {}
    void send(std::string&&) override {}
    void ping() override {}

private:
    std::shared_ptr<LockedTokens> mTokens;
};

// Builds a complete, authenticated session whose id follows from the user: "1000" gives
// "session.1000", which the telemetry check relies on. The trusted clock keeps its default, and a
// test that needs one sets it afterwards.
AuthInfo session(const std::string& user, const std::string& token, std::chrono::milliseconds lifetime,
                 int64_t start = kNow) {
    AuthInfo auth;
    auth.authenticated = true;
    auth.accessToken = AccessToken(token);
    auth.userId = user;
    auth.sessionId = "session." + user;
    auth.expiresIn = lifetime;
    // The start is in microseconds, as kNow is, while the lifetime is in milliseconds.
    auth.systemClock = vel::SystemTimePoint(std::chrono::microseconds(start));
    return auth;
}

// Without a second argument the update carries a default AuthInfo, which is enough for the end
// (reason 1) and the expiry (reason 3).
AccountAuthUpdate update(uint32_t reason, AuthInfo auth = {}) {
    AccountAuthUpdate u;
    u.reason = reason;
    u.authInfo = std::move(auth);
    return u;
}

class UserSession : public ::testing::Test {
protected:
    UserSession() {
        probe.note<UserSessionChanged>();
        probe.start();
        h.config().set("flags.statsigUserEnabled", true, vel::config::ConfigScope::App);
        // Counts changes of this one key, so the flag set just above and other configuration
        // writes don't disturb the total.
        h.config().onChanged().addListener({[this](vel::config::ConfigScope, const std::string& key) {
                                                if (key == "experimentSystemStatus") ++statusChanges;
                                            },
                                            vel::config::ConfigSystem::ChangedEvent::nextId(),
                                            {}});
        vel::services::graphql::initSubscriptions(std::make_unique<RecordingTransport>(tokens));
    }
    // This body runs before the members are destroyed. The clock goes last of the three, so the
    // two steps before it still find one.
    ~UserSession() override {
        Harness::drop();
        vel::services::graphql::destroySubscriptions();
        Singleton<vel::IClock>::destroy();
    }

    // Gives type and cache id in the order recorded since the last probe.clear(). In these tests 1
    // is a session begun, 2 one ended (with id 0), 3 an update for the same user and 4 an expired
    // token.
    std::vector<std::pair<int32_t, uint64_t>> events() const {
        std::vector<std::pair<int32_t, uint64_t>> found;
        for (const auto& e : probe.all<UserSessionChanged>()) found.emplace_back(e.eventType, e.userSessionCacheId);
        return found;
    }
    // Null when the cache holds no live session under the controller's id; otherwise the returned
    // pointer keeps the session alive while the test reads it.
    std::shared_ptr<AuthInfo> cached() { return h.cache().getObject<AuthInfo>(controller.authInfoCacheId()).lock(); }
    // Runs the queued work before returning, so a test can read the announcements straight
    // afterwards.
    void send(const AccountAuthUpdate& u) {
        controller.handleAccountAuthUpdate(u);
        h.runAll();
    }

    Harness h;
    // Time stands still unless a test writes clock.time. Members are built in declaration order,
    // so the clock must stay above the controller.
    FixedClock& clock = Singleton<vel::IClock>::createDerived<FixedClock>(kNow);
    Probe probe;
    std::shared_ptr<LockedTokens> tokens = std::make_shared<LockedTokens>();
    std::atomic<int> statusChanges{0};
    UserSessionController controller{Harness::kernel()};
};

// One sequence of updates: each row's announcements, and what the session then holds.
TEST_F(UserSession, EachUpdateByReasonGivesItsAnnouncements) {
    // Taken before any sign-in and expected again in the events of three different users: the id
    // belongs to the controller, not to one session.
    const uint64_t id = controller.authInfoCacheId();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(cached(), nullptr);
    const auto hour = std::chrono::hours(1);
    struct Row {
        const char* what;
        AccountAuthUpdate update;
        std::vector<std::pair<int32_t, uint64_t>> events;
        const char* user;  // the cached session's user afterwards, null when signed out
    };
    // The order matters, since each row starts from the session the row before it left. "token.b"
    // gives event 3 only because user 1000 is already signed in, and user 2000 then ends that
    // session before beginning another.
    const std::vector<Row> rows = {
            {"an end without a session", update(1), {}, nullptr},
            {"a first sign-in", update(0, session("1000", "token.a", hour)), {{1, id}}, "1000"},
            {"the same user again", update(2, session("1000", "token.b", hour)), {{3, id}}, "1000"},
            {"another user", update(5, session("2000", "token.c", hour)), {{2, 0}, {1, id}}, "2000"},
            {"a link request", update(4, session("3000", "token.d", hour)), {}, "2000"},
            {"an unknown reason", update(9, session("3000", "token.d", hour)), {}, "2000"},
            {"an update not authenticated",
             update(6,
                    [&] {
                        auto a = session("3000", "token.d", hour);
                        a.authenticated = false;
                        return a;
                    }()),
             {},
             "2000"},
            {"the end", update(1), {{2, 0}}, nullptr},
            {"an offline sign-in", update(0, session("4000", "offline", hour)), {{1, id}}, "4000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Leaves only this row's events to compare. Logs, asserts, tokens and status changes are
        // not reset, so they are checked as totals after the loop.
        probe.clear();
        send(row.update);
        EXPECT_EQ(events(), row.events);
        const auto now = cached();
        if (row.user == nullptr) {
            EXPECT_EQ(now, nullptr);
        } else {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->userId, row.user);
        }
    }
    // The one warning comes from the first row; the later end finds user 2000 signed in.
    EXPECT_EQ(h.logged(vel::LogSeverity::WARN, "User session end called without active user session"), 1u);
    EXPECT_EQ(h.logged(vel::LogSeverity::WARN, "Switching users"), 1u);
    EXPECT_EQ(h.asserts.count("BGS Auth recieved link request"), 1u);
    EXPECT_EQ(h.asserts.count("session update unexpected reason in bgs=[9]"), 1u);
    // Two in all, so the update that was not authenticated is dropped without a report.
    EXPECT_EQ(h.asserts.reports().size(), 2u);
    for (const auto& report : h.asserts.reports()) EXPECT_EQ(report.level, vel::foundation::AssertLevel::Warning);

    // A new session id and an experiment refresh for each sign-in that began a session (the switch
    // too), nothing for the same user again; the end clears the experiment user and refreshes.
    EXPECT_EQ(h.services.telemetry.sessionIds(),
              (std::vector<std::string>{"session.1000", "session.2000", "session.4000"}));
    // Two status changes for each of four refreshes: the sign-ins of 1000, 2000 and 4000, and the
    // end. The switch to 2000 refreshes once, not once for each of its two events.
    EXPECT_EQ(statusChanges.load(), 2 * 4);
    EXPECT_EQ(h.config().get<std::string>("experimentSystemStatus", ""), "loaded");
    // Every online token reached the subscriptions; "offline" never did.
    h.runAll();
    // "token.b" is here although its user was already signed in, so a renewed token is passed on
    // too; "token.d" is missing because its updates were not accepted.
    EXPECT_EQ(tokens->all(), (std::vector<std::string>{"token.a", "token.b", "token.c"}));
}

TEST_F(UserSession, AnInvalidSessionChangesNothing) {
    auto noSession = session("1000", "token.a", std::chrono::hours(1));
    noSession.sessionId.clear();
    send(update(0, noSession));
    // The session id is still "session." here, so the user is the only thing missing.
    auto noUser = session("", "token.a", std::chrono::hours(1));
    send(update(0, noUser));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(cached(), nullptr);
    EXPECT_EQ(h.asserts.count("lost or invalid auth context cause=[2]"), 1u);
    EXPECT_EQ(h.asserts.count("lost or invalid auth context cause=[3]"), 1u);
    // Neither the expiry nor the end finds a session.
    send(update(3));
    EXPECT_EQ(h.logged(vel::LogSeverity::WARN, "User session expired without active user session"), 1u);
}

TEST_F(UserSession, ATokenExpiresOnTimeAndTheCachedSessionGoesOffline) {
    const uint64_t id = controller.authInfoCacheId();
    // More than a second, so the session begins normally and a timer is set instead of an
    // immediate expiry.
    send(update(0, session("1000", "token.a", std::chrono::milliseconds(1500))));
    const auto signedIn = std::chrono::steady_clock::now();
    EXPECT_EQ(events(), (std::vector<std::pair<int32_t, uint64_t>>{{1, id}}));
    // The fixed clock does not move here, so event 4 can only come from the real timer.
    ASSERT_TRUE(h.runUntil([&] { return events().size() == 2; }));
    const auto waited = std::chrono::steady_clock::now() - signedIn;
    EXPECT_EQ(events().back(), (std::pair<int32_t, uint64_t>{4, id}));
    // The measurement starts after send() has returned and so falls a little short of 1500 ms; the
    // 100 ms allow for that.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    // Unlike an end, an expiry keeps the session cached under the same id and replaces its token.
    ASSERT_NE(cached(), nullptr);
    EXPECT_EQ(cached()->accessToken.get(), "offline");
    // Both values are whole seconds: kNow divided by a million, and 1500 ms cut down to 1.
    EXPECT_EQ(h.logged(vel::LogSeverity::INFO, "Expiring the user token start[1800000000] duration=[1]"), 1u);
    // Offline: no timer, and the next resume leaves it as it is.
    controller.onResume();
    h.runAll();
    EXPECT_EQ(events().size(), 2u);
}

// Whether a lifetime is over, read by the system clock or, when the token has one, the trusted
// clock; less than a second left expires at once, in the same run as the sign-in.
TEST_F(UserSession, TheRemainingLifetimeDecidesTheExpiry) {
    using std::chrono::milliseconds;
    const int64_t minute = 60'000'000;
    struct Row {
        const char* what;
        milliseconds lifetime;
        int64_t systemStart;
        int64_t trustedStart;  // 0: none
        bool expiresAtOnce;
    };
    // In the third row the token began 120 s ago and lived 60 s, so it ended 60 s ago. The fourth
    // has the same system start, but its trusted start leaves the full 60 s, and the trusted clock
    // wins. The fifth turns this round.
    const Row rows[] = {
            {"half a second left", milliseconds(500), kNow, 0, true},
            {"a minute left", milliseconds(60'000), kNow, 0, false},
            {"passed by the system clock", milliseconds(60'000), kNow - 2 * minute, 0, true},
            {"the trusted clock says a minute left", milliseconds(60'000), kNow - 2 * minute, kNow, false},
            {"the trusted clock says it passed", milliseconds(60'000), kNow, kNow - 2 * minute, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        probe.clear();
        auto auth = session("1000", "token.a", row.lifetime, row.systemStart);
        auth.trustedClock = vel::SystemTimePoint(std::chrono::microseconds(row.trustedStart));
        send(update(0, auth));
        std::vector<int32_t> types;
        for (const auto& [type, id] : events()) types.push_back(type);
        EXPECT_EQ(types, (row.expiresAtOnce ? std::vector<int32_t>{1, 4} : std::vector<int32_t>{1}));
        // Without this end the next row would be the same user again and announce 3 instead of 1.
        send(update(1));
    }
}

TEST_F(UserSession, AResumeAfterTheLifetimePassedExpiresAtOnce) {
    send(update(0, session("1000", "token.a", std::chrono::minutes(1))));
    controller.onResume();
    h.runAll();
    EXPECT_EQ(events().size(), 1u);
    // Two minutes pass on the fixed clock but hardly any in real time, so the timer is not due and
    // the expiry must come from onResume().
    clock.time += std::chrono::minutes(2);
    controller.onResume();
    h.runAll();
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events().back().first, 4);
}

// 2^62 ms overflows the microsecond count: the longest timer, never a wrapped one.
TEST_F(UserSession, ALifetimeNearTheLimitGetsTheLongestTimer) {
    send(update(0, session("1000", "token.a", std::chrono::milliseconds(int64_t{1} << 62))));
    EXPECT_EQ(events().size(), 1u);
    const auto auth = cached();
    ASSERT_NE(auth, nullptr);
    // A wrapped count could land in the past or close to now; 99 years rules out both.
    EXPECT_GT(auth->expiresAt - std::chrono::steady_clock::now(), std::chrono::hours(24 * 365 * 99));
    EXPECT_TRUE(vel::domain::model::auth::getOnlineUserSession(std::weak_ptr<const AuthInfo>(auth)).isOk());
    for (int64_t lifetime : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        send(update(2, session("1000", "token.a", std::chrono::milliseconds(lifetime))));
    }
    // The largest lifetime keeps the session; the most negative one expires it at once.
    std::vector<int32_t> types;
    for (const auto& [type, id] : events()) types.push_back(type);
    // The first sign-in gives 1, the largest lifetime 3, and the most negative one 3 followed at
    // once by 4. The largest has to come first, while the session is still online.
    EXPECT_EQ(types, (std::vector<int32_t>{1, 3, 3, 4}));
}

// Level 3 becomes "PREMIUM", status 2 "ACTIVE", and the end time its microsecond count as decimal
// text. No sign-in is needed first, and none is announced.
TEST_F(UserSession, ThePersonaReachesTheTelemetryWithItsTexts) {
    vel::domain::messages::personae::PersonaeInfo info;
    info.userId = "1000";
    info.quarnPersonaId = "p-77";
    info.subscriptionInfo.level = 3;
    info.subscriptionInfo.status = 2;
    info.subscriptionInfo.end = vel::SystemTimePoint(std::chrono::microseconds(1'767'225'600'123'456));
    info.correlationId = "corr-1";
    controller.handlePersonaeInfo(info);
    EXPECT_EQ(h.services.telemetry.correlationIds(), std::vector<std::string>{"corr-1"});
    const auto records = h.services.telemetry.personaeInfos();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].userId, "1000");
    EXPECT_EQ(records[0].personaId, "p-77");
    EXPECT_EQ(records[0].subscriptionLevel, "PREMIUM");
    EXPECT_EQ(records[0].subscriptionStatus, "ACTIVE");
    EXPECT_EQ(records[0].subscriptionEnd, "1767225600123456");
    EXPECT_TRUE(events().empty());
}

}  // namespace
