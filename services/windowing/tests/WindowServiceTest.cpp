/*
 * Exercises the window factory for plain QML windows and web windows, and the delegate that
 * configures browser popups. A delegate carries the configuration into the factory; the tests then
 * look at the window or error that comes back, the log, the assertion reports and what became of
 * the delegate. Views go by deferred deletion, so tests that count windows deliver those deletions
 * before they count. The web window tests also depend on whether runtime parameters are stored,
 * since the browser runtime has to be up before a view is made.
 */
#include "QmlViewTestSupport.h"

#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/jsinterop/Proxy.h>
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/windowing/QmlWindow.h>
#include <vel/services/windowing/WebPopupDelegate.h>
#include <vel/services/windowing/WebWindowConfiguration.h>
#include <vel/services/windowing/WindowService.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickView>
#include <QUrl>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace windowingtest;
using vel::LogSeverity;
using vel::foundation::AssertLevel;
using vel::services::windowing::IQmlView;
using vel::services::windowing::IWindowDelegate;
using vel::services::windowing::QmlWindow;
using vel::services::windowing::SizedWindowConfiguration;
using vel::services::windowing::WebPopupDelegate;
using vel::services::windowing::WebWindowConfiguration;
using vel::services::windowing::WindowDelegateBase;
using vel::services::windowing::WindowRef;
using vel::services::windowing::WindowService;

// Part of several expected texts below: the returned error, the log line and the assertion
// reports.
constexpr const char kNotSet[] = "Failed to initialize CEF. Runtime parameters were not set";

// Adds delegate, log and view helpers to the shared view fixture.
class WindowServiceTest : public QmlViewTest {
protected:
    // Under ThreadSanitizer the skip comes before any view: its engine starts the loader thread.
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QmlViewTest::SetUp();
    }
    void TearDown() override {
        // Windows dropped by a test may still have a deletion queued. Delivering it here lets
        // those views go while the base fixture is still in place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QmlViewTest::TearDown();
    }

    // The delegate notes its calls in the shared list under the label "d", which is where an entry
    // such as "d:destroyed" comes from.
    std::unique_ptr<RecordingDelegate> delegateFor(const std::string& source, int viewFlags = 28) {
        auto made = std::make_unique<RecordingDelegate>(calls, "d", source);
        made->config().viewFlags = viewFlags;
        return made;
    }

    bool logged(LogSeverity severity, const std::string& message) const {
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message == message) return true;
        }
        return false;
    }

    // Dereferences the whole chain, so the window must exist and have a view.
    static QQuickView& quickViewOf(WindowRef& window) { return *window->getQmlView()->getQuickView(); }
};

TEST_F(WindowServiceTest, TheViewFlagsChooseOnOrOffScreen) {
    const struct {
        // The bit with value 2 decides. 28 is 16 + 8 + 4 and lacks it, as does 0, so both render
        // on screen; 2 alone and 28 | 2, which is 30, render offscreen.
        int viewFlags;
        const char* line;
        bool renderControl;
    } cases[] = {
            {28, "Creating Qml view [w]", false},
            {0, "Creating Qml view [w]", false},
            {2, "Creating offscreen rendered Qml view [w]", true},
            {28 | 2, "Creating offscreen rendered Qml view [w]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewFlags);
        services.logger.clear();
        WindowRef window = WindowService::createQmlWindow(delegateFor("qrc:/qml/SplashModal.qml", c.viewFlags), "w");
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isInitialized());
        EXPECT_TRUE(logged(LogSeverity::INFO, c.line));
        const auto resources = window->getGraphicsResources();
        ASSERT_TRUE(resources);
        // A render control exists for offscreen views alone. The context and the texture are still
        // null right after creation in both modes.
        EXPECT_EQ(resources->renderControl != nullptr, c.renderControl);
        EXPECT_EQ(resources->context, nullptr);
        EXPECT_EQ(resources->texture, nullptr);
    }
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(WindowServiceTest, DelegatesThatCannotMakeAWindowGiveNone) {
    // A null delegate is reported as Fatal and logged, but the call still returns, with a null
    // window the caller has to check for.
    WindowRef none = WindowService::createQmlWindow(nullptr, "w");
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].condition, "delegate");
    EXPECT_EQ(asserts.reports()[0].function, "getQmlWindowConfiguration");
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Failed to create QML Window [w], error: [delegate is null]"));

    // The delegate is valid but its configuration describes just a sized window, so the factory
    // cannot use it as a QML one and refuses with a different message.
    class Sized : public WindowDelegateBase<SizedWindowConfiguration> {};
    // The reports of the first refusal have to go, as the next check expects exactly one.
    asserts.clear();
    EXPECT_EQ(WindowService::createQmlWindow(std::make_unique<Sized>(), "w"), nullptr);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "qmlWindowConfig");
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Failed to create QML Window [w], error: [wrong configuration type]"));
}

