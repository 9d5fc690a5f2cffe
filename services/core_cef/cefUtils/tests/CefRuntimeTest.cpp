/*
 * Takes the CEF runtime through its life: storing parameters, starting, waiting for the shared
 * request context and stopping, with cefstandin recording the initialize and shutdown calls.
 * Stored parameters do nothing until ensureWebRuntimeReady uses them to start the browser and the
 * message pump and to wait for the context; init with true starts the browser at once. Failures
 * come back as error results with a code and a message, and the tests also check the pump,
 * application handler and initialised flag, which are global to the runtime. The shutdown tests
 * add live browsers and record what was still held at the moment of shutdown.
 */
#include "RuntimeFixture.h"

#include <vel/apps/BuildVersion.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cefUtils/AppHandler.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>

#include <quarn/test/QtGuiApplication.h>

#include <fmt/format.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include <chrono>
#include <fstream>
#include <thread>

namespace cefservices {
namespace {

using vel::foundation::AssertLevel;
using namespace vel::services::cefUtils;

// Expected in full in two places: the error result and the assertion report.
constexpr const char kNotSet[] = "Failed to initialize CEF. Runtime parameters were not set";
// Logged when the cookie manager is to be started and there is no CookieJar, so counting this line
// counts the attempts.
constexpr const char kCookieSkip[] = "Skipping CEF cookie manager init because CookieJar is not available";

using CefRuntime = RuntimeTest;

TEST_F(CefRuntime, DeferredInitStoresOnlyAndTheFirstReadinessStartsTheBrowser) {
    storeParams();
    EXPECT_TRUE(cefstandin::initializeCalls().empty());
    EXPECT_FALSE(isInitialized());
    EXPECT_FALSE(isMessagePumpStarted());
    // Reads the global directly. getMessagePump would raise a Fatal report while there is no pump,
    // and the check for an empty report list below would fail.
    EXPECT_EQ(gMessagePump, nullptr);

    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_TRUE(asserts.reports().empty());
    const auto calls = cefstandin::initializeCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Refers into calls, which is this test's own copy, so later runtime calls cannot change it.
    const CefSettings& s = calls[0].settings;
    // With an external message pump, CEF leaves the scheduling of its loop work to the
    // application, so the runtime needs a pump of its own once it is up.
    EXPECT_EQ(s.external_message_pump, 1);
    EXPECT_EQ(s.windowless_rendering_enabled, 1);
    EXPECT_EQ(s.no_sandbox, 0);
    EXPECT_EQ(s.remote_debugging_port, 0);
    EXPECT_EQ(s.log_severity, LOGSEVERITY_WARNING);
    EXPECT_TRUE(s.user_agent_product.empty());
    EXPECT_EQ(s.log_file.ToString(), vel::fs::joinPath(vel::PlatformUtils::getLogsPath("", false), "cef.log"));
    EXPECT_EQ(s.root_cache_path.ToString(), expectedRoot());
    // For a profile on disk the cache lies at the root itself, not in a folder below it.
    EXPECT_EQ(s.cache_path.ToString(), expectedRoot());
    const auto p = params();
    EXPECT_EQ(s.browser_subprocess_path.ToString(), kSubProcess);
    EXPECT_EQ(s.main_bundle_path.ToString(), p.bundlePath);
    EXPECT_EQ(s.framework_dir_path.ToString(), p.frameworkPath);
    EXPECT_EQ(s.resources_dir_path.ToString(), p.frameworkPath + "/Resources");
    EXPECT_EQ(s.locales_dir_path.ToString(), p.frameworkPath + "/Resources");
    EXPECT_EQ(calls[0].argc, 1);
    EXPECT_EQ(calls[0].argv, p.argv);
    // The process's own application handler adjusted the command line and added its schemes.
    ASSERT_EQ(calls[0].schemes.size(), 2u);
    EXPECT_EQ(calls[0].schemes[0].name, "qrc");
    EXPECT_EQ(calls[0].schemes[1].name, "quarnlogin");
    EXPECT_NE(getAppHandler(), nullptr);

    EXPECT_TRUE(isInitialized());
    EXPECT_TRUE(isColdStart());
    EXPECT_TRUE(isMessagePumpStarted());
    EXPECT_FALSE(isInMemoryProfile());
    // cef_pump_dynamic is not set in this test, so the pump starts at High;
    // DynamicPumpFlagStartsThePumpIdle covers the other case.
    EXPECT_EQ(gMessagePump->status(), vel::services::cefQtUtils::PumpStatus::High);
    // One line stands for one attempt to start the cookie manager. The same count after the second
    // call shows that no further attempt was made.
    EXPECT_EQ(count(LogSeverity::WARN, kCookieSkip), 1);
    EXPECT_TRUE(isSharedRequestContextReady());

    // Again on a ready runtime: no second start of the browser or the cookie manager, but the
    // wait for the shared context is still made.
    releaseSharedRequestContext();
    // The context has to be gone before the second call; otherwise its being ready afterwards
    // would say nothing about the wait.
    ASSERT_FALSE(isSharedRequestContextReady());
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_EQ(cefstandin::initializeCalls().size(), 1u);
    EXPECT_EQ(count(LogSeverity::WARN, kCookieSkip), 1);
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Skipping CEF start because CEF message pump is already started"));
    EXPECT_TRUE(isSharedRequestContextReady());
}

TEST_F(CefRuntime, WithoutStoredParametersTheRuntimeIsNotReady) {
    auto ready = ensureWebRuntimeReady();
    ASSERT_TRUE(ready.isError());
    // Codes are compared as integers. The tests here fix 0 for missing parameters, 3 for a missing
    // subprocess, 4 for settings that cannot be built and for a failed initialize, 5 for a
    // repeated init and 6 for a context that times out.
    EXPECT_EQ(static_cast<int>(ready.peekErrorUnchecked().code), 0);
    EXPECT_EQ(ready.peekErrorUnchecked().message, kNotSet);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].function, "ensureWebRuntimeReady");
    EXPECT_EQ(reports[0].message, kNotSet);
    // An attempt that fails this early does not use up the cold start.
    EXPECT_TRUE(isColdStart());
    EXPECT_TRUE(cefstandin::initializeCalls().empty());
}

