// The launcher against a stand-in service (the project's IpcServer as QuarnBackgroundService in
// the install folder). The server proves the client name, so each case runs again from
// <install>/QuarnLaunchHelper, a link to (or copy of) this program: a late port file, the plan's
// eleven types and nothing else on the launcher's queue, a forward, a client kept for the same
// road and replaced for the gRPC one, and the service start with the executable.

#include "LaunchHelperTestSupport.h"
#include "AgentProcessSupport.h"
#include "IpcTestCertificates.h"

#include <vel/foundation/utilities/TextConversions.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/foundation/testing/RunOnQueue.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps {
namespace {

using namespace std::chrono_literals;
using process_test::Child;
using process_test::eventually;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::utils::Singleton;

constexpr const char* kChildVariable = "LH_LAUNCHER_CHILD";
constexpr const char* kQueue = "launcher-test";

bool isChildRun() { return std::getenv(kChildVariable) != nullptr; }

using vel::apps::launch_test::count;

// The test's side: the machine, the install folder with both programs, the stand-in's
// environment, and the run of a case from the install folder.
class StandInMachine {
public:
    StandInMachine() {
        std::filesystem::create_directories(install);
        ::chmod(install.c_str(), 0755);
        std::error_code error;
        std::filesystem::create_hard_link("/proc/self/exe", install + "/QuarnLaunchHelper", error);
        if (error) {
            std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), install + "/QuarnLaunchHelper");
        }
        std::filesystem::copy_file(LAUNCH_HELPER_TEST_SERVICE, install + "/QuarnBackgroundService");
        ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);
        ::setenv("LH_TEST_DIR", machine.dir.path().c_str(), 1);
        {
            auto& config = Singleton<vel::config::ConfigSystem>::create();
            config.set(kPipeIpcKeyFileSetting, machine.dir / "ipc.key", vel::config::ConfigScope::App);
            const PipeIpcEndpoint endpoint = getPipeIpcEndpoint("bgs");
            ::setenv("LH_STANDIN_PIPE_URL", endpoint.url.c_str(), 1);
            ::setenv("LH_STANDIN_PIPE_KEY", vel::foundation::toHexString(endpoint.preSharedKey).c_str(), 1);
            ::setenv("LH_STANDIN_PORT_FILE", bgsPortFilePath().c_str(), 1);
            std::filesystem::create_directories(std::filesystem::path(bgsPortFilePath()).parent_path());
            std::filesystem::create_directories(bgsSocketFolder());
            Singleton<vel::config::ConfigSystem>::destroy();
        }
        ::setenv("LH_STANDIN_OUT", out.c_str(), 1);
        ::setenv("LH_STANDIN_CMD", commands.c_str(), 1);
    }
    ~StandInMachine() {
        // Every stand-in of this install folder, whoever started it.
        for (const auto& process : vel::foundation::process::getProcessesByName("QuarnBackgroundService")) {
            std::error_code error;
            if (std::filesystem::equivalent(process.directory, install, error)) {
                ::kill(process.pid, SIGTERM);
                (void)eventually([&] { return ::kill(process.pid, 0) != 0; });
            }
        }
        for (const char* name : {"LH_TEST_DIR", "LH_STANDIN_PIPE_URL", "LH_STANDIN_PIPE_KEY", "LH_STANDIN_PORT_FILE",
                                 "LH_STANDIN_OUT", "LH_STANDIN_CMD", "LH_STANDIN_PUBLISH", "LH_STANDIN_TLS_DIR"})
            ::unsetenv(name);
    }

    std::unique_ptr<Child> startStandIn() {
        return std::make_unique<Child>(std::vector<std::string>{install + "/QuarnBackgroundService"},
                                       machine.dir / "standin.log");
    }
    // The case of the running test, from the install folder; its output on failure.
    void runCase() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ::setenv(kChildVariable, "1", 1);
        Child run({install + "/QuarnLaunchHelper",
                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                  machine.dir / "case.out");
        ::unsetenv(kChildVariable);
        const auto status = run.wait();
        ASSERT_TRUE(status.has_value()) << run.said();
        EXPECT_EQ(process_test::exitCode(*status), 0) << run.said() << "\nstand-in:\n" << said();
        EXPECT_EQ(count(run.said(), "[  PASSED  ] 1 test"), 1u) << run.said();
    }
    std::string said() const { return Quarn::Test::ReadFile(out); }

    process_test::Machine machine;
    std::string install = machine.dir / "install";
    std::string out = machine.dir / "standin.out";
    std::string commands = machine.dir / "standin.cmd";
};

