/*
 * Implements ICefApiWrapper for tests. Several overrides append a line to one shared list, calls,
 * so a test can check the order of different operations, while pumps, preferences and creations
 * keep the arguments in typed form. The answer fields are read at the moment of each call, so a
 * test may change them between calls, or from onCreate while a browser is being created. The lists
 * are plain members without a lock, so calls and checks belong on one thread.
 */
#pragma once

// A runtime seam that records what it is asked and answers as the test set it: browsers to hand
// out in turn (null when none is left), the shared context and its readiness, the wait's result.

#include <vel/services/cefQtUtils/CefApiWrapper.h>

#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace cefqtutilstest {

class RecordingCefApi : public vel::services::cefQtUtils::ICefApiWrapper {
public:
    // browser is the identifier of the host's browser, or 0 when the host has none.
    struct Preference {
        int browser = 0;
        std::string name;
        std::string value;
    };
    struct Creation {
        CefWindowInfo windowInfo;
        CefRefPtr<CefClient> client;
        std::string url;
        CefBrowserSettings settings;
        bool extraInfo = false;
        CefRequestContext* context = nullptr;  // not held: the test counts its references
    };

    void prepareWindowedBrowser() override { calls.push_back("prepareWindowedBrowser"); }
    void pumpMessageLoopFor(int64_t ms) override {
        calls.push_back("pump " + std::to_string(ms));
        pumps.push_back(ms);
    }
    // This override and setProxy leave no entry in calls, so a test cannot tell from here whether
    // they ran.
    void registerSchemeHandlerFactories(CefRefPtr<CefRequestContext>) override {}
    void setProxy(CefRefPtr<CefRequestContext>) override {}
    CefRefPtr<CefRequestContext> createRequestContext(const CefRequestContextSettings&,
                                                      CefRefPtr<CefRequestContextHandler>) override {
        return nullptr;
    }
    CefRefPtr<CefRequestContext> getSharedRequestContext() override {
        calls.push_back("getSharedRequestContext");
        return sharedContext;
    }
    vel::Result<void, std::string> waitForSharedRequestContext(int64_t timeoutMs) override {
        calls.push_back("wait " + std::to_string(timeoutMs));
        // An empty waitError means success, so a failure needs a text. No time is spent: a timeout
        // of 500 only adds "wait 500" to calls.
        if (waitError.empty()) return vel::makeOk();
        return vel::makeError(waitError);
    }
    bool isSharedRequestContextReady() override {
        calls.push_back("isSharedRequestContextReady");
        return contextReady;
    }
    // Recorded in preferences but not in calls, so its order against the other operations is not
    // kept.
    void setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value) override {
        CefRefPtr<CefBrowser> browser = host.GetBrowser();
        preferences.push_back({browser ? browser->GetIdentifier() : 0, name, value});
    }
    bool usesInMemoryCache() override { return true; }
    std::string getBrowserCachePath() override { return {}; }
    CefRefPtr<CefBrowser> createBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                            const CefString& url, const CefBrowserSettings& settings,
                                            CefRefPtr<CefDictionaryValue> extraInfo,
                                            CefRefPtr<CefRequestContext> context) override {
        calls.push_back("createBrowserSync");
        // Stored before a browser is chosen, so an attempt that ends in null still leaves its
        // record. Of extraInfo only its presence is kept.
        creations.push_back(
                {windowInfo, client, url.ToString(), settings, static_cast<bool>(extraInfo), context.get()});
        // Runs before browsers is looked at, so the hook can still add or remove the browser that
        // this very call returns.
        if (onCreate) onCreate();
        if (browsers.empty()) return nullptr;
        CefRefPtr<CefBrowser> next = browsers.front();
        browsers.pop_front();
        return next;
    }

    // Answers, set by the test.
    std::deque<CefRefPtr<CefBrowser>> browsers;
    CefRefPtr<CefRequestContext> sharedContext;
    // Independent of sharedContext: setting one does not change the other, so a test can have a
    // context that is not ready yet.
    bool contextReady = false;
    std::string waitError;
    std::function<void()> onCreate;

    // What was asked, in order.
    std::vector<std::string> calls;
    std::vector<int64_t> pumps;
    std::vector<Preference> preferences;
    std::vector<Creation> creations;
};

}  // namespace cefqtutilstest
