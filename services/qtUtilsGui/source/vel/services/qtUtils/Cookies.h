#pragma once

// The browser's cookies as one plain record, its conversions to and from Qt's, the texts made from
// it (URL, log line, raw text, header line), cookie-text parsing, the cookie-store interface, and
// the remember-me cookie seen in a redirect. Values are never logged.

#include <vel/foundation/event/Event.h>

#include <QNetworkCookie>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::qtUtils {

struct Cookie {
    std::string name;                                              // raw bytes
    std::string value;                                             // raw bytes
    std::string domain;                                            // UTF-8; a leading "." marks a domain cookie
    std::string path;                                              // UTF-8
    std::optional<std::chrono::system_clock::time_point> expires;  // whole seconds when from Qt
    bool secure = false;
    bool httpOnly = false;

    // secure and httpOnly are not compared.
    bool operator==(const Cookie& other) const {
        return name == other.name && domain == other.domain && path == other.path && value == other.value &&
               expires == other.expires;
    }
};

// The browser's cookie store. Called by the cookie jar that owns it.
class ICookieManager {
public:
    virtual ~ICookieManager() = default;
    virtual void init() {}
    virtual void shutdown() = 0;
    virtual void discard() = 0;
    virtual void setCookie(const Cookie& cookie, const std::string& url) = 0;
    virtual void removeCookie(const Cookie& cookie, const std::string& url) = 0;
    virtual void removeCookiesByName(const std::string& name) = 0;
    // Reports a cookie of that name, or none.
    virtual void findCookiesByName(const std::string& name,
                                   const std::function<void(std::optional<Cookie>)>& callback) = 0;

    // The manager has its cookie store.
    vel::foundation::Event<> initialized;
    // A page stored a cookie.
    vel::foundation::Event<const Cookie&> cookieAdded;
};

// The process's cookie jar (a Singleton, possibly absent): the browser's cookie manager it owns,
// the remember-me cookie it keeps and whether the user asked to be remembered.
class CookieJar {
public:
    // The manager may be null: the jar then has none.
    explicit CookieJar(std::unique_ptr<ICookieManager> manager = nullptr) : mCookieManager(std::move(manager)) {}
    virtual ~CookieJar() = default;
    virtual void setRememberMe(bool remember) { mRememberMe = remember; }
    bool rememberMe() const { return mRememberMe; }

    ICookieManager* cookieManager() const { return mCookieManager.get(); }
    // A default Cookie when none is kept.
    Cookie rememberMeCookie() const {
        std::lock_guard lock(mMutex);
        return mRememberMeCookie;
    }
    void setRememberMeCookie(Cookie cookie) {
        std::lock_guard lock(mMutex);
        mRememberMeCookie = std::move(cookie);
    }

private:
    const std::unique_ptr<ICookieManager> mCookieManager;
    mutable std::mutex mMutex;
    Cookie mRememberMeCookie;  // guarded by mMutex
    std::atomic<bool> mRememberMe{false};
};

// "cookie.ini" in the user's application-data folder; "" when that has no path.
std::string getCookieIniPath();
// "https://" (secure) or "http://", the domain without its leading ".", then the path as it is;
// an empty domain is reported and gives "".
std::string getCookieUrl(const Cookie& cookie);
// Expiry in local time, whole seconds.
QNetworkCookie toQNetworkCookie(const Cookie& cookie);
Cookie fromQNetworkCookie(const QNetworkCookie& cookie);
std::string toRawString(const Cookie& cookie);
// One cookie; several are reported and the first is kept; none gives a default Cookie.
Cookie parseCookie(const std::string& text);
// Every cookie of the text; one without a domain gets the URL's host.
std::vector<QNetworkCookie> parseCookies(const std::string& text, const std::string& url);
bool isDomainCookie(const Cookie& cookie);
// Name, domain, path and flags; never the value.
std::string toLogString(const Cookie& cookie);
// "name=value; Expires=<UTC date> UTC; Path=...; [Secure; ][HttpOnly; ]Domain=...; SameSite=None";
// "" (ERROR) without a name, a value or an expiry.
std::string toHeaderString(const Cookie& cookie);
// For one "set-cookie" header of a redirect: a cookie named exactly as "browser.rememberMeCookie"
// (default "remid") with a value tells the installed cookie jar to remember the user.
void detectRememberMeCookie(const std::string& setCookieHeader, const std::string& requestUrl);

}  // namespace vel::services::qtUtils
