// The changed licence query against the content library's GraphQL stand-in: the request on the
// wire, the reading of answers, the errors of failed ones and the progress reported.

#include "GraphQLStandIn.h"

#include <vel/components/contentInstall/steps/GetChangedEula.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace contentlibrary_test;
using namespace vel::components::contentInstall;
using vel::domain::model::download::ModifyContentFlowStep;

constexpr const char* kOperation = "gameBundleForOffer";

// The argument is spliced in as raw JSON, so a text value must bring its own quotes:
// withEula("null") yields a JSON null, while the row R"("x")" yields a string.
std::string withEula(const std::string& eula) {
    return R"({"data":{"gameBundleForOffer":[{"offerId":"O","additionalEula":)" + eula + "}]}}";
}

class ChangedEulaTest : public StandInFixture {
protected:
    // Can be called several times in one test: the record is cleared first, so progress holds the
    // reports of the latest run only.
    vel::Result<ChangedEulaResponseData, ModifyContentFlowError> run() {
        progress.clear();
        const auto id = monitor.progressChanged.addListener(
                {[this] { progress.push_back(monitor.getProgress()); }, vel::foundation::Event<>::nextId(), {}});
        auto result = GetChangedEula::Run(GetChangedEula::Params{"O", "1.0", "GB"}, monitor);
        // The monitor outlives this call. A listener left on it would stay for the next run, which
        // would then record each change twice and fail the exact comparisons of progress.
        monitor.progressChanged.remove(id);
        return result;
    }

    ModifyContentMonitor monitor;
    // The monitor's state as read at each change notice, in the order of the notices.
    std::vector<ModifyContentMonitor::Progress> progress;
};

TEST_F(ChangedEulaTest, TheQueryTextAndItsVariables) {
    standIn.setRoute(kOperation, {{200, withEula("null")}});
    ASSERT_TRUE(run().isOk());
    const auto requests = standIn.requests(kOperation);
    ASSERT_EQ(requests.size(), 1u);
    // The body is compared as parsed JSON, so its key order and spacing are free, while the query
    // string inside must match the fixture byte for byte.
    const auto body = nlohmann::json::parse(requests[0].body);
    const std::string golden = Quarn::Test::ReadFile(CONTENTINSTALL_FIXTURE_DIR "/gameBundleForOffer.graphql");
    // Pins the fixture itself: if the file and kChangedEulaQueryText are edited together, a
    // changed length still fails here. A trailing newline counts.
    EXPECT_EQ(golden.size(), 347u);
    EXPECT_EQ(body["query"], golden);
    EXPECT_EQ(kChangedEulaQueryText, golden);
    EXPECT_EQ(body["variables"], nlohmann::json::parse(R"({"offerId":"O","upgradeFrom":"1.0","region":"GB"})"));
}

TEST_F(ChangedEulaTest, PendingOrNotFromTheFirstBundlesAdditionalEula) {
    struct Row {
        std::string eula;
        bool pending;
    };
    // Null and the empty containers mean nothing is pending. Other values count as pending, even 0
    // and false, so the rule is about emptiness and not about truth.
    const Row rows[] = {{"null", false},  {"{}", false}, {"[]", false},   {R"({"name":"Terms","required":true})", true},
                        {R"("x")", true}, {"0", true},   {"false", true}, {"[1]", true}};
    for (const Row& row : rows) {
        // The request id header is spelled differently here, in the parse failures and in the
        // server error, so its lookup has to ignore case.
        standIn.setRoute(kOperation, {{200, withEula(row.eula), {{"X-Request-Id", "R"}}}});
        auto result = run();
        ASSERT_TRUE(result.isOk()) << row.eula;
        const auto data = result.unwrapUnchecked();
        EXPECT_EQ(data.hasPendingEula, row.pending) << row.eula;
        EXPECT_EQ(data.status, ChangedEulaStatus::Ok);
        EXPECT_EQ(data.responseStatus, 200u);
        EXPECT_EQ(data.requestId, "R");
        EXPECT_EQ(data.errorMessage, "");
        // A successful run reports twice, 0 of 1 and then 1 of 1; a failed one stops after the
        // first report.
        const std::vector<ModifyContentMonitor::Progress> expected{{ModifyContentFlowStep::GetChangedEula, 0, 1},
                                                                   {ModifyContentFlowStep::GetChangedEula, 1, 1}};
        EXPECT_EQ(progress, expected);
    }
}

