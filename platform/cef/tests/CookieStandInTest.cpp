#include <cef/Cef.h>
#include <cef/CefCookie.h>
#include <cef/CefRequestContext.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Deleted : public CefDeleteCookiesCallback {
public:
    explicit Deleted(std::vector<int>& out) : mOut(out) {}
    void OnComplete(int numDeleted) override { mOut.push_back(numDeleted); }

private:
    std::vector<int>& mOut;
    IMPLEMENT_REFCOUNTING(Deleted);
};

CefCookie named(const std::string& name, const std::string& domain) {
    CefCookie cookie;
    cookie.name = name;
    cookie.value = "v";
    cookie.domain = domain;
    cookie.path = "/";
    return cookie;
}

TEST(TimeConversionStandIn, AgreesWithCoreutilsAndRefusesWhatItCannotHold) {
    for (const char* date : {"1601-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "2000-02-29T23:59:59Z",
                             "2030-01-02T03:04:05Z", "2262-04-11T23:47:16Z"}) {
        const auto out = Quarn::Test::RunCommand({"date", "-u", "-d", date, "+%s %Y %m %d %H %M %S %w"});
        ASSERT_TRUE(out.ok()) << out.err;
        long long seconds = 0;
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, w = 0;
        ASSERT_EQ(sscanf(out.out.c_str(), "%lld %d %d %d %d %d %d %d", &seconds, &y, &mo, &d, &h, &mi, &s, &w), 8);
        cef_time_t broken;
        ASSERT_EQ(cef_time_from_timet(static_cast<time_t>(seconds), &broken), 1) << date;
        EXPECT_EQ(broken.year, y) << date;
        EXPECT_EQ(broken.month, mo) << date;
        EXPECT_EQ(broken.day_of_month, d) << date;
        EXPECT_EQ(broken.hour, h) << date;
        EXPECT_EQ(broken.minute, mi) << date;
        EXPECT_EQ(broken.second, s) << date;
        EXPECT_EQ(broken.day_of_week, w) << date;
        cef_basetime_t base;
        ASSERT_EQ(cef_time_to_basetime(&broken, &base), 1) << date;
        EXPECT_EQ(base.val, (seconds + 11'644'473'600LL) * 1'000'000) << date;
        cef_time_t back;
        time_t again = 0;
        ASSERT_EQ(cef_time_from_basetime(base, &back), 1) << date;
        ASSERT_EQ(cef_time_to_timet(&back, &again), 1) << date;
        EXPECT_EQ(static_cast<long long>(again), seconds) << date;
    }

    cef_time_t out;
    EXPECT_EQ(cef_time_from_timet(static_cast<time_t>(-11'644'473'601LL), &out), 0);  // 1600
    cef_time_t bad{2030, 2, 0, 30, 0, 0, 0, 0};
    cef_basetime_t base;
    EXPECT_EQ(cef_time_to_basetime(&bad, &base), 0);
    EXPECT_EQ(cef_time_from_basetime(cef_basetime_t{-1}, &out), 0);
}

TEST(CookieStoreStandIn, HostOnlyDomainsAndAnswersAtTheNextLoopWork) {
    cefstandin::reset();
    CefRefPtr<CefCookieManager> store = cefstandin::createRequestContext()->GetCookieManager(nullptr);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->SetCookie("", named("a", ".example.test"), nullptr));
    EXPECT_FALSE(store->SetCookie("https://x.test/", named("", ""), nullptr));
    ASSERT_TRUE(store->SetCookie("https://WWW.Example.test:8443/p", named("host", ""), nullptr));
    ASSERT_TRUE(store->SetCookie("https://example.test/", named("dom", ".example.test"), nullptr));
    ASSERT_TRUE(store->SetCookie("https://other.test/", named("dom", ".other.test"), nullptr));
    ASSERT_EQ(store->cookies().size(), 3u);
    EXPECT_EQ(store->cookies()[0].domain.ToString(), "www.example.test");

    std::vector<int> deleted;
    ASSERT_TRUE(store->DeleteCookies("https://www.example.test/", "", new Deleted(deleted)));
    EXPECT_TRUE(deleted.empty());
    CefDoMessageLoopWork();
    EXPECT_EQ(deleted, std::vector<int>{2});
    ASSERT_TRUE(store->DeleteCookies("", "dom", new Deleted(deleted)));
    CefDoMessageLoopWork();
    EXPECT_EQ(deleted, (std::vector<int>{2, 1}));
    EXPECT_TRUE(store->cookies().empty());
    cefstandin::shutdown();
}

}  // namespace
