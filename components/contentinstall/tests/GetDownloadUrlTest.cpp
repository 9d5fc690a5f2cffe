// The download URL step against the content library's GraphQL stand-in: the request on the wire,
// the back-off as the server saw it, the errors of failed queries, a pause and a cancel during
// the query, and the test overrides with local files.

#include "GraphQLStandIn.h"

#include <vel/components/contentInstall/steps/GetDownloadUrl.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace contentlibrary_test;
using namespace vel::components::contentInstall;
using vel::domain::model::content::ModifyType;

// Runs the download URL step against a scripted GraphQL server, and against files on disk where
// overrides take the place of the query. The server tests set the replies for one operation, run
// the step, and compare its result with the requests the server recorded. Those requests pile up
// during a test, so later checks count from an earlier number or index. Monitor and control are
// members of the fixtures and are shared by the runs of a test, which lets a second thread change
// the command while a query is open.
constexpr const char* kOperation = "JitUrlRequest";
// The sizes 4096, 12, 1, 2 and 3 all differ, so two size fields swapped while parsing would fail
// the comparison with expectedInfo, which has to be kept in step with this text.
constexpr const char* kAnswer =
        R"({"data":{"jitUrl":{"url":"https://dl.akamai.example/a.zip","archiveSize":4096,"syncUrl":"https://s/sync",)"
        R"("syncArchiveSize":12,"knownVersionUpdateInfo":{"planUrl":"https://p/plan","planArchiveSize":1,)"
        R"("baseStreamUrl":"https://p/base","baseStreamArchiveSize":2,"languageStreamUrl":"https://p/lang",)"
        R"("languageStreamArchiveSize":3}}}})";

// The short first wait of 10 ms keeps the tests that use up several attempts quick; the test that
// measures the waits raises it.
GetDownloadUrl::Params installParams() {
    GetDownloadUrl::Params params;
    params.offerId = "O";
    params.authToken = "T";
    params.preferredLanguage = "en_US";
    params.initialRetryWaitMs = 10;
    return params;
}

// What kAnswer must parse to. Two values are not fields of that body: "R" is the x-request-id
// header of the reply, so a route without it does not match this record, and the CDN appears in
// the answer just as part of the URL's host name.
const DownloadUrlInfo& expectedInfo() {
    static const DownloadUrlInfo info{"https://dl.akamai.example/a.zip",
                                      "https://s/sync",
                                      12,
                                      4096,
                                      DownloadCdn::Akamai,
                                      "R",
                                      "https://p/plan",
                                      1,
                                      "https://p/base",
                                      2,
                                      "https://p/lang",
                                      3};
    return info;
}

// The error record stores its code as a bare number shared by all categories, so an enum value has
// to be cast before it can be compared.
uint32_t code(PrepareErrorCode value) { return static_cast<uint32_t>(value); }

class GetDownloadUrlTest : public StandInFixture {
protected:
    vel::Result<DownloadUrlInfo, ModifyContentFlowError> run(const GetDownloadUrl::Params& params) {
        return GetDownloadUrl::Run(params, monitor, control);
    }
    // Returns the requests for this operation since the test began, not those of the last run
    // alone.
    std::vector<StandInRequest> sent() const { return standIn.requests(kOperation); }
    static nlohmann::json bodyOf(const StandInRequest& request) { return nlohmann::json::parse(request.body); }

    ModifyContentMonitor monitor;
    ModifyContentControl control;
};

