/*
 * Drives CefQuarnClient through its public interface: the handlers its factories hand out, the
 * browser it publishes, the messages it passes each way and the way it closes a browser. Page
 * messages go in through deliver, which queues them and then runs the loop so that the client can
 * answer; messages to the page are read back from the list cefstandin keeps. Closing is steered by
 * a policy set on the browser, and the pump is a callback, so a test can count or time the waits.
 * Client and browser refer to each other, so a published browser has to be removed before the
 * fixture goes away.
 */
#include "BrowserServicesFixture.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefQtUtils/CefApiWrapper.h>
#include <vel/services/cefUtils/CefQuarnClient.h>

#include <cef/CefBrowser.h>
#include <cef/CefNavigation.h>
#include <cef/CefProcessMessage.h>

#include <chrono>
#include <string>
#include <vector>

namespace cefservices {
namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::services::cefUtils::BrowserLifeSpanHandler;
using vel::services::cefUtils::CefQuarnClient;
using Clock = std::chrono::steady_clock;

// This and the handlers after it have no behaviour of their own; the factory test needs only
// distinct objects whose identity and reference count it can compare.
struct Display : CefDisplayHandler {
    IMPLEMENT_REFCOUNTING(Display);
};
struct Load : CefLoadHandler {
    IMPLEMENT_REFCOUNTING(Load);
};
struct Request : CefRequestHandler {
    IMPLEMENT_REFCOUNTING(Request);
};
struct Focus : CefFocusHandler {
    IMPLEMENT_REFCOUNTING(Focus);
};
// CefRenderHandler leaves GetViewRect and OnPaint pure virtual, so this handler needs bodies for
// them. CEF expects a view rectangle that is not empty, hence 1 by 1.
struct Render : CefRenderHandler {
    void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = {0, 0, 1, 1}; }
    void OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t, const RectList&, const void*, int, int) override {}
    IMPLEMENT_REFCOUNTING(Render);
};
struct ContextMenu : CefContextMenuHandler {
    IMPLEMENT_REFCOUNTING(ContextMenu);
};
struct Keyboard : CefKeyboardHandler {
    IMPLEMENT_REFCOUNTING(Keyboard);
};

// Registers body under a fresh id from nextId and returns what addListener gives. The tests below
// drop that value and do not remove their listeners.
template <class F>
uint32_t listen(vel::foundation::Event<const std::string&>& event, F&& body) {
    return event.addListener({std::forward<F>(body), vel::foundation::Event<const std::string&>::nextId(), {}});
}

// The value at index i becomes argument i. An empty vector gives a message with no arguments,
// which one of the cases below needs.
CefRefPtr<CefProcessMessage> message(const std::string& name, std::vector<CefRefPtr<CefValue>> arguments) {
    CefRefPtr<CefProcessMessage> out = CefProcessMessage::Create(name);
    for (size_t i = 0; i < arguments.size(); ++i) out->GetArgumentList()->SetValue(i, arguments[i]);
    return out;
}

// Wraps a string as a CefValue, as number does for an integer, so that one argument list can mix
// types.
CefRefPtr<CefValue> text(const std::string& value) {
    CefRefPtr<CefValue> out = CefValue::Create();
    out->SetString(value);
    return out;
}

CefRefPtr<CefValue> number(int value) {
    CefRefPtr<CefValue> out = CefValue::Create();
    out->SetInt(value);
    return out;
}

class CefQuarnClientTest : public BrowserServicesTest {
protected:
    // The order counts: a published browser is taken off the client first, then the recorded
    // messages and the cefstandin state are cleared, and the base fixture comes last.
    void TearDown() override {
        // The browser holds its client: no cycle is left behind.
        if (CefRefPtr<CefBrowser> published = client->getBrowser()) client->removeBrowserInstance(published);
        cefstandin::clearSentProcessMessages();
        cefstandin::resetRuntime();
        BrowserServicesTest::TearDown();
    }