TEST_F(ChangedEulaTest, AnswersWithoutTheFirstBundlesEulaAreParseFailuresQuotingTheBody) {
    // In turn: no bundle, an object and a null in place of the list, no list, a body that is not
    // JSON, and a bundle without additionalEula. The last is a failure, whereas an additionalEula
    // that is present and null is a valid answer with nothing pending.
    const std::string bodies[] = {R"({"data":{"gameBundleForOffer":[]}})",
                                  R"({"data":{"gameBundleForOffer":{}}})",
                                  R"({"data":{"gameBundleForOffer":null}})",
                                  R"({"data":{}})",
                                  "<html>nope</html>",
                                  R"({"data":{"gameBundleForOffer":[{}]}})"};
    for (const std::string& body : bodies) {
        standIn.setRoute(kOperation, {{200, body, {{"x-request-id", "R"}}}});
        auto result = run();
        ASSERT_TRUE(result.isError()) << body;
        const auto error = result.unwrapErrorUnchecked();
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Finalize);
        EXPECT_EQ(error.errorCode, static_cast<uint32_t>(FinalizeErrorCode::ChangedEulaParseFailed));
        // The body is quoted unchanged between the brackets, so the fourth one ends the message
        // with [{"data":{}}].
        EXPECT_EQ(error.message, "Failed to parse GameBundleForOfferKey graphql response: [" + body + "]");
        // The HTTP status is carried along even though the request itself succeeded with 200.
        EXPECT_EQ(error.externalCode, std::optional<int64_t>(200));
        EXPECT_EQ(error.correlationId, "R");
        EXPECT_TRUE(error.retryable);
        EXPECT_FALSE(error.isExternal);
        EXPECT_EQ(progress,
                  (std::vector<ModifyContentMonitor::Progress>{{ModifyContentFlowStep::GetChangedEula, 0, 1}}));
    }
}

TEST_F(ChangedEulaTest, ServerAndNetworkErrors) {
    standIn.setRoute(kOperation, {{500, "down", {{"X-REQUEST-ID", "R500"}}}});
    auto server = run();
    ASSERT_TRUE(server.isError());
    const auto error = server.unwrapErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Finalize);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(FinalizeErrorCode::ServerError));
    EXPECT_EQ(error.externalCode, std::optional<int64_t>(500));
    EXPECT_FALSE(error.isExternal);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.correlationId, "R500");
    // Unlike a parse failure, the message names only the status; the body "down" is not quoted.
    EXPECT_EQ(error.message, "Http error returned for GameBundleForOfferKey graphql request: [500]");
    EXPECT_EQ(progress, (std::vector<ModifyContentMonitor::Progress>{{ModifyContentFlowStep::GetChangedEula, 0, 1}}));

    // Port 1 on the loopback: nothing listens there.
    config().set("graphql.url", "http://127.0.0.1:1/graphql", vel::config::ConfigScope::App);
    auto refused = run();
    ASSERT_TRUE(refused.isError());
    const auto network = refused.unwrapErrorUnchecked();
    EXPECT_EQ(network.errorCode, static_cast<uint32_t>(FinalizeErrorCode::NetworkError));
    // A refused connection counts as external, while an error status from the server above does
    // not; both may be retried.
    EXPECT_TRUE(network.isExternal);
    EXPECT_TRUE(network.retryable);
}

}  // namespace
