#pragma once

// A browser's request context, as far as custom schemes reach it: the scheme handler factories
// registered on it, and a test control that loads a URL through them on the IO thread.

#include <cef/Cef.h>
#include <cef/CefResource.h>

#include <mutex>
#include <string>
#include <vector>

class CefRequestContext : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefRequestContext> GetGlobalContext();

    // An empty domain serves every host of the scheme. A later factory for the same scheme and
    // domain replaces the earlier one; a null factory removes it. False for an empty scheme.
    bool RegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                      CefRefPtr<CefSchemeHandlerFactory> factory);
    bool ClearSchemeHandlerFactories();

    struct Registration {
        std::string scheme;
        std::string domain;
        CefRefPtr<CefSchemeHandlerFactory> factory;
    };
    // In the order they were registered.
    std::vector<Registration> registrations();

private:
    std::mutex mMutex;
    std::vector<Registration> mRegistrations;  // guarded by mMutex
    IMPLEMENT_REFCOUNTING(CefRequestContext);
};

namespace cefstandin {

// A context of its own, apart from the global one.
CefRefPtr<CefRequestContext> createRequestContext();

struct LoadResult {
    // A factory made a handler and it accepted the request.
    bool handled = false;
    int status = 0;
    std::string mimeType;
    std::string body;
    // The factory and the handler ran on the IO thread.
    bool onIoThread = false;
};

// The largest body loadUrl collects; a longer one is cut there and the handler cancelled.
inline constexpr size_t kMaxLoadBytes = 16u * 1024 * 1024;

// Loads the URL as a browser would, on the IO thread: the factory registered for its scheme and
// host (else for its scheme and an empty domain) makes the handler, which is read to its end.
// Waits for the IO thread; not handled when none runs (see reset()).
LoadResult loadUrl(CefRefPtr<CefRequestContext> context, const std::string& url);

}  // namespace cefstandin
