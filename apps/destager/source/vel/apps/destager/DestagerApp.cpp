/*
 * Runs the destager from command line to exit code. app_main first checks the arguments strictly,
 * then brings up the application core, loads the machine settings, parses the arguments and hands
 * them to runDestage. That validates the install location, applies the update and, for an install
 * or repair, starts the background service. The result is saved to the machine settings before the
 * suite is relaunched, so the programs started find it on disk. The attempt count and correlation
 * id are reset last, because error records read them during the work.
 */
#include <vel/apps/destager/DestagerApp.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ShutdownTimeout.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AuthRaiser.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string_view>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnDestager";
constexpr const char kLaunchHelper[] = "QuarnLaunchHelper";
constexpr const char kDesktopClient[] = "QuarnDesktop";

std::mutex gStarterMutex;
std::function<ServiceStartStatus()> gStarter;  // guarded by gStarterMutex

// Calls the replacement starter if one is set, else startBgService. The replacement runs with
// gStarterMutex held, so it must not call setBgServiceStarter: the mutex is not recursive.
ServiceStartStatus startService() {
    {
        std::lock_guard lock(gStarterMutex);
        if (gStarter) return gStarter();
    }
    const ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    BgServiceStart how;
    // Either setting is enough to have the service started as a plain executable.
    how.asExecutable = config.get<bool>("app.runBgsAsExe", false) || config.get<bool>("app.multipleInstances", false);
    return startBgService(how);
}

// The service's start status 1 to 6 as 36 to 41; Success as 0.
DestagingResult fromServiceStatus(ServiceStartStatus status) {
    // Success is matched first and so never gets the offset of 35; a status of 3, for example,
    // becomes result 38.
    if (status == ServiceStartStatus::Success) return DestagingResult::Success;
    return static_cast<DestagingResult>(35 + static_cast<int32_t>(status));
}

// For log lines: an argument that contains a space is not quoted, so the text cannot be split back
// into its arguments.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// As root the programs run as the console user; with none, nothing is started.
bool consoleUserPresent() {
    // Without root there is no session to look up: the started programs run as the current user.
    if (!foundation::process::isRunningAsRoot()) return true;
    const platform::ConsoleSession session = currentConsoleSession();
    // A console session that belongs to uid 0 does not count as a user to run programs as.
    return session.state == platform::ConsoleSession::State::User && session.uid != 0;
}

// Chooses what to start after an update. Success starts the launch helper, attended or not; a
// failure starts the desktop client with the result code if the update was attended, and nothing
// if it ran in the background.
void relaunch(const DestagerArgs& args, DestagingResult result) {
    if (result != DestagingResult::Success && !args.attended) {
        VEL_LOG(INFO, "Background update attempt failed, not relaunching");
        return;
    }
    // Read from the service's unit again, after the swap has been done.
    const fs::Path install = getInstallLocation();
    if (result == DestagingResult::Success) {
        const std::vector<std::string> arguments = launchHelperArguments(args);
        VEL_LOG(INFO, "Starting Launch Helper, args[{}]", joined(arguments));
        if (!consoleUserPresent()) {
            VEL_LOG(INFO, "No console user to start the launch helper as, not starting it");
            return;
        }
        (void)startExecutable(install.string(), kLaunchHelper, arguments, PrivilegeLevel::Lower);
        return;
    }
    const std::vector<std::string> arguments = desktopClientArguments(result);
    VEL_LOG(INFO, "Starting Desktop app, args[{}]", joined(arguments));
    if (install.empty()) {
        VEL_LOG(ERROR, "path is not an app [{}]", install.string());
        return;
    }
    (void)startApp(fs::joinPath(install.string(), kDesktopClient), arguments, PrivilegeLevel::Lower);
}

}  // namespace

