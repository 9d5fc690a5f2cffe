#pragma once

// The browser's cookies: the time conversions of their expiry, the cookie record, and an
// in-memory cookie store per request context. Requests answer at once whether they were
// accepted; their callbacks, and the visits of VisitAllCookies, run at the next loop work on
// the UI thread.

#include <cef/Cef.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// UTC broken down.
struct cef_time_t {
    int year = 0;
    int month = 0;  // 1 to 12
    int day_of_week = 0;
    int day_of_month = 0;  // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Microseconds since 1601-01-01 UTC.
struct cef_basetime_t {
    int64_t val = 0;
};

// Each gives 1 on success and 0 on failure (a time it cannot express, or a failure injected
// with cefstandin::setTimeConversionsFail). Years 1601 to 30827 can be expressed.
int cef_time_from_timet(time_t time, cef_time_t* cefTime);
int cef_time_to_timet(const cef_time_t* cefTime, time_t* time);
int cef_time_to_basetime(const cef_time_t* from, cef_basetime_t* to);
int cef_time_from_basetime(const cef_basetime_t from, cef_time_t* to);

enum cef_cookie_same_site_t { CEF_COOKIE_SAME_SITE_UNSPECIFIED = 0 };
enum cef_cookie_priority_t { CEF_COOKIE_PRIORITY_LOW = -1, CEF_COOKIE_PRIORITY_MEDIUM = 0 };

struct CefCookie {
    CefString name;
    CefString value;
    // A leading "." makes a domain cookie; empty: host-only, for the URL's host.
    CefString domain;
    CefString path;
    int secure = 0;
    int httponly = 0;
    cef_basetime_t creation;
    cef_basetime_t last_access;
    int has_expires = 0;
    cef_basetime_t expires;
    cef_cookie_same_site_t same_site = CEF_COOKIE_SAME_SITE_UNSPECIFIED;
    cef_cookie_priority_t priority = CEF_COOKIE_PRIORITY_MEDIUM;
};

class CefCookieVisitor : public virtual CefBaseRefCounted {
public:
    // False stops the visit; deleteCookie removes the visited cookie.
    virtual bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) = 0;
};

class CefSetCookieCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete(bool success) = 0;
};

class CefDeleteCookiesCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete(int numDeleted) = 0;
};

class CefCompletionCallback : public virtual CefBaseRefCounted {
public:
    virtual void OnComplete() = 0;
};

class CefCookieManager : public virtual CefBaseRefCounted {
public:
    // False (nothing stored, no callback) for an empty or unparsable URL or an empty name. A
    // cookie without domain is stored for the URL's host.
    bool SetCookie(const CefString& url, const CefCookie& cookie, CefRefPtr<CefSetCookieCallback> callback);
    // An empty URL matches every host, an empty name every name.
    bool DeleteCookies(const CefString& url, const CefString& cookieName, CefRefPtr<CefDeleteCookiesCallback> callback);
    // The visitor sees every cookie at the next loop work, in the order stored, and is released
    // there, also when nothing is stored. False for a null visitor.
    bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor);
    bool FlushStore(CefRefPtr<CefCompletionCallback> callback);

    // What the test reads: the stored cookies, in order, and the flushes made.
    std::vector<CefCookie> cookies();
    int flushes();
    // Every SetCookie call as it came, refused ones too.
    struct SetRequest {
        std::string url;
        CefCookie cookie;
    };
    std::vector<SetRequest> setRequests();

private:
    std::mutex mMutex;
    std::vector<CefCookie> mCookies;       // guarded by mMutex
    int mFlushes = 0;                      // guarded by mMutex
    std::vector<SetRequest> mSetRequests;  // guarded by mMutex
    IMPLEMENT_REFCOUNTING(CefCookieManager);
};

namespace cefstandin {

// Every time conversion fails while set.
void setTimeConversionsFail(bool fail);

// The host of an "scheme://host[:port]/..." URL, lower-cased; empty when it has none.
std::string urlHost(const std::string& url);

}  // namespace cefstandin
