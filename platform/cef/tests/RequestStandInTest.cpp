/*
 * Exercises the cefstandin replacement for CEF through the ordinary CEF interfaces: URL parsing,
 * request headers, script runs, process messages and certificate errors. The first two tests need
 * no browser; the others share a fixture that resets the replacement, makes one browser and shuts
 * the replacement down afterwards. Messages and certificate errors delivered to a client or
 * handler wait in a queue, so a test runs CefDoMessageLoopWork before it looks at the result.
 */
#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefNavigation.h>
#include <cef/CefProcessMessage.h>
#include <cef/CefRequestContext.h>
#include <cef/CefRequestHandler.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(UrlParsing, PartsOfAUrl) {
    // In a row with ok false the four strings are placeholders: the loop moves on before it reads
    // them.
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
    };
    // Scheme and host are expected in lower case, user:pw@ is not part of the host, and a port is
    // reported only when the URL spells it out, so wss gives "" but ":80" gives "80". A missing
    // path becomes "/". For mailto there is no host, and the text after the colon is the path.
    const Case cases[] = {
            {"https://API.Example.test:8443/a/b?q=1#f", true, "https", "api.example.test", "8443", "/a/b"},
            {"wss://user:pw@live.test/sub", true, "wss", "live.test", "", "/sub"},
            {"http://[::1]:80", true, "http", "[::1]", "80", "/"},
            {"mailto:a@b.test", true, "mailto", "", "", "a@b.test"},
            {"https:///nohost", false, "", "", "", ""},
            {"https://h:x/", false, "", "", "", ""},
            {"no scheme", false, "", "", "", ""},
            {"1http://x/", false, "", "", "", ""},
            {"", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        CefURLParts parts;
        EXPECT_EQ(CefParseURL(c.url, parts), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(parts.scheme.ToString(), c.scheme) << c.url;
        EXPECT_EQ(parts.host.ToString(), c.host) << c.url;
        EXPECT_EQ(parts.port.ToString(), c.port) << c.url;
        EXPECT_EQ(parts.path.ToString(), c.path) << c.url;
    }
}

TEST(RequestHeaders, NamesIgnoreCaseAndOverwriteReplacesEveryValue) {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    // Two spellings of one name make two entries here; the look-up in a third spelling below
    // returns the first, "a".
    CefRequest::HeaderMap map{{"Accept", "a"}, {"accept", "b"}, {"X-One", "1"}};
    request->SetHeaderMap(map);
    EXPECT_EQ(request->GetHeaderByName("ACCEPT").ToString(), "a");
    // With overwrite false a name that is already present keeps its value, whatever its spelling.
    request->SetHeaderByName("x-one", "2", false);
    EXPECT_EQ(request->GetHeaderByName("X-One").ToString(), "1");
    // Overwriting replaces both Accept entries with one, so the three entries become two: Accept
    // with "c" and X-One with "1".
    request->SetHeaderByName("ACCEPT", "c", true);
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(request->GetHeaderByName("accept").ToString(), "c");
    EXPECT_EQ(request->GetHeaderByName("missing").ToString(), "");
    // Nothing above set a transition type, so this is what a fresh request reports.
    EXPECT_EQ(request->GetTransitionType(), TT_EXPLICIT);
}

class FrameStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        // The browser has no client; tests pass the client or handler straight to the deliver
        // functions.
        browser = cefstandin::createBrowser(nullptr);
        // Cleared once the browser exists, so that the lists hold only what the test itself runs
        // or sends.
        cefstandin::clearScriptRuns();
        cefstandin::clearSentProcessMessages();
    }
    void TearDown() override { cefstandin::shutdown(); }
    // This reference outlives TearDown, because gtest destroys the fixture object only afterwards.
    CefRefPtr<CefBrowser> browser;
};