// The case's side: the configuration, recording log and telemetry, and one served queue.
class CaseWorld {
public:
    CaseWorld() {
        const std::string dir = std::getenv("LH_TEST_DIR");
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        config.set(kPipeIpcKeyFileSetting, dir + "/ipc.key", vel::config::ConfigScope::App);
        if (const char* tls = std::getenv("LH_STANDIN_TLS_DIR")) {
            const std::string folder = tls;
            config.set(kIpcServerCertificateFileSetting, folder + "/server-chain.pem", vel::config::ConfigScope::App);
            config.set(kIpcClientCertificateFileSetting, folder + "/client-chain.pem", vel::config::ConfigScope::App);
            config.set(kIpcClientKeyFileSetting, folder + "/client.key", vel::config::ConfigScope::App);
        }
        std::vector<vel::foundation::WorkQueueParams> params;
        params.emplace_back(kQueue, [this](vel::foundation::WorkItem&& item) { push(std::move(item)); });
        vel::foundation::testing::initWorkQueueSystemForTests(params, kQueue);
    }
    ~CaseWorld() {
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    vel::foundation::WorkQueueHandle queue() const { return vel::foundation::WorkQueueHandle(kQueue); }
    std::thread::id queueThread() const { return mThread.get_id(); }
    // Runs f on the queue and waits for it: the launcher is used from its queue alone.
    void onQueue(const std::function<void()>& f) { vel::foundation::testing::runOnQueueAndWait(queue(), f); }
    size_t logged(vel::LogSeverity severity, const std::string& start) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == severity && line.message.rfind(start, 0) == 0;
        return n;
    }

    vel::foundation::testing::RecordingServices services;

private:
    void push(vel::foundation::WorkItem&& item) {
        {
            std::lock_guard lock(mMutex);
            mItems.push_back(std::move(item));
        }
        mChanged.notify_all();
    }
    void run() {
        std::unique_lock lock(mMutex);
        while (true) {
            mChanged.wait(lock, [&] { return mStop || !mItems.empty(); });
            if (mItems.empty()) return;
            vel::foundation::WorkItem item = std::move(mItems.front());
            mItems.pop_front();
            lock.unlock();
            item.execute();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<vel::foundation::WorkItem> mItems;  // guarded by mMutex
    bool mStop = false;                            // guarded by mMutex
    std::thread mThread{[this] { run(); }};
};

// What the launcher's events delivered, with whether each ran on the queue's thread.
struct Deliveries {
    std::mutex mutex;
    std::vector<bool> connections;   // guarded by mutex
    std::vector<std::string> types;  // guarded by mutex
    bool offQueue = false;           // guarded by mutex

    void bind(IpcClientLauncher& launcher, std::thread::id queueThread) {
        launcher.connectionChanged.addListener({[this, queueThread](bool connected) {
                                                    std::lock_guard lock(mutex);
                                                    connections.push_back(connected);
                                                    offQueue = offQueue || std::this_thread::get_id() != queueThread;
                                                },
                                                vel::foundation::Event<bool>::nextId(),
                                                {}});
        launcher.messageReceived.addListener({[this, queueThread](const MessagePtr& message) {
                                                  auto packed = message->serialize(0);
                                                  std::lock_guard lock(mutex);
                                                  types.push_back(packed.isOk() ? packed.peekUnchecked().typeName
                                                                                : "?");
                                                  offQueue = offQueue || std::this_thread::get_id() != queueThread;
                                              },
                                              vel::foundation::Event<const MessagePtr&>::nextId(),
                                              {}});
    }
    size_t typeCount() {
        std::lock_guard lock(mutex);
        return types.size();
    }
    bool connected() {
        std::lock_guard lock(mutex);
        return !connections.empty() && connections.back();
    }
};

std::vector<std::string> planTypes() {
    return {IpcClientLauncher::kSubscriptionPlan.begin(), IpcClientLauncher::kSubscriptionPlan.end()};
}

void command(const std::string& text) {
    const std::string path = std::getenv("LH_STANDIN_CMD");
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
    Quarn::Test::WriteFile(path + ".tmp", text + "\n");
    std::filesystem::rename(path + ".tmp", path);
}

std::string standInSaid() { return Quarn::Test::ReadFile(std::getenv("LH_STANDIN_OUT")); }

#define SKIP_UNDER_TSAN()                                                                                   \
    do {                                                                                                    \
        if (kUnderTsan)                                                                                     \
            GTEST_SKIP() << "the stand-in and the copy of this program are process runs, which skip under " \
                            "ThreadSanitizer as the service's do";                                          \
    } while (0)
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

TEST(IpcClientLauncherWithStandIn, ALateTargetThenThePlanOnTheQueueAndAForward) {
    SKIP_UNDER_TSAN();
    if (!isChildRun()) {
        StandInMachine machine;
        ::setenv("LH_STANDIN_PUBLISH", "later", 1);
        auto standIn = machine.startStandIn();
        machine.runCase();
        // One connection, subscribed to the plan alone; the forward arrived.
        const std::string said = machine.said();
        EXPECT_EQ(count(said, "pipe connected QuarnLaunchHelper 1"), 1u) << said;
        for (const std::string& type : planTypes())
            EXPECT_EQ(count(said, "pipe subscribed QuarnLaunchHelper " + type + "\n"), 1u) << type << said;
        EXPECT_EQ(count(said, "pipe subscribed QuarnLaunchHelper "), 11u) << said;
        EXPECT_EQ(count(said, "pipe message vel::domain::messages::application::ClearAppCache"), 1u) << said;
        return;
    }
    CaseWorld world;
    Deliveries seen;
    auto launcher = std::make_unique<IpcClientLauncher>(world.queue());
    seen.bind(*launcher, world.queueThread());
    world.onQueue([&] { launcher->connectInBackground(); });
    // The file comes late: only once the launcher has looked again.
    ASSERT_TRUE(
            eventually([&] { return world.logged(vel::LogSeverity::DEBUG, "Waiting for BGS IPC target: [") >= 2; }));
    command("publish");
    ASSERT_TRUE(eventually([&] { return seen.connected(); })) << standInSaid();
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe subscribed QuarnLaunchHelper ") == 11; }))
            << standInSaid();

    command("broadcast");
    ASSERT_TRUE(eventually([&] { return seen.typeCount() >= 11; })) << standInSaid();
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.types, planTypes());
        EXPECT_FALSE(seen.offQueue);
    }

