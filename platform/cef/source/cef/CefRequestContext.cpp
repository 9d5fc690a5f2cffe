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
