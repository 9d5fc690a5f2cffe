#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefUtils/BrowserLifeSpanHandler.h>

#include "../../cefQtUtils/tests/InertBrowserItem.h"

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vel::services::cefUtils;
using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::cefQtUtils::PopupCreationInfo;

class Client : public CefClient {
public:
    explicit Client(CefRefPtr<BrowserLifeSpanHandler> handler) : mHandler(std::move(handler)) {}
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return mHandler; }

private:
    CefRefPtr<BrowserLifeSpanHandler> mHandler;
    IMPLEMENT_REFCOUNTING(Client);
};

class PlainClient : public CefClient {
    IMPLEMENT_REFCOUNTING(PlainClient);
};

// An item that only answers where its popup goes.
using PopupHost = vel::services::cefQtUtils::test::InertBrowserItem;

class LifeSpan : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        handler = new BrowserLifeSpanHandler;
        client = new Client(handler);
    }
    void TearDown() override {
        cefstandin::setCloseInsideCall(false);
        // Whatever a test left registered is closed, so the registry holds nothing at exit.
        for (const auto& browser : BrowserLifeSpanHandler::registeredBrowsers()) handler->OnBeforeClose(browser);
        cefstandin::reset();
        cefstandin::shutdown();
    }

    static uint32_t listen(vel::foundation::Event<const CefRefPtr<CefBrowser>&>& event,
                           std::function<void(const CefRefPtr<CefBrowser>&)> body) {
        return event.addListener({std::move(body), vel::foundation::Event<const CefRefPtr<CefBrowser>&>::nextId(), {}});
    }

    vel::foundation::testing::RecordingServices services;
    CefRefPtr<BrowserLifeSpanHandler> handler;
    CefRefPtr<Client> client;
};

TEST_F(LifeSpan, RegistryCountsAndNeverGoesBelowZero) {
    CefRefPtr<CefBrowser> a = cefstandin::createBrowser(client);
    CefRefPtr<CefBrowser> b = cefstandin::createBrowser(client);
    EXPECT_EQ(b->GetIdentifier(), a->GetIdentifier() + 1);
    std::vector<int> created;
    std::vector<int> closed;
    listen(handler->afterCreated,
           [&](const CefRefPtr<CefBrowser>& browser) { created.push_back(browser->GetIdentifier()); });
    listen(handler->beforeClose,
           [&](const CefRefPtr<CefBrowser>& browser) { closed.push_back(browser->GetIdentifier()); });

    handler->OnAfterCreated(a);
    handler->OnAfterCreated(a);  // one identifier twice
    handler->OnAfterCreated(b);
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 3);
    EXPECT_EQ(created, (std::vector<int>{a->GetIdentifier(), a->GetIdentifier(), b->GetIdentifier()}));

    cefstandin::setLoading(a, true);
    handler->OnBeforeClose(a);
    EXPECT_EQ(BrowserLifeSpanHandler::registeredBrowsers(), (std::vector<CefRefPtr<CefBrowser>>{b}));
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 2);
    EXPECT_EQ(cefstandin::stopLoadCalls(a), 1);
    EXPECT_FALSE(a->IsLoading());

    handler->OnBeforeClose(b);
    handler->OnBeforeClose(b);
    handler->OnBeforeClose(b);
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 0);
    EXPECT_TRUE(BrowserLifeSpanHandler::registeredBrowsers().empty());
    EXPECT_EQ(closed.size(), 4u);
}

TEST_F(LifeSpan, DoCloseRaisesAndLetsTheCloseGoOn) {
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client);
    int raised = 0;
    listen(handler->doClose, [&](const CefRefPtr<CefBrowser>& b) { raised += b == browser ? 1 : 100; });
    EXPECT_FALSE(handler->DoClose(browser));
    EXPECT_EQ(raised, 1);
}