    // Delivers the page's message and runs the loop work that hands it to the client.
    bool deliver(const CefRefPtr<CefQuarnClient>& client, CefRefPtr<CefProcessMessage> m) {
        // Both flags are locals captured by reference, so the reply has to arrive before this
        // method returns. A false in handled could mean a refused message or no reply yet;
        // answered tells the two apart.
        bool handled = false;
        bool answered = false;
        EXPECT_TRUE(cefstandin::deliverProcessMessage(client, browser, browser->GetMainFrame(), m, [&](bool h) {
            handled = h;
            answered = true;
        }));
        CefDoMessageLoopWork();
        EXPECT_TRUE(answered);
        return handled;
    }

    // Returns the full text of lines logged at exactly this severity, in log order. Searching with
    // rfind from position 0 can match only at the start of the message. Repeated lines are kept,
    // so callers can count them.
    std::vector<std::string> withPrefix(LogSeverity severity, const std::string& prefix) const {
        std::vector<std::string> out;
        for (const LogLine& line : lines()) {
            if (line.severity == severity && line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
        }
        return out;
    }

    AssertRecorder asserts;
    // The eight null arguments leave the client without handlers; tests that need some build their
    // own client through the factories.
    CefRefPtr<CefQuarnClient> client =
            new CefQuarnClient(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Has to stay below client, because members are initialised in order of declaration and this
    // initialiser uses it. The browser is not published to the client until a test calls
    // setBrowserInstance.
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client);
};

TEST_F(CefQuarnClientTest, FactoriesHandOutExactlyTheirHandlers) {
    // Each handler starts with one reference, held by its local. The checks at the end rely on
    // that count to show that the clients let go.
    CefRefPtr<CefDisplayHandler> display = new Display;
    CefRefPtr<CefLoadHandler> load = new Load;
    CefRefPtr<BrowserLifeSpanHandler> lifeSpan = new BrowserLifeSpanHandler;
    CefRefPtr<CefRequestHandler> request = new Request;
    CefRefPtr<CefFocusHandler> focus = new Focus;
    CefRefPtr<CefRenderHandler> render = new Render;
    CefRefPtr<CefContextMenuHandler> menu = new ContextMenu;
    CefRefPtr<CefKeyboardHandler> keyboard = new Keyboard;

    // Slots that neither factory takes an argument for must answer null, which tells CEF that no
    // handler is supplied.
    auto expectUnused = [](const CefRefPtr<CefClient>& c) {
        EXPECT_FALSE(c->GetAudioHandler());
        EXPECT_FALSE(c->GetCommandHandler());
        EXPECT_FALSE(c->GetDialogHandler());
        EXPECT_FALSE(c->GetDownloadHandler());
        EXPECT_FALSE(c->GetDragHandler());
        EXPECT_FALSE(c->GetFindHandler());
        EXPECT_FALSE(c->GetFrameHandler());
        EXPECT_FALSE(c->GetPermissionHandler());
        EXPECT_FALSE(c->GetJSDialogHandler());
        EXPECT_FALSE(c->GetPrintHandler());
    };

    {
        // The block ends the client's life, so that its references to the handlers are dropped
        // before the counts are checked below.
        CefRefPtr<CefQuarnClient> off =
                CefQuarnClient::createOffScreenClient(display, load, lifeSpan, request, focus, render);
        // One reference means that the factory kept none for itself and the caller is the sole
        // owner.
        EXPECT_TRUE(off->HasOneRef());
        EXPECT_EQ(off->GetDisplayHandler(), display);
        EXPECT_EQ(off->GetLoadHandler(), load);
        // lifeSpan is held as the derived type, so it is cast to the base the getter returns and
        // two pointers of the same type are compared.
        EXPECT_EQ(off->GetLifeSpanHandler().get(), static_cast<CefLifeSpanHandler*>(lifeSpan.get()));
        EXPECT_EQ(off->GetRequestHandler(), request);
        EXPECT_EQ(off->GetFocusHandler(), focus);
        EXPECT_EQ(off->GetRenderHandler(), render);
        // The off-screen client has focus and render handlers but no menu or keyboard; the
        // on-screen client below has it the other way round.
        EXPECT_FALSE(off->GetContextMenuHandler());
        EXPECT_FALSE(off->GetKeyboardHandler());
        expectUnused(off);
        EXPECT_FALSE(off->getBrowser());
    }
    {
        CefRefPtr<CefQuarnClient> on =
                CefQuarnClient::createOnScreenClient(display, load, lifeSpan, request, menu, keyboard);
        EXPECT_TRUE(on->HasOneRef());
        EXPECT_EQ(on->GetDisplayHandler(), display);
        EXPECT_EQ(on->GetLoadHandler(), load);
        EXPECT_EQ(on->GetLifeSpanHandler().get(), static_cast<CefLifeSpanHandler*>(lifeSpan.get()));
        EXPECT_EQ(on->GetRequestHandler(), request);
        EXPECT_EQ(on->GetContextMenuHandler(), menu);
        EXPECT_EQ(on->GetKeyboardHandler(), keyboard);
        EXPECT_FALSE(on->GetFocusHandler());
        EXPECT_FALSE(on->GetRenderHandler());
        expectUnused(on);
        // Each getter is a reference of its own.
        CefRefPtr<CefKeyboardHandler> held = on->GetKeyboardHandler();
        EXPECT_FALSE(keyboard->HasOneRef());
    }
    // The clients are gone and released what they held.
    EXPECT_TRUE(display->HasOneRef());
    EXPECT_TRUE(keyboard->HasOneRef());
    EXPECT_TRUE(render->HasOneRef());
    EXPECT_TRUE(lifeSpan->HasOneRef());
}

TEST_F(CefQuarnClientTest, PublishingAndRemovingTheBrowser) {
    // A null browser is reported and not stored. An invalid one, further down, is reported as well
    // but stored all the same, so getBrowser may return a browser whose IsValid is false.
    client->setBrowserInstance(nullptr);
    EXPECT_FALSE(client->getBrowser());

    CefRefPtr<CefBrowser> invalid = cefstandin::createBrowser(client);
    cefstandin::setValid(invalid, false);
    client->setBrowserInstance(invalid);
    EXPECT_EQ(client->getBrowser(), invalid);

    client->removeBrowserInstance(nullptr);
    // The reports come in call order: setting null, setting the invalid browser, removing null.
    // The total is still 3 at the end of the test, so a mismatched or repeated removal is logged
    // but raises no assertion.
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].message, "Attempt to set null browser");
    EXPECT_EQ(reports[1].level, AssertLevel::Error);
    EXPECT_EQ(reports[1].condition, "browser->IsValid()");
    EXPECT_EQ(reports[1].message, "Invalid browser");
    EXPECT_EQ(reports[2].message, "Attempt to remove the browser instance using a null pointer");

    // Storing one browser and removing another keeps the stored one.
    const std::string id = std::to_string(browser->GetIdentifier());
    const std::string other = std::to_string(invalid->GetIdentifier());
    client->setBrowserInstance(browser);
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Set browser, id:[" + id + "]"));
    client->removeBrowserInstance(invalid);
    EXPECT_EQ(client->getBrowser(), browser);
    EXPECT_TRUE(logged(LogSeverity::WARN,
                       "Ignore the attempt to remove unknown browser instance: [" + id + " != " + other + "]"));

    client->removeBrowserInstance(browser);
    EXPECT_FALSE(client->getBrowser());
    // A second removal of the same browser is allowed. It logs the removal line again, hence the 2
    // below, and then notes that the browser was already gone.
    client->removeBrowserInstance(browser);
    EXPECT_EQ(withPrefix(LogSeverity::DEBUG, "Removing browser, id:[" + id + "]").size(), 2u);
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Browser instance has been already removed, id:[" + id + "]"));
    EXPECT_EQ(asserts.reports().size(), 3u);
}

