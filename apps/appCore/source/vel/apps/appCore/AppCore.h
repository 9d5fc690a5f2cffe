#pragma once

#include <vel/apps/appCore/WorkerThreadManager.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/memory/MallocAllocator.h>

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/platform/Login.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps {

// Default number of worker threads of a queue: 6 for "global-compute" and
// "global-io", 0 for the queues served otherwise; an unknown name is reported
// and gets 0.
int32_t getDefaultWorkQueueThreadCount(const std::string& name);

// Whether the developer configuration file may turn developer mode on: a
// regular file (not a link) owned by root or by this process's user that
// nobody else may write. A file planted in a shared folder never does.
bool isTrustedDeveloperConfigFile(const std::string& path);

// Gives the crash handling, when there is one, the logger's two files.
void passLogPathsToCrashHandling(const std::string& log, const std::string& verboseLog);

// How startApp runs a program: as the caller, or (Lower) as the console user when the caller is
// root.
enum class PrivilegeLevel : int32_t { Same = 0, Lower = 1 };

// Asked first by every program entry; a true answer ends the program before it starts. Never on
// this platform.
bool shouldExitBeforeStartup();

// The folder that holds a suite executable, by its build folder ("crashReporter") and name as the
// application directory table lists them, in the bundle form "<install>/<Name>.app/Contents/MacOS"
// (which installedExecutable maps to <install>/<Name>); empty, with a log line, for a build folder
// the table lacks or a name it gives another entry.
std::string getAppDirectoryFor(const std::string& appBuildFolder, const std::string& appName);
// Starts the executable of a bundle path (mapped into the install folder) with the arguments, as
// no child of this process. With Lower from root it runs as the console user in that user's
// environment (loweredEnvironment), and without one it is not started (a GUI is never started as
// root). True when it was started.
bool startApp(const std::string& bundlePath, const std::vector<std::string>& arguments, PrivilegeLevel level);
// Starts <folder>/<name> (a bundle form mapped as startApp maps it) with the arguments as startApp
// does. False, with an ERROR line, when it is no regular executable file ("Missing executable")
// or could not be started.
bool startExecutable(const std::string& folder, const std::string& name, const std::vector<std::string>& arguments,
                     PrivilegeLevel level);
// The environment of a program started for the console user from root: the current one (PATH,
// LANG, QUARN_* ...) without root's HOME, USER, LOGNAME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, DISPLAY, WAYLAND_DISPLAY, XAUTHORITY and
// DBUS_SESSION_BUS_ADDRESS; then the user's HOME (password database), USER and LOGNAME,
// XDG_RUNTIME_DIR "/run/user/<uid>" when that folder is the user's, the session's DISPLAY,
// WAYLAND_DISPLAY "wayland-0" for a Wayland session whose socket is there, and XAUTHORITY: the
// session leader's, else the user's ~/.Xauthority, each only as a regular file of the user's.
std::vector<std::string> loweredEnvironment(const vel::platform::ConsoleSession& user, char** current);
// Who sits at the console; logind's answer unless a test installed its own (empty: logind).
void setConsoleSessionSource(std::function<vel::platform::ConsoleSession()> source);
// The console session the lowered starts run as, from that source.
vel::platform::ConsoleSession currentConsoleSession();
// With "app.multipleInstances" on and "user.profile" set: "-enableMultipleInstances" and
// "-profile=<profile>".
void appendMultipleInstanceArgs(std::vector<std::string>& arguments);
// Starts QuarnLaunchHelper from the install folder with the arguments and then the multi-instance
// ones, as the console user when the caller is root (startExecutable, Lower). True when it was
// started. The service's SuiteUtils::startLaunchHelper goes through the agent instead.
bool startLaunchHelper(const std::vector<std::string>& arguments);
// The crash reporter's executable path as start-up resolved it; tests put another in its place.
const std::string& crashReporterPath();
void setCrashReporterPath(std::string path);

namespace AppConfigUtil {
// In developer mode only: empties the override layer, then reads "override.cfg" and, with a
// multi-instance profile, "override-<profile>.cfg" from the developer configuration folder.
void loadOverrideConfigs(vel::config::ConfigSystem& config);
}  // namespace AppConfigUtil

// The application core: the configuration store, resources, logging, crash handling, work
// queues and their worker threads.
class AppCore {
public:
    struct ResourceFile {
        std::string fileName;  // beside the executable unless absolute
        std::string mapRoot;
    };
    struct Configuration {
        int argc = 0;
        char** argv = nullptr;
        std::string appName;
        std::vector<vel::foundation::WorkQueueParams> workQueues;
        // Load "<appName>.rcc.enc" before the listed resource files.
        bool loadAppResourceFile = true;
        bool enableOnlineServices = true;
        bool enableCrashHandling = true;
        // The last two flags are read by no code yet.
        bool fourthFlag = true;
        bool fifthFlag = false;
        std::vector<ResourceFile> resourceFiles;
        std::function<void(vel::config::ConfigSystem&)> applyDefaultConfigurationFn;

        // A suite process's: its arguments and name, and the queues every one runs ("kernel0",
        // "global-compute", "global-io", and "main" on Qt's main thread).
        static Configuration suiteProcess(int argc, char** argv, std::string appName);
    };

    // Both install the core's allocator ("default") as the libraries' default allocator; the
    // destructor removes it.
    AppCore();
    explicit AppCore(const Configuration& configuration);
    virtual ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // Loads the resource files (into the resource manager, made here when there is none) and
    // hands each to addResourceData.
    virtual void loadResources();
    virtual void addResourceData(const std::string& name, const std::string& data, const std::string& mapRoot);

    // Resources first; then configurable mode, decided once from the developer configuration
    // folder's "override.cfg"; then the configuration store (made when there is none), the
    // application's default configuration and, in configurable mode, the override files.
    void preInit();
    // Records the environment that "app.environment" names ("production" by default) for the
    // rest of the process, as Singleton<vel::foundation::Environment>.
    void processStaticConfiguration(const vel::config::ConfigSystem& config);
    // Work queues, crash handling (when enabled), the log files and the crash client's log
    // paths. Telemetry that cannot be sent yet is kept in pendingTelemetry().
    void init();

    const Configuration& configuration() const { return mConfiguration; }
    const std::vector<vel::foundation::TelemetryEvent>& pendingTelemetry() const { return mPendingTelemetry; }

    // The process's crash handling (Singleton<ExceptionSystem>): made before anything else of the
    // process, destroyed after everything else.
    void startCrashHandling(const std::string& appPath);
    void stopCrashHandling();

    // Sets gDeveloperMode from the developer configuration file, once, before
    // any configuration is loaded.
    static void settleDeveloperMode(const std::string& developerConfigFile);

    // Builds the queues and starts each queue's configured number of workers
    // ("app.workQueue.{name}.threadCount").
    void prepareWorkQueues(const std::vector<vel::foundation::WorkQueueParams>& wqParams,
                           const vel::config::ConfigSystem& config);

    // Creates the process's logger with the process clock (made here when there is none) and
    // opens its files: "logging.directoryOverride" (default: the logs folder) and
    // "logging.fileNameOverride" (default: appName), limits 4 MiB and 12 MiB. A failure to open
    // is sent as "diags.logs.erro" and leaves logging off. Returns the two log paths.
    std::pair<std::string, std::string> startLogging(const vel::config::ConfigSystem& config,
                                                     const std::string& appName);

    // Stops submission and the workers in order, then ends the queue system; then what init and
    // preInit made: the logger, the crash handling, the resource manager and the store.
    void term();
    // Empties the logger singleton, destroys the logger (its writer drains and writes
    // "goodbye"), then the clock it was given when this core made it.
    void stopLogging();

    bool isInitialized() const { return mInitialized; }
    const WorkerThreadManager& workers() const { return mWorkers; }

protected:
    Configuration& mutableConfiguration() { return mConfiguration; }

private:
    void stopWorkQueues();
    // The resource manager and the store, when preInit made them.
    void releaseStartupServices();

    vel::foundation::MallocAllocator mDefaultAllocator{"default"};
    Configuration mConfiguration;
    std::vector<vel::foundation::TelemetryEvent> mPendingTelemetry;
    bool mOwnsResources = false;
    bool mOwnsConfig = false;
    bool mOwnsEnvironment = false;
    WorkerThreadManager mWorkers;
    bool mInitialized = false;
    bool mOwnsClock = false;
    bool mOwnsLogger = false;
    bool mOwnsObjectCache = false;
    bool mOwnsCrashHandling = false;
};

}  // namespace vel::apps

namespace vel::foundation::suite {

// One program of the suite: the key its callers name it by and its executable's name.
struct AppDirectoryEntry {
    const char* key;
    const char* executable;
};

// Every program of the suite, one entry each.
const std::vector<AppDirectoryEntry>& appDirectoryTable();

}  // namespace vel::foundation::suite
