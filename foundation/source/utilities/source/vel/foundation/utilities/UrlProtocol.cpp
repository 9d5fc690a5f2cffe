#include <vel/foundation/utilities/UrlProtocol.h>

#include <fmt/format.h>

namespace vel::foundation {

Result<std::string, std::string> getProtocol(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
        return makeError(fmt::format("Failed to find protocol separator ':' in url[{}]", url));
    }
    return makeOk(url.substr(0, colon));
}

}  // namespace vel::foundation
