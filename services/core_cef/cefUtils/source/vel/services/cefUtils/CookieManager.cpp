/*
 * Converts cookies between the Qt layer's form and CEF's, and passes set, delete and visit
 * requests to the store taken from the shared request context. init() must have succeeded first;
 * until then, and again after shutdown(), requests find no store and end with a log line. The
 * Qt-typed overloads check the cookie, settle its URL and domain, then call the CEF-typed ones,
 * which talk to the browser. A mutex guards only the store pointer: callers copy the reference
 * through store() and use it unlocked.
 */
#include <vel/services/cefUtils/CookieManager.h>

#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/SharedRequestContext.h>
#include <vel/services/logging/Log.h>

#include <cef/CefRequestContext.h>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace vel::services::cefUtils {

using qtUtils::Cookie;

CookieVisitor::~CookieVisitor() {
    // The browser drops its last reference from inside its own loop: nothing may escape here.
    try {
        // A destructor is noexcept by default, so an exception leaving it would end the process
        // through std::terminate.
        if (mCompletion) mCompletion();
    } catch (const std::exception& e) {
        VEL_LOG(ERROR, "Cookie visit completion failed: [{}]", e.what());
    } catch (...) {
        VEL_LOG(ERROR, "Cookie visit completion failed: [unknown exception]");
    }
}

bool CookieVisitor::Visit(const CefCookie& cookie, int, int, bool& deleteCookie) {
    // deleteCookie is written only to ask for deletion; otherwise it keeps the browser's own
    // value.
    if (mDeleteVisited) deleteCookie = true;
    if (mVisit) mVisit(cookie);
    // True keeps the visit going. It never stops early, so a visit function that wants one cookie
    // has to ignore the rest itself.
    return true;
}

CefCookie toCefCookie(const Cookie& cookie) {
    CefCookie out;
    out.name = cookie.name;
    out.value = cookie.value;
    out.domain = cookie.domain;
    out.path = cookie.path;
    out.secure = cookie.secure ? 1 : 0;
    out.httponly = cookie.httpOnly ? 1 : 0;
    if (cookie.expires) {
        cef_time_t broken;
        cef_basetime_t base;
        // The second conversion reads what the first wrote, so the order and the short circuit
        // matter. time_t holds whole seconds here, so any fraction of a second in the expiry is
        // lost.
        if (cef_time_from_timet(std::chrono::system_clock::to_time_t(*cookie.expires), &broken) != 0 &&
            cef_time_to_basetime(&broken, &base) != 0) {
            out.has_expires = 1;
            out.expires = base;
        }
    }
    return out;
}

Cookie fromCefCookie(const CefCookie& cookie) {
    Cookie out;
    out.name = cookie.name.ToString();
    out.value = cookie.value.ToString();
    out.domain = cookie.domain.ToString();
    out.path = cookie.path.ToString();
    out.secure = cookie.secure != 0;
    out.httpOnly = cookie.httponly != 0;
    if (cookie.has_expires != 0) {
        cef_time_t broken;
        time_t seconds = 0;
        // The same path backwards: base time to broken-down time to seconds. When either step
        // fails, expires stays unset rather than holding a half-converted time.
        if (cef_time_from_basetime(cookie.expires, &broken) != 0 && cef_time_to_timet(&broken, &seconds) != 0) {
            out.expires = std::chrono::system_clock::from_time_t(seconds);
        }
    }
    return out;
}

// Returns a counted reference, not a view of the member: a caller in the middle of a request keeps
// the store alive even if shutdown() or a second init() replaces the member meanwhile.
CefRefPtr<CefCookieManager> CookieManager::store() const {
    std::lock_guard lock(mMutex);
    return mCookieManager;
}