// What the configuration and the parameters make of the settings.
TEST_F(CefRuntime, SettingsFollowTheConfiguration) {
    // Only the four build numbers vary; the rest of the agent string is fixed text that has to be
    // kept in step with what buildCefSettings produces.
    const auto build = vel::apps::getBuildVersion();
    const std::string agent = fmt::format("Ambrel/10.6.0.00000 Quarn/{}.{}.{}.{} Chrome/128.0.6613.138", build.major,
                                          build.minor, build.build, build.rev);
    const std::string overrideDir = home / "logs-override";
    // One row sets the config keys, builds the settings and passes them to check; name identifies
    // the row in a failure.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        bool inMemory;
        std::function<void(const CefSettings&)> check;
    };
    const std::vector<Case> cases = {
            {"in-memory profile",
             {},
             true,
             [&](const CefSettings& s) {
                 // An in-memory profile drops only cache_path and keeps the root. CEF takes an
                 // empty cache_path as the sign to keep browser data in memory.
                 EXPECT_EQ(s.root_cache_path.ToString(), expectedRoot());
                 EXPECT_TRUE(s.cache_path.empty());
             }},
            {"user agent name",
             {{"app.userAgentName", "Quarn"}},
             false,
             [&](const CefSettings& s) { EXPECT_EQ(s.user_agent_product.ToString(), agent); }},
            {"log folder override",
             {{"logging.directoryOverride", overrideDir}},
             false,
             [&](const CefSettings& s) { EXPECT_EQ(s.log_file.ToString(), overrideDir + "/cef.log"); }},
            {"log level",
             {{"cef.logLevel", "1"}},
             false,
             [&](const CefSettings& s) { EXPECT_EQ(s.log_severity, LOGSEVERITY_VERBOSE); }},
            // The sandbox goes only where a configurable build is told so.
            {"no sandbox asked",
             {{"cef.noSandbox", "true"}},
             false,
             [&](const CefSettings& s) { EXPECT_EQ(s.no_sandbox, vel::isConfigurableBuild ? 1 : 0); }},
            {"sandbox by default", {}, false, [&](const CefSettings& s) { EXPECT_EQ(s.no_sandbox, 0); }},
    };
    // Each pass removes the keys it set, so one row cannot affect the next. The last row depends
    // on this: it expects the sandbox on right after a row that set cef.noSandbox to true.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.config) set(key, value);
        auto settings = buildCefSettings(params(c.inMemory));
        ASSERT_TRUE(settings.isOk()) << settings.peekErrorUnchecked().message;
        // peekUnchecked does no check of its own, so a failed result has to end the test on the
        // line before.
        c.check(settings.peekUnchecked());
        for (const auto& entry : c.config)
            config->removeScopeKeysWithPrefix(vel::config::ConfigScope::App, entry.first);
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(CefRuntime, DynamicPumpFlagStartsThePumpIdle) {
    // Set ahead of init, because {true} starts the pump within that call and its first status is
    // checked straight after.
    setFeature("cef_pump_dynamic", true);
    ASSERT_TRUE(init(params(true), {true}).isOk());
    EXPECT_EQ(gMessagePump->status(), vel::services::cefQtUtils::PumpStatus::Idle);
    EXPECT_TRUE(isInMemoryProfile());
    EXPECT_TRUE(cefstandin::initializeCalls().at(0).settings.cache_path.empty());
}