TEST_F(CefQuarnClientTest, PageMessagesBecomeEventsOnlyWithOneString) {
    std::vector<std::string> channel;
    std::vector<std::string> telemetry;
    listen(client->webChannelMessageReceived, [&](const std::string& m) { channel.push_back(m); });
    listen(client->telemetryMessageReceived, [&](const std::string& m) { telemetry.push_back(m); });

    struct Case {
        std::string name;
        std::vector<CefRefPtr<CefValue>> arguments;
        // What the client answers about the message, which is separate from whether an event was
        // raised: a known name with unsuitable arguments still counts as handled.
        bool handled;
    };
    // Names are matched exactly, including case, so Web_channel_from_js is refused, and so is
    // web_channel_to_js, the name used in the other direction. For a known name, an event needs
    // exactly one argument and it must be a string; two strings, an integer or an empty list are
    // accepted and then dropped.
    const std::vector<Case> cases = {
            {"web_channel_from_js", {text("{\"type\":3}")}, true},
            {"web_channel_from_js", {text("a"), text("b")}, true},
            {"web_channel_from_js", {number(4)}, true},
            {"web_channel_from_js", {}, true},
            {"cef_telemetry_from_js", {text("report")}, true},
            {"cef_telemetry_from_js", {number(1)}, true},
            {"Web_channel_from_js", {text("x")}, false},
            {"web_channel_to_js", {text("x")}, false},
            {"", {text("x")}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deliver(client, message(c.name, c.arguments)), c.handled) << c.name;
    }
    // Four web_channel_from_js messages were accepted but just the first raised an event; of the
    // two cef_telemetry_from_js messages, again just the first did.
    EXPECT_EQ(channel, std::vector<std::string>{"{\"type\":3}"});
    EXPECT_EQ(telemetry, std::vector<std::string>{"report"});
}

