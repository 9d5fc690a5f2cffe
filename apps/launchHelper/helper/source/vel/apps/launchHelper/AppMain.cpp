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

#include <cerrno>
#include <cstring>

#include <memory>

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
