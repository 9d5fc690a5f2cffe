/*
 * Pairs a page's load status with its bare code as a typed result and turns that result into text;
 * the alternative held, not the number, tells a load error from an HTTP status.
 */
#include <vel/services/windowing/IWebView.h>

#include <vel/ExpandFormatToStr.h>

namespace vel::services::windowing {

PageLoadResult makePageLoadResult(PageLoadingStatus status, int code) {
    switch (status) {
    case PageLoadingStatus::Stopped:
    case PageLoadingStatus::Failed: return LoadErrorCode{code};
    case PageLoadingStatus::Succeeded: return HttpStatusCode{code};
    case PageLoadingStatus::Started:
    case PageLoadingStatus::Unknown: break;
    }
    // A code given with these statuses is dropped: Started with 5 yields the empty result.
    return std::monostate{};
}

std::string toString(const PageLoadResult& result) {
    if (const auto* error = std::get_if<LoadErrorCode>(&result)) {
        return vel::expandFormatToStr("error-code=[{}]", error->value);
    }
    if (const auto* http = std::get_if<HttpStatusCode>(&result)) {
        return vel::expandFormatToStr("http-status=[{}]", http->value);
    }
    return {};
}

}  // namespace vel::services::windowing