TEST_F(GetDownloadUrlTest, AnInstallSendsTheQueryTextTheVariablesAndTheToken) {
    // A reply is given as status, body, headers and an optional delay in milliseconds.
    standIn.setRoute(kOperation, {{200, kAnswer, {{"x-request-id", "R"}}}});
    auto result = run(installParams());
    ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
    EXPECT_EQ(result.unwrapUnchecked(), expectedInfo());
    // The step announces itself as 0 of 1 and leaves it there, so its success shows in the result
    // and not in the progress.
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{vel::domain::model::download::ModifyContentFlowStep::GetDownloadUrl, 0,
                                              1}));

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer T");
    const auto body = bodyOf(requests[0]);
    // The query text is compared character by character with the fixture file, so a change of
    // white space counts too. The variables below are compared as JSON, where the order of keys
    // does not matter.
    EXPECT_EQ(body["query"], Quarn::Test::ReadFile(CONTENTINSTALL_FIXTURE_DIR "/JitUrlRequest.graphql"));
    // With no preferred CDN and no build id, those two variables are left out entirely, while an
    // empty patchFromVersion is still sent as "".
    EXPECT_EQ(body["variables"], nlohmann::json::parse(R"({"offerId":"O","fetchSyncPackage":false,
        "enableVersionUpdate":false,"preferredLanguage":"en_US","patchFromVersion":""})"));
}

// An update turns on the sync package, and with known version patching it asks for a version
// update too. The second run switches patching off and shows that the sync package is still
// requested.
TEST_F(GetDownloadUrlTest, AnUpdateAsksForTheSyncPackageThePatchTheCdnAndTheBuild) {
    standIn.setRoute(kOperation, {{200, kAnswer}});
    auto params = installParams();
    params.operation = ModifyType::Update;
    // On the wire this becomes "cloudFlare", which differs in its first letter from the
    // "CloudFlare" that toString gives, so the two spellings cannot share a table.
    params.preferredCdn = DownloadCdn::CloudFlare;
    params.buildId = "b";
    params.patchFromVersion = "1.0";
    ASSERT_TRUE(run(params).isOk());
    params.knownVersionPatching = false;
    params.preferredCdn = DownloadCdn::Akamai;
    ASSERT_TRUE(run(params).isOk());

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(bodyOf(requests[0])["variables"], nlohmann::json::parse(R"({"offerId":"O","fetchSyncPackage":true,
        "enableVersionUpdate":true,"preferredLanguage":"en_US","patchFromVersion":"1.0","cdnOverride":"cloudFlare",
        "buildId":"b"})"));
    EXPECT_EQ(bodyOf(requests[1])["variables"]["enableVersionUpdate"], false);
    EXPECT_EQ(bodyOf(requests[1])["variables"]["fetchSyncPackage"], true);
    EXPECT_EQ(bodyOf(requests[1])["variables"]["cdnOverride"], "akamai");
}

// Three replies are used in order. The wait starts at 1000 ms and grows by 1.75 after each
// failure, so the gaps are 1000 ms and then 1000 * 1.75 = 1750 ms.
TEST_F(GetDownloadUrlTest, TwoServerErrorsThenSuccessWaitASecondThenOneAndThreeQuarters) {
    standIn.setRoute(kOperation, {{500, "a"}, {500, "b"}, {200, kAnswer, {{"x-request-id", "R"}}}});
    auto params = installParams();
    params.initialRetryWaitMs = 1000;
    auto result = run(params);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.unwrapUnchecked(), expectedInfo());
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 3u);
    // The waits are lower bounds: timers never fire early.
    EXPECT_GE(requests[1].time - requests[0].time, 1.0 - 0.005);
    // With 5 ms of slack the second gap has to reach 1.745 s. No upper bound is checked, because a
    // busy machine may answer later.
    EXPECT_GE(requests[2].time - requests[1].time, 1.75 - 0.005);
}

