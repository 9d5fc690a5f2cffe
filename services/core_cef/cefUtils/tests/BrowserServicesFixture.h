#pragma once

// A process as the browser services see it: the test thread serves "main" and is the browser's UI
// thread, "global-io" has a worker, a recording logger and telemetry sender, a configuration
// store, per-user and machine folders in a temporary home, an initialised runtime with a pump and a fresh
// shared request context. The browser is pumped by the test.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/SharedRequestContext.h>
#include <vel/services/qtUtils/Cookies.h>

#include <cef/Cef.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cefservices {

using vel::LogSeverity;
using vel::foundation::testing::LogLine;

class BrowserServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"main", {}}, {"global-io", {}}, {"inline", [](vel::foundation::WorkItem&& item) { item.execute(); }}},
                "inline");
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        ioWorker = std::thread([this] {
            const vel::foundation::WorkQueueHandle queue("global-io");
            while (ioRunning.load()) {
                vel::foundation::WorkItem item;
                if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
            }
        });
        services = std::make_unique<vel::foundation::testing::RecordingServices>();
        config = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        cefstandin::reset();
        cefstandin::resetRequestContexts();
        vel::services::cefUtils::detail::resetSharedRequestContextForTests();
        useInMemoryProfile(true);
        vel::services::cefUtils::detail::setInitialized(true);
        vel::services::cefUtils::gMessagePump = std::make_unique<vel::services::cefQtUtils::CefQtMessagePump>(
                vel::services::cefQtUtils::PumpStatus::High);
    }

    void TearDown() override {
        using namespace vel::services::cefUtils;
        using vel::foundation::utils::Singleton;
        if (Singleton<vel::services::qtUtils::CookieJar>::getMutableUnchecked() != nullptr) {
            Singleton<vel::services::qtUtils::CookieJar>::destroy();
        }
        detail::resetSharedRequestContextForTests();
        cefstandin::reset();
        cefstandin::resetRequestContexts();
        cefstandin::shutdown();
        detail::setInitialized(false);
        detail::clearStoredParameters();
        gMessagePump.reset();
        // The clean-up task logs: the queues end before the logger does.
        ioRunning = false;
        ioWorker.join();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::config::ConfigSystem>::destroy();
        services.reset();
    }

    void useInMemoryProfile(bool inMemory) { vel::services::cefUtils::detail::setInMemoryProfile(inMemory); }

    void set(const std::string& key, const std::string& value) {
        config->set(key, value, vel::config::ConfigScope::App);
    }

    std::vector<LogLine> lines() const { return services->logger.lines(); }

    // Lines of these severities, in order, as "SEVERITY text".
    std::vector<std::string> messages(std::initializer_list<LogSeverity> severities) const {
        std::vector<std::string> out;
        for (const LogLine& line : lines()) {
            for (LogSeverity s : severities) {
                if (line.severity == s) out.push_back(name(s) + " " + line.message);
            }
        }
        return out;
    }

    bool logged(LogSeverity severity, const std::string& message) const {
        for (const LogLine& line : lines()) {
            if (line.severity == severity && line.message == message) return true;
        }
        return false;
    }

    static std::string name(LogSeverity s) {
        switch (s) {
        case LogSeverity::FATAL: return "FATAL";
        case LogSeverity::ERROR: return "ERROR";
        case LogSeverity::WARN: return "WARN";
        case LogSeverity::INFO: return "INFO";
        case LogSeverity::DEBUG: return "DEBUG";
        default: return "VERBOSE";
        }
    }

    // Runs a marker on "global-io" and waits for it: work posted there before it has run.
    static void drainGlobalIo() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        vel::foundation::getGlobalIoQueue().push(
                vel::foundation::WrappedTask<void()>([done] { done->set_value(); }, VEL_SOURCE_LOCATION));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> out;
        for (const auto& event : services->telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) out.push_back(event);
        }
        return out;
    }

    Quarn::Test::TempDir home{"cef-services"};
    Quarn::Test::ScopedEnv homeEnv{"HOME", home.path()};
    Quarn::Test::ScopedEnv dataEnv{"XDG_DATA_HOME", home / "data"};
    Quarn::Test::ScopedEnv configEnv{"XDG_CONFIG_HOME", home / "config"};
    // The PAC file lives in the machine-wide shared folder.
    Quarn::Test::ScopedEnv machineEnv{"QUARN_MACHINE_ROOT", home / "machine"};
    std::atomic<bool> ioRunning{true};
    std::thread ioWorker;  // serves "global-io"
    std::unique_ptr<vel::foundation::testing::RecordingServices> services;
    vel::config::ConfigSystem* config = nullptr;
};

}  // namespace cefservices
