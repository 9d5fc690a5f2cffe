#pragma once

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vel::foundation {

// One telemetry event: a dotted taxonomy, a JSON object of named parameters and the delivery
// attributes the telemetry manager fills in before sending. Code that creates events sets only
// the taxonomy and the parameters.
class TelemetryEvent {
public:
    // The largest unsigned value setParam stores: the largest signed 64-bit value.
    static constexpr uint64_t kMaxValue = 9223372036854775807ULL;

    // An empty taxonomy is reported; the event is still built.
    explicit TelemetryEvent(std::string taxonomy);
    TelemetryEvent(std::string taxonomy, const nlohmann::json& params);

    // Null keeps the parameters, an object replaces them; anything else is refused.
    TelemetryEvent& setParams(const nlohmann::json& params);
    // Each member (object), element under its decimal index (array) or the one value under the
    // empty key (string, boolean, binary) replaces that key; null adds nothing, numbers are refused.
    TelemetryEvent& addParams(const nlohmann::json& params);

    TelemetryEvent& setParam(const std::string& key, const nlohmann::json& value);
    TelemetryEvent& setParam(const std::string& key, const std::string& value);
    // A null text is reported and sets nothing.
    TelemetryEvent& setParam(const std::string& key, const char* value);
    TelemetryEvent& setParam(const std::string& key, int64_t value);
    TelemetryEvent& setParam(const std::string& key, int32_t value);
    // Above kMaxValue is reported and stores kMaxValue.
    TelemetryEvent& setParam(const std::string& key, uint64_t value);
    TelemetryEvent& setParam(const std::string& key, uint32_t value);
    TelemetryEvent& setParam(const std::string& key, float value);
    TelemetryEvent& setParam(const std::string& key, double value);
    TelemetryEvent& setParam(const std::string& key, bool value);

    const std::string& getTaxonomy() const { return mTaxonomy; }
    // Always an object.
    const nlohmann::json& getParams() const { return mParams; }
    float getWeight() const { return weight; }

    bool operator==(const TelemetryEvent&) const = default;

private:
    std::string mTaxonomy;
    nlohmann::json mParams = nlohmann::json::object();

public:
    int64_t timestamp = 0;  // microseconds since the Unix epoch
    double systemUptime = 0.0;
    double appUptime = 0.0;
    double timeSinceSystemResume = 0.0;
    uint32_t throttleCount = 0;
    float weight = 1.0f;
    bool enabled = false;
    bool criticality = false;
    bool criticalOffline = false;
    bool authenticated = false;
    bool offline = false;
    bool disableCulling = false;
    bool optional = false;
};

// The 15-member object the offline stores keep.
nlohmann::json toJson(const TelemetryEvent& event);
// The first missing or mistyped member ends the read; uptimes are optional (0 when absent).
vel::Result<TelemetryEvent, std::string> fromJson(const nlohmann::json& json);

}  // namespace vel::foundation
