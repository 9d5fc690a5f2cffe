#include <vel/apps/launchHelper/AppMain.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/TerminationSignals.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/launchHelper/AppIntegrity.h>
#include <vel/apps/launchHelper/LaunchHelperComponent.h>
#include <vel/apps/launchHelper/LaunchHelperOptions.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/component/Kernel.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/qtStartup/QtStartup.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AppRunDetector.h>
#include <vel/services/qml/QmlTypes.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/ui/StartupViewInterface.h>
#include <vel/vesper/QmlRegistration.h>

#include <QCoreApplication>
#include <QMetaType>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <vector>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnLaunchHelper";
constexpr double kKernelUpdateMs = 30.0;

std::unique_ptr<vel::foundation::core::KernelController>& kernelController() {
    static std::unique_ptr<vel::foundation::core::KernelController> controller;
    return controller;
}

void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

void registerMetaType(const char* name, const char* condition) {
    if (qRegisterMetaType<vel::services::ui::StartupViewInterface*>(name) <= 0) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, condition, "", __LINE__,
                                              "registerMetaClasses", 0, "");
    }
}

void registerMetaClasses() {
    registerMetaType("FlowInterface",
                     "qRegisterMetaType<vel::services::ui::StartupViewInterface>(\"FlowInterface\") "
                     "!= -1");
    registerMetaType("vel::FlowInterface",
                     "qRegisterMetaType<vel::services::ui::StartupViewInterface>(\"vel::FlowInterface\") != -1");
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool xDisplayAnswers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

AppCore::Configuration makeConfiguration(int argc, char** argv, const vel::foundation::CommandLineParser& parser) {
    auto configuration = AppCore::Configuration::suiteProcess(argc, argv, kAppName);
    configuration.loadAppResourceFile = true;
    configuration.enableOnlineServices = true;
    configuration.enableCrashHandling = true;
    configuration.fourthFlag = true;
    configuration.fifthFlag = false;
    configuration.resourceFiles = {{"shared.rcc", ""},
                                   {"ui.rcc", ""},
                                   {"common.rcc.enc", ""},
                                   {"strings.rcc", ""},
                                   {"cacertificates.rcc.enc", ""},
                                   {"vesper.rcc", ""},
                                   {"vesper_qt5.rcc", ""},
                                   {"assets.rcc", ""},
                                   {"binary-assets.rcc", ""}};
    configuration.applyDefaultConfigurationFn = [&parser](vel::config::ConfigSystem& config) {
        applyLaunchHelperCommandLineOptions(parser, config);
    };
    return configuration;
}

}  // namespace

DisplayChoice chooseDisplay(bool windowless) {
    const std::string platform = environmentValue("QT_QPA_PLATFORM");
    if (!platform.empty() && platform.rfind("xcb", 0) != 0) return {};
    const std::string display = environmentValue("DISPLAY");
    std::string problem;
    if (display.empty()) {
        problem = "no display: DISPLAY is not set";
        if (!environmentValue("WAYLAND_DISPLAY").empty()) problem += " (under Wayland set QT_QPA_PLATFORM=wayland)";
    } else if (!xDisplayAnswers()) {
        problem = "cannot connect to the X display [" + display + "]";
    }
    if (problem.empty()) return {};
    if (windowless && platform.empty()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return {{}, true};
    }
    return {problem +
                    "; the launch helper shows windows: run it in a desktop session or under xvfb-run -a, or "
                    "give -noclient to only start the background service",
            false};
}

std::function<int()> createLaunchHelperKernel(const vel::foundation::CommandLineParser& parser) {
    kernelController().reset();
    kernelController() = std::make_unique<vel::foundation::core::KernelController>();
    std::function<int()> mainLoop = [] { return 0; };
    if (auto kernel = kernelController()->createKernel("kernel0", kKernelUpdateMs).lock()) {
        mainLoop = kernel->createComponent<LaunchHelperComponent>(parser)->getMainLoop();
    }
    kernelController()->preInit();
    return mainLoop;
}

