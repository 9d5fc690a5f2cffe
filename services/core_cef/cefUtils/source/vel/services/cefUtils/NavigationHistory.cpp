/*
 * Takes a snapshot of the browser's back and forward list and finds the nearest entry the user may
 * return to, skipping sign-in, login and non-https pages. The constructor starts the visit and
 * NavVisitor fills the URLs and the facts about the current page. The queries and navigate() rely
 * on that visit having reached its last entry, which they assert.
 */
#include <vel/services/cefUtils/NavigationHistory.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>

#include <fmt/format.h>

namespace vel::services::cefUtils {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kNoCommerce = "nocommerce=true";

std::string configString(const char* key) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

bool isNoCommerce(const std::string& url) { return url.find(kNoCommerce) != std::string::npos; }

}  // namespace

bool NavVisitor::Visit(CefRefPtr<CefNavigationEntry> entry, bool current, int index, int total) {
    NavigationHistory& history = *mHistory;
    history.mVisitedAll = index + 1 == total;
    // A null entry still adds an empty string, so that positions in mUrls stay equal to the
    // browser's indexes. An empty URL is not https and is never chosen.
    std::string url = entry ? entry->GetURL().ToString() : std::string();
    if (current) {
        history.mCurrentIndex = static_cast<size_t>(index);
        history.mCurrentIsNoCommerce = isNoCommerce(url);
        history.mCurrentIsSignIn = vel::foundation::startsWith(url, history.mSignInSitePrefix);
        history.mCurrentIsHttps = vel::foundation::startsWith(url, kHttps);
    }
    history.mUrls.push_back(std::move(url));
    return true;
}

NavigationHistory::NavigationHistory(CefRefPtr<CefBrowser> browser)
    : mBrowser(std::move(browser)),
      mSignInSitePrefix(std::string(kHttps) + configString("app.signinSite")),
      mLoginUrl(configString("app.login.url")) {
    CefRefPtr<CefBrowserHost> host = mBrowser ? mBrowser->GetHost() : nullptr;
    if (host) host->GetNavigationEntries(new NavVisitor(this), false);
}

bool NavigationHistory::isNavigationAllowed(const std::string& url) const {
    VEL_ASSERT(Error, mVisitedAll, "Navigation history not fully visited.");
    if (!vel::foundation::startsWith(url, kHttps)) return false;
    if (vel::foundation::startsWith(url, mLoginUrl)) return false;
    if (vel::foundation::startsWith(url, mSignInSitePrefix)) return false;
    // Both pages must be of the same kind: from a page with the no-commerce marker only pages that
    // also carry it can be reached, and the reverse.
    return mCurrentIsNoCommerce == isNoCommerce(url);
}

size_t NavigationHistory::getNumPagesToGoBack() const {
    VEL_ASSERT(Error, mVisitedAll, "Navigation history not fully visited.");
    if (!mCurrentIsHttps || mCurrentIsSignIn) return 0;
    // The test lowers i before the body runs, so the unsigned index never wraps and a current
    // index of 0 skips the loop. With the current page at 3 and entries 2 and 1 refused, entry 0
    // gives 3 - 0 = 3.
    for (size_t i = mCurrentIndex; i-- > 0;) {
        if (i >= mUrls.size()) break;
        if (isNavigationAllowed(mUrls[i])) return mCurrentIndex - i;
    }
    return 0;
}

size_t NavigationHistory::getNumPagesToGoForward() const {
    VEL_ASSERT(Error, mVisitedAll, "Navigation history not fully visited.");
    if (!mCurrentIsHttps || mCurrentIsSignIn) return 0;
    for (size_t i = mCurrentIndex + 1; i < mUrls.size(); ++i) {
        if (isNavigationAllowed(mUrls[i])) return i - mCurrentIndex;
    }
    return 0;
}

void NavigationHistory::navigate(bool forward) {
    VEL_ASSERT(Error, mVisitedAll, "Navigation history not fully visited.");
    const size_t pages = forward ? getNumPagesToGoForward() : getNumPagesToGoBack();
    // Zero means there is no allowed page. It must not reach the script, because history.go(0)
    // reloads the current page.
    if (pages == 0 || !mBrowser) return;
    CefRefPtr<CefFrame> frame = mBrowser->GetMainFrame();
    if (!frame) return;
    // Three pages back becomes history.go(-3), a single jump that does not load the skipped pages
    // on the way.
    frame->ExecuteJavaScript(fmt::format("window.history.go({}{})", forward ? "" : "-", pages), "", 0);
}

}  // namespace vel::services::cefUtils
