/*
 * Drives a RequestHandler through cefstandin as a browser would. Navigations, certificate errors
 * and renderer ends are delivered on the UI thread, which is the test thread and moves only when
 * pumped; resource requests, redirects and cookie saves run on the IO thread and answer through
 * promises. The base fixture sets up the process-wide state that the handler reads and takes it
 * down again in a fixed order. One derived fixture puts a recording opener on PATH, another sends
 * the resulting headers to a local HTTP server. Results are read back from log lines, telemetry
 * events, request headers and the cookie jar.
 */
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/RequestHandler.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/Cookies.h>

#include <cef/CefBrowser.h>
#include <cef/CefCookie.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <cef/CefRequestHandler.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using namespace vel::services::cefUtils;

// Bounds the waits for callbacks, so that an answer that does not come shows up as a failed
// expectation.
constexpr auto kDeadline = std::chrono::seconds(60);

// Registers the body under a fresh id. The callers here drop the returned number and so cannot
// remove the listener again; whatever the body captures by reference has to live as long as the
// event can fire.
template <class... Args, class F>
uint32_t listen(vel::foundation::Event<Args...>& event, F&& body) {
    return event.addListener({std::forward<F>(body), vel::foundation::Event<Args...>::nextId(), {}});
}

// A cookie store that only reports.
class ReportingCookieManager : public vel::services::qtUtils::ICookieManager {
public:
    void shutdown() override {}
    void discard() override {}
    void setCookie(const vel::services::qtUtils::Cookie&, const std::string&) override {}
    void removeCookie(const vel::services::qtUtils::Cookie&, const std::string&) override {}
    void removeCookiesByName(const std::string&) override {}
    void findCookiesByName(const std::string&,
                           const std::function<void(std::optional<vel::services::qtUtils::Cookie>)>&) override {}
};

