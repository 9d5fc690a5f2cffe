#pragma once

// The embedded browser's cookie store behind the Qt layer's cookie-manager interface: sets,
// removes, looks up and discards cookies in the shared request context's store. Every request is
// asynchronous: it is handed to the browser and its outcome logged when the browser reports it,
// on the browser's UI thread. Values are never logged.

#include <vel/services/qtUtils/Cookies.h>

#include <cef/CefCookie.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vel::services::cefUtils {

class SetCookieCallback : public CefSetCookieCallback {
public:
    explicit SetCookieCallback(std::function<void(bool)> onComplete) : mOnComplete(std::move(onComplete)) {}
    void OnComplete(bool success) override { mOnComplete(success); }

private:
    const std::function<void(bool)> mOnComplete;
    IMPLEMENT_REFCOUNTING(SetCookieCallback);
};

class DeleteCookieCallback : public CefDeleteCookiesCallback {
public:
    explicit DeleteCookieCallback(std::function<void(int)> onComplete) : mOnComplete(std::move(onComplete)) {}
    void OnComplete(int numDeleted) override { mOnComplete(numDeleted); }

private:
    const std::function<void(int)> mOnComplete;
    IMPLEMENT_REFCOUNTING(DeleteCookieCallback);
};

// Visits every cookie; the completion runs once, when the browser drops its last reference: after
// the last cookie, at once when there are none, or when the visit could not start. An exception
// escaping the completion is logged (ERROR) and dropped.
class CookieVisitor : public CefCookieVisitor {
public:
    CookieVisitor(bool deleteVisited, std::function<void(const CefCookie&)> visit, std::function<void()> completion)
        : mDeleteVisited(deleteVisited), mVisit(std::move(visit)), mCompletion(std::move(completion)) {}
    ~CookieVisitor() override;

    bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) override;

private:
    const bool mDeleteVisited;
    std::function<void(const CefCookie&)> mVisit;
    std::function<void()> mCompletion;
    IMPLEMENT_REFCOUNTING(CookieVisitor);
};

// An expiry is kept only when both time conversions succeed; otherwise the cookie is a session
// cookie (no expiry).
CefCookie toCefCookie(const qtUtils::Cookie& cookie);
qtUtils::Cookie fromCefCookie(const CefCookie& cookie);

class CookieManager : public qtUtils::ICookieManager {
public:
    // Takes the shared request context's store once the runtime is initialised, then fires
    // initialized. Again: replaces the store and fires again.
    void init() override;
    // Flushes the store, then lets it go.
    void shutdown() override;
    void discard() override;
    // An empty name is ignored. Without a URL one is made from the domain. A cookie whose domain
    // does not start with "." is stored host-only for the URL's host.
    void setCookie(const qtUtils::Cookie& cookie, const std::string& url) override;
    void setCookie(const CefCookie& cookie, const std::string& url);
    // Only with a name and a value; the browser gets the URL and the name.
    void removeCookie(const qtUtils::Cookie& cookie, const std::string& url) override;
    void removeCookie(const CefCookie& cookie, const std::string& url);
    void removeCookiesByName(const std::string& name) override;
    // callback runs exactly once: with the first cookie of that exact name, or with none (on the
    // calling thread when there is no store, else on the browser's UI thread).
    void findCookiesByName(const std::string& name,
                           const std::function<void(std::optional<qtUtils::Cookie>)>& callback) override;

private:
    CefRefPtr<CefCookieManager> store() const;

    mutable std::mutex mMutex;
    CefRefPtr<CefCookieManager> mCookieManager;  // guarded by mMutex
};

}  // namespace vel::services::cefUtils