    // Another connect on the same road keeps the client.
    world.onQueue([&] { EXPECT_TRUE(launcher->connect(30s).isOk()); });
    world.onQueue([&] {
        EXPECT_TRUE(launcher->isConnected());
        launcher->forwardAsAnyMessage(std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                                              vel::domain::messages::application::ClearAppCache>>(
                vel::domain::messages::application::ClearAppCache{}));
    });
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe message ") == 1; })) << standInSaid();
    world.onQueue([&] { launcher.reset(); });
}

TEST(IpcClientLauncherWithStandIn, AFileSwitchedToTheGrpcRoadReplacesTheClient) {
    SKIP_UNDER_TSAN();
    if (!isChildRun()) {
        QUARN_REQUIRE_TOOL("openssl");
        StandInMachine machine;
        vel::services::ipc::test::TestCertificates certificates{
                {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
        ASSERT_TRUE(certificates.ok);
        // Each side trusts the chain the other presents.
        const std::string tls = machine.machine.dir / "tls";
        std::filesystem::create_directories(tls);
        Quarn::Test::WriteFile(tls + "/server-chain.pem",
                               certificates.read("server.pem") + certificates.read("ca.pem"));
        Quarn::Test::WriteFile(tls + "/client-chain.pem",
                               certificates.read("client.pem") + certificates.read("ca.pem"));
        Quarn::Test::WriteFile(tls + "/server.key", certificates.read("server.key"));
        Quarn::Test::WriteFile(tls + "/client.key", certificates.read("client.key"));
        ::setenv("LH_STANDIN_TLS_DIR", tls.c_str(), 1);
        auto standIn = machine.startStandIn();
        machine.runCase();
        const std::string said = machine.said();
        EXPECT_EQ(count(said, "pipe connected QuarnLaunchHelper 1"), 1u) << said;
        EXPECT_EQ(count(said, "pipe connected QuarnLaunchHelper 0"), 1u) << said;
        EXPECT_GE(count(said, "grpc connected QuarnLaunchHelper 1"), 1u) << said;
        return;
    }
    CaseWorld world;
    Deliveries seen;
    auto launcher = std::make_unique<IpcClientLauncher>(world.queue());
    seen.bind(*launcher, world.queueThread());
    world.onQueue([&] { ASSERT_TRUE(launcher->connect(30s).isOk()); });
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe connected QuarnLaunchHelper 1") == 1; }))
            << standInSaid();
    command("grpc");
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "published ") == 2; })) << standInSaid();
    world.onQueue([&] {
        auto connected = launcher->connect(30s);
        EXPECT_TRUE(connected.isOk()) << vel::services::ipc::toString(connected.peekErrorUnchecked());
    });
    // The old client went; the new one's handlers are bound: its messages reach the launcher.
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe connected QuarnLaunchHelper 0") == 1; }))
            << standInSaid();
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "grpc subscribed QuarnLaunchHelper ") == 11; }))
            << standInSaid();
    command("broadcast");
    ASSERT_TRUE(eventually([&] { return seen.typeCount() >= 11; })) << standInSaid();
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.types, planTypes());
        EXPECT_FALSE(seen.offQueue);
    }
    world.onQueue([&] { launcher.reset(); });
}