// The thread that runs the test plays the main queue's thread and the UI thread, while ioWorker
// serves the "global-io" queue. A test therefore sees UI work happen only inside its own calls to
// the pump, which lets it check what has not happened yet.
class RequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "main" and "global-io" are given no executor, and ioWorker below pops the items of
        // "global-io". "inline" executes an item at once, on the thread that hands it over.
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"main", {}}, {"global-io", {}}, {"inline", [](vel::foundation::WorkItem&& item) { item.execute(); }}},
                "inline");
        vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());
        // Started after the queues are set up, since it looks for its queue by name. The pop gives
        // up after 20 ms so that the loop comes round to ioRunning; with a wait that had no end,
        // the join in TearDown could hang on an empty queue.
        ioWorker = std::thread([this] {
            const vel::foundation::WorkQueueHandle queue("global-io");
            while (ioRunning.load()) {
                vel::foundation::WorkItem item;
                if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
            }
        });
        config = &Singleton<ConfigSystem>::create();
        config->set("app.login.url", "https://login.example.test/connect", ConfigScope::App);
        config->set("app.signinSite", "signin.example.test", ConfigScope::App);
        // Comes after the sign-in settings. Tests that change the login URL or the OS-handled
        // protocols later call it again after the change, so that their decisions come from the
        // new values.
        detail::resetRequestTablesForTests();
        setImageResolutionHostSuffix("");
        cefstandin::reset();
        browser = cefstandin::createBrowser(nullptr);
        handler = new RequestHandler;
        listen(handler->beforeBrowse,
               [this](const std::string& url, bool isMain) { browsed.emplace_back(url, isMain); });
    }

    void TearDown() override {
        // The order matters. CEF wants references to its objects released before shutdown, so the
        // handler and browser go first. The IO worker still runs during the shutdown, and it is
        // joined before the queue system it pops from is terminated. The configuration goes after
        // everything that may read it.
        handler = nullptr;
        browser = nullptr;
        cefstandin::shutdown();
        ioRunning = false;
        ioWorker.join();
        vel::foundation::termWorkQueueSystem();
        // Only some tests create a cookie jar, so its existence is checked before it is destroyed.
        if (Singleton<vel::services::qtUtils::CookieJar>::getMutableUnchecked() != nullptr) {
            Singleton<vel::services::qtUtils::CookieJar>::destroy();
        }
        Singleton<ConfigSystem>::destroy();
        // The version is process-wide and SetUp does not set it, so without this line the "7.1" of
        // one test would still tag the user agents of the next.
        setSkirrowVersion("");
        setImageResolutionHostSuffix("");
        detail::resetRequestTablesForTests();
    }

    // Pumps the UI thread until ready says so.
    template <class F>
    static bool pumpUntil(F ready) {
        // The condition is tested before the clock and before the pump: one that already holds
        // returns true without running any UI work. The steady clock keeps the limit independent
        // of changes to the system time, and the short sleep leaves the IO thread room to run.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end) return false;
            CefDoMessageLoopWork();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The handler's answer to a navigation, delivered on the UI thread.
    bool browse(const std::string& url, cef_transition_type_t transition = TT_EXPLICIT, bool mainFrame = true) {
        // The optional tells "not answered yet" from "answered: not cancelled". The answer arrives
        // while pumping; if none comes, the expectation fails and false is returned, so a caller
        // that expects no cancellation has to look at that failure too.
        std::optional<bool> cancelled;
        EXPECT_TRUE(cefstandin::deliverBeforeBrowse(handler, browser, cefstandin::createFrame(mainFrame, url),
                                                    cefstandin::createRequest(url, transition),
                                                    [&](bool cancel) { cancelled = cancel; }));
        EXPECT_TRUE(pumpUntil([&] { return cancelled.has_value(); })) << url;
        return cancelled.value_or(false);
    }

    // Asks for the handler on the IO thread and blocks the test thread until it is handed over.
    // Nothing is pumped meanwhile, so the answer must not depend on work queued for the UI thread.
    CefRefPtr<CefResourceRequestHandler> resourceHandler() {
        std::promise<CefRefPtr<CefResourceRequestHandler>> got;
        EXPECT_TRUE(cefstandin::resourceRequestHandlerOnIo(
                handler, browser, cefstandin::createRequest("https://x.test/"),
                [&](CefRefPtr<CefResourceRequestHandler> h) { got.set_value(h); }));
        auto future = got.get_future();
        EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        return future.get();
    }

    // The request after OnBeforeResourceLoad on the IO thread.
    CefRefPtr<CefRequest> beforeLoad(const std::string& url, const std::string& userAgent) {
        // The handler edits this request in place, and the same object is returned for the caller
        // to read its headers. RV_CONTINUE is required, which means that the load was neither
        // cancelled nor put off.
        CefRefPtr<CefRequest> request = cefstandin::createRequest(url);
        request->SetHeaderByName("User-Agent", userAgent, true);
        std::promise<cef_return_value_t> result;
        EXPECT_TRUE(cefstandin::beforeResourceLoadOnIo(resourceHandler(), browser, request,
                                                       [&](cef_return_value_t r) { result.set_value(r); }));
        auto future = result.get_future();
        EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(future.get(), RV_CONTINUE);
        return request;
    }

    // Hands over a fixed next address and expects it back unchanged, so every caller also checks
    // that the handler does not rewrite the redirect. The function returns void because ASSERT
    // macros need that; a failed one leaves only this helper, not the calling test.
    void redirect(CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response) {
        std::promise<std::string> newUrl;
        EXPECT_TRUE(cefstandin::resourceRedirectOnIo(resourceHandler(), browser, request, response,
                                                     "https://x.test/next",
                                                     [&](std::string url) { newUrl.set_value(std::move(url)); }));
        auto future = newUrl.get_future();
        ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(future.get(), "https://x.test/next");
    }

    // Matches any part of the message and returns copies, so the result stays valid when the
    // logger is cleared for the next case.
    std::vector<LogLine> linesWith(const std::string& text) const {
        std::vector<LogLine> out;
        for (const LogLine& line : services.logger.lines()) {
            if (line.message.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    std::vector<TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<TelemetryEvent> out;
        for (const TelemetryEvent& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) out.push_back(event);
        }
        return out;
    }

    RecordingServices services;
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
    std::thread ioWorker;
    // Atomic because the test thread clears it while the worker reads it. The worker starts in
    // SetUp, when all members are constructed, so it does not matter that this one is declared
    // after the thread.
    std::atomic<bool> ioRunning{true};
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<RequestHandler> handler;
    // One entry for each beforeBrowse event, holding the URL and whether it was for the main
    // frame. A cancelled navigation is expected to add none.
    std::vector<std::pair<std::string, bool>> browsed;
};

TEST_F(RequestHandlerTest, NavigationDecisions) {
    // The history flag is a qualifier bit, so it is combined with a transition type and does not
    // replace it.
    const auto back = static_cast<cef_transition_type_t>(TT_EXPLICIT | TT_FORWARD_BACK_FLAG);
    struct Case {
        const char* url;
        cef_transition_type_t transition;
        bool cancelled;
        const char* line;  // the DEBUG line, or none
    };
    const Case cases[] = {
            {"CHROME://settings", TT_EXPLICIT, true, "Ignore chrome request, url[CHROME://settings]"},
            {"chrome://gpu", back, true, "Ignore chrome request, url[chrome://gpu]"},
            {"https://other.example.test/page", back, false, nullptr},
            {"https://signin.example.test/p", back, true,
             "Ignore request from history nav, url[https://signin.example.test/p]"},
            {"https://login.example.test/connect?x", back, true,
             "Ignore request from history nav, url[https://login.example.test/connect?x]"},
            {"qrc:///index.html", back, true, "Ignore request from history nav, url[qrc:///index.html]"},
            {"qrc:///index.html", TT_EXPLICIT, false, nullptr},
            {"no-scheme-here", TT_EXPLICIT, false, nullptr},
    };
    for (const Case& c : cases) {
        // Lines and events are counted exactly for each row, so what the row before left behind
        // has to go.
        services.logger.clear();
        browsed.clear();
        EXPECT_EQ(browse(c.url, c.transition), c.cancelled) << c.url;
        // A row with a line stands for a cancelled navigation: it is logged once at DEBUG and the
        // listener hears nothing. A row without one reaches the listener once, with its URL
        // unchanged.
        if (c.line != nullptr) {
            const auto lines = linesWith(c.line);
            ASSERT_EQ(lines.size(), 1u) << c.url;
            EXPECT_EQ(lines[0].severity, LogSeverity::DEBUG);
            EXPECT_TRUE(browsed.empty()) << c.url;
        } else {
            ASSERT_EQ(browsed.size(), 1u) << c.url;
            EXPECT_EQ(browsed[0], std::make_pair(std::string(c.url), true));
        }
    }
    browsed.clear();
    EXPECT_FALSE(browse("https://a.test/frame", TT_EXPLICIT, false));
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_FALSE(browsed[0].second);
}

TEST_F(RequestHandlerTest, WithoutSignInSettingsEveryHistoryStepIsCancelled) {
    // This address passes as a history step in the test above. Emptying the login URL is the only
    // change, so the cancellation comes from the setting, which also keeps the address from
    // counting as external.
    config->set("app.login.url", "", ConfigScope::App);
    detail::resetRequestTablesForTests();
    EXPECT_FALSE(isExternalWebUrl("https://other.example.test/"));
    EXPECT_TRUE(
            browse("https://other.example.test/", static_cast<cef_transition_type_t>(TT_LINK | TT_FORWARD_BACK_FLAG)));
    EXPECT_TRUE(browsed.empty());
}

// An xdg-open first on PATH that records its arguments, then waits to be let go.
class SystemOpenTest : public RequestHandlerTest {
protected:
    void SetUp() override {
        RequestHandlerTest::SetUp();
        // The script writes the argument count and then one argument per line to a temporary file,
        // and renames it to "args" only when it is complete, so a reader that polls for "args"
        // cannot see half a list. It then waits for "go" for up to 600 rounds of 0.1 s, about a
        // minute, and deletes it on the way out.
        const std::string stub = dir / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\n"
                               "printf '%s\\n' \"$#\" > \""
                            << (dir / "args.tmp")
                            << "\"\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \""
                            << (dir / "args.tmp")
                            << "\"; done\n"
                               "mv \""
                            << (dir / "args.tmp") << "\" \"" << (dir / "args")
                            << "\"\n"
                               "i=0; while [ ! -e \""
                            << (dir / "go")
                            << "\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "rm -f \""
                            << (dir / "go") << "\"\n";
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
        // A null result must not be assigned to a string. The value is copied because the setenv
        // below may invalidate the pointer.
        const char* path = std::getenv("PATH");
        savedPath = path != nullptr ? path : "";
        // Put in front of the old PATH and not in its place, because the script itself needs mv,
        // sleep and rm from there.
        setenv("PATH", (dir.path() + ":" + savedPath).c_str(), 1);
        // The scheme under test stands second, after a comma and a space, so the space must not
        // become part of its name.
        config->set("browser.osHandledProtocols", "mailto, gamelaunch", ConfigScope::App);
        detail::resetRequestTablesForTests();
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        RequestHandlerTest::TearDown();
    }

    // The stub's arguments once it ran; the stub then waits for release().
    std::vector<std::string> openedWith() {
        // The file is removed once read, so the next call waits for a new run and does not return
        // these lines again. The first line is the argument count.
        const std::string args = dir / "args";
        EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(args); }));
        std::ifstream in(args);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::filesystem::remove(args);
        return lines;
    }
    // Waits until the script has deleted "go", which it does last, so the script is past its
    // waiting loop before the next URL is opened. Calling this with no script waiting would run
    // into the deadline.
    void release() {
        std::ofstream(dir / "go") << "";
        EXPECT_TRUE(pumpUntil([&] { return !std::filesystem::exists(dir / "go"); }));
    }

    Quarn::Test::TempDir dir;
    std::string savedPath;
};

