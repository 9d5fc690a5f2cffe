#include <vel/apps/backgroundAgent/AppMain.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/apps/appCore/TerminationSignals.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/backgroundAgent/BackgroundAgentComponent.h>
#include <vel/apps/backgroundAgent/BackgroundAgentIpcServer.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/component/Kernel.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/qtStartup/QtStartup.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QCoreApplication>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnBackgroundAgent";
constexpr double kKernelUpdateMs = 30.0;

void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// As Qt's xcb platform would connect, with DISPLAY and XAUTHORITY as they are; Qt ends the
// process where this fails.
bool xDisplayAnswers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

}  // namespace

AppCore::Configuration makeAgentConfiguration(int argc, char** argv) {
    auto configuration = AppCore::Configuration::suiteProcess(argc, argv, kAppName);
    configuration.resourceFiles = {{"common.rcc.enc", ""}, {"strings.rcc", ""}};
    return configuration;
}

const usage::ProgramUsage& agentUsage() {
    static const usage::ProgramUsage kUsage{
            kAppName,
            "[--enableMultipleInstances --profile <name>]",
            "The per-user background agent: detects the user's installed bundles, relays the in-game overlay and\n"
            "serves the background service for this user. Started by the user's service manager (or by hand:\n"
            "scripts/run agent); it ends when no service connects within \"app.waitForConnectionSeconds\".",
            {{"enableMultipleInstances", "", "developer machines only: run beside other instances under a profile"},
             {"Ambrel_MultipleInstances", "", "the same as --enableMultipleInstances"},
             {"profile", "name", "the user profile for multi instances"}},
            "Without an X display it can reach (DISPLAY unset, or nothing answers there) it runs on Qt's\n"
            "offscreen platform: it shows no window. SIGTERM or SIGINT ends it."};
    return kUsage;
}

bool chooseOffscreenPlatform() {
    if (isSet("QT_QPA_PLATFORM")) return false;
    if (isSet("DISPLAY")) {
        if (xDisplayAnswers()) return false;
        std::fprintf(stderr, "%s: cannot connect to the X display [%s]; running on Qt's offscreen platform\n", kAppName,
                     std::getenv("DISPLAY"));
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

void clearOffscreenPlatform(bool chosen) {
    if (chosen) ::unsetenv("QT_QPA_PLATFORM");
}

int AppMain(int argc, char** argv) {
    // --help and a wrong option end the process before anything exists.
    {
        std::vector<vel::foundation::FlagOption> flags;
        std::vector<vel::foundation::ValueOption> values;
        AppConfigUtil::addCommonCommandLineOptions(flags, values);
        if (auto exit = usage::checkCommandLine(argc, argv, agentUsage(), flags, values)) return *exit;
    }
    // Before any thread exists: the main loop alone takes the termination signals.
    blockTerminationSignals();
    vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
    int result = 0;
    {
        auto configuration = std::make_unique<AppCore::Configuration>(makeAgentConfiguration(argc, argv));
        auto common = std::make_unique<AppMainCommon>(*configuration);
        common->preInit();

        const bool offscreen = chooseOffscreenPlatform();
        vel::qtInit(Singleton<vel::config::ConfigSystem>::getMutableUnchecked(), vel::QtInitParams{});
        clearOffscreenPlatform(offscreen);

        // A failed common start is reported, and the agent serves all the same.
        if (auto initialised = common->init(); initialised.isError()) {
            reportAppInitFailure("int vel::apps::AppMain(int, char**)", "app common init",
                                 initialised.peekErrorUnchecked());
        }
        // Without its socket the agent could serve nobody: it ends with one line that says why.
        if (const auto refused = BackgroundAgentIpcServer::unusableEndpoint()) {
            VEL_LOG(ERROR, "{}", *refused);
            std::fprintf(stderr, "%s: %s\n", kAppName, refused->c_str());
            common->term();
            vel::qtShutdown();
            common.reset();
            vel::foundation::detail::termAssertions();
            return 1;
        }
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());

        vel::foundation::TelemetryEvent started("boot.sess.strt");
        started.setParam("app", kAppName);
        started.setParam("admin", vel::foundation::process::isRunningAsRoot());
        sendTelemetry(started);

        auto controller = std::make_unique<vel::foundation::core::KernelController>();
        std::function<int()> mainLoop;
        if (auto kernel = controller->createKernel("kernel0", kKernelUpdateMs).lock()) {
            mainLoop = kernel->createComponent<BackgroundAgentComponent>()->getMainLoop();
        }
        controller->preInit();
        controller->start();

        using PowerEvent = vel::foundation::Event<>;
        auto* kernels = controller.get();
        const uint32_t suspendId = common->mSystemSuspending.addListener(PowerEvent::Listener{
                [kernels] { kernels->suspend(); }, PowerEvent::nextId(), {"", "AppMain", __LINE__}});
        const uint32_t resumeId = common->mSystemResumed.addListener(PowerEvent::Listener{
                [kernels] { kernels->resume(); }, PowerEvent::nextId(), {"", "AppMain", __LINE__}});

        {
            // SIGTERM and SIGINT end the loop as the component's quit request does.
            TerminationSignalWatch signalWatch([] { QCoreApplication::quit(); });
            result = mainLoop ? mainLoop() : QCoreApplication::exec();
        }

        VEL_LOG(INFO, "Closing app");
        common->mSystemSuspending.remove(suspendId);
        common->mSystemResumed.remove(resumeId);

        sendTelemetry(vel::foundation::TelemetryEvent("boot.sess.stop", {{"app", kAppName}}));

        controller->term();
        controller.reset();
        common->term();
        vel::qtShutdown();
        common.reset();
    }
    vel::foundation::detail::termAssertions();
    return result;
}

}  // namespace vel::apps