TEST(IpcClientLauncherWithStandIn, StartingTheServiceAsAnExecutableConnectsWithoutTelemetry) {
    SKIP_UNDER_TSAN();
    if (!isChildRun()) {
        StandInMachine machine;
        machine.runCase();
        EXPECT_EQ(count(machine.said(), "pipe connected QuarnLaunchHelper 1"), 1u) << machine.said();
        return;
    }
    CaseWorld world;
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.runBgsAsExe", true, vel::config::ConfigScope::App);
    auto launcher = std::make_unique<IpcClientLauncher>(world.queue());
    world.onQueue([&] { EXPECT_EQ(vel::utils::startBackgroundService(*launcher), vel::LauncherErrorCode::Success); });
    EXPECT_TRUE(world.services.telemetry.events().empty());
    EXPECT_EQ(world.logged(vel::LogSeverity::ERROR, "Failed to connect to IPC background server."), 0u);
    EXPECT_EQ(world.logged(vel::LogSeverity::INFO, "Launcher: starting background service as executable"), 1u);
    world.onQueue([&] { launcher.reset(); });
}

// The main flow's wiring against the stand-in: the plan's eleven types broadcast again in the
// process once each, nothing else; the seven local types forwarded once each and nothing of the
// plan sent back; a lost service seen once by the running machine.
template <class M>
MessagePtr messageOf(M payload = {}) {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(payload));
}