TEST_F(SystemOpenTest, HandledSchemesGoToTheSystemWithoutBlockingTheUiThread) {
    // The scheme matches without regard to case, and the URL is passed on exactly as written.
    EXPECT_TRUE(browse("GAMELAUNCH://run/1"));
    EXPECT_EQ(linesWith("Redirecting request to OS, url[GAMELAUNCH://run/1]").size(), 1u);
    // The navigation was answered while the opener still runs.
    EXPECT_EQ(openedWith(), (std::vector<std::string>{"1", "GAMELAUNCH://run/1"}));
    EXPECT_TRUE(browsed.empty());
    release();

    // This URL contains shell syntax. Passed as a plain argument it arrives unchanged with a count
    // of 1; had a shell read it, touch would have made a file whose name starts with "owned".
    const std::string hostile = "gamelaunch://x;touch${IFS}owned$(id)";
    EXPECT_TRUE(browse(hostile));
    EXPECT_EQ(openedWith(), (std::vector<std::string>{"1", hostile}));
    release();
    // A relative name would land in the working directory, and the folder of the script is
    // searched as well.
    for (const std::string& folder : {dir.path(), std::filesystem::current_path().string()}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_NE(entry.path().filename().string().rfind("owned", 0), 0u) << entry.path();
        }
    }

    // The scheme begins with a listed one but is not equal to it, so it is an ordinary navigation
    // and reaches the listener.
    EXPECT_FALSE(browse("gamelaunchx://run"));
    EXPECT_EQ(browsed.size(), 1u);
}

