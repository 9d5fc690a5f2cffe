#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpRequest.h>

#include <fmt/format.h>

#include <unordered_map>

namespace vel::services {

namespace {

// The host of the image service whose answers the resolution header caps.
constexpr const char* kImageServiceHost = "images.korvo.com";
constexpr const char* kDefaultUserAgentName = "QuarnApp";

std::string buildUserAgent() {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    const std::string name = config != nullptr ? config->get<std::string>("app.userAgentName", kDefaultUserAgentName)
                                               : std::string(kDefaultUserAgentName);
    const auto version = apps::getBuildVersion();
    const std::string versionText =
            fmt::format("{}.{}.{}.{}", static_cast<uint32_t>(version.major), static_cast<uint32_t>(version.minor),
                        static_cast<uint32_t>(version.build), static_cast<uint32_t>(version.rev));
    return fmt::format("{}/{}/{}", name, versionText, kUserAgentPlatform);
}

using StatusNames = std::unordered_map<int32_t, std::string>;

StatusNames makeStatusNames() {
    StatusNames names(68);
    names.max_load_factor(1.0f);
    const std::pair<int32_t, const char*> rows[] = {
            {0, "Unknown"},
            {1, "ConnectionToServerTimedOut"},
            {2, "OperationManuallyCancelled(Timeout)"},
            {98, "NetworkDisabledError"},
            {99, "UnknownNetworkError"},
            {3, "SecureConnectionError"},
            {100, "Continue"},
            {101, "Switchingprotocols"},
            {102, "Processing"},
            {103, "Earlyhints"},
            {200, "Ok"},
            {201, "Created"},
            {202, "Accepted"},
            {203, "NonAuthoritativeInformation"},
            {204, "NoContent"},
            {205, "ResetContent"},
            {206, "PartialContent"},
            {207, "MultiStatus"},
            {208, "AlreadyReported"},
            {226, "ImUsed"},
            {300, "MultipleChoices"},
            {301, "MovedPermanently"},
            {302, "Found"},
            {303, "SeeOther"},
            {304, "NotModified"},
            {305, "UseProxy"},
            {307, "TemporaryRedirect"},
            {308, "PermanentRedirect"},
            {400, "BadRequest"},
            {401, "Unauthorized"},
            {402, "PaymentRequired"},
            {403, "Forbidden"},
            {404, "NotFound"},
            {405, "MethodNotAllowed"},
            {406, "NotAcceptable"},
            {407, "ProxyAuthenticationRequired"},
            {408, "RequestTimeout"},
            {409, "Conflict"},
            {410, "Gone"},
            {411, "LengthRequired"},
            {412, "PreconditionFailed"},
            {413, "PayloadTooLarge"},
            {414, "UriTooLong"},
            {415, "UnsupportedMediaType"},
            {416, "RangeNotSatisfiable"},
            {417, "ExpectationFailed"},
            {418, "ImaTeaPot"},
            {421, "MisdirectedRequest"},
            {422, "UnprocessableEntity"},
            {423, "Locked"},
            {424, "FailedDependency"},
            {425, "TooEarly"},
            {426, "UpgradeRequired"},
            {428, "PreconditionRequired"},
            {429, "TooManyRequests"},
            {431, "RequestHeaderFieldsTooLarge"},
            {451, "UnavailableForLegalReasons"},
            {500, "InternalServerError"},
            {501, "NotImplemented"},
            {502, "BadGateway"},
            {503, "ServiceUnavailable"},
            {504, "GatewayTimeout"},
            {505, "HttpVersionNotSupported"},
            {506, "VariantAlsoNegotiates"},
            {507, "InsufficientStorage"},
            {508, "LoopDetected"},
            {510, "NotExtended"},
            {511, "NetworkAuthenticationRequired"},
    };
    for (const auto& [value, name] : rows) names.emplace(value, name);
    return names;
}

}  // namespace

const std::string& getUserAgent() {
    static const std::string agent = buildUserAgent();
    return agent;
}

const std::string& getString(HttpRequestMethod method) {
    static const std::string kTexts[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
    static const std::string kUnknown = "UNKNOWN";
    const auto value = static_cast<int32_t>(method);
    if (value < 0 || value >= static_cast<int32_t>(std::size(kTexts))) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown HTTP request method {}", value);
        return kUnknown;
    }
    return kTexts[value];
}

const std::string& toString(HttpStatus status) {
    static const StatusNames kNames = makeStatusNames();
    static const std::string kUnmapped = "Unmapped HTTP Error";
    const auto it = kNames.find(static_cast<int32_t>(status));
    return it != kNames.end() ? it->second : kUnmapped;
}

bool isImageServiceUrl(const std::string& url) {
    const std::string_view host(kImageServiceHost);
    // An empty part is contained everywhere; neither side may be empty here.
    if (url.empty() || host.empty()) return false;
    return foundation::containsIgnoreCase(url, host);
}

HttpRequest::HttpRequest() { headers.add("User-Agent", getUserAgent()); }

std::string HttpResponse::getHeader(const std::string& name, const std::string& defaultValue) const {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : defaultValue;
}

}  // namespace vel::services