TEST_F(FrameStandIn, OnlyAnExactHistoryGoMovesTheCurrentEntry) {
    cefstandin::setNavigationEntries(browser, {"a", "b", "c"}, 2);
    // The rows build on each other: current is the index after this row, starting from where the
    // row before left it.
    struct Case {
        const char* code;
        int current;
    };
    // From index 2, go(-2) reaches 0. Another go(-1) would leave the list, so nothing moves. The
    // next four differ from the exact form by a sign, trailing code, a space or the missing
    // "window.", and stay at 0. The last one matches and moves to 1.
    const Case cases[] = {
            {"window.history.go(-2)", 0},     {"window.history.go(-1)", 0}, {"window.history.go(+1)", 0},
            {"window.history.go(1); x()", 0}, {"window.history.go( 1)", 0}, {"history.go(1)", 0},
            {"window.history.go(1)", 1},
    };
    for (const Case& c : cases) {
        browser->GetMainFrame()->ExecuteJavaScript(c.code, "", 0);
        EXPECT_EQ(cefstandin::currentNavigationIndex(browser), c.current) << c.code;
    }
    // Scripts that move nothing are recorded as well, so all seven rows count.
    EXPECT_EQ(cefstandin::scriptRuns().size(), std::size(cases));
}

class MessageClient : public CefClient {
public:
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t source,
                                  CefRefPtr<CefProcessMessage> message) override {
        EXPECT_EQ(source, PID_RENDERER);
        // Joins the name and the first argument, for example "web_channel_from_js:text", so one
        // comparison checks both.
        names.push_back(message->GetName().ToString() + ":" + message->GetArgumentList()->GetString(0).ToString());
        // This answer is what reaches the delivery's callback as handled.
        return true;
    }
    std::vector<std::string> names;
    IMPLEMENT_REFCOUNTING(MessageClient);
};

TEST_F(FrameStandIn, ProcessMessagesGoBothWays) {
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("web_channel_to_js");
    message->GetArgumentList()->SetString(0, "{}");
    browser->GetMainFrame()->SendProcessMessage(PID_RENDERER, message);
    // Changes the sender's object after the call; the record must still hold "{}", which proves
    // that the arguments were copied when sent.
    message->GetArgumentList()->SetString(0, "changed after sending");
    const auto sent = cefstandin::sentProcessMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].browser, browser->GetIdentifier());
    EXPECT_EQ(sent[0].name, "web_channel_to_js");
    EXPECT_EQ(sent[0].arguments->GetString(0).ToString(), "{}");

    CefRefPtr<MessageClient> client = new MessageClient;
    CefRefPtr<CefProcessMessage> fromPage = CefProcessMessage::Create("web_channel_from_js");
    fromPage->GetArgumentList()->SetString(0, "text");
    // Starts empty, so that "no answer yet" can be told from an answer of false.
    std::optional<bool> handled;
    // The true result means only that the delivery was accepted. The client has seen nothing until
    // the loop runs, as the next check shows.
    ASSERT_TRUE(cefstandin::deliverProcessMessage(client, browser, browser->GetMainFrame(), fromPage,
                                                  [&](bool h) { handled = h; }));
    EXPECT_TRUE(client->names.empty());
    CefDoMessageLoopWork();
    EXPECT_EQ(handled, true);
    EXPECT_EQ(client->names, std::vector<std::string>{"web_channel_from_js:text"});
}

class HoldingHandler : public CefRequestHandler {
public:
    bool OnCertificateError(CefRefPtr<CefBrowser>, cef_errorcode_t, const CefString&, CefRefPtr<CefSSLInfo>,
                            CefRefPtr<CefCallback> callback) override {
        // Keeping the reference lets the test answer long after this method has returned;
        // returning true says that an answer will follow.
        held = callback;
        return true;
    }
    CefRefPtr<CefCallback> held;
    IMPLEMENT_REFCOUNTING(HoldingHandler);
};

TEST_F(FrameStandIn, AHeldCertificateErrorStaysPendingUntilTheCallbackRuns) {
    CefRefPtr<HoldingHandler> handler = new HoldingHandler;
    // A getter and not a value: asked twice, it reports Pending before the callback runs and
    // Continued after. The loop work fills it in, and calling it while empty would throw.
    std::function<cefstandin::CertificateOutcome()> outcome;
    ASSERT_TRUE(cefstandin::deliverCertificateError(handler, browser, ERR_CERT_DATE_INVALID, "https://x.test/", nullptr,
                                                    [&](bool, auto o) { outcome = std::move(o); }));
    CefDoMessageLoopWork();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome(), cefstandin::CertificateOutcome::Pending);
    handler->held->Continue();
    handler->held->Cancel();  // the first answer counts
    EXPECT_EQ(outcome(), cefstandin::CertificateOutcome::Continued);
}

}  // namespace
