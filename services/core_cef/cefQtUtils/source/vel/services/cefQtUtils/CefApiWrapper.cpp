#include <vel/services/cefQtUtils/CefApiWrapper.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/SchemeHandlers.h>
#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/cefUtils/MessagePump.h>
#include <vel/services/cefUtils/SharedRequestContext.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>

#include <algorithm>
#include <limits>

namespace vel::services::cefQtUtils {

void CefApiWrapper::prepareWindowedBrowser() {}

void CefApiWrapper::pumpMessageLoopFor(int64_t ms) {
    if (CefQtMessagePump* pump = cefUtils::getMessagePump()) pump->pumpMessageLoopFor(ms);
}

void CefApiWrapper::registerSchemeHandlerFactories(CefRefPtr<CefRequestContext> context) {
    cefQtUtils::registerSchemeHandlerFactories(std::move(context));
}

void CefApiWrapper::setProxy(CefRefPtr<CefRequestContext> context) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    if (context && config != nullptr && qtUtils::isProxyEnabled(*config)) cefUtils::setProxy(*context);
}

CefRefPtr<CefRequestContext> CefApiWrapper::createRequestContext(const CefRequestContextSettings& settings,
                                                                 CefRefPtr<CefRequestContextHandler> handler) {
    return CefRequestContext::CreateContext(settings, std::move(handler));
}

CefRefPtr<CefRequestContext> CefApiWrapper::getSharedRequestContext() { return cefUtils::getSharedRequestContext(); }

vel::Result<void, std::string> CefApiWrapper::waitForSharedRequestContext(int64_t timeoutMs) {
    const int64_t clamped = std::clamp<int64_t>(timeoutMs, 0, std::numeric_limits<int>::max());
    return cefUtils::waitForSharedRequestContext(static_cast<int>(clamped));
}

bool CefApiWrapper::isSharedRequestContextReady() { return cefUtils::isSharedRequestContextReady(); }

void CefApiWrapper::setContextPreference(CefBrowserHost& host, const std::string& name, const std::string& value) {
    cefUtils::setContextPreference(host, name, value);
}

bool CefApiWrapper::usesInMemoryCache() { return cefUtils::isInMemoryProfile(); }

std::string CefApiWrapper::getBrowserCachePath() { return cefUtils::getBrowserCachePath(); }

CefRefPtr<CefBrowser> CefApiWrapper::createBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                       const CefString& url, const CefBrowserSettings& settings,
                                                       CefRefPtr<CefDictionaryValue> extraInfo,
                                                       CefRefPtr<CefRequestContext> context) {
    return CefBrowserHost::CreateBrowserSync(windowInfo, std::move(client), url, settings, std::move(extraInfo),
                                             std::move(context));
}

}  // namespace vel::services::cefQtUtils
