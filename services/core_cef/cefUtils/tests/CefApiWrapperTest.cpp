/*
 * Checks CefApiWrapper by calling it against the cefstandin runtime and comparing the results with
 * the free functions in cefUtils and with the calls cefstandin recorded. Assertions raised on the
 * way are collected by an AssertRecorder, so a test can read their level and condition and carry
 * on. Failures and results are arranged in cefstandin before the wrapper is called, and the
 * fixture resets that state after each test. One further test, outside the fixture, writes and
 * reads the version string from two threads at once.
 */
#include "BrowserServicesFixture.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefQtUtils/CefApiWrapper.h>
#include <vel/services/cefUtils/CefRuntime.h>

#include <cef/CefInit.h>

#include <set>
#include <string>
#include <thread>

namespace cefservices {
namespace {

using vel::foundation::AssertLevel;
using vel::services::cefQtUtils::CefApiWrapper;

class CefApiSeam : public BrowserServicesTest {
protected:
    void TearDown() override {
        cefstandin::resetRuntime();
        BrowserServicesTest::TearDown();
    }

    CefApiWrapper api;
    // A Fatal report is only recorded, so the code under test runs on after it and its return
    // value can be checked too.
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(CefApiSeam, PumpingForNothingStillRunsTheLoopOnceAndNeedsThePump) {
    api.pumpMessageLoopFor(0);
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 1u);

    // Without the pump, the 10 ms request must not reach the loop: the count stays at the 1 left
    // by the first call.
    vel::services::cefUtils::gMessagePump.reset();
    api.pumpMessageLoopFor(10);
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 1u);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "gMessagePump");
}

TEST_F(CefApiSeam, SharedContextThatCannotBeMadeIsFatalAndEmpty) {
    cefstandin::setCreateContextFails(true);
    EXPECT_FALSE(api.getSharedRequestContext());
    // Copied before the wait below, so the count of one covers the getter alone.
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "context");
    EXPECT_TRUE(api.waitForSharedRequestContext(100).isError());
}

TEST_F(CefApiSeam, SlotsReachTheRuntime) {
    api.prepareWindowedBrowser();

    // Preparing for a windowed browser does not make the shared context ready; the wait does, with
    // up to 60000 ms allowed.
    EXPECT_FALSE(api.isSharedRequestContextReady());
    ASSERT_TRUE(api.waitForSharedRequestContext(60000).isOk());
    EXPECT_TRUE(api.isSharedRequestContextReady());
    EXPECT_EQ(api.getSharedRequestContext(), vel::services::cefUtils::getSharedRequestContext());

    CefRequestContextSettings settings;
    settings.cache_path = home / "ctx";
    CefRefPtr<CefRequestContext> own = api.createRequestContext(settings, nullptr);
    ASSERT_TRUE(own);
    ASSERT_TRUE(cefstandin::creationSettings(own).has_value());
    EXPECT_EQ(cefstandin::creationSettings(own)->cache_path.ToString(), home / "ctx");

    // The same wrapper object gives a new answer once the profile is switched, so the answer is
    // not fixed at construction.
    EXPECT_TRUE(api.usesInMemoryCache());
    useInMemoryProfile(false);
    EXPECT_FALSE(api.usesInMemoryCache());
    EXPECT_EQ(api.getBrowserCachePath(), vel::services::cefUtils::getBrowserCachePath());
    EXPECT_NE(api.getBrowserCachePath().find("/CEF/2/"), std::string::npos);

    // The browser comes from the runtime, with the arguments as given.
    CefRefPtr<CefBrowser> queued = cefstandin::createBrowser(nullptr);
    // The queued browser is what the next creation returns, so getting it back shows that the
    // wrapper hands on the runtime's own object.
    cefstandin::queueCreateBrowserResult(queued);
    CefWindowInfo window;
    window.windowless_rendering_enabled = 1;
    CefBrowserSettings browserSettings;
    browserSettings.windowless_frame_rate = 30;
    EXPECT_EQ(api.createBrowserSync(window, nullptr, "qrc:/index.html", browserSettings, nullptr, own), queued);
    const auto calls = cefstandin::createBrowserCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "qrc:/index.html");
    EXPECT_EQ(calls[0].windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(calls[0].settings.windowless_frame_rate, 30);
    EXPECT_EQ(calls[0].context, own);

    // A refused preference on the host's context is logged, as the runtime's own call does.
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(nullptr, own);
    // The refusal is set on the context the browser was created with, so the call through the
    // browser's host meets it.
    cefstandin::failPreference(own, "some.pref");
    api.setContextPreference(*browser->GetHost(), "some.pref", "v");
    EXPECT_TRUE(logged(LogSeverity::ERROR,
                       "Failed to set CEF preference[some.pref] to [v], error[Preference [some.pref] refused]"));
    EXPECT_TRUE(asserts.reports().empty());
}

// Written by the start-up, read by the user-agent code on any thread.
TEST(CefSkirrowVersion, OneThreadWritesWhileAnotherReads) {
    // Holds what a read may see: the value from before the first write and the two the writer
    // alternates between. A half-written string would match none of them.
    const std::set<std::string> written = {"", "1.0", "2.0.1"};
    std::thread writer([] {
        // Even passes write 1.0 and odd ones 2.0.1, so the last pass, i = 1999, leaves the 2.0.1
        // expected after the join.
        for (int i = 0; i < 2000; ++i) vel::services::cefUtils::setSkirrowVersion(i % 2 == 0 ? "1.0" : "2.0.1");
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string seen = vel::services::cefUtils::getSkirrowVersion();
        EXPECT_TRUE(written.count(seen) == 1) << seen;
    }
    writer.join();
    EXPECT_EQ(vel::services::cefUtils::getSkirrowVersion(), "2.0.1");
    vel::services::cefUtils::setSkirrowVersion("");
}

}  // namespace
}  // namespace cefservices
