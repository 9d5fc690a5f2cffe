#include <vel/apps/appMainCommon/AppMainCommon.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/apps/startup/HttpServiceCommon.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/resources/EmbeddedResources.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Login.h>
#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/ipc/GrpcLogger.h>
#include <vel/services/language/Language.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/PowerState.h>
#include <vel/services/qtUtils/QtMessageRouting.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/qtUtils/QtTranslatorAdapter.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <QCoreApplication>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

QT_BEGIN_NAMESPACE
bool qRegisterResourceData(int, const unsigned char*, const unsigned char*, const unsigned char*);
bool qUnregisterResourceData(int, const unsigned char*, const unsigned char*, const unsigned char*);
QT_END_NAMESPACE

namespace vel::apps {

namespace {

using vel::config::ConfigSystem;
using vel::foundation::ITelemetry;
using vel::foundation::utils::Singleton;
using vel::services::platform::PowerStateChangeEvent;

constexpr const char kCrashReporterName[] = "QuarnCrashReporter";

// An empty text when the resource manager or the resource is missing.
std::string resourceText(const char* name) {
    const auto* resources = Singleton<vel::foundation::ResourceManager>::getMutableUnchecked();
    if (resources == nullptr) return {};
    auto text = resources->getResourceText(name);
    return text.isOk() ? std::string(text.peekUnchecked()) : std::string();
}

template <class T>
void destroyIfPresent() {
    if (Singleton<T>::getMutableUnchecked() != nullptr) Singleton<T>::destroy();
}

}  // namespace

AppMainCommon::AppMainCommon(const AppCore::Configuration& configuration) : AppCore(configuration) {
    Configuration& own = mutableConfiguration();
    own.applyDefaultConfigurationFn = [argc = own.argc, argv = own.argv,
                                       application = std::move(own.applyDefaultConfigurationFn)](ConfigSystem& config) {
        vel::foundation::CommandLineParser parser(argc, argv);
        std::vector<vel::foundation::FlagOption> flags;
        std::vector<vel::foundation::ValueOption> values;
        AppConfigUtil::addCommonCommandLineOptions(flags, values);
        parser.parseCommandLineOptions(flags, values);
        const std::optional<std::string> profile = AppConfigUtil::getMultiInstanceProfile(parser);
        if (profile) vel::PlatformUtils::setLauncherOverrides(*profile);
        if (application) application(config);
        AppConfigUtil::applyMultiInstanceProfile(profile, config);
    };
}

AppMainCommon::~AppMainCommon() {
    if (mInitialized) term();
}

void AppMainCommon::preInit() {
    AppCore::preInit();
    vel::foundation::EnvironmentMap environment;
    if (vel::foundation::parseCurrentEnvironment(environment)) {
        vel::foundation::setEnvironmentSnapshot(std::move(environment));
    }
}

void AppMainCommon::loadResources() {
    for (const auto& collection : vel::foundation::getEmbeddedResources()) {
        qRegisterResourceData(collection.version, collection.tree.data(), collection.names.data(),
                              collection.data.data());
    }
    AppCore::loadResources();
}

void AppMainCommon::addResourceData(const std::string& name, const std::string& data, const std::string& mapRoot) {
    AppCore::addResourceData(name, data, mapRoot);
    AppConfigUtil::registerResource(name, data, mapRoot);
}

vel::Result<void, std::string> AppMainCommon::init() {
    if (mInitialized) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "!mInitialized", "", __LINE__,
                                              "init", 0, "AppMainCommon already initialized");
        // Running the steps again would start a second monitor thread over the running one and
        // replace live process-wide instances.
        return vel::makeOk();
    }
    std::string error = "unknown";
    AppCore::init();
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    const Configuration& settings = configuration();

    Singleton<vel::services::config::ConfigLibrary>::create().loadFromFile(vel::services::config::UserId{});

    const bool platformStarted = vel::services::platform::networkState::init(config);
    if (!platformStarted) error = "platform init failure";

    if (settings.enableOnlineServices) {
        // The HTTP client's workers see whether the SDK runs when they start.
        if (!mNetworkStarted) mNetworkStarted = startNetworkSdk(config.get<std::string>("app.clientId", ""));
        initHttpServiceCommon();
        Singleton<vel::services::experimentation::StatsigExperimentationSystem>::create(
                resourceText(":/config/features.json"));
        Singleton<ITelemetry>::createDerived<vel::services::telemetry::TelemetryManagerV2>(
                settings.appName, resourceText(":/config/telemetry.toml"))
                .resumeProcessing();
        AppConfigUtil::loadDynamicConfigs();
    }

    if (settings.enableCrashHandling) {
        if (auto* crash = Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked()) {
            const std::string base = config.get<std::string>("logging.fileNameOverride", settings.appName);
            crash->setCrashingAppLogFilePaths(vel::expandFormatToStr("{}.log", base),
                                              vel::expandFormatToStr("{}Verbose.log", base));
            if (vel::services::config::readQaSetting<bool>("qa.writeFullCrashDump", false)) {
                crash->setWriteFullCrashDump(true);
            }
            // The crash reporter never starts a crash reporter.
            if (settings.appName != kCrashReporterName) {
                using CrashEvent = vel::services::exception::ExceptionSystem::CrashEvent;
                crash->getCrashEvent().addListener(CrashEvent::Listener{
                        [](const vel::services::exception::CrashInformation& information) {
                            startCrashReporter(information);
                        },
                        CrashEvent::nextId(), vel::foundation::SourceLocation{"", "init", __LINE__}});
            }
        }
    }

    vel::services::language::init();
    if (!mTranslator) {
        if (auto* translator = Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked()) {
            mTranslator = std::make_unique<vel::services::qtUtils::QtTranslatorAdapter>(*translator);
        }
    }
    mInitialized = true;

    vel::services::qtUtils::setObjectDumpEnabled(config.get<bool>("qt.objectdump", false));
    vel::services::qtUtils::installQtMessageHandler(config.get<bool>("qt.echoLogsToConsole", false));
    const int32_t logLevel = config.get<int32_t>("logging.logLevel", vel::gDeveloperMode.load() ? 5 : 3);
    vel::services::ipc::installGrpcLogger(static_cast<vel::LogSeverity>(logLevel), std::nullopt, 0);

    if (config.get<bool>("app.handlePowerEvents", true)) {
        VEL_LOG(INFO, "Listening for PowerStateChange events");
        vel::services::platform::powerState::init();
        mPowerListenerId = vel::services::platform::addPowerStateChangedCb(
                [this](PowerStateChangeEvent event) { onPowerStateChange(event); });
    }

    if (vel::foundation::isWorkQueueSystemInitialized() && vel::foundation::hasWorkQueue("global-compute")) {
        if (auto* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) {
            for (const vel::foundation::TelemetryEvent& event : pendingTelemetry()) {
                telemetry->logTelemetryEvent(event);
            }
        }
    }

    Singleton<vel::services::platform::AuthRaiser>::create();

    if (!platformStarted) return vel::makeError(error);
    return vel::makeOk();
}