TEST_F(RequestHandlerTest, HeadersAreSetForApiAndGraphQLHosts) {
    // Only the hosts of these two settings matter to the user agent: a page with another path or
    // scheme on the same host is tagged too, and letter case is ignored on both sides.
    config->set("graphql.url", "https://api.example.test/graphql", ConfigScope::App);
    config->set("graphql.subscriptionUrl", "wss://Live.Example.Test/sub", ConfigScope::App);
    setSkirrowVersion("7.1");
    constexpr const char* kAgent = "P Chrome/128.0.6613.138";
    constexpr const char* kTagged = "P Skirrow/7.1 Chrome/128.0.6613.138";
    struct Case {
        const char* suffix;
        const char* url;
        const char* imageHeader;
        const char* agent;
    };
    // The two headers follow separate rules. The image header depends on the host suffix alone, so
    // "IMAGES.Example.TEST" gets it without a tagged agent. The agent depends on the configured
    // hosts alone, so "API.example.test" is tagged with no suffix set. An empty suffix matches
    // nothing, and text that is not a URL leaves the request as it was.
    const Case cases[] = {
            {"", "https://API.example.test/x", "", kTagged},
            {"", "https://live.example.test/x", "", kTagged},
            {"", "https://images.example.test/a.png", "", kAgent},
            {"example.test", "https://IMAGES.Example.TEST/a.png", "1080", kAgent},
            {"example.test", "https://api.example.test/graphql", "1080", kTagged},
            {"example.test", "https://example.org/a.png", "", kAgent},
            {"example.test", "not a url", "", kAgent},
    };
    for (const Case& c : cases) {
        setImageResolutionHostSuffix(c.suffix);
        CefRefPtr<CefRequest> request = beforeLoad(c.url, kAgent);
        // A header that is not there reads as an empty string, so "" in a row means that none was
        // set.
        EXPECT_EQ(request->GetHeaderByName("x-korvo-max-img-res").ToString(), c.imageHeader) << c.url;
        EXPECT_EQ(request->GetHeaderByName("User-Agent").ToString(), c.agent) << c.url;
    }
    // Set with overwrite: one value, whatever the page sent.
    setImageResolutionHostSuffix("example.test");
    // Built by hand because beforeLoad would add a User-Agent, and the map must end up with a
    // single entry. The page's header is spelled in another letter case, so a second entry would
    // show that the names were not treated as the same.
    CefRefPtr<CefRequest> request = cefstandin::createRequest("https://img.example.test/");
    request->SetHeaderByName("X-Korvo-Max-Img-Res", "4320", true);
    std::promise<void> done;
    cefstandin::beforeResourceLoadOnIo(resourceHandler(), browser, request,
                                       [&](cef_return_value_t) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.begin()->second.ToString(), "1080");
}