TEST_F(WindowServiceTest, AWebConfigurationIsAQmlWindowsToo) {
    // Its configuration type is the web one, which the plain factory accepts where it turned the
    // sized one away.
    class Web : public WindowDelegateBase<WebWindowConfiguration> {
    public:
        Web() { mWindowConfiguration.source = "qrc:/qml/SplashModal.qml"; }
    };
    WindowRef window = WindowService::createQmlWindow(std::make_unique<Web>(), "web");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isInitialized());
    EXPECT_EQ(window->getWebView(), nullptr) << "a plain window either way";
    EXPECT_TRUE(asserts.reports().empty());
}

// A plain window survives a page that fails to load, so callers must ask isInitialized and not
// rely on a non-null result. A web window differs: there the same failure is returned as an error.
TEST_F(WindowServiceTest, ABrokenPageStillGivesTheWindow) {
    WindowRef window = WindowService::createQmlWindow(delegateFor("qrc:/qml/NoSuchFile.qml"), "lost");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isInitialized());
    EXPECT_NE(window->getQmlView(), nullptr);
}

TEST_F(WindowServiceTest, PersistenceIsOffOnlyWithTheTamberModeAndItsFlag) {
    // Just the first row has both the mode and the flag set. Either one alone leaves persistence
    // on.
    const struct {
        const char* mode;
        const char* flag;
        bool persistent;
    } cases[] = {
            {"tamber", "1", false},
            {"tamber", "0", true},
            {"", "1", true},
            {"", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.flag);
        config->set("app.mode", c.mode, vel::config::ConfigScope::App);
        config->set("features.tamber_qt_disable_persistence", c.flag, vel::config::ConfigScope::App);
        WindowRef window = WindowService::createQmlWindow(delegateFor("qrc:/qml/SplashModal.qml"), "w");
        ASSERT_NE(window, nullptr);
        // The OpenGL context and the scene graph must follow the same decision, so both are read
        // for each row.
        EXPECT_EQ(quickViewOf(window).isPersistentOpenGLContext(), c.persistent);
        EXPECT_EQ(quickViewOf(window).isPersistentSceneGraph(), c.persistent);
    }
}

