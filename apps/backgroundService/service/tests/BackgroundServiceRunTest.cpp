// The service application object's run, each case in a child process of its own: the singletons
// and the Qt application are process-wide. A child reports its first failed check by its line.

#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/backgroundService/AppMain.h>
#include <vel/apps/backgroundService/BackgroundService.h>
#include <vel/apps/backgroundService/ServiceKernel.h>
#include <vel/apps/backgroundService/ServiceOptions.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/memory/MallocAllocator.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/PowerState.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::messages::test {
struct ServiceNote {
    int value = 0;
};
}  // namespace vel::domain::messages::test

namespace {

using namespace std::chrono_literals;
using vel::apps::AppMainCommon;
using vel::apps::BackgroundService;
using vel::foundation::utils::Singleton;
using vel::services::platform::PowerStateChangeEvent;
namespace connectivity = vel::services::platform::connectivity;
using NoteMessage = vel::foundation::messaging::detail::ConcreteMessage<vel::domain::messages::test::ServiceNote>;

#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return __LINE__ % 200 + 10;                                                   \
        }                                                                                 \
    } while (0)

// Bounds a hang only.
constexpr auto kDeadline = 60s;

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The reachability probe: online at once, or held until released.
struct Probe : connectivity::impl::ISysChecker {
    explicit Probe(std::shared_future<void> release) : release(std::move(release)) {}
    bool isReachable() const override {
        if (release.valid()) release.wait();
        return true;
    }
    std::shared_future<void> release;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every hook of the probe components and every note they handle, in order.
class Trace {
public:
    void add(std::string entry) {
        {
            std::lock_guard lock(mMutex);
            mEntries.push_back(std::move(entry));
        }
        mChanged.notify_all();
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mMutex);
        return mEntries;
    }
    bool waitFor(const std::string& prefix, size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] {
            size_t c = 0;
            for (const auto& e : mEntries) c += e.rfind(prefix, 0) == 0;
            return c >= n;
        });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEntries;
};

class ProbeComponent : public vel::foundation::core::AppComponentBase {
public:
    ProbeComponent(vel::foundation::WorkQueueHandle queue, const char* name, Trace& trace,
                   std::function<void()> onInitAction = {})
        : AppComponentBase(name, queue), mTrace(trace), mOnInit(std::move(onInitAction)) {
        mMailbox.subscribe(
                NoteMessage::kPayloadTypeHash,
                vel::foundation::messaging::MessageHandler(
                        [this](const vel::foundation::messaging::MessagePtr& m) {
                            mTrace.add("handle " + mName + " " +
                                       std::to_string(m->get<vel::domain::messages::test::ServiceNote>()->value));
                        },
                        VEL_SOURCE_LOCATION),
                vel::foundation::messaging::SubscriptionType::Shared);
    }
    void onInit() override {
        if (mOnInit) mOnInit();
    }
    void onSuspend() override { mTrace.add("onSuspend " + mName); }
    void onResume() override { mTrace.add("onResume " + mName); }

private:
    Trace& mTrace;
    std::function<void()> mOnInit;
};

