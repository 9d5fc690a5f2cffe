#pragma once

// The PIN event document: the session-wide table of 23 header parameters and the building of one
// JSON document from the table, an event and its sequence number. Building needs no network and
// reads only the process clock (for "ts_post").

#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vel::services::telemetry {

enum class Param : int32_t {
    EntityType = 0,
    Et = 1,
    Plat = 2,
    Rel = 3,
    Sid = 4,
    Taxv = 5,
    Tid = 6,
    Tidt = 7,
    V = 8,
    Loc = 9,
    Subs = 10,
    SpaVersion = 11,
    Entitled = 12,
    Installed = 13,
    Base = 14,
    BaseInstalled = 15,
    Pdlc = 16,
    PdlcInstalled = 17,
    FriendTotal = 18,
    FriendsOnline = 19,
    Pid = 20,
    UserId = 21,  // written as "ostrel"
    AppMode = 22,
};

inline constexpr size_t kPinParamCount = 23;

// Empty (never written), a text or an unsigned 32-bit integer.
struct ParamValue : std::variant<std::monostate, std::string, uint32_t> {
    ParamValue() = default;
    explicit ParamValue(std::string text) : variant(std::move(text)) {}
    explicit ParamValue(uint32_t number) : variant(number) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
};

// The wire name; outside 0..22 a Warning report and "custom_unknown".
std::string_view convertToParameterName(Param param);

// The table, all entries empty when made. Numbers outside the table are reported and ignored.
class PinParams {
public:
    PinParams() : mValues(kPinParamCount) {}

    void setParam(Param param, std::string_view text);
    void setParam(Param param, const ParamValue& value);
    ParamValue getParam(Param param) const;

private:
    std::vector<ParamValue> mValues;
};

// The subscription text of "subs" from the lower-cased status and level.
std::string pinSubscriptionText(std::string_view status, std::string_view level);

// The event object: "core" and the event's own parameters beside it ("core" among them refused).
nlohmann::json createEventCore(const PinParams& params, const vel::foundation::TelemetryEvent& event,
                               uint64_t sequence);
// The context object without "events"; checks the user id of an authenticated event.
nlohmann::json createEventContext(const PinParams& params, const vel::foundation::TelemetryEvent& event);
// The whole document and its compact text.
nlohmann::json createPinDocument(const PinParams& params, const vel::foundation::TelemetryEvent& event,
                                 uint64_t sequence);
vel::Result<std::string, std::string> serializePinDocument(const PinParams& params,
                                                           const vel::foundation::TelemetryEvent& event,
                                                           uint64_t sequence);

}  // namespace vel::services::telemetry