// Reads the arguments leniently: what it does not understand leaves the defaults of DestagerArgs
// standing, and a later argument overrides an earlier one. In app_main the strict check has
// already refused such input, so a new option has to be added to both functions.
DestagerArgs parseDestagerArgs(int argc, char** argv) {
    DestagerArgs args;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string argument = vel::foundation::trim(std::string(argv[i]));
        if (argument.empty()) continue;
        // A bare "--" has just two characters and is not a value option; it goes on to the flag
        // test, where "-" matches nothing.
        if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
            const size_t equals = argument.find('=');
            if (equals == std::string::npos) continue;
            // For "--action=repair" the '=' is at index 8, so the name is the 6 characters from
            // index 2, "action", and the value is "repair". The split is at the first '=', so a
            // value may contain more of them.
            const std::string name = argument.substr(2, equals - 2);
            const std::string value = argument.substr(equals + 1);
            if (name == "launchHelperArgument") {
                args.launchHelperArgument = value;
            } else if (name == "action") {
                if (value == "install") args.action = DestageAction::Install;
                if (value == "update") args.action = DestageAction::Update;
                if (value == "repair") args.action = DestageAction::Repair;
            } else if (name == "mode") {
                if (value == "unspecified") args.mode = DestageMode::Unspecified;
                if (value == "normal") args.mode = DestageMode::Normal;
                if (value == "luna") args.mode = DestageMode::Luna;
                if (value == "tamber") args.mode = DestageMode::Tamber;
            }
            continue;
        }
        // A leading '/' marks an option just as '-' does, so an absolute path is read as a flag,
        // not as a plain word.
        if (argument[0] != '-' && argument[0] != '/') continue;
        const std::string_view flag = std::string_view(argument).substr(1);
        // One leading character has been cut off, so "-noclient" and "/noclient" both arrive here
        // as "noclient".
        if (flag == "noclient") args.attended = false;
        if (flag == "no-desktop-shortcut") args.noDesktopShortcut = true;
    }
    return args;
}

// Printed for a help request and below a refusal. Its list of options has to be kept in step with
// what checkDestagerCommandLine accepts.
std::string destagerUsage() {
    return "usage: QuarnDestager [--action=install|update|repair] [--mode=unspecified|normal|luna|tamber]\n"
           "                     [--launchHelperArgument=<value>] [-noclient] [-no-desktop-shortcut]\n"
           "Puts a staged client update in place: run from the staged client by the background service or by\n"
           "QuarnUpdater while no other program of the suite runs. It finds the installed client through the\n"
           "background service's unit, swaps the staged one in, records the outcome in the machine settings and\n"
           "starts the suite again.\n"
           "  --action=<action>              install, update (the default) or repair\n"
           "  --mode=<mode>                  accepted; no effect\n"
           "  --launchHelperArgument=<value> handed on to the launch helper started after an update\n"
           "  -noclient (or /noclient)       do not start the desktop client afterwards\n"
           "  -no-desktop-shortcut           accepted; no effect\n"
           "  --help                         prints this text and does nothing else\n"
           "Exit status: 0 for an update whatever its outcome, else the result (24: the install location is\n"
           "unknown); 2 for a bad command line.\n";
}

// Goes through the arguments from left to right and stops at the first that decides: "-h --bogus"
// prints the usage and gives 0, "--bogus -h" gives 2. It uses no application service, so it can
// run before the core exists.
std::optional<int> checkDestagerCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const auto refuse = [&](const std::string& why) {
        err << kAppName << ": " << why << "\n" << destagerUsage() << std::flush;
        return std::optional<int>(2);
    };
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string argument = vel::foundation::trim(std::string(argv[i]));
        if (argument.empty()) continue;
        // The same form test as in parseDestagerArgs. A word with neither '-' nor '/' in front,
        // such as "now", is refused below.
        const bool valueForm = argument.size() > 2 && argument.compare(0, 2, "--") == 0;
        if (!valueForm && argument[0] != '-' && argument[0] != '/')
            return refuse("unexpected argument [" + argument + "]");
        const std::string_view body = std::string_view(argument).substr(valueForm ? 2 : 1);
        // Compared with the whole body, so "--help" matches but "--help=1" goes on and is refused
        // as an unknown option.
        if (body == "help" || body == "h" || body == "?") {
            out << destagerUsage() << std::flush;
            return 0;
        }
        if (!valueForm) {
            if (body != "noclient" && body != "no-desktop-shortcut") return refuse("unknown option [" + argument + "]");
            continue;
        }
        const size_t equals = body.find('=');
        // Without '=' the position is npos and the name is the whole body. The name is therefore
        // checked first: "--foo" is reported as unknown, "--action" as lacking its value.
        const std::string_view name = body.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : body.substr(equals + 1);
        if (name != "launchHelperArgument" && name != "action" && name != "mode")
            return refuse("unknown option [" + argument + "]");
        if (equals == std::string_view::npos) return refuse("[" + argument + "] takes its value after '='");
        // An empty value is refused too, as in "--action="; "--launchHelperArgument=" is accepted
        // with an empty value.
        if (name == "action" && value != "install" && value != "update" && value != "repair")
            return refuse("unknown action [" + std::string(value) + "]");
        if (name == "mode" && value != "unspecified" && value != "normal" && value != "luna" && value != "tamber")
            return refuse("unknown mode [" + std::string(value) + "]");
    }
    return std::nullopt;
}

