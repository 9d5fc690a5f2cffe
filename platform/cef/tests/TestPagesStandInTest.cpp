/*
 * Checks how cefstandin plays configured test pages through a client's handlers. Client hands out
 * one Handlers object for five handler roles, and its event callbacks write lines to a shared log.
 * The fixture's work() clears that log, runs one loop step and returns the lines, so expectations
 * compare whole steps. A load runs up to its start in the first step and up to the paint in the
 * second; pop-ups are asked for in a third. Settings such as scale or popupClient must be in place
 * before the step that reads them.
 */
#include <cef/CefBrowser.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <cef/CefRequestHandler.h>
#include <cef/CefTestPages.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// Every callback of a page, in order, as "<browser> <callback> <detail>".
class Handlers : public CefDisplayHandler,
                 public CefLoadHandler,
                 public CefRenderHandler,
                 public CefRequestHandler,
                 public CefLifeSpanHandler {
public:
    // The list is shared with the test, which reads it while the handlers write to it.
    explicit Handlers(Log log) : mLog(std::move(log)) {}

    void OnAddressChange(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, const CefString& url) override {
        add(b, "address " + url.ToString());
    }
    void OnTitleChange(CefRefPtr<CefBrowser> b, const CefString& title) override {
        add(b, "title " + title.ToString());
    }
    void OnLoadingStateChange(CefRefPtr<CefBrowser> b, bool loading, bool, bool) override {
        // Adds " mismatch" when the browser's own IsLoading disagrees with the flag passed in,
        // which makes the exact comparison in a test fail.
        add(b, std::string("loading ") + (loading ? "on" : "off") + (b->IsLoading() == loading ? "" : " mismatch"));
    }
    void OnLoadStart(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, int) override { add(b, "start"); }
    void OnLoadEnd(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, int status) override {
        add(b, "end " + std::to_string(status));
    }
    void OnLoadError(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, cef_errorcode_t code, const CefString& text,
                     const CefString& url) override {
        add(b, "error " + std::to_string(code) + " " + text.ToString() + " " + url.ToString());
    }
    // The view is 30 by 20 in device-independent units; paints are this size times scale, so 2.0
    // gives 60x40.
    void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = CefRect(0, 0, 30, 20); }
    bool GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& info) override {
        info.device_scale_factor = scale;
        // True tells CEF that the structure has been filled in.
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser> b, cef_paint_element_type_t, const RectList& dirty, const void* buffer,
                 int width, int height) override {
        // Four bytes per pixel in the order blue, green, red, alpha. Read as one little-endian
        // number that is 0xAARRGGBB, so opaque red is 0xFFFF0000, logged in decimal as 4294901760.
        const auto* pixels = static_cast<const uint32_t*>(buffer);
        // Compares the first pixel with the last, index 599 for 30x20, so a fill that stops short
        // is logged as mixed.
        const bool uniform = pixels[0] == pixels[width * height - 1];
        // Size, number of dirty rectangles, then the first pixel, for example "paint 30x20 1
        // 4294967295".
        add(b, "paint " + std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(dirty.size()) +
                       " " + std::to_string(pixels[0]) + (uniform ? "" : " mixed"));
    }
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request, bool,
                        bool) override {
        add(b, "before " + request->GetURL().ToString());
        // True cancels the navigation. The line is written first, so a cancelled navigation still
        // leaves one entry.
        return cancelNavigation;
    }
    bool OnBeforePopup(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, const CefString& url, const CefString&,
                       cef_window_open_disposition_t, bool, const CefPopupFeatures& features, CefWindowInfo& windowInfo,
                       CefRefPtr<CefClient>& client, CefBrowserSettings&, CefRefPtr<CefDictionaryValue>&,
                       bool*) override {
        add(b, "popup " + url.ToString() + " " + std::to_string(features.width));
        // True refuses the pop-up: any pop-up while popupClient is null, otherwise one whose
        // address contains "refused". The request has been logged by then in either case.
        if (popupClient == nullptr || url.ToString().find("refused") != std::string::npos) return true;
        // windowInfo and client are passed by reference, so what is set here decides how the
        // pop-up is made. The test reads both back from openedPopups().
        windowInfo.windowless_rendering_enabled = 1;
        client = popupClient;
        return false;
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> b) override { add(b, "created"); }

    // Read when a paint is prepared; tests change it through Client::handlers.
    float scale = 1.0f;
    bool cancelNavigation = false;
    // While null, OnBeforePopup refuses each request.
    CefRefPtr<CefClient> popupClient;