int AppMain(int argc, char** argv) {
    // --help, a wrong option and a missing display end the process before anything exists.
    bool offscreen = false;
    {
        std::vector<vel::foundation::FlagOption> flags;
        std::vector<vel::foundation::ValueOption> values;
        launchHelperCommandLineOptions(flags, values);
        if (auto exit = usage::checkCommandLine(argc, argv, launchHelperUsage(), flags, values)) return *exit;
        vel::foundation::CommandLineParser options(argc, argv);
        options.parseCommandLineOptions(flags, values);
        const DisplayChoice display =
                chooseDisplay(options.isCommandOptionSet("noclient") && !options.isCommandOptionSet("recovery"));
        if (!display.problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", kAppName, display.problem.c_str());
            return 1;
        }
        offscreen = display.offscreenChosen;
    }
    if (shouldExitBeforeStartup()) return -3;
    // Before any thread exists: the main loop alone takes the termination signals.
    blockTerminationSignals();
    vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
    {
        auto parser = std::make_unique<vel::foundation::CommandLineParser>(argc, argv);
        registerLaunchHelperCommandLineOptions(*parser);
        auto configuration = std::make_unique<AppCore::Configuration>(makeConfiguration(argc, argv, *parser));
        auto common = std::make_unique<AppMainCommon>(*configuration);
        common->preInit();

        auto detector = std::make_unique<vel::services::platform::AppRunDetector>(kAppName);
        (void)detector->isAnotherInstanceRunningGlobal();
        if (detector->isAnotherInstanceRunningLocal()) {
            (void)detector->activateRunningInstance("");
            detector.reset();
            common.reset();
            configuration.reset();
            parser.reset();
            vel::foundation::detail::termAssertions();
            return 0;
        }

        vel::qtInit(Singleton<vel::config::ConfigSystem>::getMutableUnchecked(), vel::QtInitParams{});
        if (offscreen) ::unsetenv("QT_QPA_PLATFORM");
        registerMetaClasses();
        (void)common->init();
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        VEL_ASSERT(Error, vel::vesper_qt::init());

        if (auto directory = vel::foundation::getExecutableDirectory(); directory.isOk()) {
            if (::chdir(directory.peekUnchecked().c_str()) != 0)
                VEL_LOG(ERROR, "Failed to get executable directory: [{}]", std::strerror(errno));
        } else {
            VEL_LOG(ERROR, "Failed to get executable directory: [{}]", directory.peekErrorUnchecked());
        }
        vel::services::qml::init();

        if (auto verified = AppIntegrity::verifyBgsInstall(); verified.isError()) {
            VEL_LOG(ERROR, "Verify intergrity, error: [{}]", verified.peekErrorUnchecked());
        }

        vel::foundation::TelemetryEvent started("boot.sess.strt");
        started.setParam("cmd", redactedCommandLine(argc, argv));
        started.setParam("app", kAppName);
        started.setParam("admin", vel::foundation::process::isRunningAsRoot());
        sendTelemetry(started);

        std::function<int()> mainLoop = createLaunchHelperKernel(*parser);
        kernelController()->start();
        {
            // SIGTERM, SIGINT and SIGHUP end the loop as a flow's end does.
            TerminationSignalWatch signalWatch([] { QCoreApplication::quit(); });
            (void)mainLoop();
        }

        VEL_LOG(INFO, "Closing app, starting teardown");
        sendTelemetry(vel::foundation::TelemetryEvent("boot.sess.stop", {{"app", kAppName}}));

        kernelController()->stop();
        kernelController()->term();
        kernelController().reset();
        vel::vesper_qt::deinit();
        common->term();
        vel::qtShutdown();

        detector.reset();
        common.reset();
        configuration.reset();
        parser.reset();
    }
    vel::foundation::detail::termAssertions();
    return 0;
}

}  // namespace vel::apps