void AppMainCommon::term() {
    if (!mInitialized) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mInitialized", "", __LINE__, "term",
                                              0, "AppMainCommon never initialized or already terminated");
    }
    destroyIfPresent<vel::services::platform::AuthRaiser>();

    const ConfigSystem* config = Singleton<ConfigSystem>::getMutableUnchecked();
    if (config == nullptr || config->get<bool>("app.handlePowerEvents", true)) {
        vel::services::platform::powerState::term();
        if (mPowerListenerId != 0) {
            vel::services::platform::removePowerStateChangedCb(mPowerListenerId);
            mPowerListenerId = 0;
        }
    }
    vel::services::ipc::uninstallGrpcLogger();
    vel::services::qtUtils::uninstallQtMessageHandler();
    mTranslator.reset();
    if (Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked() != nullptr) {
        vel::services::language::term();
    }
    if (configuration().enableOnlineServices) {
        destroyIfPresent<ITelemetry>();
        destroyIfPresent<vel::services::experimentation::StatsigExperimentationSystem>();
        destroyIfPresent<vel::services::IHttpClient>();
    }
    if (mNetworkStarted) {
        stopNetworkSdk();
        mNetworkStarted = false;
    }
    if (mInitialized) vel::services::platform::networkState::shutdown();
    AppConfigUtil::unregisterResources();
    for (const auto& collection : vel::foundation::getEmbeddedResources()) {
        qUnregisterResourceData(collection.version, collection.tree.data(), collection.names.data(),
                                collection.data.data());
    }
    const bool wasInitialized = mInitialized;
    mInitialized = false;
    destroyIfPresent<vel::services::config::ConfigLibrary>();
    if (wasInitialized) AppCore::term();
    QCoreApplication::setLibraryPaths(QStringList());
}