TEST_F(LifeSpan, PopupsFollowTheFactory) {
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client);
    CefPopupFeatures features;
    features.width = 640;
    features.height = 480;

    // No factory, or one that answers null: cancelled, nothing touched.
    for (bool withFactory : {false, true}) {
        handler->popupFactory = nullptr;
        if (withFactory) handler->popupFactory = [](const CefString&, const CefPopupFeatures&) { return nullptr; };
        const auto request = cefstandin::requestPopup(browser, "https://example.test/p", features);
        EXPECT_TRUE(request.cancelled);
        EXPECT_EQ(request.windowInfo.parent_view, 0u);
        EXPECT_EQ(request.windowInfo.windowless_rendering_enabled, 0);
        EXPECT_EQ(request.client, CefRefPtr<CefClient>(client));
    }

    CefRefPtr<CefClient> popupClient = new PlainClient;
    PopupHost offscreen(false, PopupCreationInfo{0x1234, popupClient, 640, 480});
    PopupHost onscreen(true, PopupCreationInfo{0x5678, popupClient, 800, 600});
    std::string askedUrl;
    int askedWidth = 0;
    const CefBrowserItem* host = &offscreen;
    handler->popupFactory = [&](const CefString& url, const CefPopupFeatures& f) {
        askedUrl = url.ToString();
        askedWidth = f.width;
        return host;
    };
    auto request = cefstandin::requestPopup(browser, "https://example.test/p", features);
    EXPECT_FALSE(request.cancelled);
    EXPECT_EQ(askedUrl, "https://example.test/p");
    EXPECT_EQ(askedWidth, 640);
    EXPECT_EQ(request.windowInfo.windowless_rendering_enabled, 1);
    EXPECT_EQ(request.windowInfo.parent_view, 0x1234u);
    EXPECT_EQ(request.windowInfo.runtime_style, CEF_RUNTIME_STYLE_ALLOY);
    EXPECT_EQ(static_cast<int>(request.windowInfo.runtime_style), 2);
    EXPECT_EQ(request.windowInfo.bounds, CefRect{});
    EXPECT_EQ(request.client, popupClient);

    host = &onscreen;
    request = cefstandin::requestPopup(browser, "https://example.test/p", features);
    EXPECT_FALSE(request.cancelled);
    EXPECT_EQ(request.windowInfo.parent_view, 0x5678u);
    EXPECT_EQ(request.windowInfo.bounds, (CefRect{0, 0, 800, 600}));
    EXPECT_EQ(request.windowInfo.hidden, 0);
    EXPECT_EQ(request.windowInfo.windowless_rendering_enabled, 0);
    EXPECT_EQ(request.client, popupClient);
}

// Closes delivered inside CloseBrowser and listeners that read the registry both come back: the
// registry is never locked while a browser is closed or an event raised.
TEST_F(LifeSpan, ReentryDoesNotDeadlock) {
    std::vector<size_t> seen;
    listen(handler->afterCreated,
           [&](const CefRefPtr<CefBrowser>&) { seen.push_back(BrowserLifeSpanHandler::registeredBrowsers().size()); });
    listen(handler->beforeClose,
           [&](const CefRefPtr<CefBrowser>&) { seen.push_back(BrowserLifeSpanHandler::registeredBrowsers().size()); });
    CefRefPtr<CefBrowser> a = cefstandin::createBrowser(client);
    CefRefPtr<CefBrowser> b = cefstandin::createBrowser(client);
    handler->OnAfterCreated(a);
    handler->OnAfterCreated(b);

    cefstandin::setCloseInsideCall(true);
    BrowserLifeSpanHandler::closeAllBrowsers();
    EXPECT_EQ(cefstandin::closeBrowserCalls(a), 1);
    EXPECT_EQ(cefstandin::closeBrowserCalls(b), 1);
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 0);
    EXPECT_TRUE(BrowserLifeSpanHandler::registeredBrowsers().empty());
    EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 1, 0}));
}

TEST_F(LifeSpan, CloseAllLeavesTheRegistryToTheCloseCallbacks) {
    CefRefPtr<CefBrowser> a = cefstandin::createBrowser(client);
    handler->OnAfterCreated(a);
    BrowserLifeSpanHandler::closeAllBrowsers();
    EXPECT_EQ(cefstandin::closeBrowserCalls(a), 1);
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 1);
    CefDoMessageLoopWork();
    EXPECT_EQ(BrowserLifeSpanHandler::liveBrowserCount(), 0);
    bool forceLine = false;
    for (const auto& line : services.logger.lines()) {
        forceLine |=
                line.message == "Force-closing browser id:[" + std::to_string(a->GetIdentifier()) + "] during shutdown";
    }
    EXPECT_TRUE(forceLine);
}

}  // namespace
