/*
 * Tests the cookie helpers: conversion to and from Qt's cookies, parsing, the log and header
 * texts, and the detection of the remember-me cookie. The Cookies fixture records log lines and
 * assert reports, so tests can check what was reported as well as what was returned. RememberMe
 * adds a local HTTP server in a child process, whose Set-Cookie headers reach the code by way of
 * Qt's network stack. Jar and configuration are singletons that a test creates only when it needs
 * them.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/Cookies.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <clocale>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::qtUtils;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;
using namespace std::chrono_literals;

// A jar that counts what it is told.
class RecordingJar : public CookieJar {
public:
    void setRememberMe(bool remember) override {
        // Recorded before the base class runs, so each call counts even when it changes nothing;
        // the base call keeps rememberMe() working for the tests that read it.
        calls.push_back(remember);
        CookieJar::setRememberMe(remember);
    }
    std::vector<bool> calls;
};

// Counts from the Unix epoch: at(1704164645) is Tue, 02 Jan 2024 03:04:05 UTC, the date the header
// test expects.
std::chrono::system_clock::time_point at(int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

class Cookies : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    }
    void TearDown() override {
        // A test may have created neither jar nor configuration, hence the checks. The logger is
        // created for every test and goes last, so it is still there while the other two are
        // destroyed.
        if (Singleton<CookieJar>::getMutableUnchecked() != nullptr) Singleton<CookieJar>::destroy();
        if (Singleton<vel::config::ConfigSystem>::getMutableUnchecked() != nullptr) {
            Singleton<vel::config::ConfigSystem>::destroy();
        }
        Singleton<vel::ILogger>::destroy();
    }

    std::vector<vel::foundation::testing::LogLine> logLines() const {
        // The cast holds because SetUp registers a RecordingLogger as the logger; a test that puts
        // another type in its place must not call this.
        return static_cast<vel::foundation::testing::RecordingLogger&>(Singleton<vel::ILogger>::getMutable()).lines();
    }

    AssertRecorder asserts;
};

TEST_F(Cookies, UrlsAndDomainCookies) {
    Cookie cookie;
    cookie.domain = ".H";
    cookie.path = "/a";
    cookie.secure = true;
    // The leading dot of the domain is dropped, its case is kept, and secure alone decides between
    // https and http.
    EXPECT_EQ(getCookieUrl(cookie), "https://H/a");
    cookie.secure = false;
    EXPECT_EQ(getCookieUrl(cookie), "http://H/a");
    EXPECT_TRUE(isDomainCookie(cookie));
    cookie.domain = "host.test";
    cookie.path = "x";
    // The path is appended as it stands: no slash is put between host and "x".
    EXPECT_EQ(getCookieUrl(cookie), "http://host.testx");
    EXPECT_FALSE(isDomainCookie(cookie));

    cookie.domain.clear();
    EXPECT_FALSE(isDomainCookie(cookie));
    EXPECT_EQ(getCookieUrl(cookie), "");
    // Exactly one report shows that getCookieUrl complained about the empty domain while
    // isDomainCookie, asked just before, accepted it silently.
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "!cookie.domain.empty()");
    EXPECT_EQ(asserts.reports()[0].function, "getCookieUrl");
    EXPECT_EQ(asserts.reports()[0].message, "Empty domain value");
}

TEST_F(Cookies, RoundTripsThroughQtAndEqualityLeavesTheFlagsOut) {
    // The explicit length 3 keeps the zero byte inside the value; built from the literal alone,
    // the string would end after "v".
    Cookie cookie{"n", std::string("v\0w", 3), ".d.test", "/p", at(1704164645), true, true};
    EXPECT_EQ(fromQNetworkCookie(toQNetworkCookie(cookie)), cookie);
    const Cookie back = fromQNetworkCookie(toQNetworkCookie(cookie));
    // Equality ignores secure and httpOnly, so the comparison above would pass even if the
    // conversion lost them; they need checks of their own.
    EXPECT_TRUE(back.secure);
    EXPECT_TRUE(back.httpOnly);
    EXPECT_EQ(back.value.size(), 3u);

    cookie.expires.reset();
    const Cookie session = fromQNetworkCookie(toQNetworkCookie(cookie));
    EXPECT_FALSE(session.expires.has_value());
    EXPECT_EQ(session, cookie);

    Cookie other = cookie;
    other.secure = !cookie.secure;
    other.httpOnly = !cookie.httpOnly;
    EXPECT_EQ(other, cookie);
    // cookie has no expiry at this point, so giving the copy one is the single difference that
    // equality can see.
    other.expires = at(1);
    EXPECT_FALSE(other == cookie);

    // The raw form is Qt's own.
    EXPECT_EQ(toRawString(cookie), toQNetworkCookie(cookie).toRawForm(QNetworkCookie::Full).toStdString());
}

TEST_F(Cookies, ParsingOneOrSeveral) {
    // Empty text gives a default cookie and no report; the check for an empty report list further
    // down covers this call too.
    EXPECT_EQ(parseCookie(""), Cookie{});
    const Cookie one = parseCookie("a=1; Domain=.x.test; Path=/p; Secure");
    EXPECT_EQ(one.name, "a");
    EXPECT_EQ(one.value, "1");
    EXPECT_EQ(one.domain, ".x.test");
    EXPECT_TRUE(one.secure);
    EXPECT_TRUE(asserts.reports().empty());

    // Two cookies in one text are a reported misuse, yet the first one is still returned.
    const Cookie first = parseCookie("a=1\nb=2");
    EXPECT_EQ(first.name, "a");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "cookies.size() <= 1");
    EXPECT_EQ(asserts.reports()[0].function, "parseCookie");
    EXPECT_EQ(asserts.reports()[0].message, "Parsing of multiple cookies is not allowed");

    const std::vector<QNetworkCookie> all = parseCookies("a=1\nb=2; Domain=.own.test", "https://H.example:8/x");
    ASSERT_EQ(all.size(), 2u);
    // The cookie without a domain takes the URL's host, in lower case and without the port; the
    // other keeps the domain it names.
    EXPECT_EQ(all[0].domain().toStdString(), "h.example");
    EXPECT_EQ(all[1].domain().toStdString(), ".own.test");
}

TEST_F(Cookies, LogAndHeaderTexts) {
    Cookie cookie{"a", "b", "D", "/", at(1704164645), true, false};
    const std::string log = toLogString(cookie);
    EXPECT_EQ(log, "name=[a], domain=[D], path=[/], secure=[true], http-only=[false]");
    cookie.value = "secret-value";
    // The value may be a login secret, so it must not show up in the log text at all, not just be
    // missing from the expected format.
    EXPECT_EQ(toLogString(cookie).find("secret"), std::string::npos);
    cookie.value = "b";

    // The day and month names are the C library's: these are the C locale's.
    const std::string oldLocale = std::setlocale(LC_TIME, nullptr);
    // The old name was copied into a string first, since a later setlocale call may overwrite the
    // buffer it returns. The checks up to the restoring call are EXPECTs, which do not leave the
    // test, so the locale is put back even when one fails.
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(toHeaderString(cookie),
              "a=b; Expires=Tue, 02 Jan 2024 03:04:05 UTC; Path=/; Secure; Domain=D; SameSite=None");
    cookie.httpOnly = true;
    cookie.secure = false;
    EXPECT_EQ(toHeaderString(cookie),
              "a=b; Expires=Tue, 02 Jan 2024 03:04:05 UTC; Path=/; HttpOnly; Domain=D; SameSite=None");

    std::setlocale(LC_TIME, oldLocale.c_str());

    cookie.expires.reset();
    // A cookie without expiry counts as invalid for the header text: the result is empty and
    // exactly one error is logged.
    EXPECT_EQ(toHeaderString(cookie), "");
    const auto lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.severity == vel::LogSeverity::ERROR &&
                                       l.message == "Attempting to create string from invalid cookie";
                            }),
              1);
}

// Answers every GET with a 302 that sets the cookies one Set-Cookie header each; writes its port
// to the file it is given.
constexpr const char* kRedirectServer = R"PY(
import signal, sys
from http.server import HTTPServer, BaseHTTPRequestHandler
signal.alarm(120)
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(302)
        self.send_header('Location', '/elsewhere')
        for cookie in ['remid=abc; Domain=.example.test; Path=/; Secure', 'REMID=x', 'remid=', 'a=1']:
            self.send_header('Set-Cookie', cookie)
        self.send_header('Content-Length', '0')
        self.end_headers()
server = HTTPServer(('127.0.0.1', 0), Handler)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
server.serve_forever()
)PY";

// Starts the redirect server before each test and stops it afterwards.
class RememberMe : public Cookies {
protected:
    void SetUp() override {
        Cookies::SetUp();
        const std::string portFile = dir / "port";
        // The words after the script become $0, $1 and $2: the interpreter, the server's source
        // and the port file. The server runs in the background with its streams redirected, so it
        // does not hold the command's output open, and echo $! prints its process id.
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kRedirectServer, portFile});
        pid = std::atoi(started.out.c_str());
        // The server binds to a free port and renames a finished temporary file into place, so a
        // half-written number is never read. atoi gives 0 for text without a number, which keeps
        // the loop going, for 2000 waits of 10 ms or about 20 seconds at most.
        for (int i = 0; i < 2000 && port == 0; ++i) {
            port = std::atoi(Quarn::Test::ReadFile(portFile).c_str());
            if (port == 0) std::this_thread::sleep_for(10ms);
        }
        // A fatal failure in SetUp skips the test body, but TearDown still runs and stops the
        // process.
        ASSERT_NE(port, 0) << "the redirect server did not start";
    }
    void TearDown() override {
        // The check matters: kill with a pid of 0 would signal the test's own process group.
        // Should the test die before this point, the server's alarm ends it after 120 seconds.
        if (pid > 0) kill(pid, SIGTERM);
        Cookies::TearDown();
    }

    // The raw Set-Cookie headers of the 302, and the request's URL.
    std::vector<std::string> fetchSetCookies(std::string& url) {
        url = "http://127.0.0.1:" + std::to_string(port) + "/login";
        QNetworkAccessManager manager;
        QNetworkRequest request{QUrl(QString::fromStdString(url))};
        // The cookies are on the 302 itself, so the redirect must not be followed. The server
        // answers every path with the same redirect, so following it would never reach a final
        // page.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        std::vector<std::string> headers;
        // Qt joins the Set-Cookie headers of one answer with line feeds.
        for (const auto& [name, value] : reply->rawHeaderPairs()) {
            // Header names are case-insensitive, so the name is lowered before comparing.
            if (name.toLower() != "set-cookie") continue;
            for (const QByteArray& header : value.split('\n')) headers.push_back(header.toStdString());
        }
        reply->deleteLater();
        return headers;
    }

    Quarn::Test::TempDir dir{"cookies"};
    int pid = 0;
    int port = 0;
};

TEST_F(RememberMe, OnlyTheExactNameWithAValueIsRemembered) {
    std::string url;
    const std::vector<std::string> headers = fetchSetCookies(url);
    // Fatal, because headers[3] is read further down.
    ASSERT_EQ(headers.size(), 4u);

    // No jar: nothing happens.
    for (const std::string& header : headers) detectRememberMeCookie(header, url);

    // From here on a jar exists, so detection has somewhere to report to.
    auto& jar = Singleton<CookieJar>::createDerived<RecordingJar>();
    std::vector<bool> seen;
    for (const std::string& header : headers) {
        // Comparing the number of calls before and after tells which header caused one. The four
        // are remid=abc, REMID=x, remid= and a=1: the second differs in case, the third has no
        // value, the fourth has another name.
        const size_t before = jar.calls.size();
        detectRememberMeCookie(header, url);
        seen.push_back(jar.calls.size() > before);
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false}));
    // Still true after three headers that did not match: a miss leaves the setting alone instead
    // of clearing it.
    EXPECT_TRUE(jar.rememberMe());

    // A cookie without a domain gets the request's host.
    const std::vector<QNetworkCookie> plain = parseCookies(headers[3], url);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].domain().toStdString(), "127.0.0.1");

    // Several cookies in one text: the first match stops the search.
    jar.calls.clear();
    detectRememberMeCookie("remid=1\nremid=2", url);
    EXPECT_EQ(jar.calls, std::vector<bool>{true});
}

TEST_F(RememberMe, TheNameIsReadFromTheConfigurationAtEachCall) {
    auto& jar = Singleton<CookieJar>::createDerived<RecordingJar>();
    auto& config = Singleton<vel::config::ConfigSystem>::createDerived<vel::config::ConfigSystem>();
    // Replaces the name that applies without configuration, so remid=abc, which matched in the
    // test above, is now ignored and REMID=x counts. The texts are passed in directly; the server
    // is not asked.
    config.set("browser.rememberMeCookie", "REMID", vel::config::ConfigScope::App);
    detectRememberMeCookie("remid=abc", "http://h/");
    EXPECT_TRUE(jar.calls.empty());
    detectRememberMeCookie("REMID=x", "http://h/");
    EXPECT_EQ(jar.calls, std::vector<bool>{true});
}

}  // namespace
