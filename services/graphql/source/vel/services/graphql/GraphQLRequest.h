#pragma once

// One GraphQL operation for the backend's GraphQL endpoint: its document, variables, method,
// headers, time-out and feature area. Plain movable values; the executor converts them into
// HTTP requests.

#include <vel/domain/model/FeatureArea.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace vel::services::graphql {

class GraphQLRequest {
public:
    // operation: the key under which the document goes into a JSON body. The text is not checked.
    GraphQLRequest(const std::string& operation, const std::string& query, vel::domain::model::FeatureArea featureArea);
    virtual ~GraphQLRequest() = default;
    GraphQLRequest(const GraphQLRequest&) = default;
    GraphQLRequest& operator=(const GraphQLRequest&) = default;
    GraphQLRequest(GraphQLRequest&&) = default;
    GraphQLRequest& operator=(GraphQLRequest&&) = default;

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

}  // namespace vel::services::graphql
