/*
 * Turns each text from the server into a reply, a phase change or an event for one subscriber.
 * Pings and keepalives are settled before the state lock is taken; the rest is accepted only while
 * Connecting or Connected. An acknowledgement starts the stored subscriptions, and any other
 * message must carry the id of a record in the shared map, whose callback then gets the result.
 * Text that does not parse or belongs to no record is logged and, except for a late complete,
 * reported to telemetry.
 */
#include <vel/services/graphql/SubscriptionManager.h>

#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/SubscriptionOutgoing.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vel::services::graphql {

namespace {

namespace json = foundation::json;

// Compared with the compact JSON text of the payload, so the quotes belong to it: only a payload
// that is exactly this string matches, not an object containing it.
constexpr const char* kNotAuthenticated = "\"Not authenticated.\"";

void sendTelemetry(const char* taxonomy, const std::string& type, const std::string& message) {
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        foundation::TelemetryEvent event(taxonomy);
        event.setParam("type", type).setParam("emsg", message);
        telemetry->logTelemetryEvent(event);
    }
}

// Compact text of the value; empty when it cannot be written.
std::string textOf(const nlohmann::json& value) {
    auto text = json::serialize(value);
    return text.isOk() ? text.unwrapUnchecked() : std::string();
}

// Expects a number. The unsigned test comes first because is_number_integer is true for unsigned
// values too, and a large one would not fit int64_t.
bool isZero(const nlohmann::json& id) {
    if (id.is_number_unsigned()) {
        return id.get<uint64_t>() == 0;
    }
    if (id.is_number_integer()) {
        return id.get<int64_t>() == 0;
    }
    return id.get<double>() == 0.0;
}

// Only a whole number from 1 to 2^32 - 1 names a handle; a plain conversion of anything else
// would wrap onto another subscription's handle, or be undefined.
std::optional<SubscriptionHandle> handleOf(const nlohmann::json& id) {
    constexpr uint64_t kLargest = std::numeric_limits<SubscriptionHandle>::max();
    if (id.is_number_unsigned()) {
        const auto value = id.get<uint64_t>();
        return value >= 1 && value <= kLargest ? std::optional(static_cast<SubscriptionHandle>(value)) : std::nullopt;
    }
    if (id.is_number_integer()) {
        const auto value = id.get<int64_t>();
        // The lower limit is tested first, so a negative value never reaches the unsigned cast.
        // Without the upper one, 4294967297 would become handle 1.
        return value >= 1 && static_cast<uint64_t>(value) <= kLargest
                       ? std::optional(static_cast<SubscriptionHandle>(value))
                       : std::nullopt;
    }
    const auto value = id.get<double>();
    // Accepts 7.0 as handle 7 and rejects 7.5 and 4294967296.0. NaN fails the comparisons, so the
    // cast sees only values that fit.
    if (value >= 1.0 && value <= static_cast<double>(kLargest) && std::floor(value) == value) {
        return static_cast<SubscriptionHandle>(value);
    }
    return std::nullopt;
}

}  // namespace

void GlobalComputeSubscriptionManager::processMessage(std::string&& message) {
    if (message.empty()) {
        VEL_LOG(ERROR, "Got an empty message out of GQL sub");
        return;
    }
    auto parsed = json::parseObject(message);
    if (parsed.isError()) {
        VEL_LOG(ERROR, "Unexpected message received on GraphQL subscription socket:[{}]", message);
        sendTelemetry("erro.gql.subs", "unknown", message);
        return;
    }
    const nlohmann::json object = parsed.unwrapUnchecked();
    auto typeMember = json::getString(object, "type");
    // A message without a type goes on as unknown; if its id names a record, the subscriber
    // receives the whole text as an Error.
    const std::string type = typeMember.isOk() ? typeMember.peekUnchecked().get<std::string>() : "unknown";

    // Answered in every phase, without the lock: they touch no state.
    if (type == "ping") {
        VEL_LOG(DEBUG, "GraphQL ping received");
        mTransport->send(outgoing::pong());
        return;
    }
    if (type == "ka") {
        VEL_LOG(DEBUG, "GraphQL keepalive received");
        return;
    }

    auto state = mState.lock();
    // Late texts of a connection that was ended or lost are dropped here, so an old
    // acknowledgement cannot set Connected.
    if (state->phase != Phase::Connecting && state->phase != Phase::Connected) {
        VEL_LOG(ERROR, "Got a message in unexpected phase=[{}]", static_cast<int32_t>(state->phase));
        return;
    }
    if (type == "connection_ack") {
        // Also reached after reauthenticate, so the records are sent again under their old
        // handles.
        state->phase = Phase::Connected;
        for (const auto& [handle, record] : state->subscriptions) {
            sendSubscribe(state, handle, *record);
        }
        return;
    }

    auto idMember = json::getNumber(object, "id");
    // A missing id becomes 0, which no record has, and so shares the path of an explicit zero.
    const nlohmann::json id = idMember.isOk() ? idMember.unwrapUnchecked() : nlohmann::json(0);
    if (isZero(id)) {
        VEL_LOG(ERROR, "unexpected message without handle:[{}]", message);
        sendTelemetry("erro.gql.subs", type, message);
        return;
    }

    const std::optional<SubscriptionHandle> handle = handleOf(id);
    const auto found = handle ? state->subscriptions.find(*handle) : state->subscriptions.end();
    if (found == state->subscriptions.end()) {
        // Normal after removeSubscription, which erases the record before the server's closing
        // message can arrive, hence no telemetry.
        if (type == "complete") {
            VEL_LOG(DEBUG, "could not find handle for completed subscription");
        } else {
            VEL_LOG(ERROR, "could not find handle for msg=[{}]", message);
            sendTelemetry("erro.gql.subs", type, fmt::format("could not find handle for msg=[{}]", message));
        }
        return;
    }
    const GlobalComputeSubscription& record = *found->second;

    // The older protocol says data where graphql-transport-ws says next. If the payload has data,
    // only that is delivered, and errors beside it are not looked at.
    if (type == "data" || type == "next") {
        static const nlohmann::json::json_pointer kDataPointer("/payload/data");
        static const nlohmann::json::json_pointer kErrorsPointer("/payload/errors");
        auto data = json::getValueAtPointer(object, kDataPointer);
        if (data.isOk()) {
            record.sendEvent(SubscriptionEventType::Data, textOf(data.peekUnchecked()));
            return;
        }
        auto errors = json::getValueAtPointer(object, kErrorsPointer);
        const nlohmann::json errorValue =
                errors.isOk() && errors.peekUnchecked().is_array() ? errors.unwrapUnchecked() : nlohmann::json();
        const std::string text = textOf(errorValue);
        record.error(text.empty() ? message : text);
        return;
    }
    if (type == "complete") {
        // The event has to be posted before the erase, which destroys the record that the
        // reference names.
        record.sendEvent(SubscriptionEventType::Completed);
        state->subscriptions.erase(found);
        return;
    }
    if (type == "error") {
        auto payload = json::getValue(object, "payload");
        const std::string text = textOf(payload.isOk() ? payload.peekUnchecked() : nlohmann::json());
        if (text == kNotAuthenticated) {
            sendTelemetry("subs.gql.warn", type, text);
            // The subscriber gets no Error: its record stays and is sent again after the next
            // acknowledgement. During the hold-off this call changes nothing.
            reauthenticate(state);
            return;
        }
        // The whole message is used when the payload could not be written as text.
        record.error(text.empty() ? message : text);
        return;
    }
    record.error(message);
}

}  // namespace vel::services::graphql