TEST_F(CefRuntime, MissingSubProcessStopsBeforeTheBrowser) {
    // The folder is never created, so the subprocess cannot be found there.
    const std::string missing = home / "nowhere/QuarnCefSubProcess";
    auto result = init(params(false, missing), {true});
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(static_cast<int>(result.peekErrorUnchecked().code), 3);
    EXPECT_EQ(result.peekErrorUnchecked().message,
              "Failed to initialize CEF. QuarnCefSubProcess.exe does not exist. " + missing);
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Cef init: QuarnCefSubProcess.exe does not exist"));
    // The file is looked for before initialize is called and before a pump exists, so this failure
    // leaves nothing to undo.
    EXPECT_TRUE(cefstandin::initializeCalls().empty());
    EXPECT_EQ(gMessagePump, nullptr);
    EXPECT_FALSE(isInitialized());
}

TEST_F(CefRuntime, FailedInitializeLeavesNothingAndMayBeRetried) {
    cefstandin::setInitializeResult(false);
    auto failed = init(params(), {true});
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(static_cast<int>(failed.peekErrorUnchecked().code), 4);
    EXPECT_EQ(failed.peekErrorUnchecked().message, "Failed to initialize CEF");
    EXPECT_FALSE(isInitialized());
    // The two getters raise a Fatal report when they have nothing to return. The two reports below
    // come from them, in this order; the failed initialize adds none.
    EXPECT_EQ(getMessagePump(), nullptr);
    EXPECT_EQ(getAppHandler(), nullptr);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "gMessagePump");
    EXPECT_EQ(reports[1].condition, "gAppHandler");
    EXPECT_EQ(reports[1].function, "getAppHandler");

    cefstandin::setInitializeResult(true);
    ASSERT_TRUE(init(params(), {true}).isOk());
    // The failed call was recorded as well, so the successful retry makes two.
    EXPECT_EQ(cefstandin::initializeCalls().size(), 2u);
    EXPECT_TRUE(isInitialized());

    // Drops the reports made by the getters, so that the single one expected below belongs to the
    // refused init.
    asserts.clear();
    auto again = init(params(), {false});
    ASSERT_TRUE(again.isError()) << "even a deferred call is refused once initialised";
    EXPECT_EQ(static_cast<int>(again.peekErrorUnchecked().code), 5);
    EXPECT_EQ(again.peekErrorUnchecked().message, "CEF init can only be called once");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Error);
    EXPECT_EQ(asserts.reports()[0].function, "init");
    // Still two: the repeated init is turned away before it reaches CEF.
    EXPECT_EQ(cefstandin::initializeCalls().size(), 2u);
}

TEST_F(CefRuntime, UnusableDataFolderFailsTheSettings) {
    // A plain file stands where the data folder should be. Nothing can be created beneath a file,
    // so building the settings has to fail.
    const std::string file = home / "not-a-folder";
    std::ofstream(file) << "x";
    Quarn::Test::ScopedEnv data{"XDG_DATA_HOME", file};
    storeParams();
    auto result = ensureWebRuntimeReady();
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(static_cast<int>(result.peekErrorUnchecked().code), 4);
    // Only the start of the message is compared, as the reason after the colon can differ between
    // systems. The log must hold the same message in full.
    EXPECT_EQ(result.peekErrorUnchecked().message.rfind("Failed to construct CEF settings: ", 0), 0u)
            << result.peekErrorUnchecked().message;
    EXPECT_TRUE(logged(LogSeverity::ERROR, result.peekErrorUnchecked().message));
    EXPECT_TRUE(cefstandin::initializeCalls().empty());
    EXPECT_EQ(gMessagePump, nullptr);
}

