// The trial time query against the GraphQL stand-in: the request as sent, and each kind of answer
// reaching the callback once, on its queue.

#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/TrialTimeQuery.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace contentlibrary_test;
using vel::components::contentLibrary::fetchEntitlementTrialTime;
using vel::components::contentLibrary::kTrialTimeQuery;

constexpr const char* kOperation = "getTrialTimeRemaining";

// The document the backend expects, line by line.
const std::string kExpectedDocument = std::string("\n") +
                                      "    query getTrialTimeRemaining($contentId: String!)\n"
                                      "        {\n"
                                      "            me {\n"
                                      "                trialTimeRemainingSecondsByContentId(contentId: $contentId)\n"
                                      "            }\n"
                                      "        }\n"
                                      "    ";

class TrialTimeQueryTest : public StandInFixture {
protected:
    struct Outcome {
        bool ok = false;
        long long seconds = 0;
        std::string error;
        std::thread::id thread;
        int calls = 0;
    };

    Outcome fetch() {
        auto outcome = std::make_shared<Outcome>();
        auto done = std::make_shared<std::promise<void>>();
        fetchEntitlementTrialTime(callbackQueue(), vel::domain::model::auth::AccessToken("tok"), "c1",
                                  [outcome, done](vel::Result<long long, std::string>&& result) {
                                      outcome->thread = std::this_thread::get_id();
                                      outcome->ok = result.isOk();
                                      if (result.isOk()) {
                                          outcome->seconds = result.peekUnchecked();
                                      } else {
                                          outcome->error = result.peekErrorUnchecked();
                                      }
                                      if (++outcome->calls == 1) done->set_value();
                                  });
        EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Anything posted after the first call would have run by now.
        EXPECT_TRUE(runOn(callbackQueue(), [] {}));
        return *outcome;
    }
};

TEST_F(TrialTimeQueryTest, SendsTheDocumentTokenAndContentId) {
    EXPECT_EQ(std::strlen(kTrialTimeQuery), 185u);
    EXPECT_EQ(kTrialTimeQuery, kExpectedDocument);

    standIn.setRoute(kOperation, {{200, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":3600}}})"}});
    fetch();
    const auto requests = standIn.requests(kOperation);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body.at("query").get<std::string>(), kExpectedDocument);
    EXPECT_EQ(body.at("variables"), nlohmann::json({{"contentId", "c1"}}));
}

TEST_F(TrialTimeQueryTest, EachAnswerReachesTheCallbackOnceOnItsQueue) {
    struct Case {
        StandInReply reply;
        bool ok;
        long long seconds;
        std::string error;
    };
    const std::string pointer = "/data/me/trialTimeRemainingSecondsByContentId";
    const std::vector<Case> cases = {
            {{200, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":3600}}})"}, true, 3600, ""},
            {{200, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":null}}})"},
             false,
             0,
             "expected number at key [" + pointer + "] but found type [null]"},
            {{401, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":3600}}})"},
             false,
             0,
             "Request for Trial time Failed"},
            {{200, "<html>busy</html>"}, false, 0, "failed to find [" + pointer + "]"},
            {{200, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":1e300}}})"},
             true,
             9223372036854775807LL,
             ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        standIn.setRoute(kOperation, {c.reply});
        const Outcome outcome = fetch();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.thread, callbackThread());
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.seconds, c.seconds);
        EXPECT_EQ(outcome.error, c.error);
    }
}

}  // namespace
