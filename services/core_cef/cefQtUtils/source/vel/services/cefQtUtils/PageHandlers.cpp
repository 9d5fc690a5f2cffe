#include <vel/services/cefQtUtils/PageHandlers.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QQuickItem>

namespace vel::services::cefQtUtils {

namespace {

constexpr char kLogoutPath[] = "/connect/logout";
constexpr size_t kLogoutUrlMinLength = 15;

LogSeverity consoleSeverity(int level) {
    switch (level) {
    case 1:
    case 2: return LogSeverity::DEBUG;
    case 3: return LogSeverity::WARN;
    case 4: return LogSeverity::ERROR;
    case 5: return LogSeverity::FATAL;
    default: return LogSeverity::VERBOSE;
    }
}

bool ignoreSubFrameLoadErrors() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr || config->get<bool>("browser.ignoreSubFrameLoadErrors", true);
}

}  // namespace

void DisplayHandler::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) {
    if (!isOwn(browser)) return;
    const bool isMain = frame && frame->IsMain();
    const std::string text = url.ToString();
    VEL_LOG(DEBUG, "Navigation to URL, browser=[{}], isMain=[{}], url=[{}], ", browser->GetIdentifier(), isMain, text);
    addressChange.notify(text, isMain);
}

void DisplayHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
    if (!isOwn(browser)) return;
    const std::string text = title.ToString();
    VEL_LOG(DEBUG, "Title changed, browser=[{}], title=[{}], ", browser->GetIdentifier(), text);
    titleChange.notify(text);
}

void DisplayHandler::OnFullscreenModeChange(CefRefPtr<CefBrowser> browser, bool fullscreen) {
    if (!isOwn(browser)) return;
    fullscreenModeChange.notify(fullscreen);
}

bool DisplayHandler::OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle, cef_cursor_type_t type,
                                    const CefCursorInfo&) {
    if (isOwn(browser)) cursorChange.notify(type);
    return !mNativeCursor;
}

bool DisplayHandler::OnConsoleMessage(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const CefString& message,
                                      const CefString& source, int line) {
    const std::string text = message.ToString();
    VEL_ASSERT(Fatal, level != LOGSEVERITY_FATAL, "CEF console message indicated a fatal error occurred: message[{}]",
               text);
    ILogger* logger = vel::foundation::utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) {
        const int id = browser ? browser->GetIdentifier() : 0;
        logger->log(consoleSeverity(level), "SPA",
                    vel::expandFormatToStr("[JS:{}] [{}:{}] {}", id, source.ToString(), line, text));
    }
    return false;
}

void FocusHandler::OnTakeFocus(CefRefPtr<CefBrowser>, bool next) {
    takeFocus.notify(next ? Direction::Next : Direction::Previous);
}

void moveFocusInChain(QQuickItem* item, FocusHandler::Direction direction) {
    if (item == nullptr) return;
    const bool forward = direction == FocusHandler::Direction::Next;
    QQuickItem* next = item->nextItemInFocusChain(forward);
    if (next == nullptr) return;
    next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

void LoadHandler::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool, bool) {
    if (!isOwn(browser)) return;
    PageLoadingStatus status;
    int code = 0;
    if (isLoading) {
        mLastErrorCode.reset();
        mHttpStatusCode.reset();
        status = PageLoadingStatus::Started;
    } else if (mLastErrorCode) {
        code = *mLastErrorCode;
        status = code == 0 || code == ERR_ABORTED ? PageLoadingStatus::Stopped : PageLoadingStatus::Failed;
    } else {
        status = PageLoadingStatus::Succeeded;
        code = mHttpStatusCode.value_or(0);
    }
    VEL_LOG(DEBUG, "Loading status changed, browser-id:[{}], status=[{}], code=[{}]", browser->GetIdentifier(),
            static_cast<int>(status), code);
    loadingStatusChange.notify(status, code);
}

void LoadHandler::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, int httpStatusCode) {
    if (!isOwn(browser)) return;
    mHttpStatusCode = httpStatusCode;
    loadEnd.notify();
    CefRefPtr<CefFrame> mainFrame = browser->GetMainFrame();
    const std::string url = mainFrame ? mainFrame->GetURL().ToString() : std::string();
    if (url.size() >= kLogoutUrlMinLength && url.find(kLogoutPath) != std::string::npos) {
        logoutPageLoaded.notify(url);
    }
}

void LoadHandler::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t errorCode,
                              const CefString& errorText, const CefString& failedUrl) {
    if (!isOwn(browser)) return;
    const bool isMain = frame && frame->IsMain();
    if (!isMain && ignoreSubFrameLoadErrors()) return;
    const std::string url = failedUrl.ToString();
    if (url.rfind("chrome://", 0) == 0) return;
    const std::string text = errorText.ToString();
    mLastErrorCode = static_cast<int>(errorCode);
    VEL_LOG(WARN, "Failed to load page, browser-id:[{}], code=[{}], errorText=[{}], url=[{}],",
            browser->GetIdentifier(), static_cast<int>(errorCode), text, url);
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("cef.load.error");
        event.setParam("url", url);
        event.setParam("code", static_cast<int64_t>(errorCode));
        event.setParam("emsg", text);
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace vel::services::cefQtUtils
