/*
 * Drives an AppMenuOverlay attached to a loaded main view and checks opening and closing,
 * geometry, mirrored context properties, key routing and a failed load. The fixture writes a small
 * main document to a temporary directory, loads it through QmlView and attaches an overlay, which
 * a test initialises itself when it needs the menu loaded. The caption bar item of that document
 * appends a letter for every state it is told, so one string on the root holds the whole history
 * of notifications. The view owns the overlay; the fixture keeps a plain pointer to it.
 */
#include "QmlViewTestSupport.h"

#include <vel/services/settings/Mode.h>
#include <vel/services/windowing/AppMenuOverlay.h>

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <string>

// Outside any namespace, as Qt's resource macros require.
static void dropMenuResource() { Q_CLEANUP_RESOURCE(appmenu); }
// Must follow dropMenuResource() in the same test, or later tests of the process would not find
// the menu document.
static void restoreMenuResource() { Q_INIT_RESOURCE(appmenu); }

namespace {

using namespace windowingtest;
using vel::foundation::AssertLevel;
using vel::services::windowing::AppMenuOverlay;
using vel::services::windowing::kAppMenuContextProperties;

// A main view whose caption bar records the menu states it is told, as "T" and "F".
constexpr const char kMainRoot[] = R"(import QtQuick 2.0
Item {
    property string menuStates: ""
    Item {
        objectName: "captionbar"
        function setRootMenuState(active) { parent.menuStates += active ? "T" : "F" }
    }
}
)";

class AppMenu : public QmlViewTest {
protected:
    void SetUp() override {
        QmlViewTest::SetUp();
        // A fatal failure in SetUp() keeps the test body from running, so no test writes into a
        // directory that was not created.
        ASSERT_TRUE(dir.isValid());
    }

    // A loaded main view from a file of the name, with an overlay attached but not initialised.
    std::unique_ptr<QmlView> mainView(const char* fileName = "SpaWebView.qml") {
        // The file name decides which default properties the view publishes, so this tiny document
        // gets the full set of the web view as long as it is called SpaWebView.qml.
        const QString path = dir.filePath(QString::fromLatin1(fileName));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(kMainRoot);
        file.close();
        auto view = makeView(QUrl::fromLocalFile(path).toString().toStdString());
        view->init(false);
        EXPECT_TRUE(view->isInitialized());
        // Position and size are distinctive values, so a geometry the overlay copied from the view
        // cannot be mistaken for a default.
        view->setGeometry(50, 60, 300, 200);
        auto menu = std::make_unique<AppMenuOverlay>(view.get());
        // Taken before the move, which leaves menu empty.
        overlay = menu.get();
        view->setAppMenuOverlay(std::move(menu));
        return view;
    }
    // Oldest call first: open, close, open reads "TFT".
    static std::string menuStates(QmlView& view) {
        return view.rootObject()->property("menuStates").toString().toStdString();
    }

    // Outlives the views, which are locals of the test bodies, so the document stays on disk while
    // a view may load it again.
    QTemporaryDir dir;
    // Not owned. It is valid while the view holds the overlay, and a second mainView() call points
    // it at the newer one.
    AppMenuOverlay* overlay = nullptr;
};

TEST_F(AppMenu, OpensOverTheMainViewAndTellsTheCaptionBar) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    // Nothing before the menu loaded.
    overlay->openMenu();
    EXPECT_FALSE(overlay->isVisible());
    overlay->init(false);
    // The whole flag word is compared, so a bit added fails the test as much as a bit lost.
    EXPECT_EQ(static_cast<int>(overlay->flags()), 0x20080B);
    EXPECT_EQ(overlay->color(), QColor(Qt::transparent));

    overlay->openMenu();
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->geometry(), QRect(50, 60, 300, 200));
    EXPECT_EQ(overlay->screen(), view->screen());
    EXPECT_EQ(menuStates(*view), "T");
    // Opening an open menu must not tell the caption bar again: the history stays "T" and does not
    // become "TT". The second closeMenu() below checks the same for closing.
    overlay->openMenu();
    EXPECT_EQ(menuStates(*view), "T");
    overlay->closeMenu();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(menuStates(*view), "TF");
    overlay->closeMenu();
    EXPECT_EQ(menuStates(*view), "TF");

    // The main view toggles it, wherever it was before.
    overlay->setGeometry(0, 0, 10, 10);
    view->onRootMenuToggled();
    EXPECT_TRUE(overlay->isVisible());
    // Opening takes the geometry from the main view anew, so the 10 by 10 set above does not
    // survive.
    EXPECT_EQ(overlay->geometry(), QRect(50, 60, 300, 200));
    view->onRootMenuToggled();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(menuStates(*view), "TFTF");

    // Going while shown puts the caption bar back.
    overlay->openMenu();
    // The overlay pointer must not be used after this call. The history was "TFTF"; opening added
    // a "T" and the removal adds the last "F".
    view->setAppMenuOverlay(nullptr);
    EXPECT_EQ(menuStates(*view), "TFTFTF");
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

