// A page end to end: QML loads an off-screen browser item for an address, the started runtime
// makes its browser, the stand-in runs the address's test page, and the scene shows its frame.

#include "RuntimeFixture.h"

#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/NativeEventFilter.h>
#include <vel/services/cefUtils/TextInputState.h>

#include <cef/CefKeyboard.h>
#include <cef/CefTestPages.h>
#include <quarn/test/Xvfb.h>

#include <QColor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQuickView>
#include <QScreen>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cefservices {
namespace {

using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::cefQtUtils::CefQmlItem;

constexpr const char kQmlThreads[] = "QtQml's loader thread hands its allocations over through locks it cannot see";

bool spinUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// What the window shows.
QImage shot(QQuickWindow& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

// The view of one QML page; it offers its native events to the item's filter first, as the
// web window's view does.
class PageView : public QQuickView {
public:
    bool nativeEvent(const QByteArray& type, void* message, long* result) override {
        if (item() != nullptr && item()->nativeEventFilter()->nativeEvent(type, message, result)) return true;
        return QQuickView::nativeEvent(type, message, result);
    }
    CefQmlItem* item() const { return qobject_cast<CefQmlItem*>(rootObject()); }
};

// What the item's signals carried, as text, while both live.
struct Signals : QObject {
    explicit Signals(CefQmlItem* item) {
        QObject::connect(item, &CefQmlItem::loadingStatusChanged, this, [this](int status, int code) {
            statuses.push_back(std::to_string(status) + " " + std::to_string(code));
        });
        QObject::connect(item, &CefQmlItem::titleChanged, this,
                         [this](const QString& title) { titles.push_back(title.toStdString()); });
        QObject::connect(item, &CefQmlItem::urlChanged, this, [this](const QUrl& url, bool isMainFrame) {
            urls.push_back(url.toString().toStdString() + (isMainFrame ? " main" : " sub"));
        });
    }
    std::vector<std::string> statuses;
    std::vector<std::string> titles;
    std::vector<std::string> urls;
};

class OffScreenPage : public RuntimeTest {
protected:
    void SetUp() override {
        // Before the fixture starts its threads: a skip here must leave none behind.
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlThreads);
        RuntimeTest::SetUp();
        started = true;
        cefstandin::TestPage red;
        red.title = "Red page";
        red.colour = 0xFFFF0000;
        cefstandin::setTestPage("https://example.test/", red);
        cefstandin::TestPage clear;
        clear.title = "Clear page";
        clear.colour = 0x00000000;
        cefstandin::setTestPage("https://clear.test/", clear);
    }
    void TearDown() override {
        if (!started) return;
        // The item closes its browser while the runtime still runs.
        view.reset();
        RuntimeTest::TearDown();
    }

    // Starts the browser runtime as the first web window does, then shows a view of one item
    // over a blue window.
    void showPage(const std::string& url) {
        storeParams(true);
        ASSERT_TRUE(vel::services::cefUtils::ensureWebRuntimeReady().isOk());
        view = std::make_unique<PageView>();
        view->setColor(Qt::blue);
        page = load(*view, url, "page");
        ASSERT_TRUE(page);
        view->show();
        ASSERT_TRUE(spinUntil([&] { return view->isExposed(); }));
    }

    // The item for the address becomes the view's root; its signals are watched from before it
    // enters the window, where it makes its browser.
    std::unique_ptr<Signals> load(PageView& target, const std::string& url, const std::string& name) {
        const std::string qml = home / (name + ".qml");
        std::ofstream(qml) << "import QtQuick 2.0\nimport CefQmlItem 1.0\n"
                              "CefQmlItem { width: 200; height: 100; url: \""
                           << url << "\" }\n";
        const QUrl source = QUrl::fromLocalFile(QString::fromStdString(qml));
        QQmlComponent component(target.engine(), source);
        auto* item = qobject_cast<CefQmlItem*>(component.create());
        EXPECT_NE(item, nullptr) << component.errorString().toStdString();
        if (item == nullptr) return nullptr;
        auto watched = std::make_unique<Signals>(item);
        target.setContent(source, nullptr, item);
        return watched;
    }

    QColor centre() const { return shot(*view).pixelColor(100, 50); }

    bool started = false;
    std::unique_ptr<PageView> view;
    std::unique_ptr<Signals> page;
};

// The page of the first test, red over the window's blue.
void expectRedPage(PageView& view, Signals& page) {
    ASSERT_TRUE(spinUntil([&] { return page.titles.size() == 1 && shot(view).pixelColor(100, 50) == Qt::red; }))
            << "no red frame: " << page.statuses.size() << " statuses, " << page.titles.size() << " titles, grab "
            << shot(view).isNull();
    EXPECT_EQ(page.statuses, (std::vector<std::string>{"0 0", "2 200"}));
    EXPECT_EQ(page.titles, std::vector<std::string>{"Red page"});
    EXPECT_EQ(page.urls, std::vector<std::string>{"https://example.test/ main"});
    EXPECT_EQ(view.item()->url(), QStringLiteral("https://example.test/"));
}

TEST_F(OffScreenPage, APageLoadsAndShowsItsFrame) {
    showPage("https://example.test/");
    expectRedPage(*view, *page);
    EXPECT_TRUE(logged(LogSeverity::WARN,
                       "setUrl called before browser is initialized, deferring URL: [https://example.test/]"));
    QDir().mkpath(QStringLiteral(QUARN_PICTURE_DIR));
    const QString png = QStringLiteral(QUARN_PICTURE_DIR "/offscreen-page.png");
    ASSERT_TRUE(shot(*view).save(png));
    EXPECT_EQ(QImage(png).pixelColor(100, 50), QColor(Qt::red));

    // The address came after the browser was made; the re-created one is made for it.
    view->item()->reload();
    ASSERT_TRUE(spinUntil([&] { return page->statuses.size() == 4; }));
    EXPECT_EQ(page->statuses[3], "2 200");
    const auto created = events("cef.browser.create");
    ASSERT_EQ(created.size(), 2u);
    for (const auto& event : created) {
        EXPECT_EQ(event.getParams()["status"].get<std::string>(), "success");
        EXPECT_EQ(event.getParams()["render_mode"].get<std::string>(), "offscreen");
        EXPECT_EQ(event.getParams()["retry_attempt"].get<int>(), 1);
    }
    EXPECT_EQ(created[0].getParams()["url_class"].get<std::string>(), "blank");
    EXPECT_EQ(created[1].getParams()["url_class"].get<std::string>(), "external_https");
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().condition;
}

TEST_F(OffScreenPage, ATransparentPageShowsTheWindowColour) {
    showPage("https://clear.test/");
    ASSERT_TRUE(spinUntil([&] { return page->titles.size() == 1 && page->statuses.size() == 2; }));
    // The frame arrived with the title; the next drawn frame holds it.
    ASSERT_TRUE(spinUntil([&] { return centre() == Qt::blue; }));
    EXPECT_EQ(page->statuses[1], "2 200");
}

TEST_F(OffScreenPage, PopupsOfThePageOpenInTheItemTheFactoryGives) {
    cefstandin::TestPage opener;
    opener.title = "Opener";
    opener.popups = {"https://popup.test/a", "https://refused.test/"};
    opener.popupFeatures.width = 300;
    opener.popupFeatures.height = 200;
    cefstandin::setTestPage("https://opener.test/", opener);
    cefstandin::TestPage popupPage;
    popupPage.title = "Popup page";
    cefstandin::setTestPage("https://popup.test/", popupPage);
    showPage("");

    // The popup's item lives in the opener's scene and makes no browser of its own.
    CefQmlItem popup;
    popup.setIsInBrowserOwnedPopup(true);
    popup.setParentItem(view->contentItem());
    Signals popupSignals(&popup);
    std::vector<std::string> asked;
    view->item()->mPopupFactory = [&](const QUrl& url, int width, int height) -> const CefBrowserItem* {
        asked.push_back(url.toString().toStdString() + " " + std::to_string(width) + "x" + std::to_string(height));
        return url.host() == QLatin1String("popup.test") ? &popup : nullptr;
    };
    view->item()->setUrl(std::string("https://opener.test/"));
    ASSERT_TRUE(spinUntil([&] { return popupSignals.titles.size() == 1; }));
    EXPECT_EQ(asked, (std::vector<std::string>{"https://popup.test/a 300x200", "https://refused.test/ 300x200"}));
    const auto opened = cefstandin::openedPopups();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_FALSE(opened[0].cancelled);
    EXPECT_EQ(opened[0].windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(opened[0].client.get(), popup.popupCreationInfo().client.get());
    EXPECT_TRUE(opened[1].cancelled);
    ASSERT_TRUE(popup.browser());
    EXPECT_EQ(popup.browser()->GetIdentifier(), opened[0].browser->GetIdentifier());
    EXPECT_EQ(popupSignals.titles, std::vector<std::string>{"Popup page"});
    EXPECT_EQ(popupSignals.statuses, (std::vector<std::string>{"0 0", "2 200"}));
    EXPECT_EQ(page->titles, std::vector<std::string>{"Opener"}) << "the opener keeps its own page";
    view->item()->mPopupFactory = nullptr;
}

// A dying item's page events, queued with another item's, run during its close: none of its
// signals comes, the other item's all do.
TEST_F(OffScreenPage, ADyingItemsPageEventsStopAndAnotherItemsGoOn) {
    showPage("https://example.test/");
    PageView other;
    std::unique_ptr<Signals> otherPage = load(other, "https://clear.test/", "other");
    ASSERT_TRUE(otherPage);
    Signals& otherSignals = *otherPage;
    other.show();
    ASSERT_TRUE(spinUntil([&] { return page->titles.size() == 1 && otherSignals.titles.size() == 1; }));

    // Both pages load again, queued before the close's pump runs them.
    bool dyingSignalled = false;
    QObject::connect(view->item(), &CefQmlItem::titleChanged, [&] { dyingSignalled = true; });
    QObject::connect(view->item(), &CefQmlItem::loadingStatusChanged, [&] { dyingSignalled = true; });
    QObject::connect(view->item(), &CefQmlItem::urlChanged, [&] { dyingSignalled = true; });
    view->item()->setUrl(std::string("https://example.test/again"));
    other.item()->setUrl(std::string("https://clear.test/again"));
    view.reset();
    ASSERT_TRUE(spinUntil([&] { return otherSignals.titles.size() == 2; }));
    EXPECT_FALSE(dyingSignalled);
    EXPECT_EQ(otherSignals.statuses, (std::vector<std::string>{"0 0", "2 200", "0 0", "2 200"}));
    EXPECT_EQ(otherSignals.urls,
              (std::vector<std::string>{"https://clear.test/ main", "https://clear.test/again main"}));
}

// Under a real X server with GL: the same page, and a key typed on the display reaches the page
// through the text input.
TEST_F(OffScreenPage, OnXTheFrameShowsAndATypedKeyGoesThroughTheTextInput) {
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xvfb-run");
        QUARN_REQUIRE_TOOL("xdotool");
        QUARN_RERUN_THROUGH(Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::On));
        return;
    }
    qunsetenv("QT_QUICK_BACKEND");
    showPage("https://example.test/");
    expectRedPage(*view, *page);

