/*
 * Runs the crash reporter process from the command line to the teardown. app_main first checks the
 * options and the hand-over file while nothing has been created, so those early returns need no
 * cleanup. It then brings up assertions, the common start-up, Qt and the kernel, in that order,
 * and blocks in the closure that initKernel took from the component: a MainFlow inside the Qt
 * event loop. The display is chosen before Qt starts, because Qt reads QT_QPA_PLATFORM while its
 * application object is made; the outcome reaches the main loop through gWindowsVisible.
 */
#include <vel/apps/crashReporter/CrashReporterApp.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/crashReporter/CrashFiles.h>
#include <vel/apps/crashReporter/MainFlow.h>
#include <vel/apps/crashReporter/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/component/Kernel.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/qtStartup/QtStartup.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qml/QmlTypes.h>
#include <vel/services/systemInfo/SystemInfo.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLatin1String>
#include <QLibraryInfo>
#include <QString>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnCrashReporter";
constexpr double kKernelUpdateMs = 30.0;

// Set once by app_main before the kernel exists; read by the main loop on the same thread.
bool gWindowsVisible = true;

// Empty until initKernel fills it and again after termKernel, which tests for that. As a local
// static it is built at the first call.
std::unique_ptr<vel::foundation::core::KernelController>& kernelController() {
    static std::unique_ptr<vel::foundation::core::KernelController> controller;
    return controller;
}

// Without a registered telemetry service the event is dropped silently, so callers need no check
// of their own.
void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// An unset variable and one set to nothing both come back empty. The null test is needed because a
// std::string must not be built from a null pointer.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The trial connection when the X display takes it, else null. Kept open until Qt has its own: an
// X server that loses its last client resets, and refuses connections meanwhile.
std::shared_ptr<void> xDisplayAnswers() {
    // With null arguments xcb takes the display from DISPLAY. A failed connect still returns an
    // object, not null, so the error is asked for separately and the failed connection is
    // disconnected too, to free it.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // The deleter travels with the pointer, so the holder in ReporterDisplay can be a plain
    // shared_ptr<void> and the header needs no xcb types. The connection closes when the last
    // owner lets go.
    return {connection, [](void* held) { xcb_disconnect(static_cast<xcb_connection_t*>(held)); }};
}

// Looks only for the plugin's file in Qt's own plugin folder and does not load it, so a true
// result does not promise that Qt can connect.
bool hasWaylandPlugin() {
    const std::string folder = QLibraryInfo::location(QLibraryInfo::PluginsPath).toStdString() + "/platforms/";
    struct stat info {};
    return ::stat((folder + "libqwayland-generic.so").c_str(), &info) == 0;
}

// app_main calls this twice, for the usage check and for the real parser. Options added here reach
// both, so neither can reject what the other accepts.
void commandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                        std::vector<vel::foundation::ValueOption>& values) {
    AppConfigUtil::addCommonCommandLineOptions(flags, values);
}

AppCore::Configuration makeConfiguration(int argc, char** argv) {
    auto configuration = AppCore::Configuration::suiteProcess(argc, argv, kAppName);
    configuration.loadAppResourceFile = true;
    configuration.enableOnlineServices = true;
    configuration.enableCrashHandling = true;
    configuration.fourthFlag = true;
    configuration.fifthFlag = false;
    configuration.resourceFiles = {{"QuarnCrashReporter_res.rcc", ""},
                                   {"common.rcc.enc", ""},
                                   {"strings.rcc", ""},
                                   {"cacertificates.rcc.enc", ""},
                                   {"vesper.rcc", ""},
                                   {"vesper_qt5.rcc", ""},
                                   {"assets.rcc", ""},
                                   {"binary-assets.rcc", ""}};
    return configuration;
}

}  // namespace

// The tests run left to right, so argv[1] is touched only when argc says it exists, and a null
// entry becomes an empty path.
CrashReporterComponent::CrashReporterComponent(vel::foundation::WorkQueueHandle queue, int argc, char** argv)
    : AppComponentBase("CrashReporterComponent", queue),
      mCrashDataPath(argc >= 2 && argv != nullptr && argv[1] != nullptr ? argv[1] : "") {}

CrashReporterComponent::~CrashReporterComponent() = default;

