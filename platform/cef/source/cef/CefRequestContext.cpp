#include <cef/CefRequestContext.h>

#include <algorithm>
#include <future>
#include <utility>

namespace {

class LoadTask : public CefTask {
public:
    LoadTask(CefRefPtr<CefRequestContext> context, std::string url)
        : mContext(std::move(context)), mUrl(std::move(url)) {}

    void Execute() override { mPromise.set_value(load()); }
    std::future<cefstandin::LoadResult> result() { return mPromise.get_future(); }

private:
    cefstandin::LoadResult load() {
        cefstandin::LoadResult result;
        result.onIoThread = CefCurrentlyOn(TID_IO);
        const size_t colon = mUrl.find(':');
        if (colon == std::string::npos || colon == 0) return result;
        std::string scheme = mUrl.substr(0, colon);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        std::string host;
        if (mUrl.compare(colon + 1, 2, "//") == 0) {
            const size_t start = colon + 3;
            host = mUrl.substr(start, mUrl.find_first_of("/?#", start) - start);
        }

        CefRefPtr<CefSchemeHandlerFactory> factory;
        CefRefPtr<CefSchemeHandlerFactory> anyHost;
        for (const auto& registration : mContext->registrations()) {
            if (registration.scheme != scheme) continue;
            if (!host.empty() && registration.domain == host) factory = registration.factory;
            if (registration.domain.empty()) anyHost = registration.factory;
        }
        if (!factory) factory = anyHost;
        if (!factory) return result;

        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(mUrl);
        CefRefPtr<CefResourceHandler> handler = factory->Create(nullptr, nullptr, scheme, request);
        result.onIoThread = result.onIoThread && CefCurrentlyOn(TID_IO);
        if (!handler) return result;
        bool handleRequest = false;
        if (!handler->Open(request, handleRequest)) return result;
        result.handled = true;

        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = -1;
        CefString redirect;
        handler->GetResponseHeaders(response, length, redirect);
        result.status = response->GetStatus();
        result.mimeType = response->GetMimeType().ToString();

        char buffer[4096];
        int read = 0;
        while (handler->Read(buffer, static_cast<int>(sizeof buffer), read) && read > 0) {
            const size_t room = cefstandin::kMaxLoadBytes - result.body.size();
            result.body.append(buffer, std::min(static_cast<size_t>(read), room));
            if (result.body.size() >= cefstandin::kMaxLoadBytes) {
                handler->Cancel();
                break;
            }
        }
        return result;
    }

    const CefRefPtr<CefRequestContext> mContext;
    const std::string mUrl;
    std::promise<cefstandin::LoadResult> mPromise;
    IMPLEMENT_REFCOUNTING(LoadTask);
};

}  // namespace

CefRefPtr<CefRequestContext> CefRequestContext::GetGlobalContext() {
    static CefRequestContext* const global = [] {
        auto* context = new CefRequestContext;
        context->AddRef();  // lives for the process
        return context;
    }();
    return global;
}

bool CefRequestContext::RegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                                     CefRefPtr<CefSchemeHandlerFactory> factory) {
    std::string scheme = schemeName.ToString();
    if (scheme.empty()) return false;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::string domain = domainName.ToString();
    CefRefPtr<CefSchemeHandlerFactory> replaced;
    std::lock_guard lock(mMutex);
    const auto it = std::find_if(mRegistrations.begin(), mRegistrations.end(),
                                 [&](const Registration& r) { return r.scheme == scheme && r.domain == domain; });
    if (it != mRegistrations.end()) {
        replaced = std::move(it->factory);
        mRegistrations.erase(it);
    }
    if (factory) mRegistrations.push_back({scheme, domain, std::move(factory)});
    return true;
}

bool CefRequestContext::ClearSchemeHandlerFactories() {
    std::vector<Registration> dropped;
    {
        std::lock_guard lock(mMutex);
        dropped.swap(mRegistrations);
    }
    return true;
}

std::vector<CefRequestContext::Registration> CefRequestContext::registrations() {
    std::lock_guard lock(mMutex);
    return mRegistrations;
}

namespace cefstandin {

CefRefPtr<CefRequestContext> createRequestContext() { return new CefRequestContext; }

LoadResult loadUrl(CefRefPtr<CefRequestContext> context, const std::string& url) {
    if (!context) return {};
    CefRefPtr<LoadTask> task = new LoadTask(std::move(context), url);
    std::future<LoadResult> result = task->result();
    if (!CefPostTask(TID_IO, task.get())) return {};
    task = nullptr;
    try {
        return result.get();
    } catch (const std::future_error&) {
        return {};  // the IO thread ended with the task still queued
    }
}

}  // namespace cefstandin

// Creation, preferences, cache path and cookie store.

#include <cef/CefCookie.h>
#include <cef/CefValues.h>

#include <atomic>

void CefRequestContextHandler::OnRequestContextInitialized(CefRefPtr<CefRequestContext>) {}

struct CefRequestContext::Storage {
    std::mutex mutex;
    std::map<std::string, CefRefPtr<CefValue>> preferences;      // guarded by mutex
    std::string cachePath;                                       // guarded by mutex
    CefRefPtr<CefCookieManager> cookies = new CefCookieManager;  // guarded by mutex
};

namespace {

std::atomic<int> sInitPumps{1};
std::atomic<bool> sCreateFails{false};

void deliverInitialized(CefRefPtr<CefRequestContext> context, CefRefPtr<CefRequestContextHandler> handler,
                        int remaining) {
    cefstandin::postUiTask([context, handler, remaining] {
        if (remaining > 1) {
            deliverInitialized(context, handler, remaining - 1);
            return;
        }
        handler->OnRequestContextInitialized(context);
    });
}

}  // namespace

