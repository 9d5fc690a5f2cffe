/*
 * Reads two process-wide singletons and copes with either being absent: without a configuration
 * there is no setting, and without a clock the system clock answers.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/ProcessContext.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>

#include <chrono>

namespace vel::domain::model::content::detail {

std::optional<std::string> qaSetting(const std::string& key) {
    // Decided at compile time, so a build that is not configurable returns before it looks for the
    // configuration.
    if constexpr (!vel::isConfigurableBuild) {
        return std::nullopt;
    } else {
        const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
        if (config == nullptr) return std::nullopt;
        // The empty default makes a missing key and an empty value look the same to the test
        // below.
        std::string value = config->get<std::string>(key, std::string());
        if (value.empty()) return std::nullopt;
        return value;
    }
}

int64_t nowSeconds() {
    if (const auto* clock = foundation::utils::Singleton<IClock>::getMutableUnchecked()) return clock->nowSeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

}  // namespace vel::domain::model::content::detail
