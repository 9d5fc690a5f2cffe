// GraphQL requests as HTTP requests, sent through a client installed as the process's instance
// to a python3 server that echoes each request (line, headers, body, parsed query string).

#include "../../tolmHttp/tests/TolmHttpTestPeers.h"

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/GraphQLRequest.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <nlohmann/json.hpp>

#include <future>

namespace {

using namespace tolmhttp_test;
using vel::foundation::utils::Singleton;
using vel::services::HttpStatus;
using vel::services::IHttpClient;
using vel::services::graphql::GetQuery;
using vel::services::graphql::GraphQLResponse;
using vel::services::graphql::Query;

constexpr vel::domain::model::FeatureArea kArea{15};

// The echo server and the store are members, so they exist before SetUp writes the server's URL
// into the settings. Each test gets new ones.
class GraphQLHttp : public Connection {
protected:
    void SetUp() override {
        Connection::SetUp();
        // A server without a port ends SetUp before a URL is built from it, and gtest then skips
        // the test body.
        ASSERT_NE(server.port(), 0);
        // The address is looked up after SetUp, not fixed by it: ALateAnswerTimesOut overwrites
        // this setting and its query goes to the new path.
        config.set("graphql.url", server.url("/graphql"), vel::config::ConfigScope::App);
        Singleton<IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(4);
    }
    void TearDown() override {
        // Undone in reverse: the client was made last and goes first, then the store, then the
        // base's part. `config` refers into the store, so nothing may use it once the store is
        // destroyed.
        Singleton<IHttpClient>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        Connection::TearDown();
    }

    // Compares names without regard to case and keeps the last match, so of two headers with one
    // name the later value is returned. An absent header gives the empty string, just like a
    // header sent empty, so the checks against "" below do not tell the two apart.
    static std::string header(const nlohmann::json& echo, const std::string& name) {
        std::string value;
        for (const auto& pair : echo["headers"]) {
            if (vel::foundation::equalsIgnoreCase(pair[0].get<std::string>(), name)) value = pair[1].get<std::string>();
        }
        return value;
    }

    CountingServer server;
    vel::config::ConfigSystem& config = Singleton<vel::config::ConfigSystem>::create();
};

TEST_F(GraphQLHttp, APostCarriesTheBodyAndTheHeaders) {
    config.set("qa.fsalClientId", "client-7", vel::config::ConfigScope::App);
    config.set("qa.previewKey", "preview-1", vel::config::ConfigScope::App);
    config.set("qa.locationOverride", "US", vel::config::ConfigScope::App);
    // This setting and the query's own Accept header compete; the echo must show the configured
    // value, not text/plain.
    config.set("graphql.headers.accept", "application/graphql-response+json", vel::config::ConfigScope::App);
    Query query("query Me { me { id } }", kArea);
    // The quote has to be escaped on its way into the body, and the 3 below has to stay a bare
    // number.
    query.setVariable("id", "a\"b");
    query.setVariable("n", 3);
    query.setHeader("Accept", "text/plain");
    query.setTimeout(std::chrono::seconds(12));
    // Built once without sending, because the echo cannot show the time-out or the feature area.
    // The 12 seconds become 12000 milliseconds.
    const auto http = query.toHttpRequest();
    EXPECT_EQ(http.timeout, std::chrono::milliseconds(12000));
    EXPECT_EQ(http.featureArea, kArea);

    const GraphQLResponse response = query.sendAndWait();
    ASSERT_EQ(response.statusCode, 200);
    const auto echo = nlohmann::json::parse(response.body);
    EXPECT_EQ(echo["line"], "POST /graphql HTTP/1.1");
    // Compared as text, so the compact spacing and the key order (query, then variables) are part
    // of what is checked.
    EXPECT_EQ(echo["body"], R"({"query":"query Me { me { id } }","variables":{"id":"a\"b","n":3}})");
    EXPECT_EQ(header(echo, "Content-Type"), "application/json");
    EXPECT_EQ(header(echo, "Accept"), "application/graphql-response+json");
    EXPECT_EQ(header(echo, "x-vaz-features"), "mac-content,cn-hkd");
    // The qa settings count only in configurable builds. Elsewhere the same settings must leave
    // the default client id and no preview key.
    if (vel::isConfigurableBuild) {
        EXPECT_EQ(header(echo, "x-client-id"), "client-7");
        EXPECT_EQ(header(echo, "preview-auth"), "preview-1");
        EXPECT_EQ(header(echo, "x-akamai-edgescape"), "country_code=US");
        EXPECT_EQ(header(echo, "x-akamai-edgescape-override"), "country_code=US");
    } else {
        EXPECT_EQ(header(echo, "x-client-id"), "VEL-KORVO-CLIENT");
        EXPECT_EQ(header(echo, "preview-auth"), "");
    }
}

