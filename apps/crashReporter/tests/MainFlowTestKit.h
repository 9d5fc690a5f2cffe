#pragma once

// The crash reporter's world for the flow's tests: the test application with the dialog's
// resource file registered, the crash-service stand-in behind both addresses, a recording
// assertion handler, a stub QuarnLaunchHelper in a test install folder that records its argument
// vectors, a window that stands in for the window service's, and the run of the event loop that
// only the flow's queued quit ends.

#include "CrashReporterTestKit.h"

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/crashReporter/CrashTelemetry.h>
#include <vel/apps/crashReporter/FlowInterface.h>
#include <vel/apps/crashReporter/MainFlow.h>
#include <vel/apps/crashReporter/MainFlowImpl.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/Login.h>
#include <vel/services/windowing/IWindow.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QObject>
#include <QResource>
#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vel::apps::test {

using vel::apps::FlowInterface;
using vel::apps::MainFlow;
using vel::apps::MainFlowSeams;
using vel::services::windowing::IWindow;
using vel::services::windowing::IWindowDelegate;
using vel::services::windowing::WindowRef;

// What the event loop returns when the guard, not the flow, ended it.
inline constexpr int kLoopGuardExit = 97;

// The window service's window as far as the flow uses it: valid or not, counting shows and
// closes, keeping the delegate the flow handed over.
class StubWindow : public IWindow {
public:
    explicit StubWindow(std::unique_ptr<IWindowDelegate> delegate, bool initialized = true)
        : mDelegate(std::move(delegate)), mInitialized(initialized) {}

    vel::services::windowing::IQmlView* getQmlView() override { return nullptr; }
    vel::services::windowing::IWebView* getWebView() override { return nullptr; }
    void init(bool) override {}
    void setDelegate(std::unique_ptr<IWindowDelegate> delegate) override { mDelegate = std::move(delegate); }
    IWindowDelegate* getDelegate() override { return mDelegate.get(); }
    vel::services::qtUtils::QSharedPtr<vel::services::qtUtils::GraphicsResources> getGraphicsResources() override {
        return {};
    }
    void show() override { ++shows; }
    void hide() override {}
    vel::services::windowing::WindowPlacement getPlacement() override { return {}; }
    void setPlacement(vel::services::windowing::WindowPlacement&) override {}
    void close() override { ++closes; }
    void minimize() override {}
    void maximize() override {}
    bool isMinimized() override { return false; }
    bool isVisible() override { return shows > closes; }
    void raise() override {}
    void closeToSystemTray() override {}
    void normalize() override {}
    bool isInitialized() override { return mInitialized; }
    void allowShowWhenModalsDisabled() override {}
    bool applyWindowFlags() override { return false; }

    int shows = 0;
    int closes = 0;

private:
    std::unique_ptr<IWindowDelegate> mDelegate;
    bool mInitialized;
};

