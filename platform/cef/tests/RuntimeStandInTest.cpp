/*
 * Checks start, shutdown and synchronous browser creation of the cefstandin runtime by reading
 * back what it recorded. CefInitialize calls into App, which adds a switch and a scheme, while the
 * context notification waits for the next CefDoMessageLoopWork. The fixture resets the runtime
 * records before and after each test, since they are reached through free functions and belong to
 * no test object.
 */
#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefInit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts instead of setting a flag, so that a second notification after a failed start would show.
class CountingProcessHandler : public CefBrowserProcessHandler {
public:
    void OnContextInitialized() override { ++contextInitialized; }
    int contextInitialized = 0;
    IMPLEMENT_REFCOUNTING(CountingProcessHandler);
};

class App : public CefApp {
public:
    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override {
        processTypes.push_back(processType.ToString());
        commandLine->AppendSwitch("from-app");
    }
    void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override {
        registrar->AddCustomScheme("mine", CEF_SCHEME_OPTION_SECURE);
    }
    // Hands out the same handler each time, so the count runs on over several CefInitialize calls.
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return handler; }

    CefRefPtr<CountingProcessHandler> handler = new CountingProcessHandler;
    std::vector<std::string> processTypes;
    IMPLEMENT_REFCOUNTING(App);
};

class RuntimeStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        cefstandin::resetRuntime();
    }
    void TearDown() override {
        cefstandin::resetRuntime();
        cefstandin::shutdown();
    }
};

TEST_F(RuntimeStandIn, InitializeRecordsAndQueuesTheContextUnlessItFails) {
    // CefMainArgs takes a char**, so the program name lives in a writable array. The null entry
    // ends the list and is not part of the count of 1.
    static char program[] = "/opt/app";
    static char* argv[] = {program, nullptr};
    CefRefPtr<App> app = new App;
    CefSettings settings;
    settings.log_file = "/tmp/x.log";
    ASSERT_TRUE(CefInitialize(CefMainArgs(1, argv), settings, app, nullptr));
    // One call with an empty process type, which is how CEF denotes the browser process.
    EXPECT_EQ(app->processTypes, std::vector<std::string>{""});
    EXPECT_EQ(app->handler->contextInitialized, 0) << "queued for the loop";
    CefDoMessageLoopWork();
    EXPECT_EQ(app->handler->contextInitialized, 1);

    // From here CefInitialize reports failure, and the count must stay at 1 even after another
    // loop work.
    cefstandin::setInitializeResult(false);
    EXPECT_FALSE(CefInitialize(CefMainArgs(1, argv), settings, app, nullptr));
    CefDoMessageLoopWork();
    EXPECT_EQ(app->handler->contextInitialized, 1) << "a failed start has no context";

    // The failed call is recorded too, hence two entries.
    const auto calls = cefstandin::initializeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].settings.log_file.ToString(), "/tmp/x.log");
    // The program name comes first, then the switch App appended, now with its leading dashes.
    EXPECT_EQ(calls[0].commandLine, (std::vector<std::string>{"/opt/app", "--from-app"}));
    ASSERT_EQ(calls[0].schemes.size(), 1u);
    EXPECT_EQ(calls[0].schemes[0].name, "mine");
}

TEST_F(RuntimeStandIn, ShutdownCountsBrowsersNotClosedAndCreationTakesTheQueueFirst) {
    CefRefPtr<CefBrowser> queued = cefstandin::createBrowser(nullptr);
    // Two results wait in the queue: a browser, then null. The first creation returns the one, the
    // second returns null, and the third finds the queue empty and makes a new browser.
    cefstandin::queueCreateBrowserResult(queued);
    cefstandin::queueCreateBrowserResult(nullptr);
    CefWindowInfo window;
    CefBrowserSettings settings;
    EXPECT_EQ(CefBrowserHost::CreateBrowserSync(window, nullptr, "a", settings, nullptr, nullptr), queued);
    EXPECT_FALSE(CefBrowserHost::CreateBrowserSync(window, nullptr, "b", settings, nullptr, nullptr));
    CefRefPtr<CefBrowser> made = CefBrowserHost::CreateBrowserSync(window, nullptr, "c", settings, nullptr, nullptr);
    ASSERT_TRUE(made);
    EXPECT_NE(made, queued);
    EXPECT_EQ(cefstandin::createBrowserCalls().size(), 3u);

    // No count can be -1, so an observer that never ran would show.
    int seen = -1;
    // The lambda refers to the local variable seen and must not run once this test has returned.
    cefstandin::setShutdownObserver([&] { seen = cefstandin::openBrowserCount(); });
    CefShutdown();
    ASSERT_EQ(cefstandin::shutdownCalls().size(), 1u);
    // The two are queued and made; the null result adds nothing.
    EXPECT_EQ(cefstandin::shutdownCalls()[0].openBrowsers, 2);
    EXPECT_EQ(seen, 2);
    // Drops the last reference to this browser. It was never closed, yet the count falls from 2 to
    // 1, as made is still held.
    queued = nullptr;
    EXPECT_EQ(cefstandin::openBrowserCount(), 1) << "a browser let go is no longer open";
}

}  // namespace