TEST_F(CefRuntime, ContextNeverReadyTimesOut) {
    // With -1 the context never becomes ready however often the loop runs, so only the 300 ms
    // time-out set below can end the wait.
    cefstandin::setContextInitPumps(-1);
    set("cef.requestContextReadyTimeoutMs", "300");
    storeParams(true);
    auto result = ensureWebRuntimeReady();
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(static_cast<int>(result.peekErrorUnchecked().code), 6);
    const std::string error = result.peekErrorUnchecked().message;
    EXPECT_NE(error.find("[300]"), std::string::npos) << error;
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Failed to initialize shared CEF request context, error: [" + error + "]"));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    const auto ready = events("cef.reqctx.ready");
    ASSERT_EQ(ready.size(), 1u);
    const auto& p = ready[0].getParams();
    EXPECT_EQ(p["timed_out"], 1);
    EXPECT_EQ(p["cold"], 1);
    // created is 1 although the wait timed out: the context object was made but did not become
    // ready in time.
    EXPECT_EQ(p["created"], 1);
    // The runtime itself is up; only the context is missing.
    EXPECT_TRUE(isInitialized());
}

TEST_F(CefRuntime, AssertionsOffTheMainThreadAndOnAnEmptyFrameworkPath) {
    // The result is dropped, since only the first report matters. Recording the Fatal report does
    // not stop the worker, so others may follow it, which is why the count is checked as at least
    // one.
    std::thread worker([] { (void)ensureWebRuntimeReady(); });
    worker.join();
    auto reports = asserts.reports();
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "foundation::isCurrentThreadQueue(foundation::getMainQueue())");
    EXPECT_EQ(reports[0].message, "CEF web runtime must be initialized on the main thread");

    asserts.clear();
    auto p = params();
    // The other parameters stay valid, so the one report can only come from the empty framework
    // path.
    p.frameworkPath.clear();
    (void)buildCefSettings(p);
    reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "!params.frameworkPath.empty()");
    EXPECT_EQ(reports[0].function, "buildCefSettings");
}

// The QML engine's loader thread is beyond ThreadSanitizer.
TEST_F(CefRuntime, BrowserItemTypesLoadOnceTheBrowserStarted) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER("QtQml's loader thread hands its allocations over through locks it cannot see");
    // Tries to load a small QML document that imports the module. Each call builds a new engine,
    // so a failed import is not remembered by the engine of a later call.
    auto loads = [](const char* module) {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQml 2.0\nimport ") + module + " 1.0\nQtObject {}\n", QUrl());
        return component.isReady();
    };
    // Both imports must fail first; that is what shows that starting the runtime makes the modules
    // available.
    EXPECT_FALSE(loads("CefQmlItem"));
    EXPECT_FALSE(loads("CefQmlWindow"));
    storeParams(true);
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_TRUE(loads("CefQmlItem"));
    EXPECT_TRUE(loads("CefQmlWindow"));
}

// A client whose browsers are closed through the handler only while closable holds.
class Client : public CefClient {
public:
    Client(CefRefPtr<BrowserLifeSpanHandler> handler, bool closable)
        : mHandler(std::move(handler)), mClosable(closable) {}
    // With null the browser has no handler to report its close to, and it still counts as open
    // when the runtime shuts down.
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return mClosable ? mHandler : nullptr; }

private:
    CefRefPtr<BrowserLifeSpanHandler> mHandler;
    const bool mClosable;
    IMPLEMENT_REFCOUNTING(Client);
};

