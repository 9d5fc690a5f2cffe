#pragma once

// Both browser hosts create their browser here: one retry when the runtime hands back none, after
// waiting for the shared request context, and "cef.browser.create" for every attempt. Logs and
// events name the URL's class, never the URL. Qt main thread (the browser's UI thread).

#include <vel/services/cefQtUtils/CefApiWrapper.h>
#include <vel/services/cefQtUtils/CefQmlCommon.h>

#include <cef/CefBrowser.h>

#include <string>
#include <string_view>
#include <vector>

namespace vel::services::cefQtUtils {

// The common state gives the client, the URL and the popup flag. Null when both attempts failed
// (a Fatal report). renderMode: "onscreen" or "offscreen".
CefRefPtr<CefBrowser> createBrowserSyncWithRetry(ICefApiWrapper& cefApi, const CefQmlCommon& common,
                                                 const CefWindowInfo& windowInfo, const CefBrowserSettings& settings,
                                                 std::string_view renderMode);

// "blank", "qrc", "quarnlogin", "other", "https_signin", "https_pc" or "external_https".
std::string classifyUrl(const std::string& url);

// The maker's web domains: an https host containing one of them is "https_pc". Deployment data,
// none by default. Any thread.
void setMakerWebDomains(std::vector<std::string> domains);

// One "cef.browser.create" event to the process's telemetry, if there is one. attempt: 1 or 2.
void sendBrowserCreateTelemetry(std::string_view status, std::string_view renderMode, const CefQmlCommon& common,
                                int attempt);

}  // namespace vel::services::cefQtUtils