// A remember-me cookie only reaches the jar from a 302.
TEST_F(RequestHandlerTest, RedirectsHandOverTheirCookies) {
    auto& jar = Singleton<vel::services::qtUtils::CookieJar>::create();
    struct Case {
        const char* rememberName;
        int status;
        cef_errorcode_t error;
        bool remembered;
    };
    // The response sets "other" under a lower-case header name and "remid" under the usual one, so
    // the first two rows show that both spellings are read and that each of the cookies is looked
    // at. "third" is not among them. The last two rows keep the cookie but change the status or
    // add an error, and either is enough to leave the user unremembered.
    const Case cases[] = {
            {"remid", 302, ERR_NONE, true},  {"other", 302, ERR_NONE, true},     {"third", 302, ERR_NONE, false},
            {"remid", 301, ERR_NONE, false}, {"remid", 302, ERR_ABORTED, false},
    };
    for (const Case& c : cases) {
        jar.setRememberMe(false);
        config->set("browser.rememberMeCookie", c.rememberName, ConfigScope::App);
        redirect(cefstandin::createRequest("https://x.test/login"),
                 cefstandin::createResponse(
                         c.status,
                         {{"set-cookie", "other=1"}, {"Location", "/next"}, {"Set-Cookie", "remid=abc; Path=/"}},
                         c.error));
        EXPECT_EQ(jar.rememberMe(), c.remembered) << c.rememberName << " " << c.status;
    }
    // Of the five rows only the aborted one carries an error, hence a single line; -3 is
    // ERR_ABORTED.
    EXPECT_EQ(linesWith("Redirect error: -3, url[https://x.test/login], new_url[https://x.test/next]").size(), 1u);
    // With no response there are no cookies to read, yet the redirect still has to complete with
    // its address unchanged, which the helper checks.
    redirect(cefstandin::createRequest("https://x.test/login"), nullptr);
    EXPECT_EQ(linesWith("Redirect error: response is null, url[https://x.test/login], new_url[https://x.test/next]")
                      .size(),
              1u);
}

// Answers /echo (any path) with the request's headers as JSON, lower-cased names; /redirect with
// a 302 that sets two cookies, /moved with a 301 that sets them too. Prints its port, and stops
// when its standard input closes.
constexpr const char* kServer = R"PY(
import http.server, json, sys, threading

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path in ('/redirect', '/moved'):
            self.send_response(302 if self.path == '/redirect' else 301)
            self.send_header('Location', '/echo')
            self.send_header('Set-Cookie', 'remid=abc; Path=/')
            self.send_header('set-cookie', 'other=1')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
def stop():
    sys.stdin.read()
    server.shutdown()
threading.Thread(target=stop, daemon=True).start()
server.serve_forever()
)PY";

// Pages from the server through QtNetwork, as the browser would load them: OnBeforeResourceLoad
// sets the headers on the IO thread, and a redirect goes to OnResourceRedirect before it is
// followed (never by Qt).
class ResourceLoadServerTest : public RequestHandlerTest {
protected:
    void SetUp() override {
        // Before any thread starts: QtNetwork's threads lock where ThreadSanitizer cannot see.
        QUARN_SKIP_UNDER_THREAD_SANITIZER("QtNetwork's own threads");
        // A skip above returns before this line. GoogleTest runs TearDown even then, and the flag
        // tells it that there is nothing to take down.
        started = true;
        RequestHandlerTest::SetUp();
        // Qt's network classes need an application object, so it comes before the access manager.
        Quarn::Test::GuiApplication();
        network = std::make_unique<QNetworkAccessManager>();
        server.setProgram("/usr/bin/python3");
        server.setArguments({"-c", kServer});
        server.start();
        ASSERT_TRUE(server.waitForStarted(60000));
        // The server binds port 0, which lets the system choose a free port, and prints the choice
        // as its first line. If no line comes in time, the conversion below gives 0 and the
        // assertion shows what the server wrote to its error output.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!server.canReadLine() && std::chrono::steady_clock::now() < end) server.waitForReadyRead(1000);
        port = server.readLine().trimmed().toInt();
        ASSERT_GT(port, 0) << server.readAllStandardError().toStdString();
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        if (!started) return;
        // Closing the server's input is its signal to stop, so kill is only for one that does not
        // finish in time. The second wait collects a killed process and has nothing to wait for
        // after a normal end.
        network.reset();
        server.closeWriteChannel();
        if (!server.waitForFinished(60000)) server.kill();
        server.waitForFinished(60000);
        RequestHandlerTest::TearDown();
    }

