#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/GraphQLRequest.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <utility>

namespace vel::services::graphql {

namespace {

const vel::config::ConfigSystem* config() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

std::string configText(const char* key, const char* fallback = "") {
    const auto* store = config();
    return store != nullptr ? store->get(key, fallback) : std::string(fallback);
}

// Test settings: a release build takes their defaults.
std::string qaText(const char* key, const char* fallback = "") {
    return vel::isConfigurableBuild ? configText(key, fallback) : std::string(fallback);
}

bool dumpGraphql() {
    const auto* store = config();
    return vel::isConfigurableBuild && store != nullptr && store->get<bool>("qa.dumpGraphql", false);
}

bool hasVariables(const nlohmann::json& variables) { return !variables.is_null() && !variables.empty(); }

const char* methodText(HttpRequestMethod method) {
    switch (method) {
    case HttpRequestMethod::GET: return "GET";
    case HttpRequestMethod::HEAD: return "HEAD";
    case HttpRequestMethod::POST: return "POST";
    case HttpRequestMethod::PUT: return "PUT";
    case HttpRequestMethod::DELETE: return "DELETE";
    }
    return "UNKNOWN";
}

bool isSecretHeader(const std::string& name) {
    for (const char* secret : {"Authorization", "Cookie", "x-ssr-token", "preview-auth"}) {
        if (vel::foundation::equalsIgnoreCase(name, secret)) return true;
    }
    return false;
}

}  // namespace

void GraphQLRequest::setVariable(const std::string& name, const std::string& value) {
    if (variables.is_null()) variables = nlohmann::json::object();
    variables[name] = value;
}

void GraphQLRequest::setVariable(const std::string& name, const char* value) {
    setVariable(name, std::string(value != nullptr ? value : ""));
}

void GraphQLRequest::setVariable(const std::string& name, bool value) {
    if (variables.is_null()) variables = nlohmann::json::object();
    variables[name] = value;
}

void GraphQLRequest::setVariable(const std::string& name, int value) {
    if (variables.is_null()) variables = nlohmann::json::object();
    variables[name] = static_cast<int64_t>(value);
}

void GraphQLRequest::setVariable(const std::string& name, const std::vector<std::string>& value) {
    if (variables.is_null()) variables = nlohmann::json::object();
    variables[name] = value;
}

void GraphQLRequest::setHeader(const std::string& name, const std::string& value) { headers[name] = value; }

void GraphQLRequest::setTimeout(std::chrono::seconds seconds) { timeout = seconds; }

std::string GraphQLRequest::createGraphQLBody() const {
    VEL_ASSERT(Fatal, !query.empty(), "The global graphql function [mGqlFunc] was not set");
    if (method == HttpRequestMethod::GET) return {};
    nlohmann::json body = nlohmann::json::object();
    body[operation] = query;
    if (hasVariables(variables)) body["variables"] = variables;
    auto text = vel::foundation::json::serialize(body);
    return text.isOk() ? text.peekUnchecked() : std::string{};
}

std::string GraphQLRequest::createGraphQLUrlParams() const {
    VEL_ASSERT(Fatal, !query.empty(), "The global graphql function [mGqlFunc] was not set");
    if (method != HttpRequestMethod::GET) return {};
    std::string params =
            fmt::format("query={}", vel::foundation::urlEncode(vel::foundation::collapseWhitespace(query)));
    if (hasVariables(variables)) {
        auto text = vel::foundation::json::serialize(variables);
        params += fmt::format("&variables={}", text.isOk() ? vel::foundation::urlEncode(text.peekUnchecked()) : "");
    }
    return params;
}

HttpRequest GraphQLRequest::toHttpRequest() const {
    return transformHttpRequest(createGraphQLBody(), createGraphQLUrlParams(), headers, timeout, method, featureArea);
}

HttpRequest transformHttpRequest(const std::string& body, const std::string& urlQuery, const HttpHeaders& headers,
                                 std::chrono::seconds timeout, HttpRequestMethod method,
                                 vel::domain::model::FeatureArea featureArea) {
    HttpRequest request;
    request.url = configText("graphql.url");
    if (!urlQuery.empty()) request.url = fmt::format("{}?{}", request.url, urlQuery);
    request.method = method;
    request.headers = headers;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.featureArea = featureArea;
    if (method == HttpRequestMethod::POST) request.headers["Content-Type"] = "application/json";
    request.headers["Accept"] = "application/json";
    request.headers["x-vaz-features"] = "mac-content,cn-hkd";
    request.headers["x-client-id"] = qaText("qa.fsalClientId", "VEL-KORVO-CLIENT");
    if (const std::string token = qaText("qa.fsalToken"); !token.empty()) request.headers["x-ssr-token"] = token;
    if (const std::string key = qaText("qa.previewKey"); !key.empty()) request.headers["preview-auth"] = key;
    if (const std::string country = qaText("qa.locationOverride"); !country.empty()) {
        const std::string value = fmt::format("country_code={}", country);
        request.headers["x-akamai-edgescape"] = value;
        request.headers["x-akamai-edgescape-override"] = value;
    }
    if (const auto* store = config()) {
        const std::string prefix = "graphql.headers.";
        for (const std::string& key : store->getKeysStartingWith(prefix)) {
            if (key.size() <= prefix.size()) continue;
            request.headers[key.substr(prefix.size())] = store->get(key, "");
        }
    }
    if (method != HttpRequestMethod::GET) request.body = body;
    if (dumpGraphql()) {
        std::string lines;
        for (const auto& [name, value] : request.headers) {
            lines += fmt::format("[{}:{}]", name, isSecretHeader(name) ? vel::foundation::kRedactionMask : value);
        }
        VEL_LOG(VERBOSE, "GraphQL request:[Method:{}] Headers:[{}] Body:[{}]", methodText(method), lines, request.body);
    }
    return request;
}

GraphQLResponse transformGraphqlResponse(const HttpRequest& request, const HttpResponse& response) {
    if (response.status == HttpStatus::ConnectionToServerTimedOut) VEL_LOG(WARN, "GraphQL query timeout.");
    VEL_LOG(DEBUG, "GraphQL operation [{:.50}] took [{}ms]", request.body, response.elapsed.count());
    if (dumpGraphql()) VEL_LOG(VERBOSE, "GraphQL response:\n{}", response.body);
    GraphQLResponse result;
    result.headers = response.headers;
    result.body = response.body;
    result.status = response.status;
    result.statusCode = response.statusCode;
    result.errorCode = response.errorCode;
    result.elapsed = response.elapsed;
    result.certificateHash = response.certificateHash;
    return result;
}

uint32_t GraphQLRequest::send(vel::foundation::WorkQueueHandle queue, std::function<void(GraphQLResponse&&)>&& callback,
                              const vel::foundation::SourceLocation& location) const {
    return executeHttpRequest(
            toHttpRequest(), std::move(queue),
            [callback = std::move(callback)](HttpRequest&& request, HttpResponse&& response) {
                callback(transformGraphqlResponse(request, response));
            },
            location);
}

GraphQLResponse GraphQLRequest::sendAndWait() const {
    const HttpResultPair pair = httpUtils::executeAsFuture(toHttpRequest());
    return transformGraphqlResponse(pair.request, pair.response);
}

GraphQLLink link(HttpLink&& inner) {
    return [inner = std::move(inner)](GraphQLRequest&& request,
                                      vel::foundation::WrappedTask<void(GraphQLResponse &&)>&& task,
                                      Executor&& executor) -> std::shared_ptr<void> {
        HttpResultHandler handler(
                [task = std::move(task)](HttpResultPair&& pair) mutable {
                    task(transformGraphqlResponse(pair.request, pair.response));
                },
                vel::foundation::SourceLocation{"", "operator()", __LINE__});
        return inner(request.toHttpRequest(), std::move(handler), std::move(executor));
    };
}

}  // namespace vel::services::graphql
