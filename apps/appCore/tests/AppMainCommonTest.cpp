// AppMainCommon's start-up and teardown, each case in a child process of its own: the singletons
// and the Qt application are process-wide. A child reports its first failed check by its line.

#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Login.h>
#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/PowerState.h>
#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <vel/services/http/TlsTrust.h>

#include <quarn/test/TestKit.h>

#include <QCoreApplication>
#include <QFile>
#include <QtGlobal>

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::apps::AppCore;
using vel::apps::AppMainCommon;
using vel::foundation::utils::Singleton;
using vel::services::platform::PowerStateChangeEvent;
namespace connectivity = vel::services::platform::connectivity;

// Returns from the enclosing function, so it works only where an int is returned, such as a
// child's lambda. Locals are still destroyed on that return. The code stays within 10 to 209,
// never 0 and always small enough for an exit status: a __LINE__ of 450 gives 450 % 200 + 10 = 60.
// Different lines can share a code, so the exact line is the one printed to stderr.
#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return __LINE__ % 200 + 10;                                                   \
        }                                                                                 \
    } while (0)

// Folds both ways a child can end into one number, so that a comparison with 0 also catches a
// crash. A child that returns 60 gives 60; one killed by SIGSEGV (11) gives 128 + 11 = 139, as a
// shell would report it.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The reachability probe: online at once, or held until released (the monitor then misses its
// start deadline).
struct Probe : connectivity::impl::ISysChecker {
    // Takes the future by value. A default-constructed one has no shared state, which is how a
    // test asks for a probe that answers at once.
    explicit Probe(std::shared_future<void> release) : release(std::move(release)) {}
    bool isReachable() const override {
        // Waiting on a future without shared state is undefined, hence the valid() test first.
        // With a state, the calling thread blocks here until the test sets the promise.
        if (release.valid()) release.wait();
        return true;
    }
    // Shared rather than unique, so that each probe the factory makes holds its own copy and one
    // set_value() releases them all.
    std::shared_future<void> release;
};