class CefRuntimeShutdown : public RuntimeTest {
protected:
    // OnAfterCreated is called by hand, so browsers of both kinds enter the live count, including
    // those whose client hides the handler. The returned vector keeps the browsers referenced
    // while the test runs.
    std::vector<CefRefPtr<CefBrowser>> openBrowsers(int n, bool closable) {
        std::vector<CefRefPtr<CefBrowser>> browsers;
        for (int i = 0; i < n; ++i) {
            browsers.push_back(cefstandin::createBrowser(new Client(handler, closable)));
            handler->OnAfterCreated(browsers.back());
        }
        return browsers;
    }
    // Shared context still held and live browsers, as CefShutdown found them.
    void watchShutdown() {
        // The observer captures this and writes to the fixture's members, so it may run only while
        // the fixture is alive.
        cefstandin::setShutdownObserver([this] {
            contextHeldAtShutdown = isSharedRequestContextReady();
            liveAtShutdown = BrowserLifeSpanHandler::liveBrowserCount();
        });
    }

    CefRefPtr<BrowserLifeSpanHandler> handler = new BrowserLifeSpanHandler;
    // This and liveAtShutdown start at values that no test expects, true and -1, so a test whose
    // observer did not run fails.
    bool contextHeldAtShutdown = true;
    int liveAtShutdown = -1;
};

TEST_F(CefRuntimeShutdown, BeforeInitItIsSkipped) {
    stop();
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Skipping CEF stop because CEF initialization did not complete"));
    EXPECT_TRUE(cefstandin::shutdownCalls().empty());
}

TEST_F(CefRuntimeShutdown, ClosableBrowsersCloseAndTheRuntimeMayStartAgain) {
    storeParams(true);
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    auto browsers = openBrowsers(2, true);
    // Has to be in place before stop, because the state it records can no longer be seen once stop
    // has returned.
    watchShutdown();
    stop();
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Active browsers detected at shutdown, requesting close"));
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "No active browsers"));
    ASSERT_EQ(cefstandin::shutdownCalls().size(), 1u);
    // This count is kept by cefstandin, while liveAtShutdown comes from the handler. Both must be
    // 0 for a complete close.
    EXPECT_EQ(cefstandin::shutdownCalls()[0].openBrowsers, 0);
    // CEF requires references to its objects to be released before CefShutdown, so the shared
    // context has to go first.
    EXPECT_FALSE(contextHeldAtShutdown);
    EXPECT_EQ(liveAtShutdown, 0);
    EXPECT_FALSE(isInitialized());
    EXPECT_FALSE(isMessagePumpStarted());
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "CEF shutdown complete"));

    // The once-only check looks at the initialised flag alone.
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    // The stored parameters outlast both stop and resetRuntime: the second and third starts need
    // no new storeParams.
    EXPECT_EQ(cefstandin::initializeCalls().size(), 2u);
    resetRuntime();
    EXPECT_FALSE(isInitialized());
    EXPECT_EQ(gMessagePump, nullptr);
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    EXPECT_EQ(cefstandin::initializeCalls().size(), 3u);
}

TEST_F(CefRuntimeShutdown, BrowsersThatNeverCloseTimeOut) {
    storeParams(true);
    ASSERT_TRUE(ensureWebRuntimeReady().isOk());
    // These clients hide their handler, so the close requested by stop never completes and the
    // wait runs to its limit.
    auto browsers = openBrowsers(2, false);
    watchShutdown();
    const auto started = std::chrono::steady_clock::now();
    stop();
    // The limit below is 6500 ms: 6 is the first whole second past 5, and the further 500 ms are
    // added to it.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Whole seconds past the 5 s time-out, then 500 ms more.
    EXPECT_GE(elapsed, std::chrono::milliseconds(6500));
    EXPECT_TRUE(logged(LogSeverity::WARN, "Wait for browsers to close timed-out, active-browsers:[2]"));
    EXPECT_TRUE(logged(LogSeverity::WARN, "Not all browsers closed before CEF shutdown"));
    ASSERT_EQ(cefstandin::shutdownCalls().size(), 1u);
    // Shutdown goes ahead with both browsers open, and the shared context is released beforehand
    // even then.
    EXPECT_EQ(cefstandin::shutdownCalls()[0].openBrowsers, 2);
    EXPECT_FALSE(contextHeldAtShutdown);
    EXPECT_EQ(liveAtShutdown, 2);
    EXPECT_FALSE(isMessagePumpStarted());
    EXPECT_FALSE(isInitialized());
    // Reports the closes that the clients held back. The live count is read through a static
    // method and so is shared between tests; without this it would stay at 2.
    for (const auto& browser : browsers) handler->OnBeforeClose(browser);
}

}  // namespace
}  // namespace cefservices