// No runtime parameters are stored in this fixture: the web window is refused before any view.
TEST_F(WindowServiceTest, AWebWindowWaitsForTheBrowserRuntime) {
    WebRuntimeInPlace runtime;
    // Removes the stored parameters, which is what makes the runtime refuse to start.
    vel::services::cefUtils::detail::clearStoredParameters();
    // Views left to be deleted would otherwise vanish between the two counts of windows and spoil
    // the comparison.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto windowsBefore = QGuiApplication::allWindows().size();
    bool destroyed = false;
    auto delegate = delegateFor("qrc:/qml/SpaWebView.qml");
    // The delegate is moved into the call below, so its end can be seen only through this hook.
    delegate->onDestroy = [&] { destroyed = true; };
    services.logger.clear();

    auto made = WindowService::createWebWindow(std::move(delegate), "web");
    ASSERT_TRUE(made.isError());
    EXPECT_EQ(made.peekErrorUnchecked(), std::string("web runtime is not ready: ") + kNotSet);
    const std::string line =
            std::string("Failed to create Web Window [web], web runtime is not ready, error: [") + kNotSet + "]";
    EXPECT_TRUE(logged(LogSeverity::ERROR, line));
    const auto reports = asserts.reports();
    // One failure gives two reports in a fixed order: first the runtime check with the bare cause,
    // then the factory with the full line that also went to the log.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].function, "ensureWebRuntimeReady");
    EXPECT_EQ(reports[0].message, kNotSet);
    EXPECT_EQ(reports[1].level, AssertLevel::Error);
    EXPECT_EQ(reports[1].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[1].function, "createWebWindow");
    EXPECT_EQ(reports[1].message, line);
    EXPECT_TRUE(destroyed) << "the delegate went with the refusal";
    // The sole entry is the destruction, so the refusal came before the delegate was used to build
    // a view.
    EXPECT_EQ(*calls, std::vector<std::string>{"d:destroyed"}) << "no view ever asked it anything";
    EXPECT_EQ(QGuiApplication::allWindows().size(), windowsBefore);

    // From a thread that does not serve "main": the Fatal report first, then the same refusal.
    asserts.clear();
    std::string error;
    // The worker writes the error text by reference, and join below makes it complete before the
    // main thread reads it.
    std::thread worker([&] {
        auto offMain = WindowService::createWebWindow(delegateFor("qrc:/qml/SpaWebView.qml"), "web");
        error = offMain.isError() ? offMain.peekErrorUnchecked() : std::string();
    });
    worker.join();
    const auto offMain = asserts.reports();
    // The number of reports is left open here. What counts is that the wrong thread is named
    // first, ahead of the refusal itself.
    ASSERT_FALSE(offMain.empty());
    EXPECT_EQ(offMain[0].level, AssertLevel::Fatal);
    EXPECT_EQ(offMain[0].message, "CEF web runtime must be initialized on the main thread");
    EXPECT_EQ(error, std::string("web runtime is not ready: ") + kNotSet);
    EXPECT_EQ(QGuiApplication::allWindows().size(), windowsBefore);
}

// With the parameters stored the first web window starts the browser runtime; a page that does
// not load gives no window and its view goes.
TEST_F(WindowServiceTest, AWebWindowStartsTheBrowserRuntime) {
    WebRuntimeInPlace runtime;
    Quarn::Test::TempDir pages{"broken-page"};
    const std::string broken = pages / "Broken.qml";
    // The width has no value, which is a syntax error, so the page can never load.
    Quarn::Test::WriteFile(broken, "import QtQuick 2.0\nItem { width: }\n");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto windowsBefore = QGuiApplication::allWindows().size();

    auto lost = WindowService::createWebWindow(
            delegateFor(QUrl::fromLocalFile(QString::fromStdString(broken)).toString().toStdString()), "w");
    ASSERT_TRUE(lost.isError());
    EXPECT_EQ(lost.peekErrorUnchecked(), "window [w] did not initialize");
    // The runtime is up although the page failed, so starting it comes before loading and is not
    // undone by the failure.
    EXPECT_TRUE(vel::services::cefUtils::isInitialized());
    EXPECT_EQ(cefstandin::initializeCalls().size(), 1u);
    // The view of the refused window is deleted later rather than at once, so the count is right
    // only after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QGuiApplication::allWindows().size(), windowsBefore) << "the view went with the window";

    // The next web window finds the runtime up (the web view tests load pages in such windows).
    auto again = WindowService::createWebWindow(
            delegateFor(QUrl::fromLocalFile(QString::fromStdString(broken)).toString().toStdString()), "w");
    EXPECT_TRUE(again.isError());
    // Still one call in total: the second attempt fails on the page again but does not start the
    // runtime anew.
    EXPECT_EQ(cefstandin::initializeCalls().size(), 1u) << "started once";
}

// Records what the popup delegate hands its view.
class ContextRecorder : public IQmlView {
public:
    void init(bool) override {}
    QQuickView* getQuickView() override { return &quickView; }
    void setQmlSource(const std::string&) override {}
    bool updateContextProperty(const QString& name, const QVariant&) override {
        // Single updates are kept apart from grouped ones, so the test can demand that none were
        // made.
        singles.push_back(name.toStdString());
        return true;
    }
    bool updateContextProperty(const QString& name, QObject*) override {
        singles.push_back(name.toStdString());
        return true;
    }
    bool updateContextProperties(const QHash<QString, QVariant>& values) override {
        updates.push_back(values);
        return true;
    }
    QVariant getContextProperty(const QString&) override { return {}; }

    // Owned by the recorder, so the pointer from getQuickView is good for as long as the recorder
    // lives.
    QQuickView quickView;
    std::vector<QHash<QString, QVariant>> updates;
    std::vector<std::string> singles;
};