// Sets the attempts a run may make beside the requests it really sends. A 500, an unreadable body
// and an archive size of 0 are tried again, while an error code inside a GraphQL answer ends the
// run after one request.
TEST_F(GetDownloadUrlTest, FailuresAfterTheirAttempts) {
    struct Row {
        // Where a row holds one reply, the server gives it to each attempt of that row.
        std::vector<StandInReply> replies;
        // A limit of 0 still sends one request, as the last row shows.
        uint32_t attempts;
        size_t sent;
        PrepareErrorCode code;
        // What the error tells the caller about trying later, which is apart from the step's own
        // repeats: the unauthenticated row sends one request and is marked retryable, while the
        // row with archive size 0 is asked twice and is not.
        bool retryable;
    };
    const std::string html = "<html>Bad gateway</html>";
    const Row rows[] = {
            {{{500, "x", {{"x-request-id", "R5"}}}}, 3, 3, PrepareErrorCode::ServerError, true},
            {{{200, R"({"errors":[{"extensions":{"code":"unauthenticated"}}]})"}},
             3,
             1,
             PrepareErrorCode::Unauthenticated,
             true},
            {{{200, R"({"errors":[{"extensions":{"code":"forbidden"}}]})"}},
             3,
             1,
             PrepareErrorCode::UnauthorizedError,
             false},
            {{{200, R"({"errors":[{"extensions":{"code":"bad_user_input"}}]})"}},
             3,
             1,
             PrepareErrorCode::JitUrlRequestFailed,
             false},
            {{{200, html}}, 3, 3, PrepareErrorCode::JitParseFailure, true},
            {{{200, R"({"data":{"jitUrl":{"url":"https://a.akamai.net/a","archiveSize":0}}})"}},
             2,
             2,
             PrepareErrorCode::ServerError,
             false},
            {{{500, "x"}}, 0, 1, PrepareErrorCode::ServerError, true},
    };
    for (const Row& row : rows) {
        standIn.setRoute(kOperation, row.replies);
        // Requests of the earlier rows are still in the record, so each row is judged by the
        // difference.
        const size_t before = sent().size();
        auto params = installParams();
        params.maxQueryAttempts = row.attempts;
        auto result = run(params);
        ASSERT_TRUE(result.isError());
        const auto error = result.unwrapErrorUnchecked();
        // The body is printed on failure because the rows have no names of their own.
        EXPECT_EQ(sent().size() - before, row.sent) << row.replies[0].body;
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
        EXPECT_EQ(error.errorCode, code(row.code)) << row.replies[0].body;
        EXPECT_EQ(error.retryable, row.retryable) << row.replies[0].body;
        EXPECT_FALSE(error.isExternal);
    }
    // The request id of the last answer travels with the error.
    standIn.setRoute(kOperation, {{500, "x", {{"x-request-id", "R5"}}}});
    auto params = installParams();
    params.maxQueryAttempts = 1;
    EXPECT_EQ(run(params).unwrapErrorUnchecked().correlationId, "R5");
}

TEST_F(GetDownloadUrlTest, RefusedConnectionsAreAnExternalNetworkError) {
    // Port 1 on the loopback: nothing listens there.
    config().set("graphql.url", "http://127.0.0.1:1/graphql", vel::config::ConfigScope::App);
    auto result = run(installParams());
    ASSERT_TRUE(result.isError());
    const auto error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.errorCode, code(PrepareErrorCode::NetworkError));
    // No answer came back at all, so the error counts as external and carries an external code.
    // The failed answers in the table above are not external, although several of them are server
    // errors.
    EXPECT_TRUE(error.isExternal);
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(error.externalCode.has_value());
}

// The two commands act differently on an open query. A pause drops it at once with an error, while
// a cancel lets it finish and returns the answer, so a caller that wants to stop has to look at
// the control after a success too.
TEST_F(GetDownloadUrlTest, APauseDuringTheQueryAbandonsItAndACancelWaitsForTheAnswer) {
    // Held past any wait of the test: only the pause ends the query.
    standIn.setRoute(kOperation, {{200, kAnswer, {}, 240000}});
    // The pause is sent once the server has seen the request, so it meets a query in flight and
    // not a step that has yet to start.
    std::thread pauser([&] {
        if (standIn.waitForRequests(kOperation, 1, Quarn::Test::kEventWait)) control.setCommand(AsyncCommand::PAUSE);
    });
    auto result = run(installParams());
    // Joined before the first assertion: a failed ASSERT leaves the test, and destroying a thread
    // that is still joinable ends the process.
    pauser.join();
    ASSERT_TRUE(result.isError());
    const auto error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
    // Code None in a prepare error marks a stop by command, so it must not be shown to a user as a
    // failure.
    EXPECT_EQ(error.errorCode, code(PrepareErrorCode::None));
    EXPECT_FALSE(error.retryable);
    // The step's listeners are gone: later command changes touch nothing of it.
    control.setCommand(AsyncCommand::RUN);
    EXPECT_TRUE(control.commandChanged.empty());

    // The 300 ms delay leaves time for the cancel to arrive before the answer does.
    standIn.setRoute(kOperation, {{200, kAnswer, {{"x-request-id", "R"}}, 300}});
    std::thread canceller([&] {
        // Waits for two requests, because the abandoned query above is already in the record.
        if (standIn.waitForRequests(kOperation, 2, Quarn::Test::kEventWait)) control.setCommand(AsyncCommand::CANCEL);
    });
    auto answered = run(installParams());
    canceller.join();
    ASSERT_TRUE(answered.isOk());
    EXPECT_EQ(answered.unwrapUnchecked(), expectedInfo());
}

// A remote override still needs the query: it replaces the URL and nothing else, so the size 4096,
// the CDN and the sync fields remain those of the answer.
TEST_F(GetDownloadUrlTest, AnHttpsOverrideQueriesAndReplacesOnlyTheUrlAndForceNullFailsTheQuery) {
    standIn.setRoute(kOperation, {{200, kAnswer, {{"x-request-id", "R"}}}});
    auto params = installParams();
    params.overrideDownloadPath = "https://mirror.example/a.zip";
    auto result = run(params);
    ASSERT_TRUE(result.isOk());
    DownloadUrlInfo expected = expectedInfo();
    expected.url = "https://mirror.example/a.zip";
    EXPECT_EQ(result.unwrapUnchecked(), expected);
    EXPECT_EQ(sent().size(), 1u);

    params.overrideDownloadPath.clear();
    // Now the query is sent, as the request count of 2 shows, but its answer is turned into a
    // server error with a message of its own.
    params.forceNullFileSizeVAZQuery = true;
    auto forced = run(params);
    ASSERT_TRUE(forced.isError());
    const auto error = forced.unwrapErrorUnchecked();
    EXPECT_EQ(error.errorCode, code(PrepareErrorCode::ServerError));
    EXPECT_EQ(error.message, "GetDownloadUrl force fail override");
    EXPECT_EQ(sent().size(), 2u);
}

// No server: a local archive override skips the query.
class DownloadUrlOverrides : public ::testing::Test {
protected:
    // Writes a file of exactly the given number of bytes and returns its bare path. Callers add
    // "file:" where they want that form, since the step takes both.
    std::string file(const std::string& name, size_t size) {
        const std::string path = dir / name;
        Quarn::Test::WriteFile(path, std::string(size, 'z'));
        return path;
    }
    vel::Result<DownloadUrlInfo, ModifyContentFlowError> run(const GetDownloadUrl::Params& params) {
        return GetDownloadUrl::Run(params, monitor, control);
    }

    Quarn::Test::TempDir dir{"quarn-download-url"};
    ModifyContentMonitor monitor;
    ModifyContentControl control;
};

// Adds one override after another to the same params, so each run also carries the settings of the
// runs before it.
TEST_F(DownloadUrlOverrides, LocalFilesTakeTheirSizesAndMissingOnesFail) {
    auto params = installParams();
    params.overrideDownloadPath = "file:" + file("a.zip", 10);
    auto result = run(params);
    ASSERT_TRUE(result.isOk());
    // The URL is handed on as it was written, with its "file:" prefix; the prefix is set aside
    // just to find the file's 10 bytes.
    EXPECT_EQ(result.peekUnchecked().url, params.overrideDownloadPath);
    EXPECT_EQ(result.peekUnchecked().archiveSize, 10u);
    // Skipped: no progress was reported.
    EXPECT_EQ(monitor.getProgress().total, 0);

    params.overrideDownloadSyncPackagePath = file("sync.zip", 3);
    params.overrideKvpPatchPlanUrl = file("plan", 4);
    // A locale stream that does not exist is tolerated: its path is kept and its size is 0, and
    // the run still succeeds.
    params.overrideKvpPatchStreamLocaleUrl = dir / "no-such-locale-stream";
    auto more = run(params);
    ASSERT_TRUE(more.isOk());
    EXPECT_EQ(more.peekUnchecked().syncUrl, params.overrideDownloadSyncPackagePath);
    EXPECT_EQ(more.peekUnchecked().syncArchiveSize, 3u);
    // The plan without its stream changes nothing.
    EXPECT_EQ(more.peekUnchecked().planUrl, "");
    EXPECT_EQ(more.peekUnchecked().planArchiveSize, 0u);
    EXPECT_EQ(more.peekUnchecked().languageStreamUrl, params.overrideKvpPatchStreamLocaleUrl);
    EXPECT_EQ(more.peekUnchecked().languageStreamArchiveSize, 0u);

    // With the base stream present as well, the plan from the run before is accepted, and its 4
    // bytes now show up beside the stream's 5.
    params.overrideKvpPatchStreamUrl = "file:" + file("base", 5);
    auto both = run(params);
    ASSERT_TRUE(both.isOk());
    EXPECT_EQ(both.peekUnchecked().planArchiveSize, 4u);
    EXPECT_EQ(both.peekUnchecked().baseStreamUrl, params.overrideKvpPatchStreamUrl);
    EXPECT_EQ(both.peekUnchecked().baseStreamArchiveSize, 5u);

    // Without a query the flag does not fail the step. It makes the archive size 0 instead of 10,
    // so the caller has to be ready for a success with an empty size.
    params.forceNullFileSizeVAZQuery = true;
    auto forced = run(params);
    ASSERT_TRUE(forced.isOk());
    EXPECT_EQ(forced.peekUnchecked().archiveSize, 0u);
}

// Starts each row from a complete set of overrides and spoils one of them, so the message can come
// from that field alone. The locale stream has no row because its absence is accepted.
TEST_F(DownloadUrlOverrides, EachMissingFileFailsWithItsOwnText) {
    const std::string archive = "file:" + file("a.zip", 10);
    const std::string missing = "file:" + std::string(dir / "missing.zip");
    struct Row {
        // A pointer to a std::string member of Params, which lets the table name the field that a
        // row replaces.
        std::string GetDownloadUrl::Params::*field;
        std::string failing;
    };
    const Row rows[] = {
            {&GetDownloadUrl::Params::overrideDownloadPath, missing},
            {&GetDownloadUrl::Params::overrideDownloadSyncPackagePath, missing},
            {&GetDownloadUrl::Params::overrideKvpPatchPlanUrl, missing},
            {&GetDownloadUrl::Params::overrideKvpPatchStreamUrl, missing},
    };
    for (const Row& row : rows) {
        auto params = installParams();
        params.overrideDownloadPath = archive;
        // Plan and stream are both supplied because a plan without its stream is ignored, and a
        // missing plan file would then go unnoticed.
        params.overrideKvpPatchPlanUrl = file("plan", 1);
        params.overrideKvpPatchStreamUrl = file("base", 1);
        // Comes after the valid values, since it has to overwrite one of them.
        params.*row.field = row.failing;
        auto result = run(params);
        ASSERT_TRUE(result.isError()) << row.failing;
        const auto error = result.unwrapErrorUnchecked();
        // The message quotes the override as given, with its prefix, so it shows which setting is
        // to blame.
        EXPECT_EQ(error.message, "failed to get size of file (" + row.failing + ")");
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
        EXPECT_EQ(error.errorCode, code(PrepareErrorCode::JitUrlRequestFailed));
    }
}

}  // namespace
