#pragma once

// The handle of a web window's page: what the window and the flows ask of it, and the events
// it fires on the Qt main thread. A window owns at most one.

#include <vel/services/qml/BridgedEnums.h>

#include <vel/foundation/event/Event.h>

#include <functional>
#include <string>
#include <variant>

namespace vel::services::windowing {

class IWindow;

using PageLoadingStatus = vel::services::qml::coreBridgedEnums::PageLoadingStatus;

// The code that goes with a load status: none (Started, unexpected statuses), a load error code
// (Stopped, Failed) or an HTTP status (Succeeded).
struct LoadErrorCode {
    int value = 0;
    friend bool operator==(const LoadErrorCode&, const LoadErrorCode&) = default;
};
struct HttpStatusCode {
    int value = 0;
    friend bool operator==(const HttpStatusCode&, const HttpStatusCode&) = default;
};
using PageLoadResult = std::variant<std::monostate, LoadErrorCode, HttpStatusCode>;

// The result for a status and the code the browser item gave with it.
PageLoadResult makePageLoadResult(PageLoadingStatus status, int code);
// "" for none, "error-code=[<code>]" or "http-status=[<status>]".
std::string toString(const PageLoadResult& result);

class IWebView {
public:
    virtual ~IWebView() = default;
    virtual void init(bool force) = 0;
    // UTF-8.
    virtual std::string getUrl() const = 0;
    virtual void setUrl(const std::string& url) = 0;
    virtual void setLanguage(const std::string& language) = 0;
    virtual void reloadPage() = 0;
    virtual void setZoomFactor(float factor) = 0;
    virtual void resetWebEngineBrowser() = 0;
    virtual void startCollectCefQtTelemetry() = 0;
    virtual void setSignalBuffering(bool on) = 0;

    // View type (a ViewType value), URL, status, result; only for a non-empty URL.
    vel::foundation::Event<int, const std::string&, PageLoadingStatus, PageLoadResult> pageLoadingStatusChangedEvent;
    // The main frame's address changed.
    vel::foundation::Event<const std::string&> urlChangedEvent;
    // The main frame is about to navigate.
    vel::foundation::Event<const std::string&> beforeBrowseEvent;
    vel::foundation::Event<const std::string&> titleChangedEvent;
    vel::foundation::Event<> pageRequestedCloseEvent;
    // Called, when set, after a popup window was opened and shown.
    std::function<void(IWindow&)> popupWindowOpened;
};

}  // namespace vel::services::windowing