private:
    // The identifier in front tells the lines of an opener from those of its pop-up.
    void add(const CefRefPtr<CefBrowser>& b, const std::string& line) {
        mLog->push_back(std::to_string(b->GetIdentifier()) + " " + line);
    }
    Log mLog;
    IMPLEMENT_REFCOUNTING(Handlers);
};

class Client : public CefClient {
public:
    explicit Client(Log log) : handlers(new Handlers(std::move(log))) {}
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return handlers; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return handlers; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return handlers; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return handlers; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return handlers; }
    // Typed as Handlers and public, so that a test can change scale, cancelNavigation or
    // popupClient on the object that is in use.
    CefRefPtr<Handlers> handlers;
    IMPLEMENT_REFCOUNTING(Client);
};

class TestPagesStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        // client already exists here, since member initialisers run before SetUp.
        browser = cefstandin::createBrowser(client);
    }
    void TearDown() override {
        cefstandin::reset();
        cefstandin::clearHostCalls();
        cefstandin::shutdown();
    }

    // The callbacks of one loop work.
    std::vector<std::string> work() {
        // Also drops lines written since the last step, so a test that cares about callbacks
        // inside LoadURL must look at the log before it calls work().
        log->clear();
        CefDoMessageLoopWork();
        // Returns a copy, so a stored result survives the next call.
        return *log;
    }

    // Must stay declared before client, whose initialiser copies this pointer; members are
    // initialised in the order of declaration.
    Log log = std::make_shared<std::vector<std::string>>();
    CefRefPtr<Client> client = new Client(log);
    CefRefPtr<CefBrowser> browser;
};

TEST_F(TestPagesStandIn, APageLoadsOverTwoLoopWorksAndPaintsItsColourAtTheScreensScale) {
    cefstandin::TestPage page;
    page.title = "Red";
    page.colour = 0xFFFF0000;
    // The address is a prefix: this page also answers for ".../shop" below.
    cefstandin::setTestPage("https://example.test/", page);
    client->handlers->scale = 2.0f;
    const std::string id = std::to_string(browser->GetIdentifier()) + " ";

    browser->GetMainFrame()->LoadURL("https://example.test/shop");
    EXPECT_TRUE(log->empty()) << "nothing inside the call";
    // The first step asks OnBeforeBrowse, turns loading on and reports the start; address, status,
    // title and paint belong to the second.
    EXPECT_EQ(work(),
              (std::vector<std::string>{id + "before https://example.test/shop", id + "loading on", id + "start"}));
    EXPECT_EQ(work(),
              (std::vector<std::string>{id + "address https://example.test/shop", id + "end 200", id + "loading off",
                                        id + "title Red", id + "paint 60x40 1 " + std::to_string(0xFFFF0000u)}));
    // The page names no pop-ups, so a third step has nothing to do.
    EXPECT_TRUE(work().empty());
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), "https://example.test/shop");
}

TEST_F(TestPagesStandIn, TheLongestPrefixChoosesAndOtherAddressesRunNothing) {
    cefstandin::TestPage status;
    status.httpStatus = 404;
    status.colour = 0;
    cefstandin::TestPage failing;
    failing.errorCode = -105;
    failing.errorText = "ERR_NAME_NOT_RESOLVED";
    cefstandin::setTestPage("https://example.test/", status);
    cefstandin::setTestPage("https://example.test/down", failing);
    const std::string id = std::to_string(browser->GetIdentifier()) + " ";

    // Both prefixes match this address, and the longer one, ending in "/down", wins. The address
    // ending in "/gone" below matches only the shorter one.
    browser->GetMainFrame()->LoadURL("https://example.test/down/x");
    work();
    // The error takes the place of the load end, yet loading still goes off and a paint follows.
    // The page sets no colour, and 4294967295 is 0xFFFFFFFF, opaque white.
    EXPECT_EQ(work(), (std::vector<std::string>{id + "address https://example.test/down/x",
                                                id + "error -105 ERR_NAME_NOT_RESOLVED https://example.test/down/x",
                                                id + "loading off", id + "paint 30x20 1 4294967295"}));
    browser->GetMainFrame()->LoadURL("https://example.test/gone");
    work();
    const auto second = work();
    // Address, end, loading off and paint; the page has no title, so that line is absent. The size
    // is asserted because the next checks index the list.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[1], id + "end 404");
    EXPECT_EQ(second[3], id + "paint 30x20 1 0") << "a transparent page";

    // No prefix matches, so not even OnBeforeBrowse is called.
    browser->GetMainFrame()->LoadURL("https://elsewhere.test/");
    EXPECT_TRUE(work().empty());
    // Once the pages are cleared, an address that worked before is silent too.
    cefstandin::clearTestPages();
    browser->GetMainFrame()->LoadURL("https://example.test/");
    EXPECT_TRUE(work().empty());
}

