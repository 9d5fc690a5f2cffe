/*
 * Tests CefQmlCommon against a recording CEF wrapper and a real client, first with no browser and
 * then with one published on that client. The object looks the browser up through the client on
 * each use, so URLs, zoom, language and history change their behaviour as soon as a browser comes
 * or goes. The last two tests run a page with qwebchannel.js: its messages travel as process
 * messages to the client, through the transport to a QWebChannel and the Greeter object, and the
 * replies return over the browser's main frame. The channel must be set up and the page's messages
 * pumped through before an answer can be read.
 */
#include <vel/services/cefQtUtils/CefQmlCommon.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include "RecordingCefApi.h"
#include "WebChannelPageHost.h"

#include <cef/CefNavigation.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefProcessMessage.h>
#include <quarn/test/QtGuiApplication.h>

#include <QObject>
#include <QWebChannel>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::cefQtUtils::CefQmlCommon;
using vel::services::cefQtUtils::WebChannelTransport;
using vel::services::cefUtils::CefQuarnClient;
using webchannelpage::WebChannelPageHost;

}  // namespace

// The Qt object the page talks to.
class Greeter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)

public:
    // Declared CONSTANT, so the page can keep the value it gets on connecting and needs no change
    // signal.
    QString name() const { return QStringLiteral("quarn"); }

public slots:
    // As a public slot it can be called from the page. The result comes back in a later message,
    // through a callback.
    int twice(int value) { return 2 * value; }

signals:
    void greeted(const QString& who);
};

