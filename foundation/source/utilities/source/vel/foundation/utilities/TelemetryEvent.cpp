#include <vel/foundation/utilities/TelemetryEvent.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>

#include <cmath>
#include <limits>
#include <utility>

namespace vel::foundation {

namespace {

// Truncated toward zero; beyond the range it saturates, NaN gives 0 (the cast alone is undefined).
int64_t truncateToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

int64_t toInt64(const nlohmann::json& number) {
    if (number.is_number_float()) {
        return truncateToInt64(number.get<double>());
    }
    if (number.is_number_unsigned()) {
        return static_cast<int64_t>(number.get<uint64_t>());
    }
    return number.get<int64_t>();
}

// Integers keep their low 32 bits.
uint32_t toUint32(const nlohmann::json& number) {
    if (number.is_number_unsigned()) {
        return static_cast<uint32_t>(number.get<uint64_t>());
    }
    return static_cast<uint32_t>(toInt64(number));
}

}  // namespace

TelemetryEvent::TelemetryEvent(std::string taxonomy) : mTaxonomy(std::move(taxonomy)) {
    VEL_ASSERT(Fatal, !mTaxonomy.empty(), "taxonomy may not be empty");
}

TelemetryEvent::TelemetryEvent(std::string taxonomy, const nlohmann::json& params)
    : TelemetryEvent(std::move(taxonomy)) {
    setParams(params);
}

TelemetryEvent& TelemetryEvent::setParams(const nlohmann::json& params) {
    if (params.is_null()) {
        return *this;
    }
    if (!VEL_VERIFY(Error, params.is_object(), "Telemetry parameters must be a JSON object")) {
        return *this;
    }
    mParams = params;
    return *this;
}

TelemetryEvent& TelemetryEvent::addParams(const nlohmann::json& params) {
    if (!VEL_VERIFY(Error, !params.is_number(), "Telemetry parameters cannot be a number")) {
        return *this;
    }
    if (params.is_object()) {
        for (const auto& [key, value] : params.items()) {
            mParams[key] = value;
        }
    } else if (params.is_array()) {
        for (size_t i = 0; i < params.size(); ++i) {
            mParams[std::to_string(i)] = params[i];
        }
    } else if (!params.is_null()) {
        mParams[""] = params;
    }
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, const nlohmann::json& value) {
    mParams[key] = value;
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, const std::string& value) {
    mParams[key] = value;
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, const char* value) {
    if (!VEL_VERIFY(Fatal, value)) {
        return *this;
    }
    mParams[key] = std::string(value);
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, int64_t value) {
    mParams[key] = value;
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, int32_t value) {
    return setParam(key, static_cast<int64_t>(value));
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, uint64_t value) {
    if (!VEL_VERIFY(Fatal, value <= kMaxValue, "value out of range")) {
        value = kMaxValue;
    }
    mParams[key] = value;
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, uint32_t value) {
    mParams[key] = static_cast<uint64_t>(value);
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, float value) {
    return setParam(key, static_cast<double>(value));
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, double value) {
    mParams[key] = value;
    return *this;
}

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, bool value) {
    mParams[key] = value;
    return *this;
}

nlohmann::json toJson(const TelemetryEvent& event) {
    nlohmann::json json = nlohmann::json::object();
    json["taxonomy"] = event.getTaxonomy();
    json["params"] = event.getParams();
    json["timestamp"] = event.timestamp;
    json["appUptime"] = event.appUptime;
    json["systemUptime"] = event.systemUptime;
    json["timeSinceSystemResume"] = event.timeSinceSystemResume;
    json["throttleCount"] = event.throttleCount;
    json["weight"] = static_cast<double>(event.weight);
    json["enabled"] = event.enabled;
    json["criticality"] = event.criticality;
    json["criticalOffline"] = event.criticalOffline;
    json["authenticated"] = event.authenticated;
    json["offline"] = event.offline;
    json["disableCulling"] = event.disableCulling;
    json["optional"] = event.optional;
    return json;
}

vel::Result<TelemetryEvent, std::string> fromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return vel::makeError(std::string("given json was not an object"));
    }
    auto taxonomy = json::getString(json, "taxonomy");
    if (taxonomy.isError()) {
        return vel::makeError(taxonomy.unwrapErrorUnchecked());
    }
    TelemetryEvent event(taxonomy.peekUnchecked().get<std::string>());

    auto params = json::getObject(json, "params");
    if (params.isError()) {
        return vel::makeError(params.unwrapErrorUnchecked());
    }
    event.setParams(params.peekUnchecked());

    auto timestamp = json::getNumber(json, "timestamp");
    if (timestamp.isError()) {
        return vel::makeError(timestamp.unwrapErrorUnchecked());
    }
    event.timestamp = toInt64(timestamp.peekUnchecked());

    for (auto [name, field] :
         {std::pair{"systemUptime", &TelemetryEvent::systemUptime}, std::pair{"appUptime", &TelemetryEvent::appUptime},
          std::pair{"timeSinceSystemResume", &TelemetryEvent::timeSinceSystemResume}}) {
        auto uptime = json::getNumber(json, name);
        event.*field = uptime.isOk() ? uptime.peekUnchecked().get<double>() : 0.0;
    }

    auto throttleCount = json::getNumber(json, "throttleCount");
    if (throttleCount.isError()) {
        return vel::makeError(throttleCount.unwrapErrorUnchecked());
    }
    event.throttleCount = toUint32(throttleCount.peekUnchecked());

    auto weight = json::getNumber(json, "weight");
    if (weight.isError()) {
        return vel::makeError(weight.unwrapErrorUnchecked());
    }
    event.weight = static_cast<float>(weight.peekUnchecked().get<double>());

    for (auto [name, field] :
         {std::pair{"enabled", &TelemetryEvent::enabled}, std::pair{"criticality", &TelemetryEvent::criticality},
          std::pair{"criticalOffline", &TelemetryEvent::criticalOffline},
          std::pair{"authenticated", &TelemetryEvent::authenticated}, std::pair{"offline", &TelemetryEvent::offline},
          std::pair{"disableCulling", &TelemetryEvent::disableCulling},
          std::pair{"optional", &TelemetryEvent::optional}}) {
        auto flag = json::getBool(json, name);
        if (flag.isError()) {
            return vel::makeError(flag.unwrapErrorUnchecked());
        }
        event.*field = flag.peekUnchecked().get<bool>();
    }
    return vel::makeOk(std::move(event));
}

}  // namespace vel::foundation
