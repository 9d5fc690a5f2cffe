#pragma once

// The browser services up for windowed-browser tests (cefUtils/tests/BrowserServicesFixture.h:
// the runtime initialised, its pump, a fresh shared context), the Qt application, and the native
// calls of a browser window as made.

#include "../../cefUtils/tests/BrowserServicesFixture.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefQtUtils/NativeApiWrapper.h>

#include <cef/CefInit.h>
#include <cef/CefNavigation.h>
#include <cef/CefPageHandlers.h>
#include <quarn/test/QtGuiApplication.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace browserwindowtest {

using vel::LogSeverity;

// The native calls as made, answered as the program's wrapper answers them.
class RecordingNativeApi : public vel::services::cefQtUtils::INativeApiWrapper {
public:
    struct Frame {
        cef_window_handle_t view;
        int width;
        int height;
    };
    bool getConfigBool(const std::string& key, bool defaultValue) override {
        return vel::services::cefQtUtils::NativeApiWrapper().getConfigBool(key, defaultValue);
    }
    vel::Result<void, std::string> setViewFrame(cef_window_handle_t view, int width, int height) override {
        frames->push_back({view, width, height});
        return vel::services::cefQtUtils::NativeApiWrapper().setViewFrame(view, width, height);
    }
    std::shared_ptr<std::vector<Frame>> frames = std::make_shared<std::vector<Frame>>();
};

// The browser services up: the runtime initialised, its pump and a fresh shared context.
class BrowserWindowTest : public cefservices::BrowserServicesTest {
protected:
    void SetUp() override {
        BrowserServicesTest::SetUp();
        Quarn::Test::GuiApplication();
        cefstandin::resetRuntime();
        cefstandin::clearHostCalls();
        cefstandin::clearScriptRuns();
        asserts.clear();
    }
    void TearDown() override {
        QCoreApplication::processEvents();
        cefstandin::resetRuntime();
        BrowserServicesTest::TearDown();
    }

    static void pump() { CefDoMessageLoopWork(); }

    std::vector<std::string> hostCalls(const std::string& name) const {
        std::vector<std::string> out;
        for (const cefstandin::HostCall& call : cefstandin::hostCalls()) {
            if (call.call == name) out.push_back(std::to_string(call.browser));
        }
        return out;
    }

    int count(LogSeverity severity, const std::string& message) const {
        int n = 0;
        for (const auto& line : lines()) n += line.severity == severity && line.message == message ? 1 : 0;
        return n;
    }

    // The load of a page as the browser reports it: start, end with 200, stop.
    static void load(const CefRefPtr<CefBrowser>& browser, const std::string& url) {
        CefRefPtr<CefLoadHandler> handler = browser->GetHost()->GetClient()->GetLoadHandler();
        cefstandin::setMainFrameUrl(browser, url);
        cefstandin::deliverLoadingStateChange(handler, browser, true);
        cefstandin::deliverLoadEnd(handler, browser, browser->GetMainFrame(), 200);
        cefstandin::deliverLoadingStateChange(handler, browser, false);
        pump();
    }

    vel::foundation::testing::AssertRecorder asserts;
};

}  // namespace browserwindowtest