struct ContextAccess {
    static CefRefPtr<CefRequestContext> create(const CefRequestContextSettings* settings,
                                               CefRefPtr<CefRequestContext> other,
                                               CefRefPtr<CefRequestContextHandler> handler) {
        if (sCreateFails.load()) return nullptr;
        CefRefPtr<CefRequestContext> context = new CefRequestContext;
        if (settings != nullptr) {
            context->mSettings = *settings;
            context->mStorage->cachePath = settings->cache_path.ToString();
        } else if (other) {
            context->mStorage = other->mStorage;
            context->mBase = other;
        }
        context->mHandler = handler;
        const int pumps = sInitPumps.load();
        if (handler && pumps >= 0) deliverInitialized(context, handler, pumps < 1 ? 1 : pumps);
        return context;
    }
    static void setCachePath(CefRequestContext& c, const std::string& path) {
        std::lock_guard lock(c.mStorage->mutex);
        c.mStorage->cachePath = path;
    }
    static void failPreference(CefRequestContext& c, const std::string& name) {
        std::lock_guard lock(c.mMutex);
        c.mFailingPreferences.push_back(name);
    }
    static void setCookieManagerAvailable(CefRequestContext& c, bool available) {
        std::lock_guard lock(c.mMutex);
        c.mCookieManagerAvailable = available;
    }
    static std::optional<CefRequestContextSettings> settings(CefRequestContext& c) { return c.mSettings; }
    static CefRefPtr<CefRequestContext> base(CefRequestContext& c) { return c.mBase; }
    static void clear(CefRequestContext& c) {
        c.ClearSchemeHandlerFactories();
        {
            std::lock_guard lock(c.mMutex);
            c.mFailingPreferences.clear();
            c.mCookieManagerAvailable = true;
        }
        std::map<std::string, CefRefPtr<CefValue>> dropped;
        {
            std::lock_guard lock(c.mStorage->mutex);
            dropped.swap(c.mStorage->preferences);
            c.mStorage->cachePath.clear();
            c.mStorage->cookies = new CefCookieManager;
        }
    }
};

CefRequestContext::CefRequestContext() : mStorage(std::make_shared<Storage>()) {}

CefRequestContext::~CefRequestContext() = default;

CefRefPtr<CefRequestContext> CefRequestContext::CreateContext(const CefRequestContextSettings& settings,
                                                              CefRefPtr<CefRequestContextHandler> handler) {
    return ContextAccess::create(&settings, nullptr, std::move(handler));
}

CefRefPtr<CefRequestContext> CefRequestContext::CreateContext(CefRefPtr<CefRequestContext> other,
                                                              CefRefPtr<CefRequestContextHandler> handler) {
    if (!other) return nullptr;
    return ContextAccess::create(nullptr, std::move(other), std::move(handler));
}

CefString CefRequestContext::GetCachePath() {
    std::lock_guard lock(mStorage->mutex);
    return mStorage->cachePath;
}

CefRefPtr<CefCookieManager> CefRequestContext::GetCookieManager(CefRefPtr<CefCompletionCallback> callback) {
    {
        std::lock_guard lock(mMutex);
        if (!mCookieManagerAvailable) return nullptr;
    }
    if (callback) cefstandin::postUiTask([callback] { callback->OnComplete(); });
    std::lock_guard lock(mStorage->mutex);
    return mStorage->cookies;
}

bool CefRequestContext::SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error) {
    const std::string key = name.ToString();
    {
        std::lock_guard lock(mMutex);
        if (std::find(mFailingPreferences.begin(), mFailingPreferences.end(), key) != mFailingPreferences.end()) {
            error = "Preference [" + key + "] refused";
            return false;
        }
    }
    std::lock_guard lock(mStorage->mutex);
    if (value && value->GetType() != VTYPE_NULL) {
        mStorage->preferences[key] = value->Copy();
    } else {
        mStorage->preferences.erase(key);
    }
    return true;
}

bool CefRequestContext::HasPreference(const CefString& name) {
    std::lock_guard lock(mStorage->mutex);
    return mStorage->preferences.count(name.ToString()) != 0;
}

CefRefPtr<CefValue> CefRequestContext::GetPreference(const CefString& name) {
    std::lock_guard lock(mStorage->mutex);
    const auto it = mStorage->preferences.find(name.ToString());
    return it == mStorage->preferences.end() ? nullptr : it->second->Copy();
}

namespace cefstandin {

void setContextInitPumps(int pumps) { sInitPumps = pumps; }

void setCreateContextFails(bool fail) { sCreateFails = fail; }

void setGlobalCachePath(const std::string& path) {
    ContextAccess::setCachePath(*CefRequestContext::GetGlobalContext(), path);
}

void failPreference(CefRefPtr<CefRequestContext> context, const std::string& name) {
    if (context) ContextAccess::failPreference(*context, name);
}

void setCookieManagerAvailable(CefRefPtr<CefRequestContext> context, bool available) {
    if (context) ContextAccess::setCookieManagerAvailable(*context, available);
}

std::optional<CefRequestContextSettings> creationSettings(CefRefPtr<CefRequestContext> context) {
    return context ? ContextAccess::settings(*context) : std::nullopt;
}

CefRefPtr<CefRequestContext> baseContext(CefRefPtr<CefRequestContext> context) {
    return context ? ContextAccess::base(*context) : nullptr;
}

void resetRequestContexts() {
    sInitPumps = 1;
    sCreateFails = false;
    ContextAccess::clear(*CefRequestContext::GetGlobalContext());
}

}  // namespace cefstandin
