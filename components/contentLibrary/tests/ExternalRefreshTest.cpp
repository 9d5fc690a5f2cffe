// The external entitlement refresh against a gateway stand-in: the request as the server saw it,
// the retry and settle pauses between answers, and what a released context still does.

#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/ExternalRefreshContext.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace contentlibrary_test;
using vel::components::contentLibrary::ExternalRefreshContext;
using vel::services::HttpStatus;

constexpr const char* kRoute = "proxy";
constexpr double kSlack = 0.4;

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class ExternalRefreshTest : public StandInFixture {
protected:
    void SetUp() override {
        StandInFixture::SetUp();
        if (HasFatalFailure()) return;
        setInt("app.retryLoadEntitlementDelayMS", 100);
        setInt("app.refreshContentAfterExternalEntitlementDelay", 200);
        config().set("app.gateway.url", standIn.origin(), vel::config::ConfigScope::App);
    }

    void setInt(const char* key, int32_t value) { config().set(key, value, vel::config::ConfigScope::App); }

    // Starts a refresh on the callback queue, as its owner does.
    void start(const std::string& userId = "u1", const std::string& contentId = {}) {
        vel::domain::model::auth::AuthInfo auth;
        auth.userId = userId;
        auth.accessToken = vel::domain::model::auth::AccessToken("tok");
        ASSERT_TRUE(runOn(callbackQueue(), [&] {
            mContext = ExternalRefreshContext::start(
                    auth, callbackQueue(),
                    [this](const vel::services::HttpResponse& response) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mSeen.push_back(static_cast<int>(response.status));
                        return response.status;
                    },
                    [this](const HttpStatus& status) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mCompletions.emplace_back(static_cast<int>(status), now());
                    },
                    vel::domain::model::ContentId(contentId));
        }));
    }

    void release() {
        ASSERT_TRUE(runOn(callbackQueue(), [&] { mContext.reset(); }));
    }

    bool waitForCompletion() {
        return waitUntil([&] { return !completions().empty(); }, std::chrono::seconds(30));
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }
    std::vector<std::pair<int, double>> completions() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCompletions;
    }

    void clearRecords() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.clear();
        mCompletions.clear();
    }

    void TearDown() override {
        if (mContext) release();
        StandInFixture::TearDown();
    }

private:
    std::shared_ptr<ExternalRefreshContext> mContext;
    std::mutex mMutex;
    std::vector<int> mSeen;                            // guarded by mMutex
    std::vector<std::pair<int, double>> mCompletions;  // guarded by mMutex; status, epoch seconds
};

TEST_F(ExternalRefreshTest, RetriesFailedAnswersThenCompletesAfterTheSettlePause) {
    standIn.setRoute(kRoute, {{500, ""}, {500, ""}, {200, "{}"}});
    start();
    ASSERT_TRUE(waitForCompletion());

    const auto requests = standIn.requests(kRoute);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE");
        EXPECT_EQ(request.header("X-Bypass-Inventory-Cache"), "true");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    }
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].time - requests[i - 1].time, 0.1 - 0.005);
        EXPECT_LT(requests[i].time - requests[i - 1].time, 0.1 + kSlack);
    }
    EXPECT_EQ(seen(), (std::vector<int>{500, 500, 200}));
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, 200);
    EXPECT_GE(done[0].second - requests[2].time, 0.2 - 0.005);
    EXPECT_LT(done[0].second - requests[2].time, 0.2 + kSlack);
}

struct EndCase {
    const char* name;
    std::vector<StandInReply> replies;
    int maxRetries;  // -1: not set, the default
    size_t requests;
    int status;
    bool settles;  // completed after the settle pause, not at once
};

TEST_F(ExternalRefreshTest, HowARefreshEnds) {
    const std::vector<EndCase> cases = {
            {"forbidden stops the retries", {{403, ""}}, -1, 1, 403, true},
            {"six failures with the default maximum", {{500, ""}}, -1, 6, 500, false},
            {"no retries allowed", {{500, ""}}, 0, 1, 500, false},
    };
    // Long enough that completing at once cannot be mistaken for the pause.
    setInt("app.refreshContentAfterExternalEntitlementDelay", 3000);
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        standIn.setRoute(kRoute, c.replies);
        const size_t before = standIn.requests(kRoute).size();
        if (c.maxRetries >= 0) setInt("app.maxRetryLoadEntitlementAttempts", c.maxRetries);
        start();
        ASSERT_TRUE(waitForCompletion());
        const auto requests = standIn.requests(kRoute);
        ASSERT_EQ(requests.size() - before, c.requests);
        const auto done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, c.status);
        const double afterLast = done[0].second - requests.back().time;
        if (c.settles) {
            EXPECT_GE(afterLast, 3.0 - 0.005);
        } else {
            EXPECT_LT(afterLast, 1.5);
        }
        release();
        clearRecords();
    }
}

TEST_F(ExternalRefreshTest, QueryPartsAndEncodedIds) {
    struct UrlCase {
        const char* name;
        bool luna;
        std::string userId;
        std::string contentId;
        std::string path;
    };
    const std::vector<UrlCase> cases = {
            {"luna with a content id", true, "u1", "c1",
             "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE&externalType=LUNA_VAULT_GAME"
             "&firstpartyofferid=c1"},
            {"neither", false, "u1", "", "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE"},
            {"ids that would change the path and query", false, "a/b?c", "&x=1#",
             "/proxy/commerce/pids/a%2fb%3fc/refreshexternalentitlements?status=ACTIVE&firstpartyofferid=%26x%3d1%23"},
    };
    standIn.setRoute(kRoute, {{200, ""}});
    setInt("app.refreshContentAfterExternalEntitlementDelay", 0);
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        config().set("app.mode", c.luna ? "luna" : "normal", vel::config::ConfigScope::App);
        const size_t before = standIn.requests(kRoute).size();
        start(c.userId, c.contentId);
        ASSERT_TRUE(standIn.waitForRequests(kRoute, before + 1));
        EXPECT_EQ(standIn.requests(kRoute).back().path, c.path);
        release();
    }
}

TEST_F(ExternalRefreshTest, ReleasedDuringAPauseSendsAndCallsNothing) {
    setInt("app.retryLoadEntitlementDelayMS", 500);
    standIn.setRoute(kRoute, {{500, ""}, {200, ""}});
    start();
    ASSERT_TRUE(waitUntil([&] { return seen().size() == 1; }));
    release();
    // Proving an absence: a second past the retry that would have been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(standIn.requests(kRoute).size(), 1u);
    EXPECT_TRUE(completions().empty());
}

TEST_F(ExternalRefreshTest, ATimedOutAnswerIsJudgedAndRetried) {
    setInt("app.refreshExtEntsTimeoutS", 1);
    standIn.setRoute(kRoute, {{200, "", {}, 2000}, {200, ""}});
    start();
    ASSERT_TRUE(waitForCompletion());
    const auto statuses = seen();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_NE(statuses[0], 200);
    EXPECT_EQ(statuses[1], 200);
    EXPECT_EQ(completions()[0].first, 200);
    EXPECT_EQ(standIn.requests(kRoute).size(), 2u);
}

}  // namespace
