/*
 * Brings a suite process up and starts other suite programs from it. preInit loads the resources,
 * settles developer mode and fills the configuration store; init needs that store for the queues,
 * crash handling, logging and the crash reporter's path. Launches run from startLaunchHelper
 * through startExecutable to startProgram, which startApp shares; it decides which user the
 * program runs as, and startDetached does the forking. Singletons made during start-up are marked
 * in ownership flags, which releaseStartupServices reads at the end.
 */
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/DetachedStart.h>

#include <vel/apps/InternalUser.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Login.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/MainThreadDispatch.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// One file has two uses: passing the ownership and permission check turns developer mode on, and
// its content is then loaded as the first override file.
constexpr const char kDeveloperConfigFile[] = "override.cfg";

std::mutex gConsoleSourceMutex;
std::function<vel::platform::ConsoleSession()> gConsoleSource;  // guarded by gConsoleSourceMutex

// Written once by AppCore::init on the start-up thread, read by the crash notification.
std::string gCrashReporterPath;

// For log lines only. Nothing is quoted, so the arguments "a b" and "c" read as "a b c"; the start
// itself uses the vector.
std::string joinArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// The check for '=' keeps a name from matching a longer one: USER matches "USER=x" but not
// "USERNAME=x". The character after the name is read only once the name itself has matched, so it
// is at worst the terminating zero.
bool startsWithName(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// A folder of the user's own, not a link.
bool isFolderOf(const std::string& path, uint32_t uid) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
}

bool isSocketOf(const std::string& path, uint32_t uid) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == uid;
}

// A relative path would be resolved against this process's working folder rather than the
// session's, so it is refused before the file is looked at.
bool isFileOf(const std::string& path, uint32_t uid) {
    struct stat info {};
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == uid;
}

// The session's X key: the one its leader was started with, else the user's own ~/.Xauthority;
// only a file of the user's (no link), so never root's. Empty when there is none.
std::string sessionXauthority(const vel::platform::ConsoleSession& user, const std::string& home) {
    if (isFileOf(user.xauthority, user.uid)) return user.xauthority;
    // Without the test for an empty home, the path would become "/.Xauthority" in the root folder.
    if (!home.empty() && isFileOf(home + "/.Xauthority", user.uid)) return home + "/.Xauthority";
    return {};
}

}  // namespace

