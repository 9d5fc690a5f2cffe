#pragma once

// The browser calls a browser host makes outside its browser: creating one, pumping the message
// loop, the shared request context and its preferences, the cache paths. Hosts own a
// CefApiWrapper; tests give the creation logic a substitute. Qt main thread.

#include <vel/foundation/result/Result.h>

#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <cstdint>
#include <string>

namespace vel::services::cefQtUtils {

class ICefApiWrapper {
public:
    virtual ~ICefApiWrapper() = default;

    // Called first whenever a windowed browser is created, focused, sized, shown or hidden.
    virtual void prepareWindowedBrowser() = 0;
    // Runs the message loop back to back for ms milliseconds, at least once.
    virtual void pumpMessageLoopFor(int64_t ms) = 0;
    // The "qrc" and "quarnlogin" schemes, for every domain.
    virtual void registerSchemeHandlerFactories(CefRefPtr<CefRequestContext> context) = 0;
    // The PAC script, when the process uses one.
    virtual void setProxy(CefRefPtr<CefRequestContext> context) = 0;
    virtual CefRefPtr<CefRequestContext> createRequestContext(const CefRequestContextSettings& settings,
                                                              CefRefPtr<CefRequestContextHandler> handler) = 0;
    virtual CefRefPtr<CefRequestContext> getSharedRequestContext() = 0;
    virtual vel::Result<void, std::string> waitForSharedRequestContext(int64_t timeoutMs) = 0;
    virtual bool isSharedRequestContextReady() = 0;
    virtual void setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value) = 0;
    // The global profile lives in memory.
    virtual bool usesInMemoryCache() = 0;
    virtual std::string getBrowserCachePath() = 0;
    virtual CefRefPtr<CefBrowser> createBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                    const CefString& url, const CefBrowserSettings& settings,
                                                    CefRefPtr<CefDictionaryValue> extraInfo,
                                                    CefRefPtr<CefRequestContext> context) = 0;
};

// The runtime's own calls; no state.
class CefApiWrapper : public ICefApiWrapper {
public:
    void prepareWindowedBrowser() override;
    // A missing process pump is a Fatal report and no work.
    void pumpMessageLoopFor(int64_t ms) override;
    void registerSchemeHandlerFactories(CefRefPtr<CefRequestContext> context) override;
    void setProxy(CefRefPtr<CefRequestContext> context) override;
    CefRefPtr<CefRequestContext> createRequestContext(const CefRequestContextSettings& settings,
                                                      CefRefPtr<CefRequestContextHandler> handler) override;
    // A context that could not be made is a Fatal report and null.
    CefRefPtr<CefRequestContext> getSharedRequestContext() override;
    vel::Result<void, std::string> waitForSharedRequestContext(int64_t timeoutMs) override;
    bool isSharedRequestContextReady() override;
    void setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value) override;
    bool usesInMemoryCache() override;
    std::string getBrowserCachePath() override;
    CefRefPtr<CefBrowser> createBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                            const CefString& url, const CefBrowserSettings& settings,
                                            CefRefPtr<CefDictionaryValue> extraInfo,
                                            CefRefPtr<CefRequestContext> context) override;
};

}  // namespace vel::services::cefQtUtils