    // The status stays 0 when no HTTP answer came, and the headers stay empty for a redirect,
    // whose body is not read.
    struct Loaded {
        int status = 0;
        QJsonObject headers;  // what the server saw (/echo)
    };

    // Runs the request through the handler first, then copies whatever headers it ended up with to
    // a Qt request, so the server sees the handler's work. Redirects are left to this function,
    // since Qt would otherwise follow them and hide the 3xx status.
    Loaded load(const std::string& url, const std::string& userAgent) {
        CefRefPtr<CefRequest> request = beforeLoad(url, userAgent);
        QNetworkRequest qtRequest(QUrl(QString::fromStdString(url)));
        qtRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        for (const auto& [name, value] : headers) {
            qtRequest.setRawHeader(QByteArray::fromStdString(name.ToString()),
                                   QByteArray::fromStdString(value.ToString()));
        }
        QNetworkReply* reply = network->get(qtRequest);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Ends the loop if the reply never finishes. The check on the next line avoids entering
        // the loop for a reply that is already done, whose signal would not come again.
        QTimer::singleShot(std::chrono::milliseconds(kDeadline).count(), &loop, &QEventLoop::quit);
        if (!reply->isFinished()) loop.exec();
        Loaded loaded;
        EXPECT_TRUE(reply->isFinished()) << url;
        loaded.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (loaded.status >= 300 && loaded.status < 400) {
            // Qt joins repeated Set-Cookie headers with new lines; the browser keeps them apart.
            std::vector<std::pair<std::string, std::string>> received;
            for (const auto& [name, value] : reply->rawHeaderPairs()) {
                // A joined value such as "remid=abc; Path=/" and "other=1" on two lines becomes
                // two pairs with the same name. A value without a new line yields one part and
                // goes through as it is.
                for (const QByteArray& part : value.split('\n')) {
                    received.emplace_back(name.toStdString(), part.toStdString());
                }
            }
            redirect(request, cefstandin::createResponse(loaded.status, received));
        } else {
            loaded.headers = QJsonDocument::fromJson(reply->readAll()).object();
        }
        // The reply is freed when an event loop next runs, or together with the access manager
        // that owns it.
        reply->deleteLater();
        return loaded;
    }

    bool started = false;
    QProcess server;
    std::unique_ptr<QNetworkAccessManager> network;
    int port = 0;
    std::string base;
};

TEST_F(ResourceLoadServerTest, TheServerSeesTheHeaders) {
    config->set("graphql.url", base + "/graphql", ConfigScope::App);
    setSkirrowVersion("7.1");
    // The suffix is compared with the host alone: the address also has a port, and the header is
    // still set.
    setImageResolutionHostSuffix("127.0.0.1");
    Loaded loaded = load(base + "/graphql", "P Chrome/128.0.6613.138");
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.headers.value("x-korvo-max-img-res").toString(), "1080");
    EXPECT_EQ(loaded.headers.value("user-agent").toString(), "P Skirrow/7.1 Chrome/128.0.6613.138");

    // Tagged already: still one token.
    loaded = load(base + "/echo", "P Skirrow/7.1 Chrome/128.0.6613.138");
    EXPECT_EQ(loaded.headers.value("user-agent").toString(), "P Skirrow/7.1 Chrome/128.0.6613.138");

    setImageResolutionHostSuffix("");
    loaded = load(base + "/echo", "P Chrome/128");
    EXPECT_FALSE(loaded.headers.contains("x-korvo-max-img-res"));
}

TEST_F(ResourceLoadServerTest, AFoundRedirectRemembersTheUser) {
    auto& jar = Singleton<vel::services::qtUtils::CookieJar>::create();
    struct Case {
        const char* path;
        const char* rememberName;
        int status;
        bool remembered;
    };
    // "other" is the second cookie the server sets, so its row passes only if the two are told
    // apart after Qt has joined them. "/moved" sends the same cookies with a 301 and must not
    // count.
    const Case cases[] = {
            {"/redirect", "remid", 302, true},
            {"/redirect", "other", 302, true},
            {"/moved", "remid", 301, false},
    };
    for (const Case& c : cases) {
        jar.setRememberMe(false);
        config->set("browser.rememberMeCookie", c.rememberName, ConfigScope::App);
        EXPECT_EQ(load(base + c.path, "P Chrome/1").status, c.status) << c.path;
        EXPECT_EQ(jar.rememberMe(), c.remembered) << c.path << " " << c.rememberName;
    }
}

