/*
 * Turns the command line into configuration, brings up the services an update needs, and either
 * runs the update or starts the program again through sudo. Arguments are normalized and checked
 * before anything is started; the parsed flags then reach the run through the keys "app.noclient"
 * and "app.repair". A process without root rights only relaunches itself with the same flags and
 * passes on the exit code. Services are taken down roughly in reverse order of their start, after
 * the update or the relaunched process has finished.
 */
#include <vel/apps/quarnupdater/UpdaterApp.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/LocalizationSetup.h>
#include <vel/apps/quarnupdater/Updater.h>
#include <vel/apps/startup/HttpServiceCommon.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/language/Language.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnUpdater";
constexpr const char kNoClient[] = "noclient";
constexpr const char kRepair[] = "repair";
constexpr const char kSudo[] = "/usr/bin/sudo";
constexpr const char kIoThreadCount[] = "app.workQueue.global-io.threadCount";

// A missing resource manager and an unreadable resource both give an empty string, so startup goes
// on without the file's content.
std::string resourceText(const char* name) {
    const auto* resources = Singleton<vel::foundation::ResourceManager>::getMutableUnchecked();
    if (resources == nullptr) return {};
    auto text = resources->getResourceText(name);
    return text.isOk() ? std::string(text.peekUnchecked()) : std::string();
}

// Asks the kernel for the running binary's path, which does not depend on how the program was
// called. readlink adds no terminator, so the string is built from the returned length; a failure
// gives an empty string.
std::string ownExecutable() {
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Lets the teardown name a service that may never have been created.
template <class T>
void destroyIfPresent() {
    if (Singleton<T>::getMutableUnchecked() != nullptr) Singleton<T>::destroy();
}

}  // namespace