TEST_F(GraphQLHttp, AGetQuerySendsCollapsedEncodedParameters) {
    GetQuery query("query   {\n  a\n }", kArea);
    EXPECT_EQ(query.createGraphQLBody(), "");
    // Each run of white space shrinks to one space before the encoding: the text becomes `query {
    // a }`, then the spaces turn into %20 and the braces into %7b and %7d, with lower-case hex
    // digits.
    EXPECT_EQ(query.createGraphQLUrlParams(), "query=query%20%7b%20a%20%7d");
    query.setVariable("tags", std::vector<std::string>{"x y", "z&"});
    query.setVariable("on", true);
    const GraphQLResponse response = query.sendAndWait();
    ASSERT_EQ(response.statusCode, 200);
    const auto echo = nlohmann::json::parse(response.body);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(echo["line"].get<std::string>().rfind("GET /graphql?query=", 0), 0u);
    EXPECT_EQ(echo["query"]["query"][0], "query { a }");
    // Both sides are compared as parsed JSON, so the key order and spacing of the sent text do not
    // matter here.
    EXPECT_EQ(nlohmann::json::parse(echo["query"]["variables"][0].get<std::string>()),
              nlohmann::json({{"on", true}, {"tags", {"x y", "z&"}}}));
    // Everything travels in the URL, so there is neither a body nor a Content-Type.
    EXPECT_EQ(echo["length"], 0);
    EXPECT_EQ(header(echo, "Content-Type"), "");
}

TEST_F(GraphQLHttp, ALateAnswerTimesOut) {
    config.set("graphql.url", server.url("/silent"), vel::config::ConfigScope::App);
    Query query("query Slow { slow }", kArea);
    query.setTimeout(std::chrono::seconds(1));
    // The one-second limit ends the wait. The failure comes back as a status in an ordinary
    // response, together with one warning in the log.
    const GraphQLResponse response = query.sendAndWait();
    EXPECT_EQ(response.status, HttpStatus::ConnectionToServerTimedOut);
    EXPECT_EQ(linesStartingWith(services, vel::LogSeverity::WARN, "GraphQL query timeout."), 1u);
}

TEST_F(GraphQLHttp, TheLinkAdapterDeliversThroughItsExecutor) {
    auto link = vel::services::graphql::link(vel::services::httpUtils::makeDefaultLink());
    std::promise<GraphQLResponse> done;
    auto handle =
            link(Query("query Me { me }", kArea),
                 vel::foundation::WrappedTask<void(GraphQLResponse &&)>(
                         [&](GraphQLResponse&& response) { done.set_value(std::move(response)); }, VEL_SOURCE_LOCATION),
                 vel::foundation::concurrency::DirectDispatchExecutor());
    auto future = done.get_future();
    // The bounded wait turns a callback that never runs into a failed test instead of a hang;
    // after it, get() returns at once.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto response = future.get();
    EXPECT_EQ(response.statusCode, 200);
    // With no variable set, the body has no "variables" key at all, not a null one.
    EXPECT_EQ(nlohmann::json::parse(response.body)["body"], R"({"query":"query Me { me }"})");
}

TEST_F(GraphQLHttp, TheDumpMasksSecrets) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the test settings are read only in configurable builds";
    config.set("qa.dumpGraphql", true, vel::config::ConfigScope::App);
    config.set("qa.fsalToken", "ssr-secret", vel::config::ConfigScope::App);
    config.set("qa.previewKey", "preview-secret", vel::config::ConfigScope::App);
    Query query("query Me { me }", kArea);
    query.setHeader("Authorization", "Bearer auth-secret");
    query.setHeader("Cookie", "sid=cookie-secret");
    // Building the request is enough to write the dump; nothing is sent in this test.
    const auto http = query.toHttpRequest();
    // The request itself keeps the real token. Only the logged text is masked.
    EXPECT_EQ(http.headers.get("x-ssr-token"), "ssr-secret");
    std::string dump;
    for (const auto& line : services.logger.lines()) {
        if (line.message.rfind("GraphQL request:", 0) == 0) dump = line.message;
    }
    // An empty dump would pass every not-found check below, so its presence is required first.
    ASSERT_FALSE(dump.empty());
    for (const char* secret : {"ssr-secret", "preview-secret", "auth-secret", "cookie-secret"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    // Names stay readable and only secret values are replaced; the client id is printed in full.
    EXPECT_NE(dump.find("[x-ssr-token:####]"), std::string::npos);
    EXPECT_NE(dump.find("[Authorization:####]"), std::string::npos);
    EXPECT_NE(dump.find("[x-client-id:VEL-KORVO-CLIENT]"), std::string::npos);
}

}  // namespace