TEST_F(AppMenu, ItsPlacementIsTheDefaultOne) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    // The main view sits at 50, 60 with 300 by 200, yet none of that shows up here: the overlay
    // reports default values and not the geometry it would open with.
    const vel::services::windowing::WindowPlacement placement = overlay->getWindowPlacement();
    EXPECT_EQ(placement.x, 0);
    EXPECT_EQ(placement.y, 0);
    EXPECT_EQ(placement.height, -1);
    EXPECT_EQ(placement.width, -1);
    EXPECT_EQ(placement.screenIndex, 0);
    EXPECT_EQ(placement.availableHeight, -1);
    EXPECT_EQ(placement.availableWidth, -1);
    EXPECT_EQ(placement.devicePixelRatio, 1.0f);
    overlay->reflectVisibility(false);
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(AppMenu, MirrorsSixteenOfTheMainViewsProperties) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    overlay->init(false);
    for (const QString& name : kAppMenuContextProperties) {
        EXPECT_EQ(overlay->getContextProperty(name), view->getContextProperty(name)) << name.toStdString();
    }
    // Reading an unknown name from the main view is reported, so no report here also means that
    // the view has all the mirrored names.
    EXPECT_TRUE(asserts.reports().empty());

    // The main view's updates reach what the overlay mirrors, and only that.
    ASSERT_TRUE(view->updateContextProperty("languageStr", QVariant(QStringLiteral("de"))));
    EXPECT_EQ(overlay->getContextProperty("languageStr").toString(), "de");
    ASSERT_TRUE(view->updateContextProperty("urlStr", QVariant(QStringLiteral("https://a.test/"))));
    // An update of a name that is not mirrored returns false without a report, whereas reading
    // such a name is reported, as the next checks show.
    EXPECT_FALSE(overlay->updateContextProperty("urlStr", QVariant(QStringLiteral("https://a.test/"))));
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_FALSE(overlay->getContextProperty("urlStr").isValid());
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "property doesn't exist, failed to get: [urlStr]");
    asserts.clear();
    EXPECT_FALSE(overlay->updateContextProperty("languageStr", QVariant()));
    EXPECT_EQ(asserts.count("property is invalid, failed to update: [languageStr]"), 1u);

    // A second init changes nothing; a forced one loads and copies again.
    QPointer<QQuickItem> root = overlay->rootObject();
    // Set on the context directly, past updateContextProperty(), so the overlay is not told. Its
    // copy stays false until the forced init copies the properties again.
    view->rootContext()->setContextProperty("ShowDevTool", true);
    overlay->init(false);
    EXPECT_EQ(overlay->rootObject(), root.data());
    EXPECT_FALSE(overlay->getContextProperty("ShowDevTool").toBool());
    overlay->init(true);
    EXPECT_TRUE(overlay->getContextProperty("ShowDevTool").toBool());
    overlay->openMenu();
    EXPECT_TRUE(overlay->isVisible()) << "the new root is connected";
    overlay->closeMenu();

    // A main view without the menu's names: each is reported and left out.
    auto other = mainView("Other.qml");
    asserts.clear();
    overlay->init(false);
    const auto reports = asserts.reports();
    // One less than the list, because RefreshOnLanguageChange belongs to the base properties that
    // a view gets whatever its file name.
    EXPECT_EQ(reports.size(), kAppMenuContextProperties.size() - 1);
    for (const auto& report : reports) EXPECT_EQ(report.level, AssertLevel::Fatal);
    asserts.clear();
    EXPECT_TRUE(overlay->getContextProperty("RefreshOnLanguageChange").isValid());
    EXPECT_FALSE(overlay->getContextProperty("ShowDevTool").isValid());
}

TEST_F(AppMenu, TheTamberSwitchNeedsBothTheModeAndTheFlag) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    struct Case {
        bool tamber;
        bool flag;
    };
    for (const Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
        // Both settings are in place before the overlay is built, and every case builds a new one.
        // Mode and flag together give false; either one alone leaves both persistence settings
        // true.
        config->set("app.mode", c.tamber ? "tamber" : "normal", vel::config::ConfigScope::App);
        config->set("features.tamber_qt_disable_persistence", c.flag ? "1" : "0", vel::config::ConfigScope::App);
        ASSERT_EQ(vel::services::settings::isTamberMode(), c.tamber);
        AppMenuOverlay menu(view.get());
        EXPECT_EQ(menu.isPersistentSceneGraph(), !(c.tamber && c.flag));
        EXPECT_EQ(menu.isPersistentOpenGLContext(), !(c.tamber && c.flag));
    }
}

TEST_F(AppMenu, KeysGoToTheFocusedItemThenItsParents) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    overlay->init(false);
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_B}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // sendEvent() delivers at once and straight to the overlay, so the keys can be read right
        // after the loop. The inner item keeps A and lets B through to its parent, which gives
        // "inner:65;inner:66;outer:66;".
        QCoreApplication::sendEvent(overlay, &press);
    }
    EXPECT_EQ(overlay->rootObject()->property("keys").toString().toStdString(),
              "inner:" + std::to_string(Qt::Key_A) + ";inner:" + std::to_string(Qt::Key_B) +
                      ";outer:" + std::to_string(Qt::Key_B) + ";");
}

TEST_F(AppMenu, AMenuThatDoesNotLoadStaysClosed) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = mainView();
    dropMenuResource();
    overlay->init(false);
    // Restored before the checks, as the load has already failed by now and the rest does not need
    // the resource to be missing.
    restoreMenuResource();
    bool logged = false;
    for (const auto& line : services.logger.lines()) {
        if (line.message.rfind("Qml load failed: qrc:/qml/AppMenu.qml, status: 3.", 0) == 0) {
            logged = line.severity == vel::LogSeverity::ERROR && line.message.find("AppMenu.qml") != std::string::npos;
        }
    }
    EXPECT_TRUE(logged);
    overlay->openMenu();
    EXPECT_FALSE(overlay->isVisible());
    // The refused open told the caption bar nothing, not even a "T" followed by an "F".
    EXPECT_EQ(menuStates(*view), "");
}

}  // namespace