// Counts what reaches the component's mailbox (the flow subscribes there) and, from a second
// mailbox, the plan's types broadcast in the process.
class FlowMailboxes {
public:
    explicit FlowMailboxes(CaseWorld& world) : component("component"), recorder("recorder") {
        component.inbox().addListener({[this, &world](const MessagePtr& m) {
                                           world.queue().push(vel::foundation::WrappedTask<void()>(
                                                   [this, m] { component.processMessage(m); }, {"", "inbox", 0}));
                                       },
                                       vel::foundation::Event<const MessagePtr&>::nextId(),
                                       {}});
        recorder.inbox().addListener({[this](const MessagePtr& m) { recorder.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        for (const char* type : IpcClientLauncher::kSubscriptionPlan) {
            const std::string name = type;
            recorder.subscribe(vel::foundation::utils::fnv1a64(name),
                               vel::foundation::messaging::MessageHandler(
                                       [this, name](const MessagePtr&) {
                                           std::lock_guard lock(mutex);
                                           ++broadcast[name];
                                       },
                                       {"", "recorder", 0}),
                               vel::foundation::messaging::SubscriptionType::Shared);
        }
        recorder.registerMailbox();
    }
    size_t total() {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& entry : broadcast) n += entry.second;
        return n;
    }

    vel::foundation::messaging::Mailbox component;
    vel::foundation::messaging::Mailbox recorder;
    std::mutex mutex;
    std::map<std::string, size_t> broadcast;  // guarded by mutex
};

TEST(MainFlowWithStandIn, ThePlanComesInTheLocalTypesGoOutAndALossIsSeenOnce) {
    SKIP_UNDER_TSAN();
    if (!isChildRun()) {
        StandInMachine machine;
        auto standIn = machine.startStandIn();
        machine.runCase();
        const std::string said = machine.said();
        for (const char* type :
             {"vel::domain::messages::application::ExternalAction",
              "vel::domain::messages::ui::CheckAuthViewVisibility",
              "vel::domain::messages::ui::SplashErrorDialogShowing",
              "vel::domain::messages::ui::SplashErrorDialogButtonPressed",
              "vel::domain::messages::application::CheckClientRunning",
              "vel::domain::messages::update::CheckUpdateInformation", "vel::domain::messages::update::AcceptUpdate"})
            EXPECT_EQ(count(said, std::string("pipe message ") + type + "\n"), 1u) << type << said;
        EXPECT_EQ(count(said, "pipe message "), 7u) << said;
        return;
    }
    vel::foundation::messaging::PostOffice::detail::resetForTests();
    CaseWorld world;
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.launchHelper.fsmtrace", true,
                                                           vel::config::ConfigScope::App);
    char arg0[] = "QuarnLaunchHelper";
    char* argv[] = {arg0, nullptr};
    vel::foundation::CommandLineParser parser(1, argv);
    FlowMailboxes mailboxes(world);
    auto flow = std::make_unique<vel::MainFlow>(parser, world.queue(), mailboxes.component);
    mailboxes.component.registerMailbox();
    vel::foundation::messaging::PostOffice::start();
    flow->initMainFlow();
    auto& impl = flow->impl();
    // Once lost, the service is not started again here: each attempt fails at once.
    impl.mSeams.startService = [](IpcClientLauncher&) { return LauncherErrorCode::FailedToStartServiceExecutable; };
    impl.mSeams.stopService = [](std::chrono::milliseconds) { return true; };
    impl.mSeams.connect = [](IpcClientLauncher&, std::chrono::milliseconds) { return true; };
    impl.mMinimumWindowTime = 0ms;
    world.onQueue([&] { ASSERT_TRUE(impl.mIpcClientLauncher->connect(30s).isOk()); });
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe subscribed QuarnLaunchHelper ") == 11; }))
            << standInSaid();
    world.onQueue([&] { impl.mFsm->start(); });

    // In: ClearAppCache, outside the plan, never reaches the launcher; one that does is dropped.
    command("broadcast");
    ASSERT_TRUE(eventually([&] { return mailboxes.total() >= 11; })) << standInSaid();
    world.onQueue([&] {
        impl.mIpcClientLauncher->messageReceived.notify(messageOf<vel::domain::messages::application::ClearAppCache>());
    });
    world.onQueue([] {});
    {
        std::lock_guard lock(mailboxes.mutex);
        for (const std::string& type : planTypes()) EXPECT_EQ(mailboxes.broadcast[type], 1u) << type;
    }
    EXPECT_EQ(world.logged(vel::LogSeverity::DEBUG,
                           "Ignoring unexpected message [vel::domain::messages::application::ClearAppCache] from BGS"),
              1u);
    // The bodies that show: the plan's handlers ran once each.
    for (const char* line :
         {"LaunchHelper flow: ChangeSplashVisibility", "LaunchHelper flow: SplashArtworkUpdated",
          "LaunchHelper flow: ClientRunningStatus", "LaunchHelper: ignore update-info (not requested)",
          "Download progress: 0/0", "LaunchHelper: state machine processing completed"})
        EXPECT_EQ(world.logged(vel::LogSeverity::DEBUG, line), 1u) << line;

    // Out: the seven, each once; the pressed button is handled here as well.
    namespace ui = vel::domain::messages::ui;
    namespace update = vel::domain::messages::update;
    namespace application = vel::domain::messages::application;
    for (const MessagePtr& message :
         {messageOf<application::ExternalAction>(), messageOf<ui::CheckAuthViewVisibility>(),
          messageOf<ui::SplashErrorDialogShowing>(), messageOf<ui::SplashErrorDialogButtonPressed>(),
          messageOf<application::CheckClientRunning>(), messageOf<update::CheckUpdateInformation>(),
          messageOf<update::AcceptUpdate>()})
        vel::foundation::messaging::Mailbox::broadcast(message);
    ASSERT_TRUE(eventually([&] { return count(standInSaid(), "pipe message ") >= 7; })) << standInSaid();
    world.onQueue([] {});
    EXPECT_EQ(world.logged(vel::LogSeverity::DEBUG, "LaunchHelper flow: SplashErrorDialogButtonPressed"), 1u);

    // The service goes while the machine runs: one warning, one event dispatched by a tick.
    command("quit");
    const auto lostDispatched = [&] {
        size_t n = 0;
        for (const auto& line : world.services.logger.lines())
            n += line.severity == vel::LogSeverity::INFO &&
                 line.message.find("]: dispatch event 'BackgroundServiceLost'") != std::string::npos;
        return n;
    };
    // The machine's first tick asks the service again: it waits until the service is gone.
    ASSERT_TRUE(eventually([&] {
        return world.logged(vel::LogSeverity::WARN, "IPC connection to background service was lost") >= 1;
    })) << standInSaid();
    ASSERT_TRUE(eventually([&] {
        world.onQueue([&] { flow->update(); });
        return lostDispatched() >= 1;
    })) << standInSaid();
    // Later ticks and retries add none.
    for (int i = 0; i < 5; ++i) world.onQueue([&] { flow->update(); });
    EXPECT_EQ(world.logged(vel::LogSeverity::WARN, "IPC connection to background service was lost"), 1u);
    EXPECT_EQ(lostDispatched(), 1u);
    world.onQueue([&] { flow.reset(); });
    vel::foundation::messaging::PostOffice::detail::resetForTests();
}

}  // namespace
}  // namespace vel::apps