// The service's own parameter block over folders of the test, offline, with an immediate or a
// held reachability probe.
class Harness {
public:
    explicit Harness(const Quarn::Test::TempDir& dir) : mDir(dir) {
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        ::setenv("QUARN_INSTALL_DIR", (dir / "install").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        // Where a service that is not root logs when nothing else names the folder.
        ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
        // A developer machine whose service listens on the pipe, with a key of the folder's own: a
        // service that cannot listen does not run.
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        const std::string developer = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        std::filesystem::create_directories(std::filesystem::path(developer).parent_path());
        Quarn::Test::WriteFile(developer, "app.ipc.pipeKeyFile=" + (dir / "ipc.key") + "\n");
        ::chmod(developer.c_str(), 0644);
        for (auto& argument : mArguments) mArgv.push_back(argument.data());
        mArgv.push_back(nullptr);
        mParser = std::make_unique<vel::foundation::CommandLineParser>(1, mArgv.data());
        vel::apps::registerServiceCommandLineOptions(*mParser);
        configuration = vel::apps::makeServiceConfiguration(1, mArgv.data(), *mParser);
        configuration.loadAppResourceFile = false;
        configuration.enableOnlineServices = false;
        configuration.resourceFiles.clear();
        configuration.applyDefaultConfigurationFn = [service = configuration.applyDefaultConfigurationFn,
                                                     logs = dir / "logs"](vel::config::ConfigSystem& config) {
            service(config);
            config.set("logging.directoryOverride", logs, vel::config::ConfigScope::App);
        };
        connectivity::impl::setSysCheckerFactory([this] { return std::make_unique<Probe>(probeRelease); });
    }
    std::string log() const { return Quarn::Test::ReadFile(mDir / "logs/QuarnBackgroundService.log"); }

    vel::apps::AppCore::Configuration configuration;
    std::shared_future<void> probeRelease;
    char** argv() { return mArgv.data(); }

private:
    const Quarn::Test::TempDir& mDir;
    std::vector<std::string> mArguments{"QuarnBackgroundService"};
    std::vector<char*> mArgv;
    std::unique_ptr<vel::foundation::CommandLineParser> mParser;
};

bool sentStop(const vel::foundation::testing::RecordingTelemetry& telemetry) {
    size_t n = 0;
    for (const auto& event : telemetry.events()) {
        n += event.getTaxonomy() == "boot.sess.stop" &&
             event.getParams() == nlohmann::json{{"app", "QuarnBackgroundService"}};
    }
    return n == 1;
}

TEST(BackgroundServiceRun, AQuitBeforeTheLoopSkipsItAndStillTearsDown) {
    Quarn::Test::TempDir dir("quarn-bgs-run");
    const int status = Quarn::Test::RunInChild([&] {
        Harness harness(dir);
        auto& telemetry =
                Singleton<vel::foundation::ITelemetry>::createDerived<vel::foundation::testing::RecordingTelemetry>();
        int result = -2;
        {
            AppMainCommon common(harness.configuration);
            common.preInit();
            auto service = std::make_shared<BackgroundService>(common);
            service->quit();
            result = vel::OsServiceController::run("QuarnBackgroundService", service);
        }
        CHILD_CHECK(result == 0);
        CHILD_CHECK(vel::apps::getServiceKernelController() == nullptr);
        CHILD_CHECK(sentStop(telemetry));
        const std::string log = harness.log();
        CHILD_CHECK(count(log, "Closing app, starting teardown") == 1);
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
}

TEST(BackgroundServiceRun, QuitFromEightThreadsAtOnceEndsTheLoopOnce) {
    Quarn::Test::TempDir dir("quarn-bgs-run");
    const int status = Quarn::Test::RunInChild([&] {
        Harness harness(dir);
        auto& telemetry =
                Singleton<vel::foundation::ITelemetry>::createDerived<vel::foundation::testing::RecordingTelemetry>();
        Trace trace;
        std::atomic<bool> shuttingDown{false};
        std::string allocatorName;
        std::atomic<bool> crashHandling{false};
        vel::apps::setServiceKernelExtension([&](const std::shared_ptr<vel::foundation::core::Kernel>& kernel) {
            kernel->createComponent<ProbeComponent>("probe", trace, [&] {
                if (auto* allocator =
                            dynamic_cast<vel::foundation::MallocAllocator*>(Quarn::Allocator::GetDefaultAllocator())) {
                    allocatorName = allocator->getName();
                }
                std::promise<void> go;
                std::shared_future<void> start = go.get_future().share();
                std::vector<std::thread> threads;
                for (int i = 0; i < 8; ++i) {
                    threads.emplace_back([start] {
                        start.wait();
                        vel::OsServiceController::quit();
                    });
                }
                go.set_value();
                for (auto& thread : threads) thread.join();
                if (auto* crash = Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked()) {
                    crashHandling = true;
                    shuttingDown = crash->getShuttingDown();
                }
            });
        });
        int result = -2;
        {
            AppMainCommon common(harness.configuration);
            common.preInit();
            auto service = std::make_shared<BackgroundService>(common);
            result = vel::OsServiceController::run("QuarnBackgroundService", service);
        }
        vel::apps::setServiceKernelExtension({});
        CHILD_CHECK(result == 0);
        CHILD_CHECK(crashHandling.load());
        CHILD_CHECK(shuttingDown.load());
        CHILD_CHECK(allocatorName == "default");
        CHILD_CHECK(sentStop(telemetry));
        CHILD_CHECK(count(harness.log(), "Closing app, starting teardown") == 1);
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
}

TEST(BackgroundServiceRun, SleepSuspendsTheComponentsAndWakeDeliversTheHeldMessagesInOrder) {
    Quarn::Test::TempDir dir("quarn-bgs-run");
    const int status = Quarn::Test::RunInChild([&] {
        Harness harness(dir);
        Trace trace;
        std::thread driver;
        std::atomic<bool> driven{false};
        vel::apps::setServiceKernelExtension([&](const std::shared_ptr<vel::foundation::core::Kernel>& kernel) {
            kernel->createComponent<ProbeComponent>("probeA", trace, [&] {
                driver = std::thread([&] {
                    // The service takes power events once its loop runs (the listeners are added
                    // after the kernel is made): a call queued to the main thread runs only then.
                    std::promise<void> looping;
                    QMetaObject::invokeMethod(
                            QCoreApplication::instance(), [&] { looping.set_value(); }, Qt::QueuedConnection);
                    looping.get_future().wait();
                    vel::services::platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
                    if (trace.waitFor("onSuspend", 2)) {
                        for (int value = 1; value <= 3; ++value) {
                            vel::foundation::messaging::Mailbox::broadcast(std::make_shared<const NoteMessage>(
                                    vel::domain::messages::test::ServiceNote{value}));
                        }
                        trace.add("woken");
                        vel::services::platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Resume);
                        driven = trace.waitFor("handle", 6);
                    }
                    vel::OsServiceController::quit();
                });
            });
            kernel->createComponent<ProbeComponent>("probeB", trace);
        });
        int result = -2;
        {
            AppMainCommon common(harness.configuration);
            common.preInit();
            auto service = std::make_shared<BackgroundService>(common);
            result = vel::OsServiceController::run("QuarnBackgroundService", service);
            if (driver.joinable()) driver.join();
        }
        vel::apps::setServiceKernelExtension({});
        CHILD_CHECK(result == 0);
        CHILD_CHECK(driven.load());
        const std::vector<std::string> entries = trace.entries();
        for (const auto& entry : entries) std::fprintf(stderr, "%s\n", entry.c_str());
        // Suspended before the wake; resumed, then the held notes in broadcast order.
        const auto woken = std::find(entries.begin(), entries.end(), "woken");
        CHILD_CHECK(woken != entries.end());
        CHILD_CHECK(std::count(entries.begin(), woken, "onSuspend probeA") == 1);
        CHILD_CHECK(std::count(entries.begin(), woken, "onSuspend probeB") == 1);
        std::vector<std::string> afterWake(woken + 1, entries.end());
        for (const char* probe : {"probeA", "probeB"}) {
            const std::string name = probe;
            std::vector<std::string> seen;
            for (const auto& entry : afterWake) {
                if (entry == "onResume " + name || entry.rfind("handle " + name + " ", 0) == 0) seen.push_back(entry);
            }
            const std::vector<std::string> expected{"onResume " + name, "handle " + name + " 1",
                                                    "handle " + name + " 2", "handle " + name + " 3"};
            CHILD_CHECK(seen == expected);
        }
        // Every resume comes before the first delivered note.
        const auto firstHandle = std::find_if(afterWake.begin(), afterWake.end(),
                                              [](const std::string& e) { return e.rfind("handle", 0) == 0; });
        CHILD_CHECK(std::count_if(firstHandle, afterWake.end(),
                                  [](const std::string& e) { return e.rfind("onResume", 0) == 0; }) == 0);
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
}

// Holds the monitor's first checks until the monitor is told to stop: its start misses the
// deadline, and the stop at the end still ends it.
struct HeldUntilStop : connectivity::impl::ISysChecker {
    bool isReachable() const override {
        while (!vel::services::platform::detail::isStopRequested()) std::this_thread::sleep_for(5ms);
        return true;
    }
};

TEST(BackgroundServiceRun, AFailedStartEndsWithOneAndMakesNoKernel) {
    Quarn::Test::TempDir dir("quarn-bgs-run");
    const int status = Quarn::Test::RunInChild([&] {
        Harness harness(dir);
        connectivity::impl::setSysCheckerFactory([] { return std::make_unique<HeldUntilStop>(); });
        bool kernelMade = false;
        vel::apps::setServiceKernelExtension(
                [&](const std::shared_ptr<vel::foundation::core::Kernel>&) { kernelMade = true; });
        std::string name = "QuarnBackgroundService";
        std::string option = "--runasexe";
        char* argv[] = {name.data(), option.data(), nullptr};
        const int result = vel::apps::AppMain(2, argv);
        vel::apps::setServiceKernelExtension({});
        CHILD_CHECK(result == 1);
        CHILD_CHECK(!kernelMade);
        CHILD_CHECK(vel::apps::getServiceKernelController() == nullptr);
        std::string log;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), error)) {
            if (entry.path().filename() == "QuarnBackgroundService.log") log = Quarn::Test::ReadFile(entry.path());
        }
        std::fprintf(stderr, "%s\n", log.c_str());
        CHILD_CHECK(count(log, "Failed to initialize, exiting application") == 1);
        CHILD_CHECK(count(log, "Closing app, starting teardown") == 0);
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
}

TEST(BackgroundServiceRun, OsShutdownLogsAndReportsUnlessDisabled) {
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        if (disabled) config.set<bool>("telemetry.disableOsShutdownTelemetry", true, vel::config::ConfigScope::App);
        {
            vel::foundation::testing::RecordingServices services;
            AppMainCommon common(vel::apps::AppCore::Configuration{});
            BackgroundService service(common);
            service.onSystemShutdown();
            size_t logged = 0;
            for (const auto& line : services.logger.lines()) {
                logged += line.message == "OS is shutting down" && line.severity == vel::LogSeverity::INFO &&
                          line.function == "virtual void vel::apps::BackgroundService::onSystemShutdown()";
            }
            EXPECT_EQ(logged, 1u);
            size_t sent = 0;
            for (const auto& event : services.telemetry.events()) {
                sent += event.getTaxonomy() == "sys.shutdown.info";
                EXPECT_EQ(event.getTaxonomy(), "sys.shutdown.info");
            }
            EXPECT_EQ(sent, disabled ? 0u : 1u);
        }
        Singleton<vel::config::ConfigSystem>::destroy();
    }
}

TEST(ServiceKernel, HoldsTheServiceComponentsInOrderForEachLayout) {
    struct Case {
        bool split;
        std::vector<std::string> names;
    };
    const Case cases[] = {
            {false, {"BackgroundServiceComponent", "ContentComponent", "ContentLibraryComponent", "ContentUninstall"}},
            {true,
             {"BackgroundServiceComponent", "ModifyContentComponent", "InstallManagerComponent",
              "ContentLibraryComponent", "ContentUninstall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.split);
        const int status = Quarn::Test::RunInChild([&] {
            CHILD_CHECK(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams("kernel0")}));
            // As in the service, the Qt application exists before the kernel: the content
            // install component starts the file-system watcher's event thread in onPreInit.
            int argc = 1;
            char name[] = "service";
            char* argv[] = {name, nullptr};
            QCoreApplication application(argc, argv);
            auto& config = Singleton<vel::config::ConfigSystem>::create();
            config.set<bool>("indev.install_component_split", c.split, vel::config::ConfigScope::App);
            vel::apps::SuiteUtils suiteUtils{};
            vel::apps::StartActionHandler handler(&suiteUtils);
            vel::apps::createServiceKernel({&handler, &suiteUtils});
            CHILD_CHECK(vel::apps::getServiceKernelController() != nullptr);
            const auto names = vel::apps::getServiceKernelComponentNames();
            for (const auto& name : names) std::fprintf(stderr, "%s\n", name.c_str());
            CHILD_CHECK(names == c.names);
            vel::apps::destroyKernelController();
            CHILD_CHECK(vel::apps::getServiceKernelController() == nullptr);
            CHILD_CHECK(vel::apps::getServiceKernelComponentNames().empty());
            Singleton<vel::config::ConfigSystem>::destroy();
            vel::foundation::termWorkQueueSystem();
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
    }
}

}  // namespace
