#pragma once

// The XML bodies of the lock service: the list of storage operations to authorize, written in
// one line, and the lock and authorization answers read into plain records. The readers keep
// what they read before a failure and only log it.

#include <vel/services/cloudsync/Lock.h>
#include <vel/services/http/HttpRequest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace Quarn::XML {
class XmlWriter;
}

namespace vel::services::cloudsync {

struct AuthorizeRequest {
    vel::services::HttpRequestMethod verb = vel::services::HttpRequestMethod::GET;
    std::string resource;
    std::string md5;          // may be empty
    std::string contentType;  // may be empty
};

// A request's position is its id in the body.
using AuthorizeRequests = std::vector<AuthorizeRequest>;

struct AuthorizeResult {
    std::string url;
    std::unordered_map<std::string, std::string> headers;  // names compared exactly

    bool operator==(const AuthorizeResult&) const = default;
};

struct AuthorizeResponse {
    HttpResult result;
    std::vector<AuthorizeResult> results;  // in document order; empty unless the status was 200
    Lock lock;
};

std::string createAuthorizeRequestBody(const AuthorizeRequests& requests);
void writeRequest(Quarn::XML::XmlWriter& writer, int requestId, const AuthorizeRequest& request);
void writeNode(Quarn::XML::XmlWriter& writer, const char* name, const std::string& data);

// Fill host, root and manifest from a "sync" document.
void parseLockResponseBody(const vel::services::HttpResponse& response, LockResponse& lockResponse);
// Appends one result per "request" element of an "authorizations" document.
void parseAuthorizeResponseBody(const vel::services::HttpResponse& response, std::vector<AuthorizeResult>& results);

}  // namespace vel::services::cloudsync