TEST_F(WindowServiceTest, APopupDelegateConfiguresAnExternalPage) {
    // The arguments are width, height and whether the browser owns the popup. The last one comes
    // back as the IsBrowserOwnedPopup context property.
    WebPopupDelegate popup(640, 480, true);
    auto* config = dynamic_cast<WebWindowConfiguration*>(popup.getConfiguration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->x, 0);
    EXPECT_EQ(config->y, 0);
    // The requested size is both the starting size and the minimum, so 640 by 480 appears twice,
    // while the maximum stays at -1 in both directions.
    EXPECT_EQ(config->minimumWidth, 640);
    EXPECT_EQ(config->minimumHeight, 480);
    EXPECT_EQ(config->maximumWidth, -1);
    EXPECT_EQ(config->maximumHeight, -1);
    EXPECT_EQ(config->width, 640);
    EXPECT_EQ(config->height, 480);
    EXPECT_EQ(config->factor, 1.0f);
    EXPECT_EQ(config->windowFlags, 1);
    EXPECT_EQ(config->source, "qrc:/qml/SpaWebView.qml");
    EXPECT_EQ(config->viewType, 2);
    EXPECT_EQ(config->backgroundColor, 0xFFFFFFFFu);
    EXPECT_EQ(config->viewFlags, 28);
    EXPECT_EQ(config->titleId, "Client_Window_Title");
    EXPECT_EQ(config->url, "");
    EXPECT_TRUE(config->jsBridgeProxies().empty());
    EXPECT_FALSE(config->disableRightClick);
    EXPECT_TRUE(popup.getContextObjects().isEmpty());

    ContextRecorder view;
    // The view has to be set first, because the bindings are written into it.
    popup.setQmlView(&view);
    popup.configureBindingsPreCreation();
    ASSERT_EQ(view.updates.size(), 1u) << "one update for both";
    EXPECT_TRUE(view.singles.empty());
    const QHash<QString, QVariant>& values = view.updates[0];
    EXPECT_EQ(values.size(), 2);
    EXPECT_EQ(values.value("ViewType").toString(), "ExternalWebView");
    // The text alone would also match a plain string. The type check makes sure that QML receives
    // the enumeration value itself, which Qt converts to its key name on request.
    EXPECT_EQ(values.value("ViewType").userType(), qMetaTypeId<vel::services::qml::bridgedEnums::ViewType>());
    EXPECT_EQ(values.value("IsBrowserOwnedPopup"), QVariant(true));
    EXPECT_TRUE(asserts.reports().empty());

    // A second popup with the opposite flag shows that the property follows the argument and is
    // not fixed to true.
    WebPopupDelegate notOwned(10, 20, false);
    ContextRecorder other;
    notOwned.setQmlView(&other);
    notOwned.configureBindingsPreCreation();
    ASSERT_EQ(other.updates.size(), 1u);
    EXPECT_EQ(other.updates[0].value("IsBrowserOwnedPopup"), QVariant(false));
}

TEST_F(WindowServiceTest, APopupConfigurationWithProxiesIsReported) {
    class Named : public vel::services::jsinterop::ProxyBase {
    public:
        std::string getName() const override { return "Data"; }
    };
    // Puts a proxy into the configuration after the base constructor has run, then repeats the
    // check by hand. The base has no proxies at that point, so the one report expected below comes
    // from this second check.
    class Carrying : public WebPopupDelegate {
    public:
        Carrying() : WebPopupDelegate(100, 100, false) {
            const vel::services::jsinterop::SharedWebProxyBase proxy(std::make_shared<Named>());
            // Wraps the existing configuration in a new one that carries the proxy, so the
            // remaining settings come from the popup.
            mWindowConfiguration = WebWindowConfiguration(mWindowConfiguration, "", {proxy}, false);
            checkConfiguration();
        }
    };
    Carrying carrying;
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    // The check reports the condition and carries on, so the object is still fully constructed
    // when the reports are read.
    EXPECT_EQ(reports[0].condition, "mWindowConfiguration.jsBridgeProxies().empty()");
    EXPECT_EQ(reports[0].message, "Must not provide proxies to external urls");
}

}  // namespace
