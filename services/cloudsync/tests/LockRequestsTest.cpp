// The lock requests against the python3 stand-in of the lock service: what goes on the wire, the
// answers read into the lock, the time-out, and the authorize answer kept out of the log.

#include "LockServiceStandIn.h"

#include <vel/services/cloudsync/LockRequests.h>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cloudsync_test;
using namespace vel::services::cloudsync;
using vel::domain::model::personae::UserIdStr;
using vel::services::HttpRequestMethod;

const UserInfo kUser{"auth-token-1", UserIdStr("1000")};

class LockRequests : public LockServiceFixture {
protected:
    struct LockAnswer {
        Lock lock;
        HttpResult result{vel::services::HttpResponse{}};
        std::thread::id thread;
    };

    template <class Start>
    LockAnswer lockCall(Start start, const Lock& lock) {
        auto answer = std::make_shared<std::promise<LockAnswer>>();
        start(lock, kUser, callbackQueue(), [answer](Lock&& updated, HttpResult&& result) {
            answer->set_value({std::move(updated), std::move(result), std::this_thread::get_id()});
        });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }
    LockAnswer extend(const Lock& lock) { return lockCall(extendLock, lock); }
    LockAnswer promote(const Lock& lock) { return lockCall(promoteToWriteLock, lock); }

