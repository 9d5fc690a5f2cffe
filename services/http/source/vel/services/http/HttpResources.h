#pragma once

// Request templates by alias: a REST endpoint is registered once as a URL with named
// placeholders ("{version}") and its feature area, then built and sent by alias. The map is
// filled before any request is built and only read afterwards, so no lock is taken.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace vel::services {

struct HttpResource {
    // Base URL and path template; only the path part holds placeholders.
    std::string urlTemplate;
    vel::domain::model::FeatureArea featureArea{-1};
};

// Alias to template; aliases compare exactly.
using HttpResourceMap = std::unordered_map<std::string, HttpResource>;

struct HttpResourceParams {
    // Placeholder name to the text put in its place, verbatim; names the template lacks are ignored.
    vel::KVPs urlParams;
    std::string body;
};

// A second registration of an alias replaces the first. Braces of baseUrl are literal.
void addHttpResource(HttpResourceMap& map, const std::string& baseUrl, const std::string& pathTemplate,
                     const std::string& alias, vel::domain::model::FeatureArea featureArea);

// The request of the alias with exactly these headers; an unknown alias is reported and gives a
// default request (empty URL), which the client then rejects. A placeholder without a value
// throws fmt::format_error.
HttpRequest createRequest(const HttpResourceMap& map, HttpRequestMethod method, const std::string& alias,
                          const HttpHeaders& headers, const HttpResourceParams& params);

// Through executeHttpRequest: the callback runs once on the queue.
uint32_t sendResourceRequest(const HttpResourceMap& map, HttpRequestMethod method, const std::string& alias,
                             const HttpHeaders& headers, const HttpResourceParams& params,
                             vel::foundation::WorkQueueHandle queue,
                             std::function<void(HttpRequest&&, HttpResponse&&)> callback,
                             const vel::foundation::SourceLocation& location);

// Through HttpClient::execute with the queue as executor; releasing the handle before the
// completion cancels the request.
std::shared_ptr<void> executeResourceRequest(const HttpResourceMap& map, HttpRequestMethod method,
                                             const std::string& alias, const HttpHeaders& headers,
                                             const HttpResourceParams& params, vel::foundation::WorkQueueHandle queue,
                                             std::function<void(HttpResultPair&&)> callback,
                                             const vel::foundation::SourceLocation& location);

}  // namespace vel::services
