/*
 * Cuts the query and fragment first, so that an '@' or '/' in them cannot mislead the search for
 * user information: u:p@host/a?k=1 becomes host/a.
 */
#include <vel/services/http/TelemetryUrl.h>

namespace vel::services {

std::string telemetryLink(const std::string& url) {
    std::string link = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = link.find("://");
    const size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t authorityEnd = link.find('/', authorityStart);
    const size_t at = link.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authorityStart && (authorityEnd == std::string::npos || at < authorityEnd)) {
        link.erase(authorityStart, at + 1 - authorityStart);
    }
    return link;
}

}  // namespace vel::services