void AppMainCommon::onPowerStateChange(PowerStateChangeEvent event) {
    switch (event) {
    case PowerStateChangeEvent::Suspend:
        mSystemSuspending.notify();
        if (auto* logger = Singleton<vel::ILogger>::getMutableUnchecked()) logger->flush();
        break;
    case PowerStateChangeEvent::Resume:
        vel::foundation::markSystemResume();
        if (auto* logger = Singleton<vel::ILogger>::getMutableUnchecked()) logger->onSystemWake();
        mSystemResumed.notify();
        break;
    case PowerStateChangeEvent::UserSessionLogoff:
    case PowerStateChangeEvent::SystemSessionEnd: break;
    default:
        VEL_LOG(DEBUG, "Received unhandled PowerStateChangeEvent event.  type[{}]", static_cast<int32_t>(event));
        break;
    }
}

namespace {

// Root's hand-over file becomes the console user's, so the reporter started as that user reads
// it and removes it; only a regular file of root is given, through a descriptor that no link
// redirects.
bool giveHandOverFile(const std::string& path, const vel::platform::ConsoleSession& user) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        VEL_LOG(ERROR, "Crash hand-over file [{}] cannot be opened: {}", path, std::strerror(errno));
        return false;
    }
    struct stat info {};
    bool given = false;
    if (::fstat(fd, &info) != 0) {
        VEL_LOG(ERROR, "Crash hand-over file [{}]: {}", path, std::strerror(errno));
    } else if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        VEL_LOG(ERROR, "Crash hand-over file [{}] is no regular file of root; not given to [{}]", path, user.name);
    } else if (::fchown(fd, user.uid, user.gid) != 0) {
        VEL_LOG(ERROR, "Crash hand-over file [{}] cannot be given to [{}]: {}", path, user.name, std::strerror(errno));
    } else {
        given = true;
    }
    ::close(fd);
    return given;
}

}  // namespace

void startCrashReporter(const vel::services::exception::CrashInformation& information) {
    VEL_LOG(INFO, "*** Crash notification was fired, starting crash reporter.");
    const std::string& path = information.crashDataFilePath;
    if (::geteuid() == 0 && !path.empty()) {
        const vel::platform::ConsoleSession user = currentConsoleSession();
        if (user.state != vel::platform::ConsoleSession::State::User || user.uid == 0) {
            // No one to report to: nothing else would ever remove the file.
            VEL_LOG(WARN, "No console user to start the crash reporter as; removing the hand-over file [{}]", path);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                VEL_LOG(ERROR, "Crash hand-over file [{}] couldn't be removed: {}", path, std::strerror(errno));
            }
            return;
        }
        (void)giveHandOverFile(path, user);
    }
    std::vector<std::string> arguments{information.crashDataFilePath};
    appendMultipleInstanceArgs(arguments);
    auto bundle = vel::foundation::file::findInnerAppBundle(crashReporterPath());
    if (bundle.isError()) return;
    (void)startApp(bundle.peekUnchecked(), arguments, PrivilegeLevel::Lower);
}

void reportAppInitFailure(const std::string& function, const std::string& message, const std::string& error) {
    const std::string text = vel::expandFormatToStr("App init failure, message: [{}], error: [{}]", message, error);
    if (auto* logger = Singleton<vel::ILogger>::getMutableUnchecked(); logger != nullptr && logger->isEnabled()) {
        logger->log(vel::LogSeverity::ERROR, function, text);
    }
    if (auto* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("boot.sess.error");
        event.setParam("emsg", message).setParam("estr", error);
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace vel::apps