    HttpResult release(const std::string& id) {
        auto answer = std::make_shared<std::promise<HttpResult>>();
        releaseLock(id, kUser, callbackQueue(),
                    [answer](HttpResult&& result) { answer->set_value(std::move(result)); });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    AuthorizeResponse authorizeNow(const Lock& lock, const AuthorizeRequests& requests) {
        auto answer = std::make_shared<std::promise<AuthorizeResponse>>();
        authorize(lock, requests, kUser, callbackQueue(),
                  [answer](AuthorizeResponse&& response) { answer->set_value(std::move(response)); });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    StandInRequest lastRequest() const {
        const auto all = standIn.requests();
        return all.empty() ? StandInRequest{} : all.back();
    }
};

TEST_F(LockRequests, EachRequestSendsItsMethodPathAndHeaders) {
    const Lock held{"lock-7", kNow + 60, LockType::Read};
    struct Case {
        const char* label;
        std::string base;
        bool keepAlive;
        std::string lockId;
    };
    const std::vector<Case> cases = {
            {"plain base", standIn.origin() + "/svc", true, "lock-7"},
            {"base ending in a slash", standIn.origin() + "/svc/", true, "lock-7"},
            {"keep-alive off", standIn.origin() + "/svc", false, "lock-7"},
            {"no lock id", standIn.origin() + "/svc", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setBase(c.base);
        config().set("cloudsync.preconnectConnections", c.keepAlive, vel::config::ConfigScope::App);
        const std::string prefix = c.base.back() == '/' ? "/svc//lock/" : "/svc/lock/";
        const Lock lock{c.lockId, held.expiresAt, held.type};
        struct Sent {
            const char* method;
            std::string path;
            std::function<void()> send;
        };
        const std::vector<Sent> sent = {
                {"PUT", prefix + "extend/1000", [&] { extend(lock); }},
                {"PUT", prefix + "promotetowritelock/1000", [&] { promote(lock); }},
                {"DELETE", prefix + "delete/1000", [&] { release(lock.id); }},
                {"DELETE", prefix + "delete/1000", [&] { (void)releaseLockSync(lock.id, kUser); }},
                {"PUT", prefix + "authorize/1000",
                 [&] {
                     authorizeNow(lock, {{HttpRequestMethod::GET, "/manifest.xml", "", ""}});
                 }},
        };
        for (const Sent& one : sent) {
            SCOPED_TRACE(one.path);
            one.send();
            const StandInRequest request = lastRequest();
            EXPECT_EQ(request.method, one.method);
            EXPECT_EQ(request.path, one.path);
            // The client leaves empty header lines out; the lock header was handed over all the same.
            const auto handedOver = lastHandedOver();
            ASSERT_TRUE(handedOver.headers.contains("x-ambrel-sync-lock"));
            EXPECT_EQ(handedOver.headers.get("x-ambrel-sync-lock"), c.lockId);
            EXPECT_EQ(handedOver.timeout, std::chrono::milliseconds(10000));
            EXPECT_EQ(handedOver.featureArea, vel::domain::model::FeatureArea{15});
            EXPECT_EQ(request.header("x-ambrel-sync-lock"),
                      c.lockId.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lockId});
            EXPECT_EQ(request.header("X-Ambrel-AuthToken"), std::vector<std::string>{kUser.authToken});
            EXPECT_EQ(request.header("User-Agent").size(), 1u);
            const auto connection = request.header("Connection");
            const bool keptAlive = std::find(connection.begin(), connection.end(), "keep-alive") != connection.end();
            EXPECT_EQ(keptAlive, c.keepAlive);
            if (request.route == "authorize") {
                EXPECT_EQ(request.header("Content-Type"), std::vector<std::string>{"text/xml"});
                EXPECT_EQ(request.body,
                          R"(<requests><request id="0"><verb>GET</verb><resource>/manifest.xml</resource>)"
                          R"(</request></requests>)");
            } else {
                EXPECT_TRUE(request.body.empty());
            }
        }
    }
}

TEST_F(LockRequests, AServerSlowerThanTheServiceTimeoutGivesTheTimeoutStatus) {
    config().set("cloudsync.serviceTimeout", 1, vel::config::ConfigScope::App);
    EXPECT_EQ(getServiceTimeoutMs(), 1000);
    standIn.setRoute("extend", {{200, "", {}, 2000}});
    const Lock lock{"lock-7", kNow + 60, LockType::Read};
    const LockAnswer answer = extend(lock);
    EXPECT_EQ(answer.result.statusCode, 1);
    EXPECT_EQ(answer.lock, lock);
    EXPECT_EQ(answer.thread, callbackThread());
    config().set("cloudsync.serviceTimeout", 25, vel::config::ConfigScope::App);
    EXPECT_EQ(getServiceTimeoutMs(), 25000);
}

TEST_F(LockRequests, TheAnswerHeadersRenewTheLockAndTheTtlIsReadLeniently) {
    constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string id;
        int64_t expiresAt;
    };
    const std::vector<Case> cases = {
            {{{"x-ambrel-sync-lock", "lock-8"}, {"x-ambrel-sync-lock-ttl", "300"}}, "lock-8", kNow + 300},
            {{{"X-Ambrel-Sync-Lock", "LOCK-9"}}, "LOCK-9", kNow + 60},
            {{{"x-ambrel-sync-lock-ttl", "x5"}}, "lock-7", kNow},
            {{{"x-ambrel-sync-lock-ttl", "  42s"}}, "lock-7", kNow + 42},
            {{{"x-ambrel-sync-lock-ttl", "99999999999999999999"}}, "lock-7", kLatest},
            {{{"x-ambrel-sync-lock-ttl", "9223372036854775807"}}, "lock-7", kLatest},
            {{}, "lock-7", kNow + 60},
    };
    std::vector<StandInReply> replies;
    for (const Case& c : cases) replies.push_back({200, "", c.headers});
    standIn.setRoute("extend", replies);
    const Lock lock{"lock-7", kNow + 60, LockType::Read};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.expiresAt));
        const LockAnswer answer = extend(lock);
        EXPECT_EQ(answer.result.statusCode, 200);
        EXPECT_EQ(answer.result.error, "");
        EXPECT_EQ(answer.lock, (Lock{c.id, c.expiresAt, LockType::Read}));
    }
}