// The closure holds its own copy of the path and no pointer to the component, so it may outlive
// it: app_main still holds it when termKernel destroys the kernel. gWindowsVisible is read when
// the closure runs, not when it is made.
std::function<int()> CrashReporterComponent::getMainLoop() {
    return [path = mCrashDataPath] {
        MainFlowSeams seams = MainFlowSeams::defaults();
        seams.windowsVisible = gWindowsVisible;
        auto flow = std::make_unique<MainFlow>(path, std::move(seams));
        flow->start();
        const int code = QCoreApplication::exec();
        // The flow is destroyed as soon as the event loop ends, while Qt and the kernel are still
        // up; app_main takes those down after this closure returns.
        flow.reset();
        return code;
    };
}

std::function<int()> initKernel(int argc, char** argv) {
    // Destroys the old controller before the new one is built. The assignment alone would build
    // the new one first, and two would exist for a moment.
    kernelController().reset();
    kernelController() = std::make_unique<vel::foundation::core::KernelController>();
    // Stands in when createKernel hands back an expired pointer: the caller then gets a loop that
    // returns 0 at once instead of an empty function that throws when called.
    std::function<int()> mainLoop = [] { return 0; };
    if (auto kernel = kernelController()->createKernel("kernel0", kKernelUpdateMs).lock()) {
        mainLoop = kernel->createComponent<CrashReporterComponent>(argc, argv)->getMainLoop();
    }
    // Runs once the component is in place. Starting the kernel is left to the caller, which must
    // do so before it runs the returned loop.
    kernelController()->preInit();
    return mainLoop;
}

void termKernel() {
    // Makes a call without a controller, or a second call, do nothing.
    if (!kernelController()) return;
    kernelController()->stop();
    kernelController()->term();
    kernelController().reset();
}