namespace {

class CefQmlCommonTest : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<ConfigSystem>::create();
        config->set("app.login.url", "https://login.example.test/connect", ConfigScope::App);
        config->set("app.signinSite", "signin.example.test", ConfigScope::App);
        cefstandin::reset();
        cefstandin::clearScriptRuns();
        cefstandin::clearSentProcessMessages();
        auto recording = std::make_unique<cefqtutilstest::RecordingCefApi>();
        // The raw pointer is taken before ownership moves into the CefQmlCommon. It lets the tests
        // read the recorded calls and is valid only until common is reset.
        api = recording.get();
        common = std::make_unique<CefQmlCommon>(std::move(recording), client);
    }
    // Goes from the outside in: the page's receiver first, then the published browser, then the
    // registered listeners, which must go before the object they may call into. The runtime and
    // the configuration are taken down last.
    void TearDown() override {
        if (browser) cefstandin::setRendererReceiver(browser, nullptr);
        if (CefRefPtr<CefBrowser> published = client->getBrowser()) client->removeBrowserInstance(published);
        registry.removeAll();
        common.reset();
        cefstandin::shutdown();
        Singleton<ConfigSystem>::destroy();
    }

    // Called by each test at the moment it needs a browser, so the same test can check the
    // behaviour before and after.
    void publish() {
        browser = cefstandin::createBrowser(client);
        client->setBrowserInstance(browser);
    }

    bool logged(LogSeverity severity, const std::string& message) const {
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message == message) return true;
        }
        return false;
    }

    RecordingServices services;
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
    // The client gets no handlers at all; these tests use it only to hold the published browser
    // and to receive process messages.
    CefRefPtr<CefQuarnClient> client =
            new CefQuarnClient(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    vel::foundation::AutoRemoveEventHandler registry;
    cefqtutilstest::RecordingCefApi* api = nullptr;
    std::unique_ptr<CefQmlCommon> common;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(CefQmlCommonTest, UrlsBeforeAndAfterTheBrowser) {
    EXPECT_EQ(common->mUrl, "about::blank");
    EXPECT_FALSE(common->getBrowser());
    EXPECT_FALSE(common->getBrowserHost());
    auto missing = common->getUrl();
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "Browser does not exist");

    common->setPendingUrl("https://a.test/");
    common->setPendingUrl("");
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Browser instance is not published yet, deferring URL [https://a.test/]"));
    common->setPendingUrl("https://b.test/");
    // There is room for one pending URL, so the second replaced the first. Taking it also clears
    // it, which is why the next take gives an empty string.
    EXPECT_TRUE(common->allowsPendingUrl());
    EXPECT_EQ(common->takePendingUrl(), "https://b.test/");
    EXPECT_EQ(common->takePendingUrl(), "");

    common->setPendingUrl("https://c.test/");
    // Setting the current URL discards the one still waiting; otherwise the older address could be
    // opened later over the newer one.
    common->setCurrentUrl("https://d.test/");
    EXPECT_EQ(common->mUrl, "https://d.test/");
    EXPECT_EQ(common->mPendingUrl, "");

    common->mIsInBrowserOwnedPopup = true;
    EXPECT_FALSE(common->allowsPendingUrl());
    // In a popup owned by the browser the URL isn't stored at all, only mentioned in the log.
    common->setPendingUrl("https://e.test/");
    EXPECT_EQ(common->mPendingUrl, "");
    EXPECT_TRUE(logged(LogSeverity::INFO,
                       "Dropping pending URL for browser-owned popup; CEF owns popup initial navigation"));

    // The browser is read through the client each time.
    publish();
    EXPECT_EQ(common->getBrowser(), browser);
    EXPECT_TRUE(common->getBrowserHost());
    // getUrl asks the browser's main frame and doesn't return mUrl, which still holds the d.test
    // address from above.
    cefstandin::setMainFrameUrl(browser, "https://shown.test/p");
    auto shown = common->getUrl();
    ASSERT_TRUE(shown.isOk());
    EXPECT_EQ(shown.peekUnchecked(), "https://shown.test/p");
    client->removeBrowserInstance(browser);
    EXPECT_FALSE(common->getBrowser());
    EXPECT_TRUE(common->getUrl().isError());
}

TEST_F(CefQmlCommonTest, ZoomAndLanguage) {
    EXPECT_DOUBLE_EQ(common->zoomFactor(), 1.0);
    // Without a browser the language is only remembered; no preference is written.
    common->setLanguage("fr-FR");
    EXPECT_EQ(common->mLanguage, "fr-FR");
    EXPECT_TRUE(api->preferences.empty());

    publish();
    const struct {
        double level;
        double factor;
    } zooms[] = {{0, 1.0}, {1, 1.2}, {-1, 0.83}, {2, 1.44}, {-2, 0.69}};
    for (const auto& z : zooms) {
        cefstandin::setZoomLevel(browser, z.level);
        EXPECT_DOUBLE_EQ(common->zoomFactor(), z.factor) << z.level;
    }

    common->setLanguage("de-DE");
    EXPECT_EQ(common->mLanguage, "de-DE");
    ASSERT_EQ(api->preferences.size(), 1u);
    EXPECT_EQ(api->preferences[0].browser, browser->GetIdentifier());
    EXPECT_EQ(api->preferences[0].name, "intl.accept_languages");
    EXPECT_EQ(api->preferences[0].value, "de-DE");

    // A browser without a host is treated like no browser: zoom falls back to 1.0, and the
    // language is remembered while the number of written preferences stays at 1.
    cefstandin::setNoHost(browser, true);
    EXPECT_DOUBLE_EQ(common->zoomFactor(), 1.0);
    common->setLanguage("en-US");
    EXPECT_EQ(common->mLanguage, "en-US");
    EXPECT_EQ(api->preferences.size(), 1u);
}

TEST_F(CefQmlCommonTest, HistoryIsReadAfreshForEveryRequest) {
    // With no browser the requests do nothing and both questions are answered with false.
    common->goBack();
    common->goForward();
    EXPECT_FALSE(common->canGoBack());
    EXPECT_FALSE(common->canGoForward());
    EXPECT_TRUE(cefstandin::scriptRuns().empty());

    publish();
    // Index 2 is the last of three entries, so only going back is possible. The step back runs a
    // script and moves the index to 1, which opens the way forward again.
    cefstandin::setNavigationEntries(browser, {"https://a.test/", "https://b.test/", "https://c.test/"}, 2);
    EXPECT_TRUE(common->canGoBack());
    EXPECT_FALSE(common->canGoForward());
    common->goBack();
    ASSERT_EQ(cefstandin::scriptRuns().size(), 1u);
    EXPECT_EQ(cefstandin::scriptRuns()[0].code, "window.history.go(-1)");
    EXPECT_EQ(cefstandin::currentNavigationIndex(browser), 1);
    EXPECT_TRUE(common->canGoForward());
    common->goForward();
    EXPECT_EQ(cefstandin::scriptRuns().back().code, "window.history.go(1)");
    EXPECT_EQ(cefstandin::currentNavigationIndex(browser), 2);

    // The history is replaced behind the object's back. With a single entry left, going back must
    // be refused at once, so no earlier answer may have been kept.
    cefstandin::setNavigationEntries(browser, {"https://a.test/"}, 0);
    EXPECT_FALSE(common->canGoBack());
}

// A page running qwebchannel.js in the browser's renderer: what the page sends reaches the client
// as "web_channel_from_js", what a frame sends as "web_channel_to_js" reaches the page.
class BrowserPage {
public:
    BrowserPage(CefRefPtr<CefQuarnClient> client, CefRefPtr<CefBrowser> browser)
        : mClient(std::move(client)), mBrowser(std::move(browser)), mPage([this](const std::string& text) {
              CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("web_channel_from_js");
              m->GetArgumentList()->SetString(0, text);
              // Counted up before the message is handed over and down when its delivery is
              // reported, so that settle knows when nothing is under way any more.
              ++mInFlight;
              cefstandin::deliverProcessMessage(mClient, mBrowser, mBrowser->GetMainFrame(), m,
                                                [this](bool) { --mInFlight; });
          }) {
        // The receiver holds a pointer to this object, so the destructor has to remove it before
        // the page goes away.
        cefstandin::setRendererReceiver(mBrowser, [this](CefRefPtr<CefProcessMessage> m) {
            // Other messages to the renderer are none of the channel's business and are skipped.
            if (m->GetName().ToString() != "web_channel_to_js") return;
            mPage.deliver(m->GetArgumentList()->GetString(0).ToString());
        });
    }
    ~BrowserPage() { cefstandin::setRendererReceiver(mBrowser, nullptr); }

    // Runs the browser's loop until every message the page sent was handed to the client.
    void settle() {
        // The limit turns a lost message into a failed check instead of an endless loop.
        for (int i = 0; i < 10000 && mInFlight > 0; ++i) CefDoMessageLoopWork();
        EXPECT_EQ(mInFlight, 0);
    }
    QJSValue evaluate(const QString& script) {
        // The value is fixed before the messages are pumped, so it can't contain the reply to a
        // call made in the same script. The tests therefore make a call first and read its answer
        // with a second evaluate.
        QJSValue result = mPage.evaluate(script);
        settle();
        return result;
    }

    WebChannelPageHost& page() { return mPage; }

private:
    CefRefPtr<CefQuarnClient> mClient;
    CefRefPtr<CefBrowser> mBrowser;
    int mInFlight = 0;
    // Declared after the members its callback uses, so they exist before the page can send
    // anything.
    WebChannelPageHost mPage;
};

TEST_F(CefQmlCommonTest, ThePageReachesTheChannelThroughTheBrowser) {
    // The transport is created here, before there is any browser; the browser is found later
    // through the client.
    common->setupWebChannel(registry);
    ASSERT_TRUE(common->mTransport);
    publish();
    Greeter greeter;
    QWebChannel channel;
    // Registered before the page starts, because the page learns the channel's objects when it
    // connects.
    channel.registerObject(QStringLiteral("greeter"), &greeter);
    common->setWebChannel(&channel);

    BrowserPage page(client, browser);
    ASSERT_TRUE(page.page().start()) << page.page().error();
    page.settle();
    ASSERT_TRUE(page.page().channelOpen());
    EXPECT_EQ(page.evaluate("channel.objects.greeter.name").toString(), "quarn");
    // Sets up both directions: twice(21) calls into Qt and should bring back 42, while the
    // connected function collects what Qt emits on its own.
    page.evaluate(
            "var answer = null; channel.objects.greeter.twice(21, function(v) { answer = v; });"
            "var got = []; channel.objects.greeter.greeted.connect(function(w) { got.push(w); });");
    EXPECT_EQ(page.evaluate("answer").toInt(), 42);
    emit greeter.greeted(QStringLiteral("player"));
    page.settle();
    EXPECT_EQ(page.evaluate("got.join(',')").toString(), "player");
    EXPECT_TRUE(page.page().errors().empty()) << page.page().error();

    // Everything Qt sent went out as "web_channel_to_js" on the browser's main frame.
    const auto sent = cefstandin::sentProcessMessages();
    // As many messages arrived in the page as were sent, so none was lost and none took another
    // way.
    ASSERT_EQ(sent.size(), page.page().delivered().size());
    for (const auto& m : sent) {
        EXPECT_EQ(m.name, "web_channel_to_js");
        EXPECT_EQ(m.browser, browser->GetIdentifier());
    }
}

TEST_F(CefQmlCommonTest, ChannelsDetachReattachAndDie) {
    common->setupWebChannel(registry);
    WebChannelTransport* const transport = common->mTransport.get();
    publish();
    Greeter greeter;
    // On the heap because the test deletes it while the page is still connected.
    auto* first = new QWebChannel;
    first->registerObject(QStringLiteral("greeter"), &greeter);
    QWebChannel second;
    // The same object under the same name in both channels lets the page keep using the proxies it
    // already has after a switch.
    second.registerObject(QStringLiteral("greeter"), &greeter);
    common->setWebChannel(first);

    BrowserPage page(client, browser);
    ASSERT_TRUE(page.page().start()) << page.page().error();
    page.settle();
    ASSERT_TRUE(page.page().channelOpen());
    // Every call resets answer to null first, so a value left from the previous call can't be
    // mistaken for a reply.
    const QString call =
            QStringLiteral("var answer = null; channel.objects.greeter.twice(%1, function(v) { answer = v; });");
    page.evaluate(call.arg(1));
    EXPECT_EQ(page.evaluate("answer").toInt(), 2);

    // Detached: the page's messages are dropped.
    common->setWebChannel(nullptr);
    const size_t before = cefstandin::sentProcessMessages().size();
    page.evaluate(call.arg(2));
    EXPECT_TRUE(page.evaluate("answer").isNull());
    // The unchanged count shows that no reply was sent at all, not merely that the page missed it.
    EXPECT_EQ(cefstandin::sentProcessMessages().size(), before);

    // Another channel answers over the same transport.
    common->setWebChannel(&second);
    EXPECT_EQ(common->mTransport.get(), transport);
    page.evaluate(call.arg(3));
    EXPECT_EQ(page.evaluate("answer").toInt(), 6);

    // A channel its owner deleted reads as none; the next one attaches as usual.
    common->setWebChannel(first);
    // Deleted without being detached first. The stored pointer must turn null by itself, since a
    // call through it would otherwise reach a destroyed channel.
    delete first;
    EXPECT_TRUE(common->mWebChannel.isNull());
    page.evaluate(call.arg(4));
    EXPECT_TRUE(page.evaluate("answer").isNull());
    common->setWebChannel(&second);
    page.evaluate(call.arg(5));
    EXPECT_EQ(page.evaluate("answer").toInt(), 10);
    EXPECT_TRUE(page.page().errors().empty()) << page.page().error();
}

}  // namespace

#include "CefQmlCommonTest.moc"
