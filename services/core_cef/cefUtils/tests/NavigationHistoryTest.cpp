/*
 * Drives NavigationHistory over lists of visited URLs set on a cefstandin browser. The tests check
 * how many entries a back or forward step spans, which script carries the step out, and what is
 * answered when there are no entries. The fixture puts the sign-in settings in place before a
 * history is built, and the step counts depend on them.
 */
#include <vel/services/cefUtils/NavigationHistory.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>

#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>
#include <cef/CefNavigation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;
using vel::services::cefUtils::NavigationHistory;

constexpr const char* kLogin = "https://login.example.test/connect";
constexpr const char* kNotVisited = "Navigation history not fully visited.";

class NavigationHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = &Singleton<ConfigSystem>::create();
        config->set("app.login.url", kLogin, ConfigScope::App);
        config->set("app.signinSite", "signin.example.test", ConfigScope::App);
        cefstandin::reset();
        browser = cefstandin::createBrowser(nullptr);
        // Tests compare script runs by exact count and index, so the list is emptied once the
        // browser exists.
        cefstandin::clearScriptRuns();
    }
    void TearDown() override { Singleton<ConfigSystem>::destroy(); }

    // Constructed before SetUp runs, so an assert raised there would count too; the test that
    // expects exactly four reports relies on there being none.
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(NavigationHistoryTest, StepsSkipPagesThatMustNotBeRevisited) {
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        int current;
        size_t back;
        size_t forward;
    };
    // A count is the distance to the nearest permitted entry, not the number of permitted entries.
    // In "forward", from index 1 the http page at 2 is passed over and 3 is reached, giving 2. The
    // current page counts as well: in "current is http" both neighbours are https, yet both
    // answers are 0. In "commerce mode mismatch skipped" index 1 lacks the query that the current
    // page has, so back goes from 2 to 0.
    const Case cases[] = {
            {"plain", {"https://a.test/", "https://b.test/", "https://c.test/"}, 2, 1, 0},
            {"login skipped", {"https://a.test/", std::string(kLogin) + "?x=1", "https://c.test/"}, 2, 2, 0},
            {"http not allowed", {"http://a.test/", "https://b.test/"}, 1, 0, 0},
            {"current is http", {"https://a.test/", "http://b.test/", "https://c.test/"}, 1, 0, 0},
            {"current on sign-in site",
             {"https://a.test/", "https://signin.example.test/p", "https://c.test/"},
             1,
             0,
             0},
            {"sign-in site skipped", {"https://a.test/", "https://signin.example.test/p", "https://c.test/"}, 0, 0, 2},
            {"commerce mode mismatch skipped",
             {"https://a.test/?nocommerce=true", "https://b.test/", "https://c.test/?nocommerce=true"},
             2,
             2,
             0},
            {"qrc page skipped", {"https://a.test/", "qrc:///index.html", "https://c.test/"}, 1, 0, 0},
            {"forward", {"https://a.test/", "https://b.test/", "http://c.test/", "https://d.test/"}, 1, 1, 2},
    };
    for (const Case& c : cases) {
        cefstandin::setNavigationEntries(browser, c.urls, c.current);
        NavigationHistory history(browser);
        EXPECT_EQ(history.getNumPagesToGoBack(), c.back) << c.name;
        EXPECT_EQ(history.getNumPagesToGoForward(), c.forward) << c.name;
        EXPECT_EQ(history.canGoBack(), c.back != 0) << c.name;
        EXPECT_EQ(history.canGoForward(), c.forward != 0) << c.name;
    }
    // Each row has entries, so none of the visits may end incomplete.
    EXPECT_EQ(asserts.count(kNotVisited), 0u);
}

TEST_F(NavigationHistoryTest, NavigateRunsHistoryGoInTheMainFrame) {
    // From index 2 the login page at 1 is skipped, so back is go(-2) to 0 and forward is go(2) to
    // 2 again. The next step is go(1) to 3, the last entry. A new history is built for each step
    // because the index has moved.
    cefstandin::setNavigationEntries(browser, {"https://a.test/", kLogin, "https://c.test/", "https://d.test/"}, 2);
    NavigationHistory(browser).goBack();
    EXPECT_EQ(cefstandin::currentNavigationIndex(browser), 0);
    NavigationHistory(browser).goForward();
    EXPECT_EQ(cefstandin::currentNavigationIndex(browser), 2);
    NavigationHistory(browser).goForward();
    EXPECT_EQ(cefstandin::currentNavigationIndex(browser), 3);
    NavigationHistory(browser).goForward();  // nothing ahead: no script

    const auto runs = cefstandin::scriptRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].code, "window.history.go(-2)");
    EXPECT_EQ(runs[1].code, "window.history.go(2)");
    EXPECT_EQ(runs[2].code, "window.history.go(1)");
    for (const auto& run : runs) {
        EXPECT_EQ(run.browser, browser->GetIdentifier());
        EXPECT_EQ(run.scriptUrl, "");
        EXPECT_EQ(run.startLine, 0);
    }

    // At index 3 there is a permitted page behind, so the missing main frame is the only reason
    // that no fourth script runs.
    cefstandin::setNoMainFrame(browser, true);
    NavigationHistory(browser).goBack();
    cefstandin::setNoMainFrame(browser, false);
    EXPECT_EQ(cefstandin::scriptRuns().size(), 3u);
}

// Index 1 has an https page on either side, which would give one step each way with the fixture's
// login URL. With an empty one even a plain https address is refused.
TEST_F(NavigationHistoryTest, EmptyLoginUrlAllowsNothing) {
    config->set("app.login.url", "", ConfigScope::App);
    cefstandin::setNavigationEntries(browser, {"https://a.test/", "https://b.test/", "https://c.test/"}, 1);
    NavigationHistory history(browser);
    EXPECT_FALSE(history.canGoBack());
    EXPECT_FALSE(history.canGoForward());
    EXPECT_FALSE(history.isNavigationAllowed("https://a.test/"));
}

TEST_F(NavigationHistoryTest, NoEntriesReportsTheIncompleteVisitAndAnswersZero) {
    // No entries were set on this browser, so each count asked for reports the incomplete visit
    // and falls back to 0, and navigate runs no script.
    NavigationHistory history(browser);
    EXPECT_EQ(history.getNumPagesToGoBack(), 0u);
    EXPECT_EQ(history.getNumPagesToGoForward(), 0u);
    history.navigate(false);
    EXPECT_TRUE(cefstandin::scriptRuns().empty());
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 4u);  // back, forward, navigate and navigate's own back count
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Error);
        EXPECT_EQ(report.condition, "mVisitedAll");
        EXPECT_EQ(report.message, kNotVisited);
    }
    EXPECT_EQ(reports[0].function, "getNumPagesToGoBack");
    EXPECT_EQ(reports[1].function, "getNumPagesToGoForward");
    EXPECT_EQ(reports[2].function, "navigate");
}

}  // namespace
