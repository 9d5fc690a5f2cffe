#pragma once

// One GraphQL operation for the backend's GraphQL endpoint: its document, variables, method,
// headers, time-out and feature area. Plain movable values; the executor converts them into
// HTTP requests.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::graphql {

// The reply as it came: the body is not parsed here.
struct GraphQLResponse {
    HttpHeaders headers;
    std::string body;
    HttpStatus status = HttpStatus::Unknown;
    int32_t statusCode = 0;
    uint32_t errorCode = 0;
    std::chrono::milliseconds elapsed{0};
    std::array<uint8_t, 20> certificateHash{};
};

class GraphQLRequest {
public:
    // operation: the key under which the document goes into a JSON body. The text is not checked.
    GraphQLRequest(const std::string& operation, const std::string& query, vel::domain::model::FeatureArea featureArea);
    virtual ~GraphQLRequest() = default;
    GraphQLRequest(const GraphQLRequest&) = default;
    GraphQLRequest& operator=(const GraphQLRequest&) = default;
    GraphQLRequest(GraphQLRequest&&) = default;
    GraphQLRequest& operator=(GraphQLRequest&&) = default;

    // Replace an earlier value of the name.
    void setVariable(const std::string& name, const std::string& value);
    void setVariable(const std::string& name, const char* value);
    void setVariable(const std::string& name, bool value);
    void setVariable(const std::string& name, int value);
    void setVariable(const std::string& name, const std::vector<std::string>& value);
    void setHeader(const std::string& name, const std::string& value);
    void setTimeout(std::chrono::seconds seconds);

    // The POST body; empty for GET.
    std::string createGraphQLBody() const;
    // The GET query string; empty for other methods.
    std::string createGraphQLUrlParams() const;
    HttpRequest toHttpRequest() const;
    // The callback runs once on the queue.
    uint32_t send(vel::foundation::WorkQueueHandle queue, std::function<void(GraphQLResponse&&)>&& callback,
                  const vel::foundation::SourceLocation& location) const;
    // Blocks until the reply or the failure.
    GraphQLResponse sendAndWait() const;

    nlohmann::json variables;
    std::string operation;
    std::string query;
    HttpRequestMethod method = HttpRequestMethod::POST;
    std::chrono::seconds timeout{30};
    HttpHeaders headers;
    vel::domain::model::FeatureArea featureArea;
};

// Sent with POST; the document is checked on construction.
class Query : public GraphQLRequest {
public:
    Query(const std::string& query, vel::domain::model::FeatureArea featureArea);
};

// As Query, sent with GET.
class GetQuery : public Query {
public:
    GetQuery(const std::string& query, vel::domain::model::FeatureArea featureArea);
};

// Reports (Fatal) a document without "query", one white-space character and a word character
// anywhere in it; the request is built all the same. The documents are the program's own
// constants.
void verifyQuery(const std::string& query);

HttpRequest transformHttpRequest(const std::string& body, const std::string& urlQuery, const HttpHeaders& headers,
                                 std::chrono::seconds timeout, HttpRequestMethod method,
                                 vel::domain::model::FeatureArea featureArea);
GraphQLResponse transformGraphqlResponse(const HttpRequest& request, const HttpResponse& response);

using GraphQLLink = std::function<std::shared_ptr<void>(
        GraphQLRequest&&, vel::foundation::WrappedTask<void(GraphQLResponse&&)>&&, Executor&&)>;

// A GraphQL link over an HTTP link, which it owns.
GraphQLLink link(HttpLink&& inner);

}  // namespace vel::services::graphql