void CookieManager::init() {
    if (!isInitialized()) {
        VEL_LOG(INFO, "Skipping CEF cookie manager init because CEF is not initialized");
        return;
    }
    CefRefPtr<CefRequestContext> context = getSharedRequestContext();
    if (!context) {
        VEL_LOG(WARN, "Failed to get shared CefRequestContext, CEF may not be fully initialized");
        return;
    }
    CefRefPtr<CefCookieManager> manager = context->GetCookieManager(nullptr);
    if (!manager) {
        VEL_LOG(WARN, "Failed to get CefCookieManager from request context");
        return;
    }
    {
        std::lock_guard lock(mMutex);
        // After the swap the local holds the previous store, or null on the first init().
        std::swap(mCookieManager, manager);
    }
    manager = nullptr;  // the one held before, released outside the lock
    // Fired after the lock is released. A listener may set a cookie straight away, which takes
    // mMutex through store(); the mutex is not recursive, so notifying under it would deadlock.
    initialized.notify();
}

void CookieManager::shutdown() {
    CefRefPtr<CefCookieManager> manager;
    {
        std::lock_guard lock(mMutex);
        // Emptying the member first means that later requests find no store while this one is
        // being flushed. A second shutdown() gets null here and does nothing.
        std::swap(manager, mCookieManager);
    }
    if (manager) manager->FlushStore(nullptr);
}

void CookieManager::discard() {
    CefRefPtr<CefCookieManager> manager = store();
    if (!manager) {
        VEL_LOG(WARN, "Failed to discard all cookies, no cookie manager");
        return;
    }
    // No callback is passed, so success here means only that the request was accepted; the number
    // of cookies deleted is not reported.
    if (manager->DeleteCookies(CefString(""), CefString(""), nullptr)) {
        VEL_LOG(INFO, "Cookies discarded");
    } else {
        VEL_LOG(ERROR, "Failed to discard all cookies");
    }
}

namespace {

// A cookie that came without a URL gets one from its domain when it has one.
std::string urlFor(const Cookie& cookie, const std::string& url) {
    if (!url.empty()) return url;
    if (cookie.domain.empty()) {
        VEL_LOG(WARN, "Cookie provided without a URL [{}], unable to generate when domain unset", cookie.name);
        return url;
    }
    VEL_LOG(INFO, "Cookie provided without a URL [{}], creating from contents", cookie.name);
    return qtUtils::getCookieUrl(cookie);
}

// A cookie whose domain has no leading "." is host-only: the browser takes the URL's host.
CefCookie toRequestCookie(const Cookie& cookie) {
    CefCookie cef = toCefCookie(cookie);
    // For example, "shop.example" is cleared and the cookie belongs to the URL's host alone, while
    // ".shop.example" is kept and covers subdomains too.
    if (!qtUtils::isDomainCookie(cookie)) cef.domain.clear();
    return cef;
}

}  // namespace

void CookieManager::setCookie(const Cookie& cookie, const std::string& url) {
    if (cookie.name.empty()) return;
    VEL_LOG(VERBOSE, "Set cookie, [{}], url=[{}]", qtUtils::toLogString(cookie), url);
    // The URL is made from the original cookie, not from the request cookie, whose domain may have
    // been cleared and could no longer supply a host.
    const std::string target = urlFor(cookie, url);
    setCookie(toRequestCookie(cookie), target);
}

void CookieManager::setCookie(const CefCookie& cookie, const std::string& url) {
    const std::string name = cookie.name.ToString();
    CefRefPtr<CefCookieManager> manager = store();
    if (!manager) {
        VEL_LOG(WARN, "Failed to set cookie [{}], no cookie manager", name);
        return;
    }
    // The callback runs after this method may have returned, so it captures its own copy of the
    // name and nothing that refers to the cookie argument.
    CefRefPtr<SetCookieCallback> callback = new SetCookieCallback([name](bool success) {
        if (success) {
            VEL_LOG(DEBUG, "Cookie [{}] has been set successfully", name);
        } else {
            VEL_LOG(WARN, "Failed to set cookie [{}]", name);
        }
    });
    // Two separate results: the return value says whether the request was accepted, the callback
    // whether the cookie was really stored.
    if (manager->SetCookie(CefString(url), cookie, callback)) {
        VEL_LOG(DEBUG, "Cookie [{}] set requested", name);
    } else {
        VEL_LOG(WARN, "Failed to request the cookie set [{}]", name);
    }
}

