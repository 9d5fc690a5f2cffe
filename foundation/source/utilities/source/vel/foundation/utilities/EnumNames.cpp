#include <vel/foundation/utilities/EnumNames.h>

#include <vel/foundation/assert/Assert.h>

#include <unordered_map>

namespace vel::foundation {

namespace {

const std::unordered_map<std::string, Environment>& environmentsByText() {
    static const std::unordered_map<std::string, Environment> map{
            {"", Environment::Production},     {"production", Environment::Production},
            {"preview", Environment::Preview}, {"integration", Environment::Integration},
            {"dev", Environment::Dev},         {"load", Environment::Load},
    };
    return map;
}

const std::unordered_map<Environment, std::string>& environmentTexts() {
    static const std::unordered_map<Environment, std::string> map{
            {Environment::Production, "production"},
            {Environment::Preview, "preview"},
            {Environment::Integration, "integration"},
            {Environment::Dev, "dev"},
            {Environment::Load, "load"},
    };
    return map;
}

}  // namespace

Environment parseEnvironment(const std::string& text) {
    const auto& map = environmentsByText();
    const auto it = map.find(text);
    if (it == map.end()) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Unknown environment value [{}]", text);
        return Environment::Production;
    }
    return it->second;
}

const std::string& toString(Environment environment) {
    static const std::string kProduction = "production";
    const auto& map = environmentTexts();
    const auto it = map.find(environment);
    if (it == map.end()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid Environment value [{}]", static_cast<int32_t>(environment));
        return kProduction;
    }
    return it->second;
}

}  // namespace vel::foundation
