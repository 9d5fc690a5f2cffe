#include <vel/services/http/HttpResources.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/utilities/TextConversions.h>

#include <utility>

namespace vel::services {
namespace {

// The whole template goes through the formatter, so a brace of the configured base URL must
// come out as itself rather than open a placeholder.
std::string escapeBraces(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped.push_back(c);
        if (c == '{' || c == '}') escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

void addHttpResource(HttpResourceMap& map, const std::string& baseUrl, const std::string& pathTemplate,
                     const std::string& alias, vel::domain::model::FeatureArea featureArea) {
    HttpResource& resource = map[alias];
    resource.urlTemplate = escapeBraces(baseUrl) + pathTemplate;
    resource.featureArea = featureArea;
}

HttpRequest createRequest(const HttpResourceMap& map, HttpRequestMethod method, const std::string& alias,
                          const HttpHeaders& headers, const HttpResourceParams& params) {
    const auto it = map.find(alias);
    if (it == map.end()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Cannot find resource with alias[{}]!", alias);
        return HttpRequest();
    }
    HttpRequest request;
    request.method = method;
    request.headers = headers;
    request.url = vel::foundation::formatNamed(it->second.urlTemplate, params.urlParams);
    request.body = params.body;
    request.featureArea = it->second.featureArea;
    return request;
}

uint32_t sendResourceRequest(const HttpResourceMap& map, HttpRequestMethod method, const std::string& alias,
                             const HttpHeaders& headers, const HttpResourceParams& params,
                             vel::foundation::WorkQueueHandle queue,
                             std::function<void(HttpRequest&&, HttpResponse&&)> callback,
                             const vel::foundation::SourceLocation& location) {
    return executeHttpRequest(createRequest(map, method, alias, headers, params), std::move(queue), std::move(callback),
                              location);
}

std::shared_ptr<void> executeResourceRequest(const HttpResourceMap& map, HttpRequestMethod method,
                                             const std::string& alias, const HttpHeaders& headers,
                                             const HttpResourceParams& params, vel::foundation::WorkQueueHandle queue,
                                             std::function<void(HttpResultPair&&)> callback,
                                             const vel::foundation::SourceLocation& location) {
    HttpRequest request = createRequest(map, method, alias, headers, params);
    HttpResultHandler handler(std::move(callback), location);
    return HttpClient::execute(std::move(request), std::move(handler),
                               vel::foundation::concurrency::WorkQueueExecutor(std::move(queue)));
}

}  // namespace vel::services