    CefQmlItem& item = *view->item();
    view->requestActivate();
    item.forceActiveFocus();
    ASSERT_TRUE(spinUntil([&] { return view->isActive() && item.hasActiveFocus(); }));
    cefstandin::clearKeyCalls();
    ASSERT_EQ(Quarn::Test::RunCommand({"xdotool", "key", "a"}).status, 0);
    auto typed = [] {
        std::vector<std::string> out;
        for (const cefstandin::KeyCall& call : cefstandin::keyCalls()) {
            out.push_back(call.call + " " + std::to_string(call.event.type) + " " +
                          std::to_string(static_cast<int>(call.event.character)));
        }
        return out;
    };
    ASSERT_TRUE(spinUntil([&] { return typed().size() == 3; })) << typed().size();
    EXPECT_EQ(typed(), (std::vector<std::string>{"SendKeyEvent " + std::to_string(KEYEVENT_KEYDOWN) + " 97",
                                                 "SendKeyEvent " + std::to_string(KEYEVENT_CHAR) + " 97",
                                                 "SendKeyEvent " + std::to_string(KEYEVENT_KEYUP) + " 97"}));
    EXPECT_NE(item.textInputState().client(), nullptr) << "not the text input's path";
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().condition;
}

}  // namespace
}  // namespace cefservices
