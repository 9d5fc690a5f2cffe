#include <vel/services/cefUtils/UserAgentTag.h>

#include <vel/services/cefUtils/CefRuntime.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vel::services::cefUtils {

namespace {
constexpr std::string_view kToken = " Skirrow/";
constexpr std::string_view kChrome = " Chrome/";
constexpr const char* kHeader = "User-Agent";
}  // namespace

void tagUserAgent(CefRefPtr<CefRequest> request) {
    if (!request) return;
    const std::string version = getSkirrowVersion();
    if (version.empty()) return;
    const std::string agent = request->GetHeaderByName(kHeader).ToString();
    if (agent.find(kToken) != std::string::npos) return;
    const size_t chrome = agent.find(kChrome);
    if (chrome == std::string::npos) return;
    request->SetHeaderByName(
            kHeader, fmt::format("{}{}{}{}", agent.substr(0, chrome), kToken, version, agent.substr(chrome)), true);
}

}  // namespace vel::services::cefUtils
