#include <vel/foundation/utilities/TelemetryEvent.h>

#include <vel/foundation/assert/Assert.h>

#include <utility>

namespace vel::foundation {

TelemetryEvent::TelemetryEvent(std::string taxonomy) : mTaxonomy(std::move(taxonomy)) {
    VEL_ASSERT(Fatal, !mTaxonomy.empty(), "taxonomy may not be empty");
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

TelemetryEvent& TelemetryEvent::setParam(const std::string& key, int32_t value) {
    mParams[key] = value;
    return *this;
}

}  // namespace vel::foundation
