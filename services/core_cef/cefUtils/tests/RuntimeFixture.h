#pragma once

// A process whose embedded browser is not yet up: the browser services of BrowserServicesTest
// without the initialised runtime and its pump, the Qt application the pump posts to, and the
// stand-in sub-process of bin/ for the parameters a deferred init stores.

#include "BrowserServicesFixture.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefUtils/CefRuntime.h>

#include <cef/CefInit.h>
#include <quarn/test/QtGuiApplication.h>

#include <QCoreApplication>

#include <filesystem>
#include <string>

namespace cefservices {

inline const std::string kSubProcess = std::string(QUARN_BIN_DIR) + "/QuarnCefSubProcess";

class RuntimeTest : public BrowserServicesTest {
protected:
    void SetUp() override {
        BrowserServicesTest::SetUp();
        Quarn::Test::GuiApplication();
        vel::services::cefUtils::resetRuntime();
        vel::services::cefUtils::detail::setInMemoryProfile(false);
        cefstandin::resetRuntime();
        set("experimentSystemStatus", "loaded");
        asserts.clear();
    }

    void TearDown() override {
        vel::services::cefUtils::resetRuntime();
        // Calls the pump left queued go with it.
        QCoreApplication::processEvents();
        cefstandin::resetRuntime();
        BrowserServicesTest::TearDown();
    }

    static vel::services::cefUtils::CefInitParams params(bool inMemory = false, std::string subProcess = kSubProcess) {
        static char name[] = "helper";
        static char* argv[] = {name, nullptr};
        return vel::services::cefUtils::CefInitParams(1, argv, inMemory, std::move(subProcess));
    }

    // What the start-up does: the parameters for a later ensureWebRuntimeReady.
    void storeParams(bool inMemory = false, std::string subProcess = kSubProcess) {
        ASSERT_TRUE(vel::services::cefUtils::init(params(inMemory, std::move(subProcess)), {false}).isOk());
    }

    void setFeature(const std::string& name, bool on) {
        config->set("features." + name, on ? "true" : "false", vel::config::ConfigScope::Experiment);
    }

    int count(LogSeverity severity, const std::string& message) const {
        int n = 0;
        for (const LogLine& line : lines()) n += line.severity == severity && line.message == message ? 1 : 0;
        return n;
    }

    // "<XDG_DATA_HOME>/Quarnworks/Quarn app/CEF/2/<this program>".
    std::string expectedRoot() const {
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
        return (home / "data") + "/Quarnworks/Quarn app/CEF/2/" + exe;
    }

    vel::foundation::testing::AssertRecorder asserts;
};

}  // namespace cefservices