TEST_F(TestPagesStandIn, ACancelledNavigationStopsBeforeLoading) {
    cefstandin::setTestPage("https://example.test/", {});
    client->handlers->cancelNavigation = true;
    browser->GetMainFrame()->LoadURL("https://example.test/");
    // The one line is "before"; loading never goes on, and the next step finds nothing left to do.
    EXPECT_EQ(work().size(), 1u);
    EXPECT_TRUE(work().empty());
    EXPECT_FALSE(browser->IsLoading());
}

TEST_F(TestPagesStandIn, WindowOpenAsksTheLifeSpanHandlerAndAnAllowedPopupLoadsInItsOwnBrowser) {
    // The pop-up's client gets a log of its own, so its lines never mix with the opener's.
    Log popupLog = std::make_shared<std::vector<std::string>>();
    CefRefPtr<Client> popupClient = new Client(popupLog);
    cefstandin::TestPage opener;
    // Handlers allows the first address and refuses the second because its host contains
    // "refused".
    opener.popups = {"https://popup.test/a", "https://refused.test/"};
    opener.popupFeatures.width = 300;
    cefstandin::TestPage popupPage;
    popupPage.title = "Popup";
    cefstandin::setTestPage("https://example.test/", opener);
    cefstandin::setTestPage("https://popup.test/", popupPage);
    client->handlers->popupClient = popupClient;
    const std::string id = std::to_string(browser->GetIdentifier()) + " ";

    browser->GetMainFrame()->LoadURL("https://example.test/");
    // Two steps finish the opener's load; the pop-ups are asked for in the third.
    work();
    work();
    EXPECT_EQ(work(), (std::vector<std::string>{id + "popup https://popup.test/a 300",
                                                id + "popup https://refused.test/ 300"}));
    const auto opened = cefstandin::openedPopups();
    // A refused pop-up is recorded as well, marked cancelled and without a browser.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_FALSE(opened[0].cancelled);
    ASSERT_TRUE(opened[0].browser);
    EXPECT_EQ(opened[0].opener, browser->GetIdentifier());
    EXPECT_EQ(opened[0].client.get(), popupClient.get());
    EXPECT_EQ(opened[0].windowInfo.windowless_rendering_enabled, 1);
    // The client that OnBeforePopup put in place of the opener's is the one the new browser uses.
    EXPECT_EQ(opened[0].browser->GetHost()->GetClient().get(), popupClient.get());
    EXPECT_TRUE(opened[1].cancelled);
    EXPECT_FALSE(opened[1].browser);

    // The popup's browser is created, then runs its own first navigation.
    const std::string pid = std::to_string(opened[0].browser->GetIdentifier()) + " ";
    // One entry per step, made of the first and last line of the pop-up's log; a step with a
    // single line shows it twice, as in "created .. created".
    std::vector<std::string> popupWorks;
    for (int i = 0; i < 3; ++i) {
        // work() clears only the opener's log, so this one is cleared by hand.
        popupLog->clear();
        EXPECT_TRUE(work().empty()) << "nothing for the opener";
        popupWorks.push_back(popupLog->empty() ? std::string() : popupLog->front() + " .. " + popupLog->back());
    }
    EXPECT_EQ(popupWorks, (std::vector<std::string>{pid + "created .. " + pid + "created",
                                                    pid + "before https://popup.test/a .. " + pid + "start",
                                                    pid + "address https://popup.test/a .. " + pid + "paint 30x20 1 " +
                                                            std::to_string(0xFFFFFFFFu)}));
}

}  // namespace
