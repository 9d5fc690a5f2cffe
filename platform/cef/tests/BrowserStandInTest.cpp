#include <cef/CefBrowser.h>
#include <cef/CefContextMenu.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefProcessMessage.h>
#include <cef/CefRequestContext.h>
#include <cef/CefRequestHandler.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Closes : public CefLifeSpanHandler {
public:
    void OnBeforeClose(CefRefPtr<CefBrowser>) override { ++closed; }
    int closed = 0;
    IMPLEMENT_REFCOUNTING(Closes);
};

class Client : public CefClient {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return closes; }
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                  CefRefPtr<CefProcessMessage> message) override {
        received.push_back(message->GetName().ToString());
        return true;
    }
    CefRefPtr<Closes> closes = new Closes;
    std::vector<std::string> received;
    IMPLEMENT_REFCOUNTING(Client);
};

class BrowserStandIn : public ::testing::Test {
protected:
    void SetUp() override { cefstandin::reset(); }
    void TearDown() override {
        cefstandin::clearSentProcessMessages();
        cefstandin::shutdown();
    }
};

TEST_F(BrowserStandIn, ClientGettersAreNullByDefault) {
    struct Plain : CefClient {
        IMPLEMENT_REFCOUNTING(Plain);
    };
    CefRefPtr<CefClient> plain = new Plain;
    EXPECT_FALSE(plain->GetAudioHandler());
    EXPECT_FALSE(plain->GetContextMenuHandler());
    EXPECT_FALSE(plain->GetDisplayHandler());
    EXPECT_FALSE(plain->GetFocusHandler());
    EXPECT_FALSE(plain->GetKeyboardHandler());
    EXPECT_FALSE(plain->GetLifeSpanHandler());
    EXPECT_FALSE(plain->GetLoadHandler());
    EXPECT_FALSE(plain->GetPrintHandler());
    EXPECT_FALSE(plain->GetRenderHandler());
    EXPECT_FALSE(plain->GetRequestHandler());
}

TEST_F(BrowserStandIn, TryCloseFollowsThePolicy) {
    CefRefPtr<Client> client = new Client;
    CefRefPtr<CefBrowser> accepting = cefstandin::createBrowser(client);
    CefRefPtr<CefBrowser> refusing = cefstandin::createBrowser(client);
    cefstandin::setTryClosePolicy(accepting, 2);
    cefstandin::setTryClosePolicy(refusing, cefstandin::kRefuseForever);

    EXPECT_FALSE(accepting->GetHost()->TryCloseBrowser());
    EXPECT_FALSE(accepting->GetHost()->TryCloseBrowser());
    EXPECT_TRUE(accepting->GetHost()->TryCloseBrowser());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(refusing->GetHost()->TryCloseBrowser());
    EXPECT_EQ(cefstandin::tryCloseCalls(accepting), 3);
    EXPECT_EQ(cefstandin::tryCloseCalls(refusing), 5);

    // The accepted close arrives at the next loop work; a forced one closes the refusing browser.
    EXPECT_EQ(client->closes->closed, 0);
    CefDoMessageLoopWork();
    EXPECT_EQ(client->closes->closed, 1);
    refusing->GetHost()->CloseBrowser(true);
    CefDoMessageLoopWork();
    EXPECT_EQ(client->closes->closed, 2);
}

TEST_F(BrowserStandIn, ValidityHostZoomAndFrames) {
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(nullptr);
    EXPECT_TRUE(browser->IsValid());
    cefstandin::setValid(browser, false);
    EXPECT_FALSE(browser->IsValid());

    EXPECT_DOUBLE_EQ(browser->GetHost()->GetZoomLevel(), 0.0);
    cefstandin::setZoomLevel(browser, -1.5);
    EXPECT_DOUBLE_EQ(browser->GetHost()->GetZoomLevel(), -1.5);

    cefstandin::setMainFrameUrl(browser, "https://a.test/");
    ASSERT_TRUE(browser->GetFocusedFrame());
    EXPECT_EQ(browser->GetFocusedFrame()->GetURL().ToString(), "https://a.test/");
    EXPECT_EQ(browser->GetFocusedFrame()->GetBrowser(), browser);

    cefstandin::setNoHost(browser, true);
    EXPECT_FALSE(browser->GetHost());
    cefstandin::setNoHost(browser, false);
    EXPECT_TRUE(browser->GetHost());
}

TEST_F(BrowserStandIn, RendererReceivesFrameMessagesAndMayAnswer) {
    CefRefPtr<Client> client = new Client;
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client);
    CefRefPtr<CefBrowser> other = cefstandin::createBrowser(client);
    std::vector<std::string> rendered;
    cefstandin::setRendererReceiver(browser, [&](CefRefPtr<CefProcessMessage> m) {
        rendered.push_back(m->GetName().ToString() + ":" + m->GetArgumentList()->GetString(0).ToString());
        // The renderer answers from inside the send.
        cefstandin::deliverProcessMessage(client, browser, browser->GetMainFrame(), CefProcessMessage::Create("reply"));
    });

    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("to_page");
    m->GetArgumentList()->SetString(0, "hello");
    browser->GetMainFrame()->SendProcessMessage(PID_RENDERER, m);
    other->GetMainFrame()->SendProcessMessage(PID_RENDERER, m);
    browser->GetMainFrame()->SendProcessMessage(PID_BROWSER, m);
    EXPECT_EQ(rendered, std::vector<std::string>{"to_page:hello"});
    EXPECT_EQ(cefstandin::sentProcessMessages().size(), 3u);
    CefDoMessageLoopWork();
    EXPECT_EQ(client->received, std::vector<std::string>{"reply"});

    cefstandin::setRendererReceiver(browser, nullptr);
    browser->GetMainFrame()->SendProcessMessage(PID_RENDERER, m);
    EXPECT_EQ(rendered.size(), 1u);
}

}  // namespace
