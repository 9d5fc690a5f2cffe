#pragma once

// Back and forward that skip the pages a user must not return to: plain-HTTP pages, the login
// and sign-in pages, and pages of the other commerce mode. A snapshot of one browser's history,
// taken by the constructor; UI thread only.

#include <cef/CefBrowser.h>
#include <cef/CefNavigation.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vel::services::cefUtils {

class NavigationHistory;

// Fills the history while the browser visits its entries, during the constructor.
class NavVisitor : public CefNavigationEntryVisitor {
public:
    explicit NavVisitor(NavigationHistory* history) : mHistory(history) {}
    bool Visit(CefRefPtr<CefNavigationEntry> entry, bool current, int index, int total) override;

private:
    NavigationHistory* const mHistory;
    IMPLEMENT_REFCOUNTING(NavVisitor);
};

class NavigationHistory {
public:
    // Reads "app.signinSite" and "app.login.url", then visits every entry before it returns.
    explicit NavigationHistory(CefRefPtr<CefBrowser> browser);

    // 0 when no allowed page lies that way.
    size_t getNumPagesToGoBack() const;
    size_t getNumPagesToGoForward() const;
    // https only, not a login or sign-in page, and of the current page's commerce mode. An empty
    // login URL is a prefix of every URL, so without one nothing is allowed.
    bool isNavigationAllowed(const std::string& url) const;
    // Runs "window.history.go(N)" in the main frame; nothing when there is no page to go to.
    void navigate(bool forward);

    bool canGoBack() const { return getNumPagesToGoBack() != 0; }
    bool canGoForward() const { return getNumPagesToGoForward() != 0; }
    void goBack() { navigate(false); }
    void goForward() { navigate(true); }

private:
    friend class NavVisitor;

    CefRefPtr<CefBrowser> mBrowser;
    size_t mCurrentIndex = 0;
    bool mCurrentIsNoCommerce = false;
    bool mCurrentIsSignIn = false;
    bool mCurrentIsHttps = false;
    bool mVisitedAll = false;
    std::vector<std::string> mUrls;
    std::string mSignInSitePrefix;
    std::string mLoginUrl;
};

}  // namespace vel::services::cefUtils
