#include <vel/components/contentLibrary/QueryUtils.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utils/Singleton.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace vel::components::contentLibrary {

namespace {

constexpr const char kIsoDateTimeFormat[] = "%Y-%m-%dT%H:%M:%S";

std::pair<bool, std::time_t> usable(std::time_t time) { return {time != 0, time}; }

}  // namespace

bool shouldIntentionallyFail(const char* configKey) {
    // A faked failure is a test hook: no configuration file reaches it in a release build.
    if constexpr (!vel::isConfigurableBuild) {
        return false;
    } else {
        const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
        if (config == nullptr || configKey == nullptr) return false;
        const int32_t rate = config->get<int32_t>(configKey, 0, false);
        if (rate >= 100) return true;
        if (rate <= 0) return false;
        std::uniform_int_distribution<int32_t> draw(0, 99);
        return draw(vel::foundation::getThreadRandomEngine()) < rate;
    }
}

std::time_t parseIsoDateTime(const std::string& text) {
    const auto point = vel::foundation::parseDateTime(text, kIsoDateTimeFormat);
    return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count());
}

std::pair<bool, std::time_t> readIsoDateTime(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json& member = object.at(key);
    if (member.is_null()) return {false, 0};
    return usable(parseIsoDateTime(member.get<std::string>()));
}

std::pair<bool, std::time_t> tryReadIsoDateTime(const nlohmann::json& object, const std::string& key) {
    const auto member = vel::foundation::json::getString(object, key);
    if (member.isError()) return {false, 0};
    return usable(parseIsoDateTime(member.peekUnchecked().get<std::string>()));
}

}  // namespace vel::components::contentLibrary
