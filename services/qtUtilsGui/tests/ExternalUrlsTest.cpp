/*
 * Checks the helpers that decide where a URL may go: matching hosts against configured lists,
 * cutting a URL down to its base, turning qrc URLs into resource paths, and choosing and calling
 * the system browser. Plain tests pass their inputs in directly. The fixture creates the
 * ConfigSystem singleton, fills both host lists and registers UrlCatcher as the desktop handler,
 * so a URL that gets through ends up in a vector. RecordingServices collects log lines and
 * telemetry events, which is how a refusal becomes visible.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/ExternalUrls.h>

#include <quarn/test/QtGuiApplication.h>

#include <QDesktopServices>
#include <QObject>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vel::services::qtUtils;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;

// Stands in for the desktop's handler of one scheme.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    std::vector<std::string> opened;

public slots:
    // QDesktopServices calls this by the name given in SetUp, so it must stay a slot taking one
    // QUrl; a rename would still compile but no longer be reached.
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// The host lists are read once per process: every test sets the same values before its first use.
class ExternalUrls : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<vel::config::ConfigSystem>::create();
        // The space after the comma matters: other.test is opened further down, which works only
        // if the items are trimmed.
        config->set("browser.allowedSites", "allowed.test, other.test", vel::config::ConfigScope::App);
        config->set("app.allowWebChannelOnUrlsFromHosts", "channel.test,", vel::config::ConfigScope::App);
        // The schemes that must be refused are caught too, so a URL let through by mistake would
        // show up in the catcher instead of reaching the desktop.
        for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    }
    void TearDown() override {
        // Handlers are registered for the whole process while the catcher belongs to one test, so
        // they are taken out here, while the catcher still exists.
        for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    static constexpr const char* kSchemes[] = {"http", "https", "smb", "file"};

    RecordingServices services;
    vel::config::ConfigSystem* config = nullptr;
    UrlCatcher catcher;
};

TEST(HostLists, MatchAtDotBoundariesIgnoringCase) {
    struct Case {
        std::vector<std::string> list;
        std::string host;
        bool matches;
    };
    const Case cases[] = {
            {{"EXAMPLE.TEST"}, "example.test", true},
            {{"EXAMPLE.TEST"}, "a.example.test", true},
            {{"EXAMPLE.TEST"}, "A.Example.Test", true},
            {{"EXAMPLE.TEST"}, "aexample.test", false},
            {{"EXAMPLE.TEST"}, "example.test.x", false},
            {{"EXAMPLE.TEST"}, "", false},
            {{".example.test"}, "example.test", true},
            {{"x.test", ".example.test"}, "b.example.test", true},
            // A stray comma leaves an empty item, which admits nothing.
            {{"a.test", ""}, "a.test", true},
            {{"a.test", ""}, "x.", false},
            {{"a.test", ""}, "attacker.example.", false},
            {{}, "a.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(matchesHostList(c.host, c.list), c.matches);
        // The two functions differ for an empty host alone: the first refuses it, the second
        // accepts it whatever the list holds.
        EXPECT_EQ(matchesHostListOrEmpty(c.host, c.list), c.matches || c.host.empty());
    }
}

TEST(HostLists, OnlyValidNonLocalUrlsAreAllowed) {
    const std::vector<std::string> hosts = {"allowed.test"};
    EXPECT_TRUE(isUrlAllowed(QUrl("https://www.allowed.test/x"), hosts));
    // The scheme is left to the caller.
    EXPECT_TRUE(isUrlAllowed(QUrl("smb://allowed.test/x"), hosts));
    // The host is on the list and the URL is valid, so the refusal can come only from its being a
    // local file. The ASSERT keeps the case from passing for the wrong reason.
    const QUrl local("file://allowed.test/etc/passwd");
    ASSERT_TRUE(local.isValid());
    EXPECT_FALSE(isUrlAllowed(local, hosts));
    // Brackets are reserved for IP literals, so QUrl rejects this one although the listed name is
    // in it.
    const QUrl invalid("http://[allowed.test]/");
    ASSERT_FALSE(invalid.isValid());
    EXPECT_FALSE(isUrlAllowed(invalid, hosts));
    // An empty URL has an empty host, which must not be taken as equal to the empty list item.
    EXPECT_FALSE(isUrlAllowed(QUrl(), {""}));
}

TEST(UrlHelpers, BaseUrlDropsQueryAndFragment) {
    RecordingServices services;
    EXPECT_EQ(getBaseUrl(QUrl("https://a.test:8443/p/q?code=SECRET&x=1#frag")), "https://a.test:8443/p/q");
    // User info stays in the base URL, as the port does above; just the query and the fragment go.
    EXPECT_EQ(getBaseUrl(std::string("https://user@a.test/p#frag")), "https://user@a.test/p");
    EXPECT_TRUE(services.logger.lines().empty());

    // A URL that does not parse gives an empty string and one ERROR line. The line must not carry
    // the query, since a query can hold credentials such as the code used here.
    EXPECT_EQ(getBaseUrl(std::string("http://[a.test]/p?code=SECRET")), "");
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    // rfind with position 0 can match at the start alone, so this is a "starts with" check.
    EXPECT_EQ(lines[0].message.rfind("Invalid url [", 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find("] provided"), std::string::npos);
    EXPECT_EQ(lines[0].message.find("SECRET"), std::string::npos);
}

TEST(UrlHelpers, ResourcePaths) {
    EXPECT_EQ(toResourcePath("qrc://app/index.html"), ":/app/index.html");
    EXPECT_EQ(toResourcePath("qrc:/a/b.html"), ":/a/b.html");
    EXPECT_EQ(toResourcePath("qrc://app"), ":/app");
    EXPECT_EQ(toResourcePath(""), ":/");
}

// Only "true", in any case, forces the external browser, and the first of repeated parameters
// counts. The QA flag fills in just where the query has no such parameter: external_browser=1
// stays unforced under the flag, while a plain /p becomes forced. A parameter inside the fragment
// does not count as one.
TEST_F(ExternalUrls, ExternalBrowserIsForcedByTheUrlsOwnFirstValue) {
    struct Case {
        const char* url;
        bool forced;
        bool forcedUnderQaFlag;
    };
    const Case cases[] = {
            {"https://a.test/p?external_browser=TRUE", true, true},
            {"https://a.test/p?external_browser=true&external_browser=1", true, true},
            {"https://a.test/p?external_browser=1", false, false},
            {"https://a.test/p?external_browser=1&external_browser=true", false, false},
            {"https://a.test/p", false, true},
            {"https://a.test/p#external_browser=true", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(c.url);
        // The config outlives the loop round, so the flag left at 1 by the previous case has to be
        // put back first.
        config->set("qa.openInExternalBrowser", "0", vel::config::ConfigScope::App);
        EXPECT_EQ(isForceExternalBrowser(url), c.forced);
        config->set("qa.openInExternalBrowser", "1", vel::config::ConfigScope::App);
        // A test hook: a release build never reads it.
        EXPECT_EQ(isForceExternalBrowser(url), vel::isConfigurableBuild ? c.forcedUnderQaFlag : c.forced);
        EXPECT_EQ(url, QUrl(c.url));
    }
}

TEST_F(ExternalUrls, OnlyWebUrlsOnAllowedSitesReachTheSystemBrowser) {
    openExternalUrl(QUrl("https://www.Allowed.test/x?y=1"));
    openExternalUrl(QUrl("http://other.test/"));
    EXPECT_EQ(catcher.opened, (std::vector<std::string>{"https://www.allowed.test/x?y=1", "http://other.test/"}));
    EXPECT_TRUE(services.telemetry.events().empty());
    EXPECT_TRUE(services.logger.lines().empty());

    struct Refused {
        const char* url;
        const char* host;
    };
    // Each row fails for another reason: a host that is not listed, a listed name at the front
    // instead of the end, a listed host with a scheme that is not for the web, and a local file,
    // whose empty host leaves the brackets in the message empty.
    const Refused refused[] = {
            {"https://evil.test/x", "evil.test"},
            {"https://allowed.test.evil.test/", "allowed.test.evil.test"},
            {"smb://allowed.test/share", "allowed.test"},
            {"file:///tmp/x", ""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.url);
        services.logger.clear();
        // The log is cleared for each row but the telemetry is not, so events are counted from
        // here.
        const size_t eventsBefore = services.telemetry.events().size();
        openExternalUrl(QUrl(r.url));
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, vel::LogSeverity::WARN);
        EXPECT_EQ(lines[0].message, std::string("Invalid or not allowed site url [") + r.host + "]");
        const auto events = services.telemetry.events();
        ASSERT_EQ(events.size(), eventsBefore + 1);
        EXPECT_EQ(events.back().getTaxonomy(), "browser.allowedSites.warning");
        EXPECT_EQ(events.back().getParams(),
                  (nlohmann::json{{"emsg", "Invalid or not allowed site url"}, {"url", r.host}}));
    }
    // Still the two URLs opened at the top: no refused one reached a handler.
    EXPECT_EQ(catcher.opened.size(), 2u);
}

// The two lists do not mix: allowed.test may be opened in the browser but gets no web channel. An
// empty host is accepted, as with matchesHostListOrEmpty.
TEST_F(ExternalUrls, WebChannelHostsComeFromTheirOwnList) {
    EXPECT_TRUE(isWebChannelAllowed("channel.test"));
    EXPECT_TRUE(isWebChannelAllowed("app.CHANNEL.test"));
    EXPECT_TRUE(isWebChannelAllowed(""));
    EXPECT_FALSE(isWebChannelAllowed("allowed.test"));
    // The list's trailing comma does not open it to trailing-dot hosts.
    EXPECT_FALSE(isWebChannelAllowed("attacker.example."));
}

}  // namespace

#include "ExternalUrlsTest.moc"
