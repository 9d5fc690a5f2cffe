/*
 * Turns the service's command line into configuration values. The option names are listed for the
 * parser, described for the help text and looked up again after parsing, with shared constants for
 * the service's own two switches so that the three places agree. Parsing has to come before
 * applying, since the apply step only asks the parser what was set. The results go into the App
 * scope of the configuration.
 */
#include <vel/apps/backgroundService/ServiceOptions.h>

#include <vel/apps/BuildVersion.h>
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

// Can only turn a key on: an option that is absent leaves the configured value as it was instead
// of writing false.
void setFlag(vel::config::ConfigSystem& config, const char* key) { config.set<bool>(key, true, ConfigScope::App); }

}  // namespace

void serviceCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                               std::vector<vel::foundation::ValueOption>& values) {
    flags.push_back({{kSmokeTestingOverride}});
    flags.push_back({{kRunAsExe}});
    AppConfigUtil::addCommonCommandLineOptions(flags, values);
}

void registerServiceCommandLineOptions(vel::foundation::CommandLineParser& parser) {
    std::vector<vel::foundation::FlagOption> flags;
    std::vector<vel::foundation::ValueOption> values;
    serviceCommandLineOptions(flags, values);
    parser.parseCommandLineOptions(flags, values);
}

const usage::ProgramUsage& serviceUsage() {
    // The version is what a job file of the service names (scripts/run writes one as root).
    static const std::string kNotes = std::string(
                                              "Settings come from the machine root (QUARN_MACHINE_ROOT, else "
                                              "/var/lib/quarn) and, on a developer\nmachine, from its override "
                                              "file. SIGTERM or SIGINT ends it.\nVersion: ") +
                                      vel::apps::getBuildVersionString();
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. kNotes is initialised before it because it is one of its parts.
    static const usage::ProgramUsage kUsage{
            "QuarnBackgroundService",
            "[--runasexe] [--smokeTestingOverride] [--enableMultipleInstances --profile <name>]",
            "The background service: installs, updates and launches games, keeps the signed-in user's library and\n"
            "serves the suite's programs over local IPC. Started by the system's service manager, or by hand with\n"
            "--runasexe (scripts/run does so).",
            {{kRunAsExe, "", "run as a plain program in the foreground rather than as the system's service"},
             {kSmokeTestingOverride, "", "developer machines only: turn on the smoke-test settings"},
             {"enableMultipleInstances", "", "developer machines only: run beside other instances under a profile"},
             {"Ambrel_MultipleInstances", "", "the same as --enableMultipleInstances"},
             {"profile", "name", "the user profile for multi instances"}},
            kNotes};
    return kUsage;
}

void applyServiceCommandLineOptions(const vel::foundation::CommandLineParser& parser,
                                    vel::config::ConfigSystem& config) {
    if (vel::gDeveloperMode.load()) {
        if (parser.isCommandOptionSet(kSmokeTestingOverride)) setFlag(config, "qa.smokeTestingOverrideConfigEnabled");
        // Read from the configuration and not from the parser, so the value must already be there
        // when this function runs.
        if (config.get<bool>("app.multipleInstances", false)) {
            setFlag(config, "app.runBgsAsExe");
            setFlag(config, "qa.disableAppUpdates");
            setFlag(config, "flags.enableIdleServiceShutdown");
            setFlag(config, "qa.disableGameUpdates");
            static std::atomic<bool> printed{false};
            // exchange returns the earlier value, so only the first caller sees false and prints,
            // even when several threads apply the options at once.
            if (!printed.exchange(true)) {
                const std::string profile = config.get<std::string>("user.profile", "");
                std::printf("Profile: %s\n", profile.c_str());
                // Output to a file or a pipe is buffered; the flush lets a reader see the line
                // while the service is still running.
                std::fflush(stdout);
            }
        }
    }
    // Outside the developer-mode block, so a plain foreground run works on any machine.
    if (parser.isCommandOptionSet(kRunAsExe)) setFlag(config, "app.runBgsAsExe");
}

std::function<void(vel::config::ConfigSystem&)> makeApplyDefaultConfigurationFn(
        const vel::foundation::CommandLineParser& parser) {
    // The parser is captured by reference and must outlive the returned function.
    return [&parser](vel::config::ConfigSystem& config) {
        applyServiceCommandLineOptions(parser, config);
        const std::string folder =
                config.get<std::string>("machine.downloadInPlaceDir", vel::PlatformUtils::getDefaultGamesPath());
        config.set<std::string>("app.DownloadInPlaceDir", folder, ConfigScope::App);
    };
}

}  // namespace vel::apps