class FlowWorld : public CrashReporterWorld {
public:
    void SetUp() override {
        CrashReporterWorld::SetUp();
        if (HasFatalFailure()) return;
        Quarn::Test::GuiApplication();
        // The dialog closes before the flow quits: only the queued quit may end the loop.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        static const bool registered = QResource::registerResource(QStringLiteral(QUARN_CRASH_REPORTER_RCC));
        ASSERT_TRUE(registered) << QUARN_CRASH_REPORTER_RCC;
        config->set("experimentSystemStatus", "loaded", vel::config::ConfigScope::Experiment);
        config->set("crashReporter.telemetryServiceUrl", service.url(), vel::config::ConfigScope::App);
        vel::apps::detail::resetOncePerProcessSteps();

        // The stub and its records must be reachable by the console user a root test starts it as.
        ASSERT_EQ(::chmod(installRoot.path().c_str(), 0755), 0);
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(runs);
        ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(runs.c_str(), 0777), 0);
        mInstallEnv = std::make_unique<Quarn::Test::ScopedEnv>("QUARN_INSTALL_DIR", install);
        if (root()) {
            vel::apps::setConsoleSessionSource([] {
                return vel::platform::ConsoleSession{vel::platform::ConsoleSession::State::User, 65534, 65534,
                                                     "nobody"};
            });
        }
        writeLaunchHelperStub();
    }

    void TearDown() override {
        vel::apps::setConsoleSessionSource({});
        mInstallEnv.reset();
        // Whatever a flow posted goes before the next test's loop runs.
        QCoreApplication::processEvents();
        CrashReporterWorld::TearDown();
    }

    // A stub QuarnLaunchHelper: each run writes json.dumps of its arguments into a file of its own
    // in runs, renamed into place whole.
    void writeLaunchHelperStub() {
        const std::string stub = install + "/QuarnLaunchHelper";
        Quarn::Test::WriteFile(stub, std::string("#!") + Quarn::Test::kPython +
                                             "\nimport json, os, sys\n"
                                             "runs = '" +
                                             runs +
                                             "'\n"
                                             "tmp = os.path.join(runs, '.%d' % os.getpid())\n"
                                             "with open(tmp, 'w') as f:\n"
                                             "    f.write(json.dumps(sys.argv[1:]))\n"
                                             "os.rename(tmp, os.path.join(runs, 'run-%d' % os.getpid()))\n");
        ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    }

    // The argument vectors the stub got, once at least one run is recorded and no run of it is
    // left: a start returns only once the program was executed, so a run it made is either
    // recorded or still running.
    std::vector<std::string> launchHelperRuns() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> found;
        while (std::chrono::steady_clock::now() < end) {
            found = recordedRuns();
            if (!found.empty() && !stubRunning()) return recordedRuns();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return found;
    }
    std::vector<std::string> recordedRuns() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(runs)) {
            if (entry.path().filename().string().rfind("run-", 0) == 0)
                found.push_back(Quarn::Test::ReadFile(entry.path()));
        }
        return found;
    }
    bool stubRunning() const {
        const std::string stub = install + "/QuarnLaunchHelper";
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Empty for a process that has gone.
            const std::string command = Quarn::Test::ReadFile(entry.path() / "cmdline");
            if (command.find(stub) != std::string::npos) return true;
        }
        return false;
    }

    // Seams whose window service hands out stub windows (or none); each made window is kept.
    MainFlowSeams stubSeams(bool giveWindow = true, bool validWindow = true) {
        MainFlowSeams seams;
        seams.createWindow = [this, giveWindow, validWindow](std::unique_ptr<IWindowDelegate> delegate,
                                                             std::string_view name) -> WindowRef {
            windowNames.emplace_back(name);
            if (!giveWindow) return nullptr;
            auto window = std::make_unique<StubWindow>(std::move(delegate), validWindow);
            stubWindow = window.get();
            return window;
        };
        seams.showAppFilesCorruptedAlert = [this] { ++alerts; };
        return seams;
    }

    // Runs the Qt events until done() holds; false after a minute.
    static bool pumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Runs the event loop until the flow's queued quit ends it (0), or the guard does.
    static int runUntilQuit() {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kLoopGuardExit); });
        guard.start(std::chrono::minutes(2));
        return QCoreApplication::exec();
    }

    // A report an earlier run could not send, in the cache with its hand-over file.
    std::string cacheOfflineReport(const std::string& crashText) {
        const bool wasAvailable = connectivity->available;
        connectivity->available = false;
        CrashReporterData data = record(crashText);
        const std::string path = handOver(data, userLogs);
        writeLogs(data, path);
        vel::CrashReporterUploader uploader(data, path);
        uploader.prepareReport("");
        EXPECT_FALSE(uploader.send());
        connectivity->available = wasAvailable;
        EXPECT_EQ(indexLines().size(), 1u);
        return path;
    }

    size_t crashEvents() const {
        size_t n = 0;
        for (const auto& event : telemetry->events()) n += event.getTaxonomy() == kCrashTelemetryEvent;
        return n;
    }
    // Where the first line with text stands among the logger's lines; npos when none does.
    size_t positionOf(const std::string& text) const {
        const auto all = logger->lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].message == text) return i;
        return std::string::npos;
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    vel::foundation::testing::AssertRecorder asserts;
    Quarn::Test::TempDir installRoot{"quarn-crash-install"};
    const std::string install = installRoot / "install";
    const std::string runs = installRoot / "runs";
    std::vector<std::string> windowNames;
    StubWindow* stubWindow = nullptr;
    int alerts = 0;

private:
    std::unique_ptr<Quarn::Test::ScopedEnv> mInstallEnv;
};

}  // namespace vel::apps::test
