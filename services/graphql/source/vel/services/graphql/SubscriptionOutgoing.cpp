/*
 * Builds the JSON texts that the manager hands to the transport, each as a nlohmann object that
 * toText writes out. The functions keep no connection state, so the caller picks the type word
 * that fits the protocol.
 */
#include <vel/services/graphql/SubscriptionOutgoing.h>

#include <vel/foundation/utilities/Json.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vel::services::graphql::outgoing {

namespace {

// nlohmann's objects keep their members in a std::map, so the text lists them in byte order.
std::string toText(const nlohmann::json& message) {
    // A failure is logged and gives an empty text rather than an error to the caller.
    auto text = foundation::json::serialize(message);
    if (text.isError()) {
        VEL_LOG(ERROR, "Could not serialize graphql subscription message [{}]", text.peekErrorUnchecked());
        return {};
    }
    return text.unwrapUnchecked();
}

}  // namespace

std::string connectionInit(const domain::model::auth::AccessToken& token) {
    static const nlohmann::json kTemplate = {{"type", "connection_init"}};
    nlohmann::json message = kTemplate;
    message["payload"] = {{"authorization", fmt::format("Bearer {}", token.get())}};
    return toText(message);
}

std::string connectionTerminate() { return toText({{"type", "connection_terminate"}}); }

std::string subscribe(SubscriptionHandle handle, const std::string& type, const std::string& query) {
    nlohmann::json message;
    // Sent as a JSON number; processMessage looks for a number when it matches answers to records.
    message["id"] = handle;
    message["type"] = type;
    // Only the query is filled in; the other three members go out as null, so any values have to
    // be part of the query text.
    message["payload"] = {
            {"query", query}, {"variables", nullptr}, {"operationName", nullptr}, {"extensions", nullptr}};
    return toText(message);
}

// Handle 7 with type stop gives {"id":7,"type":"stop"}.
std::string stop(SubscriptionHandle handle, const std::string& type) {
    nlohmann::json message;
    message["id"] = handle;
    message["type"] = type;
    return toText(message);
}

std::string pong() { return toText({{"type", "pong"}}); }

}  // namespace vel::services::graphql::outgoing