TEST_F(CefQuarnClientTest, WebChannelOutputGoesToTheMainFramesRenderer) {
    // With no browser published the message is dropped, not kept for later: the list checked at
    // the end holds two messages and "early" is not among them.
    client->sendWebChannelMessage("early");
    EXPECT_TRUE(cefstandin::sentProcessMessages().empty());

    client->setBrowserInstance(browser);
    // A published browser without a main frame has nowhere to send to either. The setting is
    // undone before the sends that must succeed.
    cefstandin::setNoMainFrame(browser, true);
    client->sendWebChannelMessage("no frame");
    EXPECT_TRUE(cefstandin::sentProcessMessages().empty());
    cefstandin::setNoMainFrame(browser, false);

    client->sendWebChannelMessage("{\"type\":1}");
    // An empty string is still a message: it is sent and carries one string argument with no text.
    client->sendWebChannelMessage("");
    const auto sent = cefstandin::sentProcessMessages();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_EQ(m.browser, browser->GetIdentifier());
        EXPECT_EQ(m.target, PID_RENDERER);
        EXPECT_EQ(m.name, "web_channel_to_js");
        ASSERT_EQ(m.arguments->GetSize(), 1u);
        // The type is checked apart from the text, because empty text alone would not show that a
        // string had been put there.
        EXPECT_EQ(m.arguments->GetType(0), VTYPE_STRING);
    }
    EXPECT_EQ(sent[0].arguments->GetString(0).ToString(), "{\"type\":1}");
    EXPECT_EQ(sent[1].arguments->GetString(0).ToString(), "");
}

TEST_F(CefQuarnClientTest, CloseOfAMissingBrowserOrHostIsReported) {
    int pumps = 0;
    // Counts the waits without running a loop. A count of 0 at the end means that both calls
    // returned before the closing steps began.
    const CefQuarnClient::MessagePumpProcessFor count = [&](std::chrono::milliseconds) { ++pumps; };
    client->closeBrowserSync(nullptr, count);
    cefstandin::setNoHost(browser, true);
    client->closeBrowserSync(browser, count);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].message, "Attempt to close null browser");
    EXPECT_EQ(reports[1].level, AssertLevel::Error);
    EXPECT_EQ(reports[1].message, "Attempt to close browser with null host");
    EXPECT_EQ(pumps, 0);
    // StopLoad is a call on the browser and could be made without a host, so the zero shows that
    // the host is checked first.
    EXPECT_EQ(cefstandin::stopLoadCalls(browser), 0);
    EXPECT_EQ(cefstandin::tryCloseCalls(browser), 0);
}

