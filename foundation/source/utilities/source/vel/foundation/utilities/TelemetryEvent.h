#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vel::foundation {

// One telemetry event: a dotted taxonomy and a JSON object of named parameters.
class TelemetryEvent {
public:
    // An empty taxonomy is reported; the event is still built.
    explicit TelemetryEvent(std::string taxonomy);

    TelemetryEvent& setParam(const std::string& key, const nlohmann::json& value);
    TelemetryEvent& setParam(const std::string& key, const std::string& value);
    // A null text is reported and sets nothing.
    TelemetryEvent& setParam(const std::string& key, const char* value);
    TelemetryEvent& setParam(const std::string& key, int32_t value);

    const std::string& getTaxonomy() const { return mTaxonomy; }
    const nlohmann::json& getParams() const { return mParams; }
    float getWeight() const { return mWeight; }

    bool operator==(const TelemetryEvent&) const = default;

private:
    std::string mTaxonomy;
    nlohmann::json mParams = nlohmann::json::object();
    float mWeight = 1.0f;
};

}  // namespace vel::foundation
