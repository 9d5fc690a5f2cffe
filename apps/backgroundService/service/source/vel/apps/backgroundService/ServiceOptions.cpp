#include <vel/apps/backgroundService/ServiceOptions.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;

constexpr const char kSmokeTestingOverride[] = "smokeTestingOverride";
constexpr const char kRunAsExe[] = "runasexe";

void setFlag(vel::config::ConfigSystem& config, const char* key) { config.set<bool>(key, true, ConfigScope::App); }

}  // namespace

void registerServiceCommandLineOptions(vel::foundation::CommandLineParser& parser) {
    std::vector<vel::foundation::FlagOption> flags{{{kSmokeTestingOverride}}, {{kRunAsExe}}};
    std::vector<vel::foundation::ValueOption> values;
    AppConfigUtil::addCommonCommandLineOptions(flags, values);
    parser.parseCommandLineOptions(flags, values);
}

void applyServiceCommandLineOptions(const vel::foundation::CommandLineParser& parser,
                                    vel::config::ConfigSystem& config) {
    if (vel::gDeveloperMode.load()) {
        if (parser.isCommandOptionSet(kSmokeTestingOverride)) setFlag(config, "qa.smokeTestingOverrideConfigEnabled");
        if (config.get<bool>("app.multipleInstances", false)) {
            setFlag(config, "app.runBgsAsExe");
            setFlag(config, "qa.disableAppUpdates");
            setFlag(config, "flags.enableIdleServiceShutdown");
            setFlag(config, "qa.disableGameUpdates");
            static std::atomic<bool> printed{false};
            if (!printed.exchange(true)) {
                const std::string profile = config.get<std::string>("user.profile", "");
                std::printf("Profile: %s\n", profile.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (parser.isCommandOptionSet(kRunAsExe)) setFlag(config, "app.runBgsAsExe");
}

std::function<void(vel::config::ConfigSystem&)> makeApplyDefaultConfigurationFn(
        const vel::foundation::CommandLineParser& parser) {
    return [&parser](vel::config::ConfigSystem& config) {
        applyServiceCommandLineOptions(parser, config);
        const std::string folder =
                config.get<std::string>("machine.downloadInPlaceDir", vel::PlatformUtils::getDefaultGamesPath());
        config.set<std::string>("app.DownloadInPlaceDir", folder, ConfigScope::App);
    };
}

}  // namespace vel::apps
