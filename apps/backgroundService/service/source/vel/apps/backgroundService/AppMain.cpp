/*
 * Takes the service process from its command line to its exit code. The process-wide singletons
 * are created first and destroyed last, in reverse order, around the objects that may use them.
 * Nested scopes fix the rest of the order: the service goes before the common part it refers to,
 * then the configuration, then the parser. The service's whole life passes inside
 * OsServiceController::run().
 */
#include <vel/apps/backgroundService/AppMain.h>

#include <vel/apps/appCore/ShutdownTimeout.h>
#include <vel/apps/appCore/TerminationSignals.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/backgroundService/BackgroundService.h>
#include <vel/apps/backgroundService/ServiceOptions.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/MainThreadDispatch.h>
#include <vel/services/qtUtils/QtMessageRouting.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::apps {

namespace {
constexpr const char kAppName[] = "QuarnBackgroundService";
}  // namespace

AppCore::Configuration makeServiceConfiguration(int argc, char** argv,
                                                const vel::foundation::CommandLineParser& parser) {
    auto configuration = AppCore::Configuration::suiteProcess(argc, argv, kAppName);
    configuration.resourceFiles = {{"common.rcc.enc", ""}, {"strings.rcc", ""}, {"cacertificates.rcc.enc", ""}};
    configuration.applyDefaultConfigurationFn = makeApplyDefaultConfigurationFn(parser);
    return configuration;
}

int AppMain(int argc, char** argv) {
    // --help and a wrong option end the process before anything exists.
    {
        std::vector<vel::foundation::FlagOption> flags;
        std::vector<vel::foundation::ValueOption> values;
        serviceCommandLineOptions(flags, values);
        // A value here is the exit code to end with; an empty one means that the start goes on.
        if (auto exit = usage::checkCommandLine(argc, argv, serviceUsage(), flags, values)) return *exit;
    }
    // Before any thread exists, so that every thread inherits the mask and the main loop alone
    // takes the termination signals.
    blockTerminationSignals();
    // Created here but set going later, by BackgroundService::run() through init().
    vel::foundation::utils::Singleton<ShutdownTimeout>::create();
    // The process-wide object cache, through which the components share their stores.
    vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::create();
    // A failed start is noted here rather than returned at once, so that the teardown below still
    // runs.
    int result = 0;
    {
        auto parser = std::make_unique<vel::foundation::CommandLineParser>(argc, argv);
        registerServiceCommandLineOptions(*parser);
        vel::foundation::detail::initAssertions(&vel::foundation::detail::defaultAssertFailureHandler);
        {
            auto configuration =
                    std::make_unique<AppCore::Configuration>(makeServiceConfiguration(argc, argv, *parser));
            {
                auto common = std::make_unique<AppMainCommon>(*configuration);
                common->preInit();
                vel::services::qtUtils::applyEnvVarDenyList();
                auto service = std::make_shared<BackgroundService>(*common);
                // A failed start is no clean end.
                if (vel::OsServiceController::run(kAppName, service) == -1) result = 1;
                // This function's share of the service is given up while common, to which the
                // service holds a reference, still exists.
                service.reset();
            }
        }
        vel::foundation::detail::termAssertions();
    }
    vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::destroy();
    vel::foundation::utils::Singleton<ShutdownTimeout>::destroy();
    return result;
}

}  // namespace vel::apps
