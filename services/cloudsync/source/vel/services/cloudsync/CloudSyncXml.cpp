/*
 * Builds the XML request body from a list of authorize requests and reads two kinds of XML answer
 * into the caller's records. Writing passes a single writer down from the document to each request
 * to each text element, so the calls must nest in document order. Reading goes through parseBody
 * with a table that maps element names to handlers, and the handlers write straight into the
 * output through captured references.
 */
#include <vel/services/cloudsync/CloudSyncXml.h>

#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/xml/NodeWalking.h>
#include <vel/services/logging/Log.h>

#include <quarn/xml/XmlReader.h>
#include <quarn/xml/XmlWriter.h>

#include <string>

namespace vel::services::cloudsync {

namespace {

using Quarn::XML::XmlReader;
using Quarn::XML::XmlWriter;
using vel::foundation::xml::getNodeValue;
using vel::foundation::xml::NodeMap;
using vel::foundation::xml::processNodes;

constexpr const char* kRequestsNode = "requests";
constexpr const char* kRequestNode = "request";
constexpr const char* kIdAttr = "id";

// A failed write is reported and the body goes on; the request is still sent.
#define CLOUDSYNC_WRITE(call) VEL_ASSERT(Error, call, "Failed to write the authorize request body")

// Runs the walk over the body; a walk that never met its end tag is logged once here.
void parseBody(const vel::services::HttpResponse& response, const char* documentNode, const NodeMap& handlers) {
    XmlReader reader;
    // The reader is handed a pointer into the body; it is local to this call, so the response
    // outlives it.
    reader.AddInputBuffer(response.body.data(), response.body.size(), Quarn::XML::kEncodingAuto, nullptr, false);
    if (!processNodes(reader, documentNode, handlers)) {
        VEL_LOG(ERROR, "Failed to parse response for url [{}]", response.url);
    }
}

}  // namespace

void writeNode(XmlWriter& writer, const char* name, const std::string& data) {
    CLOUDSYNC_WRITE(writer.BeginElement(name));
    CLOUDSYNC_WRITE(writer.WriteCharData(data.c_str()));
    CLOUDSYNC_WRITE(writer.EndElement(name));
}

// Empty optional fields leave out their element altogether instead of writing an empty one; the
// verb is written every time.
void writeRequest(XmlWriter& writer, int requestId, const AuthorizeRequest& request) {
    CLOUDSYNC_WRITE(writer.BeginElement(kRequestNode));
    CLOUDSYNC_WRITE(writer.AppendAttribute(kIdAttr, std::to_string(requestId).c_str()));
    writeNode(writer, "verb", vel::services::getString(request.verb));
    if (!request.resource.empty()) writeNode(writer, "resource", request.resource);
    if (!request.md5.empty()) writeNode(writer, "md5", request.md5);
    if (!request.contentType.empty()) writeNode(writer, "content-type", request.contentType);
    CLOUDSYNC_WRITE(writer.EndElement(kRequestNode));
}

std::string createAuthorizeRequestBody(const AuthorizeRequests& requests) {
    std::string text;
    vel::foundation::QuarnIOStringStream stream(&text);
    {
        XmlWriter writer(false, Quarn::XML::kTextUTF8);
        writer.SetOutputStream(&stream, false);
        CLOUDSYNC_WRITE(writer.BeginElement(kRequestsNode));
        // Ids count from 0 in list order, so three requests get 0, 1 and 2, matching their vector
        // indexes. An empty list still yields the outer element, with no children.
        int id = 0;
        for (const AuthorizeRequest& request : requests) writeRequest(writer, id++, request);
        CLOUDSYNC_WRITE(writer.EndElement(kRequestsNode));
    }
    return text;
}

void parseLockResponseBody(const vel::services::HttpResponse& response, LockResponse& lockResponse) {
    // An element that is absent leaves the caller's field as it was, since fields are assigned
    // only from inside a handler.
    const NodeMap handlers = {
            {"host", [&](XmlReader& reader) { lockResponse.host = getNodeValue(reader); }},
            {"root", [&](XmlReader& reader) { lockResponse.root = getNodeValue(reader); }},
            {"manifest", [&](XmlReader& reader) { lockResponse.manifest = getNodeValue(reader); }},
    };
    parseBody(response, "sync", handlers);
}

void parseAuthorizeResponseBody(const vel::services::HttpResponse& response, std::vector<AuthorizeResult>& results) {
    // The tables are built innermost first because each outer one captures the next by reference;
    // all three must stay alive until parseBody returns.
    const NodeMap headerHandlers = {
            {"header",
             [&](XmlReader& reader) {
                 // Either attribute may come back null, and a std::string must not be built from
                 // null, so an incomplete header is skipped. A repeated key keeps its last value.
                 const char* key = reader.GetAttributeValue("key");
                 const char* value = reader.GetAttributeValue("value");
                 if (key != nullptr && value != nullptr) results.back().headers[key] = value;
             }},
    };
    const NodeMap requestHandlers = {
            {"url", [&](XmlReader& reader) { results.back().url = getNodeValue(reader); }},
            {"headers", [&](XmlReader& reader) { processNodes(reader, "headers", headerHandlers); }},
    };
    const NodeMap handlers = {
            {kRequestNode,
             [&](XmlReader& reader) {
                 // The new entry must exist before the nested walk, because the inner handlers
                 // fill results.back().
                 results.emplace_back();
                 processNodes(reader, kRequestNode, requestHandlers);
             }},
    };
    parseBody(response, "authorizations", handlers);
}

}  // namespace vel::services::cloudsync
