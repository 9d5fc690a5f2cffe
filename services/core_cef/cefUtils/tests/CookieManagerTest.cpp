#include "BrowserServicesFixture.h"

#include <vel/services/cefUtils/CookieManager.h>

#include <cef/CefCookie.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cefUtils;
using cefservices::BrowserServicesTest;
using vel::LogSeverity;
using vel::services::qtUtils::Cookie;

class CookieManagerTest : public BrowserServicesTest {
protected:
    void SetUp() override {
        BrowserServicesTest::SetUp();
        manager.init();
        store = getSharedRequestContext()->GetCookieManager(nullptr);
        services->logger.clear();
    }
    void TearDown() override {
        store = nullptr;
        BrowserServicesTest::TearDown();
    }

    static Cookie cookie(std::string name, std::string value, std::string domain, std::string path, bool secure) {
        Cookie c;
        c.name = std::move(name);
        c.value = std::move(value);
        c.domain = std::move(domain);
        c.path = std::move(path);
        c.secure = secure;
        return c;
    }

    CookieManager manager;
    CefRefPtr<CefCookieManager> store;
};

TEST_F(CookieManagerTest, SetCookieUrlsDomainsAndLines) {
    struct Case {
        const char* what;
        Cookie cookie;
        std::string url;
        bool requested;
        std::string requestedUrl;
        std::string sentDomain;
        std::vector<std::string> lines;  // WARN, INFO and DEBUG lines after the pump
    };
    const Case cases[] = {
            {"empty name: nothing", cookie("", "v", ".example.test", "/", true), "", false, "", "", {}},
            {"domain cookie without URL",
             cookie("sid", "secret", ".example.test", "/a", true),
             "",
             true,
             "https://example.test/a",
             ".example.test",
             {"INFO Cookie provided without a URL [sid], creating from contents", "DEBUG Cookie [sid] set requested",
              "DEBUG Cookie [sid] has been set successfully"}},
            {"host cookie without URL",
             cookie("sid", "secret", "example.test", "/a", true),
             "",
             true,
             "https://example.test/a",
             "",
             {"INFO Cookie provided without a URL [sid], creating from contents", "DEBUG Cookie [sid] set requested",
              "DEBUG Cookie [sid] has been set successfully"}},
            {"no URL, no domain",
             cookie("sid", "secret", "", "/", false),
             "",
             true,
             "",
             "",
             {"WARN Cookie provided without a URL [sid], unable to generate when domain unset",
              "WARN Failed to request the cookie set [sid]"}},
            {"URL given",
             cookie("sid", "secret", "", "/", false),
             "http://other.test/x",
             true,
             "http://other.test/x",
             "",
             {"DEBUG Cookie [sid] set requested", "DEBUG Cookie [sid] has been set successfully"}},
    };
    for (const Case& c : cases) {
        services->logger.clear();
        const size_t before = store->setRequests().size();
        manager.setCookie(c.cookie, c.url);
        CefDoMessageLoopWork();
        const auto requests = store->setRequests();
        ASSERT_EQ(requests.size(), before + (c.requested ? 1 : 0)) << c.what;
        if (c.requested) {
            EXPECT_EQ(requests.back().url, c.requestedUrl) << c.what;
            EXPECT_EQ(requests.back().cookie.domain.ToString(), c.sentDomain) << c.what;
            EXPECT_EQ(requests.back().cookie.value.ToString(), c.cookie.value) << c.what;
        } else {
            EXPECT_TRUE(lines().empty()) << c.what;
        }
        EXPECT_EQ(messages({LogSeverity::WARN, LogSeverity::INFO, LogSeverity::DEBUG}), c.lines) << c.what;
        for (const auto& line : lines()) {
            EXPECT_EQ(line.message.find("secret"), std::string::npos) << c.what << ": " << line.message;
        }
    }
    // The host cookie landed for the URL's host.
    bool hostOnly = false;
    for (const CefCookie& stored : store->cookies()) hostOnly |= stored.domain.ToString() == "example.test";
    EXPECT_TRUE(hostOnly);
}

TEST_F(CookieManagerTest, RemoveNeedsNameAndValue) {
    manager.setCookie(cookie("sid", "v", ".example.test", "/", true), "");
    CefDoMessageLoopWork();
    services->logger.clear();
    manager.removeCookie(cookie("sid", "", ".example.test", "/", true), "");
    manager.removeCookiesByName("");
    CefDoMessageLoopWork();
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(store->cookies().size(), 1u);

    manager.removeCookie(cookie("sid", "v", ".example.test", "/", true), "");
    CefDoMessageLoopWork();
    EXPECT_TRUE(store->cookies().empty());
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Cookie [sid] has been deleted successfully"));
    manager.removeCookie(cookie("sid", "v", ".example.test", "/", true), "");
    CefDoMessageLoopWork();
    EXPECT_TRUE(logged(LogSeverity::WARN, "Failed to deleted cookie [sid]"));
}