void CookieManager::removeCookie(const Cookie& cookie, const std::string& url) {
    if (cookie.name.empty() || cookie.value.empty()) return;
    VEL_LOG(VERBOSE, "Remove cookie, [{}], url=[{}]", qtUtils::toLogString(cookie), url);
    const std::string target = urlFor(cookie, url);
    removeCookie(toRequestCookie(cookie), target);
}

void CookieManager::removeCookie(const CefCookie& cookie, const std::string& url) {
    const std::string name = cookie.name.ToString();
    CefRefPtr<CefCookieManager> manager = store();
    if (!manager) {
        VEL_LOG(WARN, "Failed to remove cookie [{}], no cookie manager", name);
        return;
    }
    CefRefPtr<DeleteCookieCallback> callback = new DeleteCookieCallback([name](int deleted) {
        // A count of 0 is logged as a failure too, so removing a cookie that does not exist gives
        // a warning.
        if (deleted <= 0) {
            VEL_LOG(WARN, "Failed to deleted cookie [{}]", name);
        } else {
            VEL_LOG(DEBUG, "Cookie [{}] has been deleted successfully", name);
        }
    });
    // Value, path and domain are not passed on: one call can delete several cookies that share the
    // name.
    if (manager->DeleteCookies(CefString(url), cookie.name, callback)) {
        VEL_LOG(DEBUG, "Cookie [{}] delete requested", name);
    } else {
        VEL_LOG(WARN, "Failed to request the cookie delete [{}]", name);
    }
}

void CookieManager::removeCookiesByName(const std::string& name) {
    if (name.empty()) return;
    CefRefPtr<CefCookieManager> manager = store();
    if (!manager) {
        VEL_LOG(WARN, "Failed to remove cookies by name [{}], no cookie manager", name);
        return;
    }
    // Unlike removeCookie(), a count of 0 is no warning here: having nothing of that name is an
    // ordinary outcome.
    CefRefPtr<DeleteCookieCallback> callback = new DeleteCookieCallback([name](int deleted) {
        VEL_LOG(DEBUG, "Cookie delete by name [{}] completed, deleted [{}]", name, deleted);
    });
    if (manager->DeleteCookies(CefString(""), CefString(name), callback)) {
        VEL_LOG(DEBUG, "Cookie delete by name [{}] requested", name);
    } else {
        VEL_LOG(WARN, "Failed to request cookie delete by name [{}]", name);
    }
}

void CookieManager::findCookiesByName(const std::string& name,
                                      const std::function<void(std::optional<Cookie>)>& callback) {
    CefRefPtr<CefCookieManager> manager = store();
    if (!manager) {
        VEL_LOG(WARN, "Failed to find cookie by name [{}], no cookie manager", name);
        callback(std::nullopt);
        return;
    }
    // Shared by the visitor's two functions only, both on the browser's UI thread.
    auto found = std::make_shared<bool>(false);
    CefRefPtr<CookieVisitor> visitor = new CookieVisitor(
            false,
            [found, name, callback](const CefCookie& cookie) {
                // The comparison is exact and case-sensitive. Since the visit goes on after a
                // match, the flag also keeps a second cookie of the same name, from another domain
                // or path, from calling back again.
                if (*found || cookie.name.ToString() != name) return;
                *found = true;
                // The flag is already set at this point, so if callback throws, the completion
                // does not call it a second time.
                callback(fromCefCookie(cookie));
            },
            [found, callback] {
                if (!*found) callback(std::nullopt);
            });
    manager->VisitAllCookies(visitor);
    // Gives up the local reference so that the browser's is the last one; its release destroys the
    // visitor, and that runs the completion.
    visitor = nullptr;
}

}  // namespace vel::services::cefUtils
