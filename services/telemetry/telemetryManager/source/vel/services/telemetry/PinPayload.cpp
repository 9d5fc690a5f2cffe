#include <vel/services/telemetry/PinPayload.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <array>

namespace vel::services::telemetry {

namespace {

using nlohmann::json;
using vel::foundation::TelemetryEvent;

constexpr std::array<std::string_view, kPinParamCount> kNames = {"entity_type",
                                                                 "et",
                                                                 "plat",
                                                                 "rel",
                                                                 "sid",
                                                                 "taxv",
                                                                 "tid",
                                                                 "tidt",
                                                                 "v",
                                                                 "loc",
                                                                 "subs",
                                                                 "spa_version",
                                                                 "entitled",
                                                                 "installed",
                                                                 "base",
                                                                 "base_installed",
                                                                 "pdlc",
                                                                 "pdlc_installed",
                                                                 "friend_total",
                                                                 "friends_online",
                                                                 "pid",
                                                                 "ostrel",
                                                                 "app_mode"};

// Written in this order inside "custom".
constexpr std::array<Param, 10> kCustomOrder = {
        Param::Entitled,      Param::Installed,   Param::Base,          Param::BaseInstalled, Param::Pdlc,
        Param::PdlcInstalled, Param::FriendTotal, Param::FriendsOnline, Param::SpaVersion,    Param::AppMode};

constexpr int32_t kLastSessionParam = static_cast<int32_t>(Param::Subs);

bool inTable(Param param) {
    const auto number = static_cast<int32_t>(param);
    return number >= 0 && number < static_cast<int32_t>(kPinParamCount);
}

// The diagnostics below carry their own condition texts.
void report(vel::foundation::AssertLevel level, const char* condition, const char* function,
            const std::string& message) {
    vel::foundation::detail::assertFailed(level, condition, "", __LINE__, function, 0, message);
}

// A text or an integer; nothing for an empty entry.
bool putValue(json& object, std::string_view key, const ParamValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        object[std::string(key)] = *text;
        return true;
    }
    if (const auto* number = std::get_if<uint32_t>(&value)) {
        object[std::string(key)] = *number;
        return true;
    }
    return false;
}

}  // namespace

std::string_view convertToParameterName(Param param) {
    if (!inTable(param)) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "The pin telemetry v2 parameter could not be found, param value: {}",
                                 static_cast<int32_t>(param));
        return "custom_unknown";
    }
    return kNames[static_cast<size_t>(param)];
}

void PinParams::setParam(Param param, std::string_view text) { setParam(param, ParamValue(std::string(text))); }

void PinParams::setParam(Param param, const ParamValue& value) {
    if (!inTable(param)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to set a param out of range [{}]", static_cast<int32_t>(param));
        return;
    }
    mValues[static_cast<size_t>(param)] = value;
}

ParamValue PinParams::getParam(Param param) const {
    if (!inTable(param)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to get a param out of range [{}]", static_cast<int32_t>(param));
        return {};
    }
    return mValues[static_cast<size_t>(param)];
}

std::string pinSubscriptionText(std::string_view status, std::string_view level) {
    if (status == "active" && level == "premium") return "premier";
    if (status == "active" && level == "standard") return "basic";
    return "non-subscriber";
}

json createEventCore(const PinParams& params, const TelemetryEvent& event, uint64_t sequence) {
    json custom = nullptr;
    for (Param param : kCustomOrder) {
        if (putValue(custom, convertToParameterName(param), params.getParam(param))) continue;
        if (event.authenticated && param != Param::FriendTotal && param != Param::FriendsOnline) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Missing custom header on Pinv2 Event, Param=[{}] event=[{}]",
                                     static_cast<int32_t>(param), event.getTaxonomy());
        }
    }
    json core = json::object();
    core["en"] = event.getTaxonomy();
    core["ts_event"] = formatTelemetryTimestamp(SystemTimePoint(std::chrono::microseconds(event.timestamp)));
    core["s"] = sequence;
    core["offline"] = event.offline;
    core["custom"] = std::move(custom);

    json object = json::object();
    object["core"] = std::move(core);
    for (const auto& [key, value] : event.getParams().items()) {
        if (object.contains(key)) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "PinV2 event parameter uses a reserved key [{}]", key);
            continue;
        }
        object[key] = value;
    }
    return object;
}

json createEventContext(const PinParams& params, const TelemetryEvent& event) {
    const ParamValue userId = params.getParam(Param::UserId);
    if (event.authenticated && userId.is<std::monostate>()) {
        report(vel::foundation::AssertLevel::Error,
               "(not telemetryEvent.isAuthenticated) || (not params.getParam(Param::UserId).is<std::monostate>())",
               __func__,
               vel::expandFormatToStr("PinV2 userId is missing on an authenticated event=[{}]", event.getTaxonomy()));
    }
    json context = json::object();
    context["c_delta"] = false;
    const ParamValue pidValue = params.getParam(Param::Pid);
    if (const auto* pid = std::get_if<std::string>(&pidValue)) {
        context["pidt"] = "uid";
        context["pid"] = *pid;
    }
    if (const auto* ostrel = std::get_if<std::string>(&userId)) context["pidm"] = json{{"ostrel", *ostrel}};
    return context;
}

json createPinDocument(const PinParams& params, const TelemetryEvent& event, uint64_t sequence) {
    json eventObject = createEventCore(params, event, sequence);
    json context = createEventContext(params, event);

    json top = json::object();
    top["ts_post"] =
            vel::foundation::getDateTime(vel::foundation::utils::Singleton<vel::IClock>::getMutable().nowSeconds(),
                                         false, vel::foundation::kDateTimeFormatNoZone);
    for (int32_t number = 0; number <= kLastSessionParam; ++number) {
        const auto param = static_cast<Param>(number);
        if (putValue(top, convertToParameterName(param), params.getParam(param))) continue;
        if (event.authenticated) {
            report(vel::foundation::AssertLevel::Warning, "(not telemetryEvent.isAuthenticated)", __func__,
                   vel::expandFormatToStr("PinV2 missing required session header param=[{}] event=[{}]", number,
                                          event.getTaxonomy()));
        }
    }
    context["events"] = json::array({std::move(eventObject)});
    top["contexts"] = json::array({std::move(context)});
    return top;
}

vel::Result<std::string, std::string> serializePinDocument(const PinParams& params, const TelemetryEvent& event,
                                                           uint64_t sequence) {
    return vel::foundation::json::serialize(createPinDocument(params, event, sequence));
}

}  // namespace vel::services::telemetry
