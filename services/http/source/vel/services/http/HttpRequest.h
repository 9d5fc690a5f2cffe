#pragma once

// The records that cross the HTTP client's interface: the request a caller builds, the
// response the client fills, the pair a completion receives, the method and status
// enumerations with their texts, the User-Agent and the image-service test. Plain movable
// values, owned by one thread at a time.

#include <vel/domain/model/FeatureArea.h>
#include <vel/services/http/HttpHeaders.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vel::services {

enum class HttpRequestMethod : int32_t { GET = 0, HEAD = 1, POST = 2, PUT = 3, DELETE = 4 };

enum class HttpStatus : int32_t {
    Unknown = 0,
    ConnectionToServerTimedOut = 1,
    OperationManuallyCancelled = 2,
    SecureConnectionError = 3,
    NetworkDisabledError = 98,
    UnknownNetworkError = 99,
    Continue = 100,
    SwitchingProtocols = 101,
    Processing = 102,
    EarlyHints = 103,
    Ok = 200,
    Created = 201,
    Accepted = 202,
    NonAuthoritativeInformation = 203,
    NoContent = 204,
    ResetContent = 205,
    PartialContent = 206,
    MultiStatus = 207,
    AlreadyReported = 208,
    ImUsed = 226,
    MultipleChoices = 300,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    UseProxy = 305,
    TemporaryRedirect = 307,
    PermanentRedirect = 308,
    BadRequest = 400,
    Unauthorized = 401,
    PaymentRequired = 402,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    NotAcceptable = 406,
    ProxyAuthenticationRequired = 407,
    RequestTimeout = 408,
    Conflict = 409,
    Gone = 410,
    LengthRequired = 411,
    PreconditionFailed = 412,
    PayloadTooLarge = 413,
    UriTooLong = 414,
    UnsupportedMediaType = 415,
    RangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    ImaTeaPot = 418,
    MisdirectedRequest = 421,
    UnprocessableEntity = 422,
    Locked = 423,
    FailedDependency = 424,
    TooEarly = 425,
    UpgradeRequired = 426,
    PreconditionRequired = 428,
    TooManyRequests = 429,
    RequestHeaderFieldsTooLarge = 431,
    UnavailableForLegalReasons = 451,
    InternalServerError = 500,
    NotImplemented = 501,
    BadGateway = 502,
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
    HttpVersionNotSupported = 505,
    VariantAlsoNegotiates = 506,
    InsufficientStorage = 507,
    LoopDetected = 508,
    NotExtended = 510,
    NetworkAuthenticationRequired = 511,
};

// Request identifiers come from one process-wide counter starting at 1; 0 names no request.
inline constexpr uint32_t kInvalidRequestHandle = 0;

// The platform word of the User-Agent; the backend reads it, so it names the original platform.
inline constexpr const char* kUserAgentPlatform = "Mac";
// The header the request handler adds for image-service URLs, and its value.
inline constexpr const char* kImageResolutionHeader = "x-korvo-max-img-res";
inline constexpr const char* kImageResolutionValue = "1080";

// "<app.userAgentName>/<major.minor.patch.build>/Mac", built once on first use.
const std::string& getUserAgent();
// "GET" ... "DELETE"; any other value asserts (Fatal) and gives "UNKNOWN".
const std::string& getString(HttpRequestMethod method);
// The name of the status table, or "Unmapped HTTP Error".
const std::string& toString(HttpStatus status);
// The URL names the image service's host (ASCII case ignored); an empty URL never does.
bool isImageServiceUrl(const std::string& url);

struct HttpRequest {
    HttpRequest();

    std::string url;
    HttpHeaders headers;
    std::string body;
    // Sent as the body when body is empty.
    std::string bodyFilePath;
    // (done, total): total is the body size while sending, the announced length (-1: none)
    // while receiving.
    std::function<void(int64_t, int64_t)> progressCallback;
    HttpRequestMethod method = HttpRequestMethod::GET;
    // 0: the client's default of 30 seconds.
    std::chrono::milliseconds timeout{0};
    // 0: no limit.
    uint64_t maxResponseSize = 0;
    vel::domain::model::FeatureArea featureArea{-1};
};

struct HttpResponse {
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Of the status line; 0 when none arrived.
    int32_t statusCode = 0;
    HttpStatus status = HttpStatus::Unknown;
    // The networking layer's error of a failed transfer; 0 when none.
    uint32_t errorCode = 0;
    std::string remoteAddress;
    // "issuer[...] subject[...]"; empty when no certificate was captured.
    std::string certificateInfo;
    // SHA-1 of the server certificate, set with certificateInfo.
    std::array<uint8_t, 20> certificateHash{};
    std::chrono::milliseconds elapsed{0};

    // The first value of the name, or the default.
    std::string getHeader(const std::string& name, const std::string& defaultValue = {}) const;
};

struct HttpResultPair {
    HttpRequest request;
    HttpResponse response;
};

}  // namespace vel::services