// With DISPLAY=:0 answering and QT_QPA_PLATFORM unset, the variable becomes "xcb;offscreen" and
// previousPlatform stays empty. If it was "xcb" before, it becomes the same text, but "xcb" is
// kept for the restore.
ReporterDisplay chooseReporterDisplay() {
    const std::string platform = environmentValue("QT_QPA_PLATFORM");
    // The prefix test lets "xcb" with options or fallbacks after it pass. Any other platform
    // returns the defaults, so platformChosen stays false and app_main leaves the variable alone.
    if (!platform.empty() && platform.rfind("xcb", 0) != 0) return {};
    // The display may still refuse Qt's own connection after the trial one: Qt then falls back
    // to offscreen instead of ending the process.
    if (!environmentValue("DISPLAY").empty()) {
        if (std::shared_ptr<void> trial = xDisplayAnswers()) {
            const std::string withFallback = (platform.empty() ? std::string("xcb") : platform) + ";offscreen";
            ::setenv("QT_QPA_PLATFORM", withFallback.c_str(), 1);
            return {false, true, platform, std::move(trial)};
        }
    } else if (platform.empty() && !environmentValue("WAYLAND_DISPLAY").empty() && hasWaylandPlugin()) {
        ::setenv("QT_QPA_PLATFORM", "wayland;offscreen", 1);
        // previousPlatform may stay empty here because this branch requires that no platform was
        // set; app_main then unsets the variable.
        return {false, true};
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return {true, true, platform};
}

const usage::ProgramUsage& crashReporterUsage() {
    static const usage::ProgramUsage kUsage{
            kAppName,
            "[crash hand-over file] [options]",
            "The crash reporter: started by a crashed program of the suite with its crash hand-over file, it sends\n"
            "the crash event, asks the user whether to send the report and sends it, or keeps it for a later run\n"
            "when the network may not be used. Without a file it only sends the reports kept before.",
            {{"enableMultipleInstances", "", "developer machines only: run beside other instances under a profile"},
             {"Ambrel_MultipleInstances", "", "the same as --enableMultipleInstances"},
             {"profile", "name", "the user profile for multi instances"}},
            "Without a display it shows no dialog: the report is sent, or kept for a later run, where the\n"
            "dialog's \"send data\" box would start checked.",
            1};
    return kUsage;
}

// A hand-over file that fails its check gives 1. The main loop's own exit code is discarded, so a
// run that reaches the teardown returns 0 whatever the event loop returned.
int app_main(int argc, char** argv) {
    {
        // --help and a wrong option end the process before anything exists.
        std::vector<vel::foundation::FlagOption> flags;
        std::vector<vel::foundation::ValueOption> values;
        commandLineOptions(flags, values);
        if (auto exit = usage::checkCommandLine(argc, argv, crashReporterUsage(), flags, values)) return *exit;
    }
    // The component reads the same first argument. A file it could not read ends the run here,
    // before the start-up makes any folder (the machine root, Qt's runtime folder, the cache).
    if (argc >= 2 && argv[1] != nullptr && argv[1][0] != '\0') {
        // An empty argument counts as no file, just as the component's empty path does. The reason
        // goes to stderr because none of the start-up has run yet.
        if (auto checked = checkHandOverFile(argv[1]); checked.isError()) {
            std::fprintf(stderr, "%s: %s\n", kAppName, checked.peekErrorUnchecked().c_str());
            return 1;
        }
    }
    if (shouldExitBeforeStartup()) return -3;
    vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
    {
        auto parser = std::make_unique<vel::foundation::CommandLineParser>(argc, argv);
        {
            std::vector<vel::foundation::FlagOption> flags;
            std::vector<vel::foundation::ValueOption> values;
            commandLineOptions(flags, values);
            parser->parseCommandLineOptions(flags, values);
        }
        // common is built from *configuration, so the configuration must outlive it; the resets at
        // the end of the block keep that order.
        auto configuration = std::make_unique<AppCore::Configuration>(makeConfiguration(argc, argv));
        auto common = std::make_unique<AppMainCommon>(*configuration);
        common->preInit();

        // Qt's xcb platform ends the process when it cannot reach its display.
        ReporterDisplay display = chooseReporterDisplay();
        // Must stand between the choice of the display and the closing of the trial connection: Qt
        // has to see the variable, and the X server must keep at least one client meanwhile.
        vel::qtInit(Singleton<vel::config::ConfigSystem>::getMutableUnchecked(), vel::QtInitParams{});
        display.trialConnection.reset();
        // Offscreen also when the display refused Qt after the trial.
        gWindowsVisible = !display.offscreen && QGuiApplication::platformName() != QLatin1String("offscreen");
        // The programs the reporter starts choose their own platform.
        if (display.platformChosen) {
            // Processes started later inherit this environment, so without the restore they would
            // get the fallback list or "offscreen" as their platform.
            if (display.previousPlatform.empty()) {
                ::unsetenv("QT_QPA_PLATFORM");
            } else {
                ::setenv("QT_QPA_PLATFORM", display.previousPlatform.c_str(), 1);
            }
        }
        (void)common->init();
        if (!gWindowsVisible) VEL_LOG(WARN, "CrashReporter: no display to show the crash dialog on");
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        vel::foundation::getGlobalIoQueue().push(
                vel::foundation::WrappedTask<void()>([] { (void)vel::services::systemInfo::getSystemInfo(); },
                                                     vel::foundation::SourceLocation{"", "app_main", 102}));
        vel::services::qml::init();

        vel::foundation::TelemetryEvent started("boot.sess.strt");
        started.setParam("app", kAppName);
        started.setParam("admin", vel::foundation::process::isRunningAsRoot());
        sendTelemetry(started);

        // The kernel is only prepared here. It is started next, and the loop then blocks this
        // thread until the Qt event loop quits.
        std::function<int()> mainLoop = initKernel(argc, argv);
        kernelController()->start();
        (void)mainLoop();

        VEL_LOG(INFO, "Closing app, starting teardown");
        sendTelemetry(vel::foundation::TelemetryEvent("boot.sess.stop", {{"app", kAppName}}));
        // The stop event goes out before this, while the services are still up. From here the
        // order mirrors the start: kernel, common start-up, Qt, then the objects they were built
        // from.
        termKernel();
        common->term();
        vel::qtShutdown();

        mainLoop = nullptr;
        common.reset();
        configuration.reset();
        parser.reset();
    }
    // Comes after the inner block, so that the assertion handler stays in place while the objects
    // of that block are destroyed.
    vel::foundation::detail::termAssertions();
    return 0;
}

}  // namespace vel::apps