TEST_F(CookieManagerTest, FindCallsBackExactlyOnce) {
    manager.setCookie(cookie("remid", "first", ".a.test", "/", true), "");
    manager.setCookie(cookie("REMID", "other", ".a.test", "/", true), "");
    manager.setCookie(cookie("remid", "second", ".b.test", "/", true), "");
    CefDoMessageLoopWork();

    std::vector<std::optional<Cookie>> found;
    manager.findCookiesByName("remid", [&](std::optional<Cookie> c) { found.push_back(std::move(c)); });
    EXPECT_TRUE(found.empty());
    CefDoMessageLoopWork();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].has_value());
    EXPECT_EQ(found[0]->value, "first");

    found.clear();
    manager.findCookiesByName("none", [&](std::optional<Cookie> c) { found.push_back(std::move(c)); });
    EXPECT_TRUE(found.empty());
    CefDoMessageLoopWork();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].has_value());

    // Without a store: WARN and the empty answer at once.
    found.clear();
    manager.shutdown();
    manager.findCookiesByName("remid", [&](std::optional<Cookie> c) { found.push_back(std::move(c)); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].has_value());
    EXPECT_TRUE(logged(LogSeverity::WARN, "Failed to find cookie by name [remid], no cookie manager"));
}

TEST_F(CookieManagerTest, ACompletionThatThrowsIsLoggedAndDropped) {
    CefRefPtr<CookieVisitor> visitor =
            new CookieVisitor(false, nullptr, [] { throw std::runtime_error("completion broke"); });
    visitor = nullptr;
    EXPECT_TRUE(logged(LogSeverity::ERROR, "Cookie visit completion failed: [completion broke]"));
}

TEST_F(CookieManagerTest, ExpiryConversions) {
    // 2030-01-02T03:04:05Z, as coreutils' date counts it.
    const auto date = Quarn::Test::RunCommand({"date", "-u", "-d", "2030-01-02T03:04:05Z", "+%s"});
    ASSERT_TRUE(date.ok()) << date.err;
    const int64_t unixSeconds = std::stoll(date.out);
    Cookie c = cookie("sid", "v", ".example.test", "/", true);
    c.expires = std::chrono::system_clock::from_time_t(static_cast<time_t>(unixSeconds));

    const CefCookie cef = toCefCookie(c);
    ASSERT_EQ(cef.has_expires, 1);
    EXPECT_EQ(cef.expires.val, (unixSeconds + 11'644'473'600) * 1'000'000);  // microseconds since 1601
    EXPECT_EQ(fromCefCookie(cef).expires, c.expires);

    cefstandin::setTimeConversionsFail(true);
    EXPECT_EQ(toCefCookie(c).has_expires, 0);
    EXPECT_FALSE(fromCefCookie(cef).expires.has_value());
    cefstandin::setTimeConversionsFail(false);
}

TEST_F(CookieManagerTest, InitWaitsForTheRuntimeAndFiresOnce) {
    CookieManager fresh;
    int fired = 0;
    fresh.initialized.addListener({[&] { ++fired; }, vel::foundation::Event<>::nextId(), {}});
    detail::setInitialized(false);
    fresh.init();
    EXPECT_TRUE(logged(LogSeverity::INFO, "Skipping CEF cookie manager init because CEF is not initialized"));
    EXPECT_EQ(fired, 0);
    fresh.setCookie(cookie("sid", "v", ".example.test", "/", true), "");
    EXPECT_TRUE(logged(LogSeverity::WARN, "Failed to set cookie [sid], no cookie manager"));

    detail::setInitialized(true);
    fresh.init();
    EXPECT_EQ(fired, 1);

    cefstandin::setCookieManagerAvailable(getSharedRequestContext(), false);
    fresh.init();
    EXPECT_TRUE(logged(LogSeverity::WARN, "Failed to get CefCookieManager from request context"));
    EXPECT_EQ(fired, 1);
}

TEST_F(CookieManagerTest, DiscardAndShutdown) {
    manager.setCookie(cookie("a", "1", ".example.test", "/", true), "");
    manager.setCookie(cookie("b", "2", ".other.test", "/", true), "");
    manager.discard();
    EXPECT_TRUE(store->cookies().empty());
    EXPECT_TRUE(logged(LogSeverity::INFO, "Cookies discarded"));

    EXPECT_EQ(store->flushes(), 0);
    manager.shutdown();
    EXPECT_EQ(store->flushes(), 1);
    manager.shutdown();
    EXPECT_EQ(store->flushes(), 1);
    manager.discard();
    EXPECT_TRUE(logged(LogSeverity::WARN, "Failed to discard all cookies, no cookie manager"));
}

}  // namespace