// Takes the parent folder of the program named in the service's launchd plist: a program
// "/Library/Suite/service" gives "/Library/Suite". An unreadable plist gives an empty path, which
// callers must test for.
fs::Path getInstallLocation() {
    using services::platform::ServiceControlManager;
    auto program = services::platform::getLaunchdProgram(ServiceControlManager::getDaemonPlistPath(kBgServiceLabel));
    if (program.isError()) return {};
    return fs::Path(fs::normalizePathNoTrailingSeparator(fs::parentPath(program.peekUnchecked())));
}

DestagingResult validateInstallPath(const DestageContext& context) {
    if (context.installLocation.empty()) {
        VEL_LOG(ERROR, "Unable to determine install location");
        return DestagingResult::InstallLocationUnknown;
    }
    return DestagingResult::Success;
}

// An unattended run passes "-noclient" and drops any launchHelperArgument it was given. An
// attended run with the value x passes --launchHelperArgument="x", where the quotes are part of
// the argument's text. The last argument is added in both cases.
std::vector<std::string> launchHelperArguments(const DestagerArgs& args) {
    std::vector<std::string> arguments;
    if (!args.attended) {
        arguments.push_back("-noclient");
    } else if (!args.launchHelperArgument.empty()) {
        arguments.push_back(vel::expandFormatToStr("--{}=\"{}\"", "launchHelperArgument", args.launchHelperArgument));
    }
    arguments.push_back("-ktcuNoSkip");
    return arguments;
}

// Result 24 becomes -updateDestagerError="24", quotes included.
std::vector<std::string> desktopClientArguments(DestagingResult result) {
    return {vel::expandFormatToStr("-{}=\"{}\"", "updateDestagerError", static_cast<int32_t>(result))};
}

// The staged folder is derived from where this executable lies, so the program has to be run from
// the staged client. An update does not start the service here; app_main calls relaunch for it
// instead.
DestagingResult runDestage(const DestagerArgs& args, const DestageContext& context) {
    DestagingResult result = validateInstallPath(context);
    if (result != DestagingResult::Success) return result;
    const DestagePaths paths =
            makeDestagePaths(context.installLocation, fs::Path(fs::parentPath(context.executablePath.string())));
    // When the service is started below, its status replaces this result, so an install whose swap
    // worked can still end with a code from 36 up.
    result = destager::applyUpdate(args, paths);
    if (result == DestagingResult::Success && args.action != DestageAction::Update)
        result = fromServiceStatus(startService());
    return result;
}

// A failed update is not visible in the exit status: it is found in "machine.destageResult", the
// log and, when attended, the argument given to the desktop client.
int exitCodeFor(const DestagerArgs& args, DestagingResult result) {
    return args.action == DestageAction::Update ? 0 : static_cast<int>(result);
}

// Takes the lock that startService holds during its call, so a change waits until a running
// starter has returned.
void setBgServiceStarter(std::function<ServiceStartStatus()> starter) {
    std::lock_guard lock(gStarterMutex);
    gStarter = std::move(starter);
}