cef_basetime_t baseTime(int year, int month, int day, int hour, int minute, int second) {
    cef_time_t exploded;
    exploded.year = year;
    exploded.month = month;
    exploded.day_of_month = day;
    exploded.hour = hour;
    exploded.minute = minute;
    exploded.second = second;
    cef_basetime_t base;
    // The conversion returns 1 on success, so a date that cannot be converted fails here and not
    // later in a comparison of texts.
    EXPECT_EQ(cef_time_to_basetime(&exploded, &base), 1);
    return base;
}

TEST_F(RequestHandlerTest, CertificateErrorsAreReportedAndCancelled) {
    // Turned on to show that the setting does not change the outcome: each row below must still
    // end in a cancelled request.
    config->set("cef.ignoreCertErrors", true, ConfigScope::App);
    auto principal = [](const char* name) { return CefRefPtr<CefX509CertPrincipal>(new CefX509CertPrincipal(name)); };
    struct Case {
        const char* name;
        CefRefPtr<CefSSLInfo> info;
        nlohmann::json params;
    };
    // Parameters are compared as a whole, so a key that should be missing fails the row as much as
    // a wrong value. Each missing part drops its own keys: a null subject and an issuer with an
    // empty name drop those two, no certificate drops the dates as well, and no SSL info also
    // drops the status. The code -202 is ERR_CERT_AUTHORITY_INVALID.
    const Case cases[] = {
            {"full",
             new CefSSLInfo(4, new CefX509Certificate(principal("CN=x"), principal("CN=issuer"),
                                                      baseTime(2025, 1, 2, 3, 4, 5), baseTime(2030, 1, 2, 3, 4, 5))),
             {{"url", "https://bad.test/"},
              {"code", -202},
              {"status", 4},
              {"expi", "2030-01-02T03:04:05Z"},
              {"start", "2025-01-02T03:04:05Z"},
              {"subject", "CN=x"},
              {"issuer", "CN=issuer"}}},
            {"no principals or names",
             new CefSSLInfo(1, new CefX509Certificate(nullptr, principal(""), baseTime(2025, 1, 2, 3, 4, 5),
                                                      baseTime(2030, 12, 31, 23, 59, 59))),
             {{"url", "https://bad.test/"},
              {"code", -202},
              {"status", 1},
              {"expi", "2030-12-31T23:59:59Z"},
              {"start", "2025-01-02T03:04:05Z"}}},
            {"no certificate",
             new CefSSLInfo(2, nullptr),
             {{"url", "https://bad.test/"}, {"code", -202}, {"status", 2}}},
            {"no ssl info", nullptr, {{"url", "https://bad.test/"}, {"code", -202}}},
    };
    for (const Case& c : cases) {
        // Events pile up over the rows, so each row checks for exactly one more than before.
        const size_t before = events("cef.certificate.error").size();
        // Two answers are collected: whether the handler kept the request pending, and a function
        // that tells what became of it. Being an optional, the first also shows that the delivery
        // has taken place.
        std::optional<bool> held;
        std::function<cefstandin::CertificateOutcome()> outcome;
        ASSERT_TRUE(cefstandin::deliverCertificateError(handler, browser, ERR_CERT_AUTHORITY_INVALID,
                                                        "https://bad.test/", c.info, [&](bool h, auto o) {
                                                            held = h;
                                                            outcome = std::move(o);
                                                        }));
        ASSERT_TRUE(pumpUntil([&] { return held.has_value(); }));
        // The key is on, yet the request is cancelled rather than left pending for ever.
        EXPECT_FALSE(*held) << c.name;
        EXPECT_EQ(outcome(), cefstandin::CertificateOutcome::Cancelled) << c.name;
        const auto sent = events("cef.certificate.error");
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        EXPECT_EQ(sent.back().getParams(), c.params) << c.name;
    }
}

TEST_F(RequestHandlerTest, TimesThatCannotBeConvertedAreEmpty) {
    EXPECT_EQ(toString(baseTime(1999, 12, 31, 0, 0, 0)), "1999-12-31T00:00:00Z");
    // Made before conversions are set to fail, because baseTime itself needs one.
    const cef_basetime_t time = baseTime(2000, 1, 1, 0, 0, 0);
    cefstandin::setTimeConversionsFail(true);
    EXPECT_EQ(toString(time), "");
    // The switch belongs to cefstandin and not to this test, so it is turned off again.
    cefstandin::setTimeConversionsFail(false);
}