TEST_F(LockRequests, AFailedPromotionStillHandsBackAWriteLockWithTheOldIdAndExpiry) {
    standIn.setRoute("promotetowritelock",
                     {{409, "already locked", {{"x-ambrel-sync-lock", "other"}, {"x-ambrel-sync-lock-ttl", "5"}}},
                      {200, "", {{"x-ambrel-sync-lock", "lock-w"}, {"x-ambrel-sync-lock-ttl", "120"}}}});
    const Lock lock{"lock-7", kNow + 60, LockType::Read};
    const LockAnswer refused = promote(lock);
    EXPECT_EQ(refused.lock, (Lock{"lock-7", kNow + 60, LockType::Write}));
    EXPECT_EQ(refused.result.statusCode, 409);
    EXPECT_EQ(refused.result.httpStatus, 409);
    EXPECT_TRUE(std::regex_match(refused.result.error, std::regex(R"(peer\[.*\] cert\[\] body\[already locked\])")))
            << refused.result.error;
    const LockAnswer taken = promote(lock);
    EXPECT_EQ(taken.lock, (Lock{"lock-w", kNow + 120, LockType::Write}));
    EXPECT_EQ(taken.result.error, "");
    EXPECT_EQ(taken.thread, callbackThread());
}

TEST_F(LockRequests, ReleaseSyncAnswersWhatTheReleaseGot) {
    standIn.setRoute("delete", {{404, "no such lock"}, {404, "no such lock"}, {200, ""}});
    const HttpResult async = release("lock-7");
    const HttpResult sync = releaseLockSync("lock-7", kUser);
    EXPECT_EQ(async.statusCode, 404);
    EXPECT_EQ(sync.statusCode, 404);
    EXPECT_EQ(sync.error, async.error);
    EXPECT_NE(sync.error.find("body[no such lock]"), std::string::npos);
    EXPECT_EQ(releaseLockSync("lock-7", kUser).statusCode, 200);
}

TEST_F(LockRequests, AuthorizeReadsTheAuthorizationsAndNeverLogsThem) {
    const Lock lock{"lock-7", kNow + 60, LockType::Write};
    const AuthorizeResponse granted = authorizeNow(
            lock, {{HttpRequestMethod::PUT, "/content/9-aa", "qUqP5cyxm6YcTAhz05Hph5gvu9M=", "application/gzip"},
                   {HttpRequestMethod::DELETE, "/content/3-bb", "", ""}});
    ASSERT_EQ(granted.result.statusCode, 200);
    ASSERT_EQ(granted.results.size(), 2u);
    EXPECT_EQ(granted.results[0].url, standIn.origin() + "/storage/content/9-aa?sig=" + standIn.token());
    EXPECT_EQ(granted.results[1].headers.at("x-ambrel-signature"), standIn.token());
    // The answer carried no lock headers: the lock comes back empty.
    EXPECT_EQ(granted.lock, Lock{});
    EXPECT_EQ(lastRequest().body,
              R"(<requests><request id="0"><verb>PUT</verb><resource>/content/9-aa</resource>)"
              R"(<md5>qUqP5cyxm6YcTAhz05Hph5gvu9M=</md5><content-type>application/gzip</content-type></request>)"
              R"(<request id="1"><verb>DELETE</verb><resource>/content/3-bb</resource></request></requests>)");

    standIn.setRoute("authorize", {{200,
                                    "<authorizations><request id=\"0\"><url>u</url></request></authorizations>",
                                    {{"x-ambrel-sync-lock", "lock-8"}, {"x-ambrel-sync-lock-ttl", "30"}}},
                                   {500, "<authorizations><request><url>u</url></request></authorizations>"}});
    const AuthorizeResponse renewed = authorizeNow(lock, {});
    EXPECT_EQ(lastRequest().body, "<requests/>");
    EXPECT_EQ(renewed.lock, (Lock{"lock-8", kNow + 30, LockType::Read}));
    EXPECT_EQ(renewed.results, (std::vector<AuthorizeResult>{{"u", {}}}));
    const AuthorizeResponse refused = authorizeNow(lock, {});
    EXPECT_EQ(refused.result.statusCode, 500);
    EXPECT_TRUE(refused.results.empty());

    ASSERT_FALSE(standIn.token().empty());
    for (const auto& line : services.logger.lines()) {
        EXPECT_EQ(line.message.find(standIn.token()), std::string::npos) << line.message;
    }
}

}  // namespace