// Counts occurrences, not lines: a text found twice in one line counts twice. The file is read
// afresh on each call, so the result covers what has been written by then.
size_t countLines(const std::string& path, const std::string& text) {
    const std::string log = Quarn::Test::ReadFile(path);
    size_t n = 0;
    // Resumes one character after the last match, not after its end, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Every report, for the reader of a failed child's output.
void printReports(const vel::foundation::testing::AssertRecorder& asserts) {
    for (const auto& report : asserts.reports()) {
        std::fprintf(stderr, "assert [%s] in %s: %s\n", report.condition.c_str(), report.function.c_str(),
                     report.message.c_str());
    }
}

// Used with ":/" paths to tell whether a Qt resource is registered at the moment. The file closes
// again when the QFile goes out of scope, so the check keeps nothing open.
bool qtCanRead(const char* path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

// Telemetry has its collectors' addresses (nothing listens there) and sends nothing.
void telemetryDefaults(vel::config::ConfigSystem& config) {
    // The Harness default configuration function calls this. A test that puts its own function in
    // place loses these settings, and has to call this itself if it turns online services on.
    config.set("telemetry.ratt.url", std::string("http://127.0.0.1:9/ratt"), vel::config::ConfigScope::App);
    config.set("telemetry.pin.url", std::string("http://127.0.0.1:9/pin"), vel::config::ConfigScope::App);
    config.set("telemetry.sendTelemetry", false, vel::config::ConfigScope::App);
}

// The folders, the Qt application and the parameter block one child starts from.
class Harness {
public:
    // Built inside the child, so the environment variables and the probe factory set here never
    // reach the parent or another case. A test changes the public members afterwards, before it
    // hands the configuration to AppMainCommon. The class can be neither copied nor moved, which
    // it relies on: the factory holds this, and mArgv points into mArguments.
    explicit Harness(const Quarn::Test::TempDir& dir, std::string appName = "QuarnTestApp",
                     std::vector<std::string> arguments = {})
        : mDir(dir), mArguments(std::move(arguments)) {
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        ::setenv("QUARN_INSTALL_DIR", (dir / "install").c_str(), 1);
        // The program name takes slot 0, as in a real argv; the caller passes only the options
        // that follow it.
        mArguments.insert(mArguments.begin(), "apps_appcore_tests");
        // These are pointers into the strings themselves, so mArguments must not be changed once
        // this loop has run.
        for (std::string& argument : mArguments) mArgv.push_back(argument.data());
        // Taken before the closing null pointer is added, because argc does not count it: two
        // options give an mArgc of 3 and four entries in mArgv.
        mArgc = static_cast<int>(mArgv.size());
        mArgv.push_back(nullptr);
        // Qt keeps a reference to argc and the argv pointer for the application's whole life, so
        // both have to be members and not locals of this constructor.
        mApp = std::make_unique<QCoreApplication>(mArgc, mArgv.data());
        configuration.argc = mArgc;
        configuration.argv = mArgv.data();
        configuration.appName = std::move(appName);
        configuration.workQueues = {{"global-compute", {}}, {"global-io", {}}};
        configuration.loadAppResourceFile = false;
        configuration.enableOnlineServices = false;
        // The log folder is captured by value, so the function does not depend on the Harness when
        // it is called.
        configuration.applyDefaultConfigurationFn = [logs = dir / "logs"](vel::config::ConfigSystem& config) {
            config.set("logging.directoryOverride", logs, vel::config::ConfigScope::App);
            telemetryDefaults(config);
        };
        // probeRelease is read when a probe is made, not here, so a test may still set it after
        // the Harness is built, as long as that happens before init().
        connectivity::impl::setSysCheckerFactory([this] { return std::make_unique<Probe>(probeRelease); });
    }
    // The installed factory holds a pointer to this object; replacing it with an empty one keeps
    // it from being called after the Harness is gone.
    ~Harness() { connectivity::impl::setSysCheckerFactory({}); }

    // Correct only for the default appName, since the log is named after the application. A test
    // that passes another name has to build the path itself.
    std::string logFile() const { return mDir / "logs/QuarnTestApp.log"; }
    std::string verboseLog() const { return mDir / "logs/QuarnTestAppVerbose.log"; }

    AppCore::Configuration configuration;
    // Left empty, the reachability probe answers at once. Set to the future of an open promise, it
    // holds the network monitor's first check until the test sets that promise.
    std::shared_future<void> probeRelease;

private:
    // Only a reference: the TempDir has to outlive the Harness. The tests create it in the parent,
    // ahead of the child.
    const Quarn::Test::TempDir& mDir;
    // The order of this member and the next three matters. Members are destroyed in reverse, so
    // the Qt application goes first, while the argc, the pointer array and the strings it refers
    // to still exist.
    std::vector<std::string> mArguments;
    int mArgc = 1;
    std::vector<char*> mArgv;
    std::unique_ptr<QCoreApplication> mApp;
};

// Follows one object through its whole life: init() creates the singletons, a second init() only
// raises an assertion, term() removes them all, and a second term() again only raises an
// assertion. The running total of recorded assertions, 0, then 1, then 2, shows that no other step
// raised one.
TEST(AppMainCommon, InitMakesEverySingletonAndTermTakesThemDown) {
    Quarn::Test::TempDir dir("quarn-appmain");
    Quarn::Test::WriteFile(dir / "loaded.txt", "from a file");
    Quarn::Test::WriteFile(dir / "loaded.qrc",
                           "<RCC><qresource prefix=\"/fromfile\"><file>loaded.txt</file></qresource></RCC>");
    // The binary resource file is built in the parent, so a missing or failing rcc stops the test
    // here instead of showing up as a start-up failure in the child.
    ASSERT_TRUE(Quarn::Test::RunCommand({"rcc", "--binary", "-o", dir / "loaded.rcc", dir / "loaded.qrc"}).ok());
    const int status = Quarn::Test::RunInChild([&] {
        Harness harness(dir);
        harness.configuration.enableOnlineServices = true;
        harness.configuration.resourceFiles = {{dir / "loaded.rcc", ""}};
        // Declared outside the inner block so that it outlives common and also records what the
        // destructor might raise.
        vel::foundation::testing::AssertRecorder asserts;
        {
            // The inner block ends this object's life before the last check, which is how the
            // destructor comes under test.
            AppMainCommon common(harness.configuration);
            common.preInit();
            auto started = common.init();
            CHILD_CHECK(started.isOk());
            CHILD_CHECK(common.isInitialized());
            CHILD_CHECK(Singleton<vel::config::ConfigSystem>::getMutableUnchecked() != nullptr);
            CHILD_CHECK(Singleton<vel::foundation::ResourceManager>::getMutableUnchecked() != nullptr);
            // No "app.environment": production, recorded for the process.
            CHILD_CHECK(Singleton<vel::foundation::Environment>::getMutableUnchecked() != nullptr &&
                        Singleton<vel::foundation::Environment>::getMutable() ==
                                vel::foundation::Environment::Production);
            CHILD_CHECK(Singleton<vel::services::config::ConfigLibrary>::getMutableUnchecked() != nullptr);
            CHILD_CHECK(Singleton<vel::services::IHttpClient>::getMutableUnchecked() != nullptr);
            CHILD_CHECK(
                    Singleton<vel::services::experimentation::StatsigExperimentationSystem>::getMutableUnchecked() !=
                    nullptr);
            // The singleton is registered under its interface, so the cast also proves which
            // implementation was installed. A null pointer casts to null and fails the same check.
            CHILD_CHECK(dynamic_cast<vel::services::telemetry::TelemetryManagerV2*>(
                                Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) != nullptr);
            CHILD_CHECK(Singleton<vel::services::platform::AuthRaiser>::getMutableUnchecked() != nullptr);
            CHILD_CHECK(Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked() != nullptr);
            // Bare names: the crash reporter finds them in the crashing program's Logs folder.
            CHILD_CHECK(
                    Singleton<vel::services::exception::ExceptionSystem>::getMutable().getCrashingAppLogFilePath() ==
                    "QuarnTestApp.log");
            CHILD_CHECK(Singleton<vel::services::exception::ExceptionSystem>::getMutable()
                                .getCrashingAppVerboseLogFilePath() == "QuarnTestAppVerbose.log");
            CHILD_CHECK(Singleton<vel::ILogger>::getMutableUnchecked() != nullptr);
            CHILD_CHECK(Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked() != nullptr);
            // The default is an empty string, so a key that start-up never set fails here as well.
            CHILD_CHECK(Singleton<vel::config::ConfigSystem>::getMutable().get<std::string>("experimentSystemStatus",
                                                                                            "") == "loaded");
            // One resource is embedded and the other comes from the file listed in resourceFiles.
            // Both are tested again after term(), when neither may be readable.
            CHILD_CHECK(qtCanRead(":/appmain/embedded.txt"));
            CHILD_CHECK(qtCanRead(":/fromfile/loaded.txt"));
            // Printed before the check that returns, since otherwise a failed child would say only
            // that the list was not empty.
            printReports(asserts);
            CHILD_CHECK(asserts.reports().empty());

            // Repeating init() still reports success and leaves the object running; the recorded
            // assertion is the only sign of the misuse.
            CHILD_CHECK(common.init().isOk());
            CHILD_CHECK(asserts.count("AppMainCommon already initialized") == 1);

            // Makes sure that Qt's list of library paths holds at least one entry, so that the
            // empty list expected after term() proves it was cleared.
            QCoreApplication::addLibraryPath(dir.path().c_str());
            common.term();
            CHILD_CHECK(!common.isInitialized());
            CHILD_CHECK(Singleton<vel::config::ConfigSystem>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::foundation::ResourceManager>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::foundation::Environment>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::services::config::ConfigLibrary>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::services::IHttpClient>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(
                    Singleton<vel::services::experimentation::StatsigExperimentationSystem>::getMutableUnchecked() ==
                    nullptr);
            CHILD_CHECK(Singleton<vel::foundation::ITelemetry>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::services::platform::AuthRaiser>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::ILogger>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked() == nullptr);
            CHILD_CHECK(!qtCanRead(":/appmain/embedded.txt"));
            CHILD_CHECK(!qtCanRead(":/fromfile/loaded.txt"));
            CHILD_CHECK(QCoreApplication::libraryPaths().isEmpty());
            // The one report is that of the second init(), so term() itself raised nothing.
            CHILD_CHECK(asserts.reports().size() == 1);

            // With nothing left to take down, this call only adds a second assertion.
            common.term();
            CHILD_CHECK(asserts.count("AppMainCommon never initialized or already terminated") == 1);
            CHILD_CHECK(asserts.reports().size() == 2);
        }
        // Destroying a terminated object terminates nothing again.
        CHILD_CHECK(asserts.reports().size() == 2);
        return 0;
    });
    EXPECT_EQ(exitCode(status), 0);
}

// Start-up trusts the system's anchors (here the bundle SSL_CERT_FILE names, holding a test root)
// after the key blocklist is in force: with the root's key listed, its install is refused.
TEST(AppMainCommon, StartUpTrustsTheSystemAnchorsAfterTheBlocklist) {
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("nginx");
    Quarn::Test::TempDir dir("quarn-appmain");
    const Quarn::Test::LoopbackPki pki(dir);
    ASSERT_TRUE(pki.ok);
    std::filesystem::create_directories(dir / "www");
    Quarn::Test::WriteFile(dir / "www/index.html", "served\n");
    const Quarn::Test::Nginx nginx(dir / "www", {pki.leafFile, pki.leafKey, "$request $status", "", ""});
    // A port of 0 means that no server is there to ask, so the cases below would prove nothing.
    ASSERT_NE(nginx.port(), 0);
    Quarn::Test::WriteFile(dir / "bundle.crt", Quarn::Test::ReadFile(pki.rootFile));
    vel::services::httpUtils::SpkiDigest rootDigest{};
    const std::vector<uint8_t> digest = Quarn::Test::SpkiSha256(pki.rootKey);
    // std::copy writes as many elements as the source has, so the sizes must agree before it fills
    // the fixed-size digest.
    ASSERT_EQ(digest.size(), rootDigest.size());
    std::copy(digest.begin(), digest.end(), rootDigest.begin());

    // One start-up and the status its HTTPS request must end with. The test root is trusted in the
    // first case only; the other two fail for different reasons, a root that was refused and a
    // bundle that does not contain it.
    struct Case {
        const char* name;
        const char* bundle;  // SSL_CERT_FILE, or none
        bool blocked;
        vel::services::HttpStatus status;
    };
    // Kept in a named string because the cases store its c_str(), which must stay valid for the
    // whole loop.
    const std::string bundle = dir / "bundle.crt";
    for (const Case& c : std::vector<Case>{
                 {"the root in the bundle", bundle.c_str(), false, static_cast<vel::services::HttpStatus>(200)},
                 {"the root's key on the blocklist", bundle.c_str(), true,
                  vel::services::HttpStatus::SecureConnectionError},
                 {"Debian's bundle", nullptr, false, vel::services::HttpStatus::SecureConnectionError},
         }) {
        SCOPED_TRACE(c.name);
        const int status = Quarn::Test::RunInChild([&] {
            // Set before start-up, which is when the anchors are read. It stays in force until the
            // child's lambda returns.
            const Quarn::Test::ScopedEnv variable("SSL_CERT_FILE", c.bundle);
            Harness harness(dir);
            harness.configuration.enableOnlineServices = true;
            // Has to come before init(): the case expects the digest to be in force by the time
            // the anchors are installed.
            if (c.blocked) vel::services::httpUtils::setSpkiBlocklistDigests({rootDigest});
            AppMainCommon common(harness.configuration);
            common.preInit();
            // Start-up succeeds in all three cases. A refused or absent root shows only in the
            // status of the request below.
            CHILD_CHECK(common.init().isOk());
            // Carries the status from the completion to this thread. The last argument of
            // sendRequest runs the task right where it is called, so no work queue has to be
            // pumped for the answer to arrive.
            std::promise<vel::services::HttpStatus> done;
            vel::services::HttpRequest request;
            request.url = nginx.url("/index.html");
            Singleton<vel::services::IHttpClient>::getMutable().sendRequest(
                    std::move(request),
                    vel::services::IHttpClient::Completion(
                            [&](vel::services::HttpResultPair&& pair) { done.set_value(pair.response.status); },
                            VEL_SOURCE_LOCATION),
                    [](vel::foundation::UniqueFunction<void()>&& task) { task(); });
            auto answer = done.get_future();
            // Bounds the wait, so a completion that never comes fails the check instead of hanging
            // the child. get() is called only once the value is there.
            CHILD_CHECK(answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
            const vel::services::HttpStatus got = answer.get();
            // The check prints only its own text, so the status actually received is written out
            // first.
            if (got != c.status) std::fprintf(stderr, "status %d\n", static_cast<int>(got));
            CHILD_CHECK(got == c.status);
            common.term();
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
    }
}

// Holds the reachability probe so that the network monitor misses its deadline, then shows that
// init() returns the error but has still carried out its other steps. It runs with and without
// online services, because the set of singletons and the telemetry report depend on that setting.
TEST(AppMainCommon, OnlyTheNetworkMonitorFailsInitAndTheRestStillRuns) {
    Quarn::Test::TempDir dir("quarn-appmain");
    for (const bool online : {false, true}) {
        SCOPED_TRACE(online ? "online services" : "offline");
        const int status = Quarn::Test::RunInChild([&] {
            Harness harness(dir);
            std::promise<void> release;
            // Must be in place before init(), where the monitor gets its probe.
            harness.probeRelease = release.get_future().share();
            harness.configuration.enableOnlineServices = online;
            AppMainCommon common(harness.configuration);
            common.preInit();
            auto started = common.init();
            // Only after init() has returned: released earlier, the probe could answer in time and
            // init() would succeed. Without the release the loop below would never end.
            release.set_value();
            // The monitor's first checks end after the deadline it missed; the rest waits for
            // them, so that the stop at term is not overtaken by that late start.
            while (!vel::services::platform::detail::isPlatformRunning()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            CHILD_CHECK(started.isError());
            CHILD_CHECK(started.peekErrorUnchecked() == "platform init failure");
            // Comparing with online checks both directions at once: the client must exist with
            // online services and must be absent without them. The next two checks work the same
            // way, while AuthRaiser is expected in both passes.
            CHILD_CHECK((Singleton<vel::services::IHttpClient>::getMutableUnchecked() != nullptr) == online);
            CHILD_CHECK((Singleton<vel::foundation::ITelemetry>::getMutableUnchecked() != nullptr) == online);
            CHILD_CHECK(
                    (Singleton<vel::services::experimentation::StatsigExperimentationSystem>::getMutableUnchecked() !=
                     nullptr) == online);
            CHILD_CHECK(Singleton<vel::services::platform::AuthRaiser>::getMutableUnchecked() != nullptr);
            // The later steps ran: Qt's messages reach the log, the power listener is registered.
            qWarning("a warning from Qt");
            // Counted by a listener and checked right after the report, so the event has to be
            // delivered before reportPowerStateChangeEvent returns.
            int suspended = 0;
            common.mSystemSuspending.addListener({[&] { ++suspended; }, vel::foundation::Event<>::nextId(), {}});
            vel::services::platform::reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
            CHILD_CHECK(suspended == 1);

            bool sent = false;
            auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
            // Offline there is no telemetry object to listen to; sent then stays false, which is
            // what the comparison with online expects.
            if (telemetry != nullptr) {
                telemetry->eventLogged.addListener(
                        {[&](const vel::foundation::TelemetryEvent& event) {
                             // Other events may pass through as well. The "sent ||" keeps an
                             // earlier match from being overwritten by a later event that differs.
                             sent = sent || (event.getTaxonomy() == "boot.sess.error" &&
                                             event.getParams() == nlohmann::json{{"emsg", "app common init"},
                                                                                 {"estr", "platform init failure"}});
                         },
                         vel::foundation::Event<>::nextId(),
                         {}});
            }
            // Passes on the error that init() returned. The log line is expected in both passes,
            // the telemetry event only with online services.
            vel::apps::reportAppInitFailure("int main()", "app common init", started.peekErrorUnchecked());
            CHILD_CHECK(sent == online);
            // The log is read only after term(), when the logger has been taken down and its file
            // is complete.
            common.term();
            // Shows the whole log when the count is wrong, because the check after it returns at
            // once.
            if (countLines(harness.logFile(), "a warning from Qt") != 1) {
                std::fprintf(stderr, "%s\n", Quarn::Test::ReadFile(harness.logFile()).c_str());
            }
            CHILD_CHECK(countLines(harness.logFile(), "a warning from Qt") == 1);
            CHILD_CHECK(countLines(harness.logFile(),
                                   "App init failure, message: [app common init], error: [platform init failure]") ==
                        1);
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
        // Both passes log into the same folder; a file left from the first would make the counts
        // of the second too high.
        Quarn::Test::RunCommand({"rm", "-rf", dir / "logs"});
    }
}

// Reports the same five power events with handling switched on and off, and compares what the
// listeners saw, what AppMainCommon logged and how often the logger was flushed. Switched off, all
// three must stay empty.
TEST(AppMainCommon, PowerEventsThroughThePowerService) {
    Quarn::Test::TempDir dir("quarn-appmain");
    for (const bool handled : {true, false}) {
        SCOPED_TRACE(handled ? "handled" : "app.handlePowerEvents false");
        const int status = Quarn::Test::RunInChild([&] {
            Harness harness(dir);
            // Replaces the Harness function and with it the telemetry defaults, which are not
            // needed here because online services stay off.
            harness.configuration.applyDefaultConfigurationFn = [&, logs = dir / "logs"](vel::config::ConfigSystem& c) {
                c.set("logging.directoryOverride", logs, vel::config::ConfigScope::App);
                c.set("app.handlePowerEvents", handled, vel::config::ConfigScope::App);
            };
            AppMainCommon common(harness.configuration);
            common.preInit();
            CHILD_CHECK(common.init().isOk());
            // A recording logger in place of the file logger, to see the order of the flush. The
            // network monitor logs from its own thread, so it is stopped across the swap.
            vel::services::platform::networkState::shutdown();
            // What start-up logged is already in the file. The recorder sees only what follows, so
            // its flush count starts from 0 and its lines belong to the events below.
            Singleton<vel::ILogger>::destroy();
            auto& logger = Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
            // Running again before the events are reported, so that term() finds the monitor as
            // init() left it.
            CHILD_CHECK(
                    vel::services::platform::networkState::init(Singleton<vel::config::ConfigSystem>::getMutable()));
            // Both listeners append here, so the vector holds their order as well as their number.
            std::vector<std::string> order;
            // Stores the flush count at the moment of the call. "flushes 0" here together with a
            // final count of 1 proves that the flush comes after the listeners, so whatever they
            // log while suspending is flushed too.
            common.mSystemSuspending.addListener(
                    {[&] { order.push_back("suspending, flushes " + std::to_string(logger.flushes())); },
                     vel::foundation::Event<>::nextId(),
                     {}});
            // A small time since resume means that the clock was reset before the listeners ran.
            // Had the reset come later, the listener would still see the older, larger value.
            common.mSystemResumed.addListener({[&] {
                                                   order.push_back(vel::foundation::getTimeSinceSystemResume() < 5.0
                                                                           ? "resumed after the reset"
                                                                           : "resumed before the reset");
                                               },
                                               vel::foundation::Event<>::nextId(),
                                               {}});
            // With handling on, these five events lead to exactly one suspending call, one resumed
            // call and one log line, the one for type 7.
            for (const int event : {1, 2, 3, 4, 7}) {
                vel::services::platform::reportPowerStateChangeEvent(static_cast<PowerStateChangeEvent>(event));
            }
            size_t ours = 0;
            for (const auto& line : logger.lines()) {
                // Filters by function name, because other parts, such as the network monitor's
                // thread, may log to the same recorder.
                if (line.function.find("AppMainCommon") != std::string::npos) {
                    ++ours;
                    CHILD_CHECK(line.severity == vel::LogSeverity::DEBUG);
                    CHILD_CHECK(line.message == "Received unhandled PowerStateChangeEvent event.  type[7]");
                }
            }
            if (handled) {
                CHILD_CHECK(ours == 1);
                CHILD_CHECK((order == std::vector<std::string>{"suspending, flushes 0", "resumed after the reset"}));
                CHILD_CHECK(logger.flushes() == 1);
            } else {
                CHILD_CHECK(ours == 0);
                CHILD_CHECK(order.empty());
                CHILD_CHECK(logger.flushes() == 0);
            }
            logger.clear();
            common.term();
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
        // Read in the parent, once the child has ended. The line was written by the file logger
        // during start-up, before the swap, and so is found in the file and not in the recorder.
        const bool listening = countLines(dir / "logs/QuarnTestApp.log", "Listening for PowerStateChange events") > 0;
        EXPECT_EQ(listening, handled);
        Quarn::Test::RunCommand({"rm", "-rf", dir / "logs"});
    }
}

// The developer configuration file decides configurable mode once, in preInit; only then are
// its keys read.
TEST(AppMainCommon, OnlyATrustedOverrideFileMakesTheProcessConfigurable) {
    Quarn::Test::TempDir dir("quarn-appmain");
    ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
    // The path depends on QUARN_MACHINE_ROOT, which is why the parent sets it first, to the same
    // value the Harness gives the child. Otherwise the file would be written where the child does
    // not look.
    const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
    const std::string folder = file.substr(0, file.rfind('/'));
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", folder}).ok());
    const bool root = ::geteuid() == 0;
    // One state of the override file and whether preInit() may accept it. Each refused case
    // differs from the accepted one in a single property: mode, owner, or being a link.
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
        bool link;
        bool configurable;
    };
    const Case cases[] = {
            {"the owner's, 0644", 0644, false, false, true},
            {"writable by the group", 0664, false, false, false},
            {"owned by uid 65534", 0644, true, false, false},
            {"a link to a trusted file", 0644, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && !root) continue;  // only root can give a file away
        // Removes what an earlier case left. On a symbolic link this deletes the link and not its
        // target, so the new file is not written through it.
        std::remove(file.c_str());
        // In the link case the content goes to another path, and the expected path becomes a link
        // to it. That target has the mode and owner of the accepted case, so only the link can be
        // the cause of the refusal.
        const std::string target = c.link ? dir / "elsewhere.cfg" : file;
        Quarn::Test::WriteFile(target,
                               "app.fromOverride=1\nqa.specialDirectory.userPictures=" + (dir / "pictures") + "\n");
        // Present in every case, so whether its key is seen depends only on the -profile=p option
        // being honoured.
        Quarn::Test::WriteFile(folder + "/override-p.cfg", "app.fromProfile=1\n");
        // Set explicitly because the umask applies when a file is created: under 022, a file asked
        // for with 0664 would end up as 0644 and the group-writable case would test nothing.
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        }
        const int status = Quarn::Test::RunInChild([&] {
            // Both options are on the command line in every case; only the state of the override
            // file decides whether they count.
            Harness harness(dir, "QuarnTestApp", {"-enableMultipleInstances", "-profile=p"});
            AppMainCommon common(harness.configuration);
            common.preInit();
            // Checked before init(), since preInit() alone makes the decision. The configuration
            // checks that follow have to agree with it.
            CHILD_CHECK(vel::gDeveloperMode.load() == c.configurable);
            auto& config = Singleton<vel::config::ConfigSystem>::getMutable();
            CHILD_CHECK(config.get<std::string>("app.fromOverride", "") == (c.configurable ? "1" : ""));
            // The common options count in configurable mode only; the profile's own file with them.
            CHILD_CHECK(config.get<bool>("app.multipleInstances", false) == c.configurable);
            CHILD_CHECK(config.get<std::string>("user.profile", "") == (c.configurable ? "p" : ""));
            // The last link of a chain: the override file is accepted, so the option sets the
            // profile to "p", so override-p.cfg is read. A break anywhere leaves the empty
            // default.
            CHILD_CHECK(config.get<std::string>("app.fromProfile", "") == (c.configurable ? "1" : ""));
            // A folder setting moves the special folder, in a configurable build only.
            const auto pictures = vel::PlatformUtils::getSpecialPathVerbose(
                    vel::foundation::SpecialDirectory::UserPictures, nullptr, nullptr, false, {}, false);
            // Both sides are compared as booleans, so a refused file or a build that is not
            // configurable must not give this folder. The expected path ends in a slash although
            // the setting does not.
            CHILD_CHECK((pictures.isOk() && pictures.peekUnchecked() == dir / "pictures/") ==
                        (c.configurable && vel::isConfigurableBuild));
            CHILD_CHECK(common.init().isOk());
            // "logging.logLevel" unset: the bridge forwards from VERBOSE or from INFO.
            gpr_log("t.cc", 1, GPR_LOG_SEVERITY_ERROR, "%s", "grpc says no");
            gpr_log("t.cc", 2, GPR_LOG_SEVERITY_INFO, "%s", "grpc chatter");
            common.term();
            // Logging through gRPC must still work once term() has run, but the text may no longer
            // reach this log, as the search for it below confirms.
            gpr_log("t.cc", 3, GPR_LOG_SEVERITY_ERROR, "%s", "grpc after term");
            const std::string log = Quarn::Test::ReadFile(harness.verboseLog());
            const size_t line = log.find("grpc says no");
            CHILD_CHECK(line != std::string::npos);
            // Finds the start of the line that holds the message: a newline at 99 gives a start of
            // 100. On the first line rfind returns npos, and npos + 1 wraps to 0, which is again
            // the right start. The severity is then looked for only between there and the message.
            const size_t start = log.rfind('\n', line) + 1;
            CHILD_CHECK(log.substr(start, line - start).find("ERROR") != std::string::npos);
            CHILD_CHECK(log.find("grpc after term") == std::string::npos);
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
        std::remove(file.c_str());
        Quarn::Test::RunCommand({"rm", "-rf", dir / "logs", dir / "elsewhere.cfg"});
    }
}

// Start-up queues one telemetry event in both passes, and the telemetry manager exists in both.
// Only the name of the first work queue differs, so the automation log shows whether that queue
// decides if the event is passed on.
TEST(AppMainCommon, QueuedCoreTelemetryIsSentOnlyWithAGlobalComputeQueue) {
    Quarn::Test::TempDir dir("quarn-appmain");
    for (const bool compute : {true, false}) {
        SCOPED_TRACE(compute ? "global-compute" : "kernel0 only");
        const int status = Quarn::Test::RunInChild([&] {
            Harness harness(dir);
            vel::foundation::testing::AssertRecorder asserts;
            harness.configuration.enableOnlineServices = true;
            harness.configuration.workQueues = {{compute ? "global-compute" : "kernel0", {}}, {"global-io", {}}};
            // Logs that cannot be opened: the core keeps "diags.logs.erro" for later.
            // The manager writes each event it processes to its automation log.
            harness.configuration.applyDefaultConfigurationFn = [](vel::config::ConfigSystem& config) {
                // No folder can be created under /proc, not even by root, so opening the logs
                // fails whoever runs the test.
                config.set("logging.directoryOverride", "/proc/self/no-such-folder", vel::config::ConfigScope::App);
                telemetryDefaults(config);
                config.set("telemetry.logTelemetry", true, vel::config::ConfigScope::App);
            };
            vel::PlatformUtils::createDevConfigFolder();
            // Worked out after the Harness has set the machine root, on which the path depends.
            // The file is named after the executable, so both passes use the same one.
            const std::string automationLog = vel::PlatformUtils::getDevConfigFilePath(
                    "telemetry_" + vel::foundation::getExecutableName() + ".txt");
            // Clears the file of the pass before; its event would otherwise be counted in the pass
            // that expects none.
            std::remove(automationLog.c_str());
            AppMainCommon common(harness.configuration);
            common.preInit();
            CHILD_CHECK(common.init().isOk());
            // The event is queued whichever queues exist, so a count of 0 below means that it was
            // not sent on, not that it was never raised.
            CHILD_CHECK(common.pendingTelemetry().size() == 1);
            CHILD_CHECK(dynamic_cast<vel::services::telemetry::TelemetryManagerV2*>(
                                Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) != nullptr);
            common.term();
            // Counted after term(), when the manager is gone and can write no more events.
            CHILD_CHECK(countLines(automationLog, "diags.logs.erro") == (compute ? 1u : 0u));
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
    }
}

// The crash reporter starts from the install folder with the hand-over file and the
// multi-instance arguments; when root runs the crash handling, as the console user in that user's
// environment, given root's hand-over file to read and remove; with no console user nothing starts
// and the file goes.
TEST(AppMainCommon, TheCrashEventStartsTheCrashReporter) {
    Quarn::Test::TempDir dir("quarn-appmain");
    const std::string out = dir / "out";
    const std::string shared = dir / "shared";
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", dir / "install", out, shared}).ok());
    // When root runs the test, the reporter runs as uid 65534 and needs search permission on every
    // folder down to the stub. A private temporary folder would stop it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "install").c_str(), 0755), 0);
    // Lets that other user create its run file here.
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    // The sticky bit lets only a file's owner, the folder's owner or root delete a file. The
    // stub's rm as uid 65534 therefore succeeds only if the hand-over file was given to that user.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The stub lies directly in the install folder, while crashReporterPath() names a file inside
    // a .app bundle there. The bundle path is thus expected to lead to this program.
    const std::string stub = dir / "install/QuarnCrashReporter";
    // Writes its uid, arguments and environment to run.tmp and then renames it to run.<pid>, so
    // the test never reads a half-written report. "removed" appears only if both the cat and the
    // rm of the hand-over file worked.
    Quarn::Test::WriteFile(stub,
                           "#!/bin/sh\n{ echo \"uid $(id -u)\"; for a in \"$@\"; do echo \"arg $a\"; done\n"
                           "  echo \"home $HOME\"; echo \"display ${DISPLAY-}\"\n"
                           "  echo \"xdg ${XDG_CONFIG_HOME-}${XDG_DATA_HOME-}${XDG_CACHE_HOME-}\"\n"
                           "  cat \"$1\" && rm \"$1\" && echo removed; } > \"" +
                                   out + "/run.tmp\"\nmv \"" + out + "/run.tmp\" \"" + out + "/run.$$\"\n");
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    const bool root = ::geteuid() == 0;
    const std::string handOver = shared + "/tempHandOver";

    // One situation and whether the reporter must start. Without a console user this depends on
    // who runs the test: root has nobody to start it as, while an ordinary user starts it as
    // itself.
    struct Case {
        const char* name;
        const char* appName;
        bool consoleUser;
        bool bundlePath;
        bool starts;
    };
    const Case cases[] = {
            {"a console user", "QuarnTestApp", true, true, true},
            {"no console user", "QuarnTestApp", false, true, !root},
            {"the crash reporter itself", "QuarnCrashReporter", true, true, false},
            {"a path without .app", "QuarnTestApp", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell is needed to expand the wildcard. The folder is passed as $0 and stays quoted,
        // so only run.* is treated as a pattern.
        Quarn::Test::RunCommand({"sh", "-c", "rm -f \"$0\"/run.*", out});
        Quarn::Test::WriteFile(handOver, "record\n");
        // Readable by its owner alone, so under root the reporter can print the record only if it
        // was given access to the file.
        ASSERT_EQ(::chmod(handOver.c_str(), 0600), 0);
        const int status = Quarn::Test::RunInChild([&] {
            Harness harness(dir, c.appName);
            harness.configuration.applyDefaultConfigurationFn = [logs = dir /
                                                                        "logs"](vel::config::ConfigSystem& config) {
                // These settings replace the Harness ones. The last two should come back as the
                // arguments -enableMultipleInstances and -profile=p on the reporter's command
                // line.
                config.set("logging.directoryOverride", logs, vel::config::ConfigScope::App);
                config.set("app.multipleInstances", true, vel::config::ConfigScope::App);
                config.set("user.profile", "p", vel::config::ConfigScope::App);
            };
            ::setenv("XDG_CONFIG_HOME", "/root-config", 1);
            ::setenv("DISPLAY", ":99", 1);
            // Replaces the lookup of the real console session, so the result does not depend on
            // who is logged in. A session left at its defaults stands for no console user.
            vel::apps::setConsoleSessionSource([&c] {
                vel::platform::ConsoleSession session;
                if (c.consoleUser) {
                    session = {vel::platform::ConsoleSession::State::User, 65534, 65534, "nobody", ":42", "x11"};
                }
                return session;
            });
            AppMainCommon common(harness.configuration);
            common.preInit();
            CHILD_CHECK(common.init().isOk());
            CHILD_CHECK(vel::apps::crashReporterPath() ==
                        dir / "install/QuarnCrashReporter.app/Contents/MacOS/QuarnCrashReporter");
            // After the default path has been checked and before the event fires. Without a .app
            // part in the path, nothing may start.
            if (!c.bundlePath) vel::apps::setCrashReporterPath(dir / "install/QuarnCrashReporter");
            vel::services::exception::CrashInformation crash;
            crash.crashDataFilePath = handOver;
            // Fires the event directly, so the handler runs in a healthy process. The file path
            // set above becomes the reporter's first argument.
            Singleton<vel::services::exception::ExceptionSystem>::getMutable().getCrashEvent().notify(crash);
            common.term();
            return 0;
        });
        EXPECT_EQ(exitCode(status), 0);
        // Named after this case's application, which is why the Harness helper for the default
        // name is not used.
        const std::string log = Quarn::Test::ReadFile(dir / (std::string("logs/") + c.appName + ".log"));
        // The line is expected even in cases where nothing starts afterwards. Only the reporter
        // itself must not react, or a crash in it would start another one.
        EXPECT_EQ(log.find("*** Crash notification was fired, starting crash reporter.") != std::string::npos,
                  std::string(c.appName) != "QuarnCrashReporter");
        if (!c.starts) {
            // The pattern wants a digit after "run.", so only finished reports count. grep -c
            // prints 0 when nothing matches, and that output is compared.
            EXPECT_EQ(Quarn::Test::RunShell("ls " + out + " | grep -c '^run\\.[0-9]'").out, "0\n");
            // Root's file with no one to report to is removed; any other stays where it was.
            const bool removed = root && !c.consoleUser && std::string(c.appName) != "QuarnCrashReporter";
            // Passes when the file's presence matches the case. For a path without .app there is a
            // console user, so removed is false and the file must still be there, even under root.
            EXPECT_EQ(::access(handOver.c_str(), F_OK) == 0, !removed);
            if (removed) {
                EXPECT_NE(log.find("No console user to start the crash reporter as; removing the hand-over file [" +
                                   handOver + "]"),
                          std::string::npos);
            }
            Quarn::Test::RunCommand({"rm", "-rf", dir / "logs"});
            continue;
        }
        std::string run;
        // The reporter is a separate process that may finish after the child, so its report is
        // polled for. The pauses add up to 2000 x 10 ms = 20 s at most; if nothing appears, run
        // stays empty and the comparisons below fail.
        for (int i = 0; i < 2000 && run.empty(); ++i) {
            run = Quarn::Test::RunShell("cat " + out + "/run.[0-9]* 2>/dev/null").out;
            if (run.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string uid = root ? "65534" : std::to_string(::getuid());
        // The hand-over file has to come first, because the stub reads and removes whatever its
        // first argument names.
        const std::string arguments = "arg " + handOver + "\narg -enableMultipleInstances\narg -profile=p\n";
        if (root) {
            // The user's home and the session's display; none of root's XDG folders.
            EXPECT_EQ(run, "uid 65534\n" + arguments + "home " + vel::platform::homeOfUser(65534) +
                                   "\ndisplay :42\nxdg \nrecord\nremoved\n");
            EXPECT_NE(log.find("Starting app at lower privilege [" + stub + "] with arguments [" + handOver +
                               " -enableMultipleInstances -profile=p]"),
                      std::string::npos);
        } else {
            // Compared only up to the home line, since the home folder of an ordinary user is not
            // fixed by the test.
            EXPECT_EQ(run.substr(0, run.find("home ")), "uid " + uid + "\n" + arguments);
            // Its own XDG folders, the test's data and cache folders among them.
            const std::string xdg =
                    std::string("/root-config") + std::getenv("XDG_DATA_HOME") + std::getenv("XDG_CACHE_HOME");
            EXPECT_NE(run.find("\ndisplay :99\nxdg " + xdg + "\nrecord\nremoved\n"), std::string::npos) << run;
        }
        // Once the reporter has run, the file must be gone in either case, and the stub's own rm
        // is what removes it.
        EXPECT_NE(::access(handOver.c_str(), F_OK), 0);
        Quarn::Test::RunCommand({"rm", "-rf", dir / "logs"});
    }
}

}  // namespace