// Lowercases option names but leaves values alone: "--NoClient" becomes "--noclient", and
// "--Name=Value" becomes "--name=Value". The program name is replaced by an empty string, which
// keeps the options starting at index 1.
std::vector<std::string> normalizeUpdaterArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    arguments.emplace_back();
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i] != nullptr ? argv[i] : "";
        const size_t equals = argument.find('=');
        const size_t end = equals == std::string::npos ? argument.size() : equals;
        // The parameter is an unsigned char because tolower is undefined for negative values,
        // which a plain char can hold for bytes outside ASCII.
        std::transform(argument.begin(), argument.begin() + static_cast<std::ptrdiff_t>(end), argument.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::vector<vel::foundation::FlagOption> updaterFlagOptions() { return {{{kNoClient}}, {{kRepair}}}; }

const usage::ProgramUsage& updaterUsage() {
    static const usage::ProgramUsage kUsage{
            kAppName,
            "[--noclient] [--repair]",
            "Brings the installed desktop client up to date, or repairs it, from a terminal: asks the update\n"
            "service, downloads and stages the new client and starts the destager. It runs as root; started as\n"
            "another user it runs itself again through sudo, which asks for a password.",
            {{kNoClient, "", "do not start the desktop client after the update"},
             {kRepair, "", "update an installed client that is already current again"}},
            "Option names are matched whatever their case.\nExit status: 0 done, 1 a failed update, 2 a bad command "
            "line; when it ran itself again through sudo, sudo's."};
    return kUsage;
}

void registerUpdaterCommandLineOptions(vel::foundation::CommandLineParser& parser) {
    std::vector<vel::foundation::FlagOption> flags = updaterFlagOptions();
    // Stays empty because the updater has no options that take a value. The flags are read later
    // through the parser's isCommandOptionSet.
    std::vector<vel::foundation::ValueOption> values;
    parser.parseCommandLineOptions(flags, values);
}

void applyUpdaterOptions(const vel::foundation::CommandLineParser& parser, ConfigSystem& config) {
    // Stores the opposite of the flag: without --noclient the key is true, and doUpdate reads it
    // as permission to start the client.
    config.set("app.noclient", !parser.isCommandOptionSet(kNoClient), ConfigScope::App);
    config.set("app.repair", parser.isCommandOptionSet(kRepair), ConfigScope::App);
}

// Rebuilds the flags from what was parsed and does not copy the raw arguments, so "--REPAIR" is
// handed on as "--repair" and nothing but the two known flags reaches the root process.
std::vector<std::string> forwardedUpdaterFlags(const vel::foundation::CommandLineParser& parser) {
    std::vector<std::string> flags;
    for (const char* name : {kNoClient, kRepair}) {
        if (parser.isCommandOptionSet(name)) flags.push_back(std::string("--") + name);
    }
    return flags;
}

int relaunchUpdaterAsRoot(const std::string& sudo, const std::string& executable,
                          const std::vector<std::string>& flags) {
    VEL_LOG(INFO, "Relaunching QuarnUpdater as root");
    quarnupdater::printFlowMessage("UPDATER_FLOW_OUTPUT_ELEVATION-REQUIRED_BODY");
    // With a command, -k makes sudo ignore cached credentials, so the password is asked for even
    // shortly after another sudo call.
    std::vector<std::string> arguments{"-k", executable};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    auto launched = vel::foundation::process::launchProcess(sudo, arguments, {}, false, false);
    if (launched.isError()) {
        const auto& error = launched.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to relaunch QuarnUpdater as root: {}", error.message);
        // Uses the launch error's own code where there is one, else -1, which a shell shows as
        // 255.
        return error.code.value_or(-1);
    }
    auto waited = vel::foundation::process::waitForExitCode(launched.peekUnchecked());
    if (waited.isError()) {
        VEL_LOG(ERROR, "Failed waiting for sudo-relaunched QuarnUpdater: {}", waited.peekErrorUnchecked());
        return -1;
    }
    // Passes on sudo's exit code, which is that of the updater it ran once the command was
    // started.
    return waited.peekUnchecked();
}

int app_main(int argc, char** argv) {
    std::vector<std::string> normalized = normalizeUpdaterArguments(argc, argv);
    std::vector<char*> normalizedArgv;
    // The pointers refer to the buffers of the strings in normalized, so that vector must not
    // change or go away while they are in use. The closing null pointer follows the convention for
    // argv.
    for (std::string& argument : normalized) normalizedArgv.push_back(argument.data());
    normalizedArgv.push_back(nullptr);
    // --help and a wrong option end the process before anything exists (no sudo either).
    if (auto exit = usage::checkCommandLine(static_cast<int>(normalized.size()), normalizedArgv.data(), updaterUsage(),
                                            updaterFlagOptions(), {}))
        return *exit;
    if (shouldExitBeforeStartup()) return -3;
    auto parser = std::make_unique<vel::foundation::CommandLineParser>(static_cast<int>(normalized.size()),
                                                                       normalizedArgv.data());
    registerUpdaterCommandLineOptions(*parser);

    vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
    AppCore::Configuration configuration;
    configuration.argc = argc;
    configuration.argv = argv;
    configuration.appName = kAppName;
    configuration.workQueues = {vel::foundation::WorkQueueParams("global-compute"),
                                vel::foundation::WorkQueueParams("global-io")};
    configuration.loadAppResourceFile = false;
    configuration.enableCrashHandling = true;
    const vel::foundation::CommandLineParser& options = *parser;
    // Captures the parser by reference, so the parser has to outlive the core; it is released only
    // after the core's scope has ended.
    configuration.applyDefaultConfigurationFn = [&options](ConfigSystem& config) {
        applyUpdaterOptions(options, config);
    };

    int exitCode = 0;
    {
        AppCore core(configuration);
        core.preInit();
        ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
        // The run waits on "global-io" for an answer delivered on it: one worker would hang.
        const int32_t ioThreads = config.get<int32_t>(kIoThreadCount, 6);
        // Raised before core.init(), with the earlier value kept in ioThreads for the warning
        // afterwards. A configured 1 becomes 2, while the default of 6 is left alone.
        if (ioThreads < 2) config.set(kIoThreadCount, 2, ConfigScope::App, config.hasOverride(kIoThreadCount));
        core.init();
        if (ioThreads < 2)
            VEL_LOG(WARN, "{} of {} raised to 2: the update waits on that queue for its answer", kIoThreadCount,
                    ioThreads);

        domain::settings::machine::loadMachineSettingsToConfigSys();
        // Added after the machine settings were loaded, so loading them does not trigger saving
        // them again. The id is kept to remove the listener before the core ends.
        const uint32_t listener =
                config.onChanged().addListener({[](ConfigScope scope, const std::string& key) {
                                                    domain::settings::machine::saveOnMachineScopeChange(scope, key);
                                                },
                                                ConfigSystem::ChangedEvent::nextId(),
                                                {"", "app_main", __LINE__}});

        // Both results are kept so that the teardown stops only what really started.
        const bool networkStarted = vel::services::platform::networkState::init(config);
        const bool sdkStarted = startNetworkSdk(kAppName);
        initHttpServiceCommon();
        Singleton<vel::services::experimentation::StatsigExperimentationSystem>::create(
                resourceText(":/config/features.json"));
        Singleton<vel::foundation::ITelemetry>::createDerived<vel::services::telemetry::TelemetryManagerV2>(
                kAppName, resourceText(":/config/telemetry.toml"))
                .resumeProcessing();
        setUpLocalization();
        vel::services::language::init();

        // This comes after localization is set up because the relaunch prints a translated
        // message. The root process goes through app_main from the start and brings up services of
        // its own.
        if (!vel::foundation::process::isRunningAsRoot()) {
            exitCode = relaunchUpdaterAsRoot(kSudo, ownExecutable(), forwardedUpdaterFlags(options));
        } else {
            // Blocks the main thread until the run and its closing wait are over, so the services
            // are not taken down while the worker still uses them.
            exitCode = quarnupdater::startUpdate().get();
        }

        // Language goes first and the network last, so telemetry and experimentation are destroyed
        // while the HTTP client and the network are still there.
        vel::services::language::term();
        destroyIfPresent<vel::foundation::ITelemetry>();
        destroyIfPresent<vel::services::experimentation::StatsigExperimentationSystem>();
        destroyIfPresent<vel::services::IHttpClient>();
        if (sdkStarted) stopNetworkSdk();
        if (networkStarted) vel::services::platform::networkState::shutdown();
        config.onChanged().remove(listener);
        core.term();
    }
    parser.reset();
    vel::foundation::detail::termAssertions();
    return exitCode;
}

}  // namespace vel::apps