// Copies the current entries except the replaced names, then appends the user's own, so no
// replaced name appears twice. A value that cannot be found for the user is left out rather than
// set empty. The three XDG folders for configuration, data and cache and the D-Bus address are
// removed and not set again. A null "current" gives the user's entries alone.
std::vector<std::string> loweredEnvironment(const vel::platform::ConsoleSession& user, char** current) {
    // Root's own places and session; the user's come from the password database and logind.
    static constexpr std::string_view kReplaced[] = {"HOME",
                                                     "USER",
                                                     "LOGNAME",
                                                     "XDG_RUNTIME_DIR",
                                                     "DISPLAY",
                                                     "WAYLAND_DISPLAY",
                                                     "XDG_CONFIG_HOME",
                                                     "XDG_DATA_HOME",
                                                     "XDG_CACHE_HOME",
                                                     "XAUTHORITY",
                                                     "DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::string> environment;
    for (char** entry = current; entry != nullptr && *entry != nullptr; ++entry) {
        bool replaced = false;
        for (std::string_view name : kReplaced) replaced = replaced || startsWithName(*entry, name);
        if (!replaced) environment.emplace_back(*entry);
    }
    const std::string home = vel::platform::homeOfUser(user.uid);
    if (!home.empty()) environment.push_back("HOME=" + home);
    environment.push_back("USER=" + user.name);
    environment.push_back("LOGNAME=" + user.name);
    const std::string runtime = vel::expandFormatToStr("/run/user/{}", user.uid);
    // For uid 1000 this looks at "/run/user/1000". The answer also decides about Wayland below,
    // because the socket lives in that folder.
    const bool hasRuntime = isFolderOf(runtime, user.uid);
    if (hasRuntime) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (!user.display.empty()) environment.push_back("DISPLAY=" + user.display);
    // Clients resolve a plain Wayland display name against XDG_RUNTIME_DIR, so the two variables
    // are set together or not at all.
    if (user.type == "wayland" && hasRuntime && isSocketOf(runtime + "/wayland-0", user.uid)) {
        environment.push_back("WAYLAND_DISPLAY=wayland-0");
    }
    if (const std::string xauthority = sessionXauthority(user, home); !xauthority.empty())
        environment.push_back("XAUTHORITY=" + xauthority);
    return environment;
}

namespace {

// How long a program started as another user may take to reach its exec: till then it is that
// user's process, which the user can stop.
constexpr std::chrono::milliseconds kLoweredStartLimit{5000};

// Runs the program with the arguments (no shell) in a grandchild of its own session, so it is no
// child of ours; with a user, as that user (its groups, then its ids) with that user's
// environment (loweredEnvironment). Only the standard streams reach it. "" when it runs, else why
// not: the grandchild's pid and an exec failure come back over a close-on-exec pipe
// (awaitDetachedStart). With a user the wait for its exec is bounded, and a grandchild that did
// not get there in time is killed.
std::string startDetached(const std::string& program, const std::vector<std::string>& arguments,
                          const vel::platform::ConsoleSession* user) {
    // Everything the children need is made here: after fork they may not allocate.
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // Pointers are taken only after "texts" is complete. Adding a string later could move the
    // others and leave argv pointing at freed memory; the same holds for environmentTexts and
    // envp. Both arrays end with the null pointer that exec requires.
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    if (user != nullptr) {
        environmentTexts = loweredEnvironment(*user, environ);
        for (std::string& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
    }
    std::vector<gid_t> groups;
    if (user != nullptr) {
        // getgrouplist fails when the array is too small and puts the needed number into count.
        // With 40 groups the first call fails with 40, the array grows to 41, the second call
        // succeeds and the resize below trims it to 40. The extra element makes the array grow
        // even if count comes back unchanged.
        int count = 32;
        groups.resize(static_cast<size_t>(count));
        while (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count) + 1);
            count = static_cast<int>(groups.size());
        }
        groups.resize(static_cast<size_t>(count));
    }
    int channel[2];
    // Close-on-exec lets a successful exec close the grandchild's write end by itself, while a
    // failed exec leaves it open for the error record.
    if (::pipe2(channel, O_CLOEXEC) != 0) return vel::expandFormatToStr("pipe: {}", std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return vel::expandFormatToStr("fork: {}", std::strerror(error));
    }
    if (child == 0) {
        ::close(channel[0]);
        // Used in both children. It leaves through _exit so that the exit handlers and buffered
        // output copied from the parent do not run a second time.
        const auto fail = [&](int error) {
            sendStartRecord(channel[1], StartRecordKind::Error, error);
            ::_exit(127);
        };
        ::setsid();
        // After setsid the first child leads the new session. The second fork gives a process that
        // is not the leader and so cannot pick up a controlling terminal, and which is handed to
        // another parent once the first child exits.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) fail(errno);
        if (grandchild != 0) {
            // Only this child learns the grandchild's pid from fork, and the caller needs it to
            // kill a start that takes too long.
            sendStartRecord(channel[1], StartRecordKind::Pid, grandchild);
            ::_exit(0);
        }
        // The order matters: once the user id is given up, the process may no longer change its
        // groups or group id. Real, effective and saved ids are all set, so the program cannot
        // switch back to root.
        if (user != nullptr &&
            (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
             ::setresuid(user->uid, user->uid, user->uid) != 0)) {
            fail(errno);
        }
        // Closes all descriptors from 3 upwards except the pipe's write end, still needed to
        // report a failed exec. With the write end at 5, this closes 3 and 4 and the next call
        // closes 6 and above. At 3 there is nothing below to close, and the range 3 to 2 would be
        // invalid.
        if (channel[1] > 3) ::close_range(3, static_cast<unsigned>(channel[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(channel[1]) + 1, ~0U, 0);
        // A signal mask survives exec, so signals blocked in the calling thread would otherwise
        // stay blocked in the new program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (user != nullptr) {
            ::execve(program.c_str(), argv.data(), envp.data());
        } else {
            ::execv(program.c_str(), argv.data());
        }
        // Reached only when exec failed, since a successful one does not return.
        fail(errno);
    }
    ::close(channel[1]);
    // The first child (ours, root's) ends at once; after it only the grandchild holds the pipe.
    int status = 0;
    // Reaps the first child so that it does not stay a zombie, retrying when a signal interrupts
    // the wait. The status is not examined; the outcome comes over the pipe. Our own write end is
    // closed before this, as the pipe could not reach its end while we held it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    const StartAnswer answer =
            awaitDetachedStart(channel[0], user != nullptr ? std::optional(kLoweredStartLimit) : std::nullopt);
    ::close(channel[0]);
    // An empty string is the success value, so every other outcome has to produce some text.
    switch (answer.outcome) {
    case StartAnswer::Outcome::Started: return {};
    case StartAnswer::Outcome::Failed: return std::strerror(answer.error);
    case StartAnswer::Outcome::TimedOut:
        // startApp's callers log no failure: this one is always seen.
        VEL_LOG(WARN, "[{}] did not reach its exec within {} ms; it was killed", program, kLoweredStartLimit.count());
        return vel::expandFormatToStr("{} did not start within {} ms and was killed", program,
                                      kLoweredStartLimit.count());
    case StartAnswer::Outcome::NoAnswer: break;
    }
    return "no answer from the starting process";
}

// startApp's work, with the reason of a failure.
bool startProgram(const std::string& bundlePath, const std::vector<std::string>& arguments, PrivilegeLevel level,
                  std::string& failure) {
    // startExecutable passes a path it has already mapped, so the mapping has to leave such a path
    // unchanged.
    const std::string program = vel::platform::installedExecutable(bundlePath);
    // Lower makes a difference only for root. Any other caller takes the else branch and starts
    // the program as itself, as does Same from root.
    if (level == PrivilegeLevel::Lower && ::geteuid() == 0) {
        const vel::platform::ConsoleSession session = currentConsoleSession();
        // A console session of root's own counts as no user, since starting as uid 0 would lower
        // nothing.
        if (session.state != vel::platform::ConsoleSession::State::User || session.uid == 0) {
            VEL_LOG(WARN, "No console user to start [{}] as; not starting it as root", program);
            failure = "no console user";
            return false;
        }
        VEL_LOG(INFO, "Starting app at lower privilege [{}] with arguments [{}]", program, joinArguments(arguments));
        failure = startDetached(program, arguments, &session);
    } else {
        failure = startDetached(program, arguments, nullptr);
    }
    return failure.empty();
}

// "ok" tells whether the file could be opened, so an empty file (true, empty text) differs from an
// unreadable one (false, empty text).
std::string readWhole(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return ok ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

}  // namespace

void setConsoleSessionSource(std::function<vel::platform::ConsoleSession()> source) {
    std::lock_guard lock(gConsoleSourceMutex);
    gConsoleSource = std::move(source);
}

// The source is called with the mutex held, so it must not call this function or
// setConsoleSessionSource itself.
vel::platform::ConsoleSession currentConsoleSession() {
    std::lock_guard lock(gConsoleSourceMutex);
    return gConsoleSource ? gConsoleSource() : vel::platform::consoleSession();
}

bool shouldExitBeforeStartup() { return false; }

// Both names have to match the same row: "updater" with "QuarnUpdater" finds its folder, while
// "updater" with "QuarnLauncher" gives the empty string although both exist in the table.
std::string getAppDirectoryFor(const std::string& appBuildFolder, const std::string& appName) {
    for (const auto& entry : vel::foundation::suite::appDirectoryTable()) {
        if (appBuildFolder == entry.key && appName == entry.executable)
            return vel::expandFormatToStr("{}/{}.app/Contents/MacOS", vel::platform::installFolder(), appName);
    }
    VEL_LOG(ERROR, "getAppDirectoryFor failed.  appBuildFolder[{}] appName[{}]", appBuildFolder, appName);
    return {};
}

const std::string& crashReporterPath() { return gCrashReporterPath; }

// No lock guards the path, and crashReporterPath returns a reference to it, so it must not be
// replaced while another thread may be reading.
void setCrashReporterPath(std::string path) { gCrashReporterPath = std::move(path); }

// Drops the reason of a failure; startExecutable is the variant that logs it.
bool startApp(const std::string& bundlePath, const std::vector<std::string>& arguments, PrivilegeLevel level) {
    std::string failure;
    return startProgram(bundlePath, arguments, level, failure);
}

bool startExecutable(const std::string& folder, const std::string& name, const std::vector<std::string>& arguments,
                     PrivilegeLevel level) {
    const std::string path = vel::platform::installedExecutable(vel::fs::joinPath(folder, name));
    struct stat info {};
    // stat follows links, so a link to an executable file is accepted. access checks for the
    // caller's real user, not for the console user; if that user may not run the file, the exec
    // fails and startProgram reports it.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        VEL_LOG(ERROR, "Missing executable: [{}]", path);
        return false;
    }
    std::string failure;
    if (!startProgram(path, arguments, level, failure)) {
        VEL_LOG(ERROR, "Failed to start executable [{}]. [{}]", path, failure);
        return false;
    }
    return true;
}

// Adds both arguments or neither. With the profile "test" they are "-enableMultipleInstances" and
// "-profile=test"; without a store, the setting or a profile, the vector is left untouched.
void appendMultipleInstanceArgs(std::vector<std::string>& arguments) {
    const ConfigSystem* config = Singleton<ConfigSystem>::getMutableUnchecked();
    if (config == nullptr || !config->get<bool>("app.multipleInstances", false)) return;
    const std::string profile = config->get<std::string>("user.profile", "");
    if (profile.empty()) return;
    arguments.push_back(vel::expandFormatToStr("-{}", "enableMultipleInstances"));
    arguments.push_back(vel::expandFormatToStr("-{}={}", "profile", profile));
}

bool startLaunchHelper(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = arguments;
    appendMultipleInstanceArgs(all);
    // appDirectoryTable has to keep this exact pair; otherwise the folder is empty and the helper
    // is not started.
    const std::string folder = getAppDirectoryFor("launchHelper", "QuarnLaunchHelper");
    if (folder.empty()) return false;
    return startExecutable(folder, "QuarnLaunchHelper", all, PrivilegeLevel::Lower);
}

void AppConfigUtil::loadOverrideConfigs(ConfigSystem& config) {
    if (!vel::gDeveloperMode.load()) return;
    // Held from the clearing to the last load, so code that takes the same mutex does not see the
    // override layer half filled.
    std::lock_guard lock(config.getMutex());
    config.clearOverrides();
    (void)config.loadFile(vel::PlatformUtils::getDevConfigFilePath(kDeveloperConfigFile), true, ConfigScope::App);
    // Read after "override.cfg" is loaded, so the values that file sets can count here. A profile
    // "test" then selects "override-test.cfg", while "a/b" selects no file.
    const std::string profile =
            config.get<bool>("app.multipleInstances", false) ? config.get<std::string>("user.profile", "") : "";
    // The profile comes from the command line: it names a file in the folder, never a path.
    if (!profile.empty() && profile.find('/') == std::string::npos && profile != "..") {
        (void)config.loadFile(
                vel::PlatformUtils::getDevConfigFilePath(vel::expandFormatToStr("override-{}.cfg", profile)), true,
                ConfigScope::App);
    }
}

AppCore::AppCore() { Quarn::Allocator::SetDefaultAllocator(&mDefaultAllocator); }

// Keeps the argv pointer without copying the strings, so they must outlive the configuration.
// "main" carries a dispatch function to Qt's main thread, which fits its default of no worker
// threads.
AppCore::Configuration AppCore::Configuration::suiteProcess(int argc, char** argv, std::string appName) {
    Configuration configuration;
    configuration.argc = argc;
    configuration.argv = argv;
    configuration.appName = std::move(appName);
    configuration.workQueues = {
            vel::foundation::WorkQueueParams("kernel0"),
            vel::foundation::WorkQueueParams("global-compute"),
            vel::foundation::WorkQueueParams("global-io"),
            vel::foundation::WorkQueueParams("main", &vel::services::qtUtils::dispatchToQtMainThread),
    };
    return configuration;
}

AppCore::AppCore(const Configuration& configuration) : mConfiguration(configuration) {
    Quarn::Allocator::SetDefaultAllocator(&mDefaultAllocator);
}

// The allocator is a member of this object, so it has to be withdrawn here, before the members are
// destroyed.
AppCore::~AppCore() { Quarn::Allocator::SetDefaultAllocator(nullptr); }

void AppCore::loadResources() {
    if (Singleton<vel::foundation::ResourceManager>::getMutableUnchecked() == nullptr) {
        Singleton<vel::foundation::ResourceManager>::create();
        mOwnsResources = true;
    }
    std::vector<ResourceFile> files;
    // The application's own file goes first: for the name "QuarnDesktop" it is
    // "QuarnDesktop.rcc.enc". An empty name adds none, even with the flag set.
    if (mConfiguration.loadAppResourceFile && !mConfiguration.appName.empty()) {
        files.push_back({vel::expandFormatToStr("{}.rcc.enc", mConfiguration.appName), {}});
    }
    files.insert(files.end(), mConfiguration.resourceFiles.begin(), mConfiguration.resourceFiles.end());
    for (const ResourceFile& file : files) {
        // The folder and the name are joined without a separator, so executableDir has to end in a
        // slash.
        const std::string path = !file.fileName.empty() && file.fileName.front() == '/'
                                         ? file.fileName
                                         : vel::foundation::executableDir() + file.fileName;
        VEL_LOG(INFO, "Loading resource file: [{}]", path);
        bool ok = false;
        const std::string data = readWhole(path, ok);
        // One unreadable file is logged and skipped; the remaining ones are still loaded.
        if (!ok) {
            VEL_LOG(WARN, "Failed to load resource file {}: {}", path, "cannot be read");
            continue;
        }
        addResourceData(file.fileName, data, file.mapRoot);
    }
}

// This version uses only the bytes. The name and map root are there for an override in a derived
// core. Without a resource manager the data is dropped.
void AppCore::addResourceData(const std::string& name, const std::string& data, const std::string& mapRoot) {
    (void)name;
    (void)mapRoot;
    if (auto* resources = Singleton<vel::foundation::ResourceManager>::getMutableUnchecked()) {
        resources->addRccData(std::vector<uint8_t>(data.begin(), data.end()));
    }
}

namespace {

// A test machine without a seat names its console user through "qa.consoleUserId"; logind's
// user, where there is one, still comes first.
void applyConsoleUserSetting() {
    const auto uid = vel::services::config::readQaSetting<int64_t>("qa.consoleUserId", -1);
    if (uid < 0) return;
    // The range is tested before the cast: 4294967296 would otherwise be cut down to 0, which is
    // root's id.
    if (uid > UINT32_MAX || !vel::platform::setConsoleUserFallback(static_cast<uint32_t>(uid))) {
        VEL_LOG(WARN, "qa.consoleUserId [{}] names no user; ignored", uid);
        return;
    }
    VEL_LOG(INFO, "Console user without a seat: uid [{}]", uid);
}

// A test machine points special folders elsewhere through "qa.specialDirectory.*", read once
// before any worker thread resolves a path. Without such a key the folders stay as they were.
void applySpecialDirectorySettings() {
    using vel::foundation::SpecialDirectory;
    vel::foundation::SpecialPathOverrides overrides;
    // Relies on the enumerators running without gaps from 0 to Shared; one added after Shared
    // would not be visited. A null key marks a directory that has no such setting.
    for (int32_t value = 0; value <= static_cast<int32_t>(SpecialDirectory::Shared); ++value) {
        const auto directory = static_cast<SpecialDirectory>(value);
        const char* key = vel::foundation::specialDirectoryOverrideKey(directory);
        if (key == nullptr) continue;
        std::string folder = vel::services::config::readQaSetting<std::string>(key, std::string());
        if (!folder.empty()) overrides.emplace(directory, std::move(folder));
    }
    if (!overrides.empty()) vel::PlatformUtils::setSpecialPathOverrides(std::move(overrides));
}

}  // namespace

// The order carries dependencies: settleDeveloperMode sets the flag that loadOverrideConfigs
// tests, and the store has to exist before defaults are written to it. The overrides come before
// processStaticConfiguration, so that they can take part in choosing the environment.
void AppCore::preInit() {
    loadResources();
    settleDeveloperMode(vel::PlatformUtils::getDevConfigFilePath(kDeveloperConfigFile));
    // Once per process: QA-only behaviour reads the flag from here on.
    vel::apps::setInternalUser(vel::apps::evaluateInternalUser(
            vel::apps::kSystemCaBundle, vel::PlatformUtils::getDevConfigFilePath("override.off")));
    // A store that already exists is used as it is and stays with its owner, because mOwnsConfig
    // remains false.
    if (Singleton<ConfigSystem>::getMutableUnchecked() == nullptr) {
        Singleton<ConfigSystem>::create();
        mOwnsConfig = true;
    }
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    if (mConfiguration.applyDefaultConfigurationFn) {
        mConfiguration.applyDefaultConfigurationFn(config);
    }
    AppConfigUtil::loadOverrideConfigs(config);
    // The developer configuration folder was resolved above, before these overrides are set, so
    // they do not affect where this call looked for its files.
    applySpecialDirectorySettings();
    processStaticConfiguration(config);
}

void AppCore::processStaticConfiguration(const ConfigSystem& config) {
    const auto environment = vel::foundation::parseEnvironment(config.get<std::string>("app.environment", ""));
    // An environment already recorded is overwritten in place and its ownership does not change,
    // so a repeated call neither creates a second one nor loses track of the first.
    if (auto* recorded = Singleton<vel::foundation::Environment>::getMutableUnchecked()) {
        *recorded = environment;
        return;
    }
    Singleton<vel::foundation::Environment>::create(environment);
    mOwnsEnvironment = true;
}

// Needs the configuration store, which preInit makes when there is none.
void AppCore::init() {
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    prepareWorkQueues(mConfiguration.workQueues, config);
    // Comes before startLogging, which passes the log paths on to the crash handling. An instance
    // made earlier is kept. If the executable's path cannot be found, the application name stands
    // in for it.
    if (mConfiguration.enableCrashHandling &&
        Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked() == nullptr) {
        auto path = vel::foundation::file::getExecutablePath();
        startCrashHandling(path.isOk() ? path.peekUnchecked() : mConfiguration.appName);
    }
    startLogging(config, mConfiguration.appName);
    // Runs after startLogging, so that its messages have a logger to go to.
    applyConsoleUserSetting();
    // The language module falls back to it when the system's locale maps to no language.
    if (!config.hasKey("location.defaultLanguage")) {
        config.set("location.defaultLanguage", "en", ConfigScope::App);
    }
    // The result keeps the bundle form: the install folder, then
    // "/QuarnCrashReporter.app/Contents/MacOS/QuarnCrashReporter".
    gCrashReporterPath = getAppDirectoryFor("crashReporter", "QuarnCrashReporter") + "/QuarnCrashReporter";
}

// The last step of term. Objects found already in place at start-up are left alone, and clearing
// each flag makes a second call harmless.
void AppCore::releaseStartupServices() {
    if (mOwnsResources) {
        Singleton<vel::foundation::ResourceManager>::destroy();
        mOwnsResources = false;
    }
    if (mOwnsEnvironment) {
        Singleton<vel::foundation::Environment>::destroy();
        mOwnsEnvironment = false;
    }
    if (mOwnsConfig) {
        Singleton<ConfigSystem>::destroy();
        mOwnsConfig = false;
    }
}

}  // namespace vel::apps

namespace vel::foundation::suite {

// Built on the first call and kept until the process ends, so the reference and the entries may be
// held. An executable's name cannot be derived from its key: "ambrelLegacyCompatibility" stands
// for "Ambrel".
const std::vector<AppDirectoryEntry>& appDirectoryTable() {
    static const std::vector<AppDirectoryEntry> table{
            {"desktop", "QuarnDesktop"},
            {"backgroundService", "QuarnBackgroundService"},
            {"backgroundAgent", "QuarnBackgroundAgent"},
            {"cefSubProcess", "QuarnCefSubProcess"},
            {"ambrelLegacyCompatibility", "Ambrel"},
            {"launchHelper", "QuarnLaunchHelper"},
            {"launcher", "QuarnLauncher"},
            {"link2Quarn", "Link2Quarn"},
            {"crashReporter", "QuarnCrashReporter"},
            {"updater", "QuarnUpdater"},
            {"destager", "QuarnDestager"},
            {"steamLauncher", "QuarnSteamLauncher"},
            {"egsLauncher", "QuarnEgsLauncher"},
    };
    return table;
}

}  // namespace vel::foundation::suite
