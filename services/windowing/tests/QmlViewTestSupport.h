#pragma once
// What the QML view tests share: the application with a configuration store, recording
// logger, telemetry and assertion handler, the browser items registered for QML (the web view
// file holds one), and a delegate that records the view's calls.
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/services/cefQtUtils/BrowserItemTypes.h>
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/SharedRequestContext.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/windowing/QmlView.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <cef/Cef.h>
#include <cef/CefInit.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QCoreApplication>

#include <QObject>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace windowingtest {

using vel::services::windowing::QmlView;
using vel::services::windowing::QmlWindowConfiguration;

// Why a test with a QML engine skips under ThreadSanitizer.
inline constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

using CallLog = std::shared_ptr<std::vector<std::string>>;

// Records "<tag>:<call>" for each delegate call the view makes, and "<tag>:destroyed".
class RecordingDelegate : public vel::services::windowing::WindowDelegateBase<QmlWindowConfiguration> {
public:
    RecordingDelegate(CallLog log, std::string tag, const std::string& source)
        : mLog(std::move(log)), mTag(std::move(tag)) {
        mWindowConfiguration.source = source;
    }
    ~RecordingDelegate() override {
        record("destroyed");
        if (onDestroy) onDestroy();
    }

    vel::services::windowing::IWindowConfiguration* getConfiguration() override {
        record("getConfiguration");
        return WindowDelegateBase::getConfiguration();
    }
    void setQmlView(vel::services::windowing::IQmlView* view) override {
        record("setQmlView");
        WindowDelegateBase::setQmlView(view);
    }
    const QHash<QString, QObject*>& getContextObjects() const override {
        record("getContextObjects");
        return WindowDelegateBase::getContextObjects();
    }
    void configureBindingsPreCreation() override { record("pre"); }
    void setWindow(vel::services::windowing::IWindow* window) override {
        record(window == nullptr ? "setWindow(null)" : "setWindow");
    }
    void configureBindingsPostCreation() override { record("post"); }

    void declare(const QString& name, QObject* object) { declareQmlContextObject(name, object); }
    // Past the declaration's checks, as a delegate of its own could publish it.
    void declareUnchecked(const QString& name, QObject* object) { mContextObjects.insert(name, object); }
    QmlWindowConfiguration& config() { return mWindowConfiguration; }
    vel::services::windowing::IQmlView* view() const { return mQmlView; }

    std::function<void()> onDestroy;

private:
    void record(const std::string& call) const { mLog->push_back(mTag + ":" + call); }

    CallLog mLog;
    std::string mTag;
};

// While it lives the test thread serves the queue "main", as the Qt main thread does, and the
// browser runtime's parameters are stored (the stand-in sub-process of bin/, the profile in
// memory, the data folder in a temporary home), so that web windows can be made; the first one
// starts the runtime.
class WebRuntimeInPlace {
public:
    WebRuntimeInPlace() {
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"main", {}}, {"inline", [](vel::foundation::WorkItem&& item) { item.execute(); }}}, "inline");
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        cefstandin::reset();
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        (void)vel::services::cefUtils::init(
                vel::services::cefUtils::CefInitParams(1, argv, true, QUARN_BIN_DIR "/QuarnCefSubProcess"), {});
    }
    ~WebRuntimeInPlace() {
        vel::services::cefUtils::resetRuntime();
        vel::services::cefUtils::detail::resetSharedRequestContextForTests();
        vel::services::cefUtils::detail::clearStoredParameters();
        // Calls the pump left queued go with it.
        QCoreApplication::processEvents();
        cefstandin::resetRuntime();
        cefstandin::shutdown();
        vel::foundation::termWorkQueueSystem();
    }
    WebRuntimeInPlace(const WebRuntimeInPlace&) = delete;
    WebRuntimeInPlace& operator=(const WebRuntimeInPlace&) = delete;

private:
    Quarn::Test::TempDir mHome{"web-runtime"};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mHome / "data"};
};

class QmlViewTest : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        static const bool registered = [] {
            vel::services::cefQtUtils::registerBrowserItemTypes();
            return true;
        }();
        (void)registered;
        config = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        config->set("experimentSystemStatus", "loaded", vel::config::ConfigScope::Experiment);
    }
    void TearDown() override {
        webRuntime.reset();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }

    // For pages with a windowed browser item, which makes its browser once in a window.
    void startWebRuntime() {
        webRuntime.emplace();
        ASSERT_TRUE(vel::services::cefUtils::ensureWebRuntimeReady().isOk());
    }

    // A view over a recording delegate for the source; the delegate stays reachable.
    std::unique_ptr<QmlView> makeView(const std::string& source, const std::string& tag = "d") {
        auto delegate = std::make_unique<RecordingDelegate>(calls, tag, source);
        this->delegate = delegate.get();
        return std::make_unique<QmlView>(std::move(delegate), "test", nullptr);
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    vel::config::ConfigSystem* config = nullptr;
    CallLog calls = std::make_shared<std::vector<std::string>>();
    RecordingDelegate* delegate = nullptr;
    std::optional<WebRuntimeInPlace> webRuntime;
};

}  // namespace windowingtest