// The order of the steps matters throughout: settings are loaded before anything reads or adds to
// them, the result is saved before programs are started, and the listener and the timeout guard
// are removed before the core ends.
int app_main(int argc, char** argv) {
    // Taken first, so the saved duration includes bringing up the core; the clock is read again
    // before the save, so relaunching is not counted.
    const auto start = std::chrono::steady_clock::now();
    if (auto exit = checkDestagerCommandLine(argc, argv, std::cout, std::cerr)) return *exit;
    // A parent process sees the low 8 bits of the status, so -3 appears as 253.
    if (shouldExitBeforeStartup()) return -3;
    AppCore::Configuration configuration;
    configuration.argc = argc;
    configuration.argv = argv;
    configuration.appName = kAppName;
    configuration.workQueues = {vel::foundation::WorkQueueParams("global-compute"),
                                vel::foundation::WorkQueueParams("global-io")};
    configuration.loadAppResourceFile = false;
    configuration.enableOnlineServices = false;
    // Declared outside the block so that the value outlives the core, which is destroyed at the
    // block's end.
    int exitCode = 0;
    {
        AppCore core(configuration);
        // Without an installed client there is nothing to update: nothing is written, no scheme
        // handler registered, nothing started. The core's allocator, which the path functions
        // use, is in place from here on.
        if (getInstallLocation().empty()) {
            using services::platform::ServiceControlManager;
            std::cerr << kAppName << ": the install location is unknown: the background service's unit ["
                      << ServiceControlManager::getDaemonPlistPath(kBgServiceLabel)
                      << "] is missing or names no program. Nothing was changed.\n"
                      << std::flush;
            return static_cast<int>(DestagingResult::InstallLocationUnknown);
        }

        Singleton<ShutdownTimeout>::create();
        Singleton<services::platform::AuthRaiser>::create();
        vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
        core.preInit();
        core.init();
        Singleton<ShutdownTimeout>::getMutable().init(true);
        // The save further down writes the machine scope as the configuration holds it, and error
        // records are appended to the value found there. Both need the file's contents loaded
        // first.
        domain::settings::machine::loadMachineSettingsToConfigSys();
        ConfigSystem& config = Singleton<ConfigSystem>::getMutable();

        const DestagerArgs args = parseDestagerArgs(argc, argv);
        // Has to be set before runDestage: error records read it to tell "attended" from
        // "background".
        if (args.attended) config.set("runtime.isAttendedUpdate", true, ConfigScope::App);

        const std::string executable = fs::getExecutablePath();
        const DestageContext context{getInstallLocation(), fs::Path(executable)};
        const DestagingResult result = runDestage(args, context);
        const auto code = static_cast<int32_t>(result);
        VEL_LOG(INFO, "{} = [{}].", "machine.destageResult", code);

        const int64_t duration =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // These values are set before the one save, which also carries the error records collected
        // while destaging. The pending mark is cleared whatever the result, so a failed update is
        // not left marked as pending.
        config.set("machine.destageResult", code, ConfigScope::Machine);
        config.set("machine.destageDuration", duration, ConfigScope::Machine);
        config.set("machine.destageAttended", args.attended, ConfigScope::Machine);
        config.set("machine.updatePending", false, ConfigScope::Machine);
        domain::settings::machine::saveMachineSettingsToFile(config.filterByScope(ConfigScope::Machine));
        // Every later machine write reaches the file too.
        const uint32_t listener =
                config.onChanged().addListener({[](ConfigScope scope, const std::string& key) {
                                                    domain::settings::machine::saveOnMachineScopeChange(scope, key);
                                                },
                                                ConfigSystem::ChangedEvent::nextId(),
                                                {"", "app_main", __LINE__}});

        (void)suite::registerUrlSchemeHandlers();
        (void)suite::setThirdPartyAvailability(true);
        VEL_LOG(INFO, "Repairing protocol keys including third party.");

        // An install or repair gets no relaunch; its service was started in runDestage.
        if (args.action == DestageAction::Update) relaunch(args, result);
        // After a failure both values stay, so the next attempt still finds its count and id. For
        // an install or repair, success here includes the start of the service. The listener added
        // above writes these changes to the file.
        if (result == DestagingResult::Success) {
            config.set("machine.updateAttemptCount", 0, ConfigScope::Machine);
            config.set("machine.telemetry.updateCorrelationId", "", ConfigScope::Machine);
        }
        exitCode = exitCodeFor(args, result);

        Singleton<ShutdownTimeout>::getMutable().stopSignalReceived();
        // Configuration changes from here on no longer reach the file through the listener.
        config.onChanged().remove(listener);
        // The guard's thread logs: it is joined before the core takes the logger down.
        Singleton<ShutdownTimeout>::destroy();
        core.term();
    }
    // The assertion handler and the AuthRaiser were set up inside the block but are taken down
    // after it, so both are still there while the core is destroyed.
    vel::foundation::detail::termAssertions();
    Singleton<services::platform::AuthRaiser>::destroy();
    return exitCode;
}

}  // namespace vel::apps