TEST_F(RequestHandlerTest, RendererEndsAreLogged) {
    cefstandin::setMainFrameUrl(browser, "https://page.test/");
    // Status 2 is logged as PROCESS_CRASHED and 5 as INTEGRITY_FAILURE; 7 gets no name of its own
    // and comes out as UNKNOWN. The lines are expected in the order of delivery.
    for (int status : {2, 5, 7}) {
        ASSERT_TRUE(cefstandin::deliverRenderProcessTerminated(handler, browser, status));
    }
    ASSERT_TRUE(pumpUntil([&] { return linesWith("CEF render process terminated").size() == 3; }));
    const auto lines = linesWith("CEF render process terminated");
    const std::string id = std::to_string(browser->GetIdentifier());
    EXPECT_EQ(lines[0].message, "CEF render process terminated, browser-id=[" + id +
                                        "], status=[PROCESS_CRASHED], url=[https://page.test/]");
    EXPECT_EQ(lines[1].message, "CEF render process terminated, browser-id=[" + id +
                                        "], status=[INTEGRITY_FAILURE], url=[https://page.test/]");
    EXPECT_EQ(lines[2].message,
              "CEF render process terminated, browser-id=[" + id + "], status=[UNKNOWN], url=[https://page.test/]");
    EXPECT_EQ(lines[0].severity, LogSeverity::ERROR);
}

TEST_F(RequestHandlerTest, SavedCookiesAreReportedOnTheUiThread) {
    auto& jar = Singleton<vel::services::qtUtils::CookieJar>::createDerived<vel::services::qtUtils::CookieJar>(
            std::make_unique<ReportingCookieManager>());
    // Needs no lock as long as reports come on the UI thread, which is this one; the thread id is
    // kept to prove that they do.
    std::vector<std::pair<std::string, std::thread::id>> added;
    listen(jar.cookieManager()->cookieAdded, [&](const vel::services::qtUtils::Cookie& cookie) {
        added.emplace_back(cookie.name, std::this_thread::get_id());
    });
    CefRefPtr<CefCookieAccessFilter> filter = resourceHandler()->GetCookieAccessFilter(browser, nullptr, nullptr);
    ASSERT_TRUE(filter);

    CefCookie cookie;
    cookie.name = "n";
    cookie.value = "v";
    cookie.domain = ".example.test";
    std::promise<bool> saved;
    ASSERT_TRUE(cefstandin::saveCookieOnIo(filter, browser, cookie, [&](bool s) { saved.set_value(s); }));
    // Once the promise is set the IO side has answered, so the empty list below shows that the
    // report was queued for the UI thread and not made from the IO thread. The answer true lets
    // the cookie be saved.
    auto future = saved.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(added.empty());  // not before the UI thread runs
    CefDoMessageLoopWork();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], std::make_pair(std::string("n"), std::this_thread::get_id()));

    // A nameless cookie is not reported.
    cookie.name = "";
    std::promise<void> nameless;
    ASSERT_TRUE(cefstandin::saveCookieOnIo(filter, browser, cookie, [&](bool) { nameless.set_value(); }));
    // Waiting for the save and then pumping gives a report the chance to arrive; without both
    // steps the unchanged count would prove nothing.
    ASSERT_EQ(nameless.get_future().wait_for(kDeadline), std::future_status::ready);
    CefDoMessageLoopWork();
    EXPECT_EQ(added.size(), 1u);
}

TEST_F(RequestHandlerTest, CookiesOfAFilterThatIsGoneAreNotReported) {
    auto& jar = Singleton<vel::services::qtUtils::CookieJar>::createDerived<vel::services::qtUtils::CookieJar>(
            std::make_unique<ReportingCookieManager>());
    int added = 0;
    listen(jar.cookieManager()->cookieAdded, [&](const vel::services::qtUtils::Cookie&) { ++added; });
    CefRefPtr<CefCookieAccessFilter> filter = new CookieAccessFilter;
    CefCookie cookie;
    cookie.name = "n";
    cookie.value = "secret-value";
    std::promise<void> saved;
    ASSERT_TRUE(cefstandin::saveCookieOnIo(filter, browser, cookie, [&](bool) { saved.set_value(); }));
    ASSERT_EQ(saved.get_future().wait_for(kDeadline), std::future_status::ready);
    // The save has run on the IO thread but its report is still queued. The test lets go of its
    // reference before it pumps, so the queued work finds the filter gone, leaves the listener
    // alone and logs the cookie's name.
    filter = nullptr;
    CefDoMessageLoopWork();
    EXPECT_EQ(added, 0);
    const auto lines = linesWith("Lifetime ended, do not notify about new cookie, name=[n]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::DEBUG);
    // The skipped report names the cookie, but its value must not appear in any log line.
    EXPECT_TRUE(linesWith("secret-value").empty());
}

}  // namespace
