#pragma once

// A browser's request context: the scheme handler factories registered on it, and a test control
// that loads a URL through them on the IO thread; its creation, which reports the context
// initialised to its handler after a set number of loop works (or never), its preferences, its
// cache path and its in-memory cookie store. A context made from another shares that one's
// storage (cookies, preferences, cache path).

#include <cef/Cef.h>
#include <cef/CefApp.h>
#include <cef/CefResource.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CefCompletionCallback;
class CefCookieManager;
class CefValue;

// All empty: the context keeps its data in memory.
struct CefRequestContextSettings {
    CefString cache_path;
    int persist_session_cookies = 0;
    CefString accept_language_list;
    CefString cookieable_schemes_list;
    int cookieable_schemes_exclude_defaults = 0;
};

class CefRequestContext : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefRequestContext> GetGlobalContext();

    // Null while cefstandin::setCreateContextFails is set.
    static CefRefPtr<CefRequestContext> CreateContext(const CefRequestContextSettings& settings,
                                                      CefRefPtr<CefRequestContextHandler> handler);
    static CefRefPtr<CefRequestContext> CreateContext(CefRefPtr<CefRequestContext> other,
                                                      CefRefPtr<CefRequestContextHandler> handler);

    CefString GetCachePath();
    // Null while cefstandin::setCookieManagerAvailable(false) holds for this context.
    CefRefPtr<CefCookieManager> GetCookieManager(CefRefPtr<CefCompletionCallback> callback);
    // A null value restores the default (removes the preference). False, with error set, for a
    // name failed with cefstandin::failPreference.
    bool SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error);
    bool HasPreference(const CefString& name);
    // A copy; null when not set.
    CefRefPtr<CefValue> GetPreference(const CefString& name);

    struct Storage;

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

    CefRequestContext();
    ~CefRequestContext();

private:
    friend struct ContextAccess;

    std::mutex mMutex;
    std::vector<Registration> mRegistrations;  // guarded by mMutex
    std::shared_ptr<Storage> mStorage;
    CefRefPtr<CefRequestContextHandler> mHandler;
    // Set once at creation.
    std::optional<CefRequestContextSettings> mSettings;
    CefRefPtr<CefRequestContext> mBase;
    std::vector<std::string> mFailingPreferences;  // guarded by mMutex
    bool mCookieManagerAvailable = true;           // guarded by mMutex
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

// The loop works after CreateContext at which the handler hears OnRequestContextInitialized
// (at least 1); negative: never. Read at creation; 1 by default.
void setContextInitPumps(int pumps);
void setCreateContextFails(bool fail);
// The global context's cache path ("" at start).
void setGlobalCachePath(const std::string& path);
// SetPreference of the name on this context fails with "Preference [<name>] refused".
void failPreference(CefRefPtr<CefRequestContext> context, const std::string& name);
void setCookieManagerAvailable(CefRefPtr<CefRequestContext> context, bool available);
// The settings a context was created with; none for one made from another context.
std::optional<CefRequestContextSettings> creationSettings(CefRefPtr<CefRequestContext> context);
// The context it was made from; null otherwise.
CefRefPtr<CefRequestContext> baseContext(CefRefPtr<CefRequestContext> context);
// The global context loses its preferences, cookies, factories and injected failures, and the
// controls above return to their defaults.
void resetRequestContexts();

}  // namespace cefstandin
