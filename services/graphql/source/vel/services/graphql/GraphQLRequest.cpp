#include <vel/foundation/assert/Assert.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <regex>

namespace vel::services::graphql {

GraphQLRequest::GraphQLRequest(const std::string& operationWord, const std::string& queryText,
                               vel::domain::model::FeatureArea area)
    : operation(operationWord), query(queryText), featureArea(area) {
    headers.set("User-Agent", getUserAgent());
}

Query::Query(const std::string& queryText, vel::domain::model::FeatureArea area)
    : GraphQLRequest("query", queryText, area) {
    verifyQuery(query);
}

GetQuery::GetQuery(const std::string& queryText, vel::domain::model::FeatureArea area) : Query(queryText, area) {
    method = HttpRequestMethod::GET;
}

void verifyQuery(const std::string& query) {
    static const std::regex kQueryPattern(R"(\s*(query)\s\w)", std::regex::ECMAScript);
    // A search: the word may stand anywhere in the document.
    VEL_ASSERT(Fatal, std::regex_search(query, kQueryPattern), "The query is invalid: %s", query.c_str());
}

}  // namespace vel::services::graphql