TEST_F(CefQuarnClientTest, BrowserThatAcceptsAtItsThirdTryCloses) {
    // The policy value is the number of refusals: with 2, the first and second tries are turned
    // down and the third is accepted.
    cefstandin::setTryClosePolicy(browser, 2);
    std::vector<std::chrono::milliseconds> pumps;
    client->closeBrowserSync(browser, [&](std::chrono::milliseconds ms) { pumps.push_back(ms); });
    // A wait follows a refusal, not the try that succeeds, so three tries give two pumps of 50 ms.
    EXPECT_EQ(pumps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}));
    // Loading is stopped once for the whole close, not again for each try.
    EXPECT_EQ(cefstandin::stopLoadCalls(browser), 1);
    EXPECT_EQ(cefstandin::tryCloseCalls(browser), 3);
    const std::string id = std::to_string(browser->GetIdentifier());
    EXPECT_EQ(withPrefix(LogSeverity::VERBOSE, "Try-Closing browser, id:[" + id + "]").size(), 3u);
    // The whole list must match. The line written for each try is VERBOSE and so stays out of it.
    EXPECT_EQ(messages({LogSeverity::DEBUG, LogSeverity::WARN}),
              (std::vector<std::string>{"DEBUG Closing browser, id:[" + id + "]",
                                        "DEBUG Browser is closing, id:[" + id + "]"}));
    EXPECT_TRUE(events("browser.close.timeout").empty());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(CefQuarnClientTest, BrowserThatNeverClosesIsForcedAfterSixSeconds) {
    cefstandin::setTryClosePolicy(browser, cefstandin::kRefuseForever);
    // The callback runs the message loop through the wrapper, so each wait takes real time and the
    // test lasts at least six seconds.
    vel::services::cefQtUtils::CefApiWrapper api;
    // One record for each wait. forcedCloses is read after the wait has ended, which lets the
    // checks below place the forced close between two waits.
    struct Pump {
        Clock::time_point start;
        Clock::time_point end;
        int forcedCloses;
    };
    std::vector<Pump> pumps;
    const Clock::time_point begin = Clock::now();
    client->closeBrowserSync(browser, [&](std::chrono::milliseconds ms) {
        const Clock::time_point start = Clock::now();
        api.pumpMessageLoopFor(ms.count());
        pumps.push_back({start, Clock::now(), cefstandin::closeBrowserCalls(browser)});
    });
    const Clock::time_point finish = Clock::now();

    EXPECT_GE(finish - begin, std::chrono::seconds(6));
    // The index arithmetic below subtracts 1 and 2 from an unsigned size, which would wrap round
    // with fewer entries.
    ASSERT_GE(pumps.size(), 2u);
    // Every refusal was followed by one 50 ms pump; the last pump came after the force close.
    EXPECT_EQ(static_cast<size_t>(cefstandin::tryCloseCalls(browser)), pumps.size() - 1);
    // With n pumps, indexes 0 to n - 2 must show no forced close and index n - 1 must show one:
    // the force comes once, just ahead of the last wait.
    for (size_t i = 0; i < pumps.size(); ++i) {
        EXPECT_GE(pumps[i].end - pumps[i].start, std::chrono::milliseconds(50)) << i;
        EXPECT_EQ(pumps[i].forcedCloses, i + 1 == pumps.size() ? 1 : 0) << i;
    }
    // The pumps ran back to back, as the stand-in's loop journal shows.
    const auto loop = cefstandin::messageLoopCalls();
    ASSERT_FALSE(loop.empty());
    EXPECT_GE(loop.front().time, pumps.front().start);
    EXPECT_LE(loop.back().time, pumps.back().end);
    // Measures from the start of the first wait to the end of the last one before the forced
    // close. 5950 ms is the six seconds less one 50 ms pump.
    EXPECT_GE(pumps[pumps.size() - 2].end - pumps.front().start, std::chrono::milliseconds(5950));

    const std::string id = std::to_string(browser->GetIdentifier());
    // The rejection has to be logged before the force. Both are warnings, whereas a browser that
    // accepts in time logs none.
    EXPECT_EQ(messages({LogSeverity::WARN}),
              (std::vector<std::string>{"WARN Browser rejected to close, id:[" + id + "]",
                                        "WARN Force-Closing browser, id:[" + id + "]"}));
    // The time-out event is sent once for this close and has no parameters; the browser that
    // closed at its third try sent none.
    EXPECT_EQ(events("browser.close.timeout").size(), 1u);
    EXPECT_TRUE(events("browser.close.timeout")[0].getParams().empty());
}

}  // namespace
}  // namespace cefservices
