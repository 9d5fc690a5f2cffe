#pragma once

// The backend query for a just-in-time download URL of an offer's archive ("JitUrlRequest"), the
// reading of its answer, and the CDN names. The functions keep no state of their own and may run
// on any thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace vel::components::contentInstall {

// What one query (and each of its retries) asks.
struct DownloadUrlRequestParams {
    std::string offerId;
    std::string authToken;
    std::string buildId;  // empty: the server chooses
    std::string preferredLanguage;
    std::string patchFromVersion;
    DownloadCdn cdnOverride = DownloadCdn::Unspecified;
    bool fetchSyncPackage = false;
    bool enableVersionUpdate = false;
};

struct DownloadUrlInfo {
    std::string url;
    std::string syncUrl;
    uint64_t syncArchiveSize = 0;
    uint64_t archiveSize = 0;
    DownloadCdn cdn = DownloadCdn::Unspecified;
    std::string requestId;  // "x-request-id" of the answer
    std::string planUrl;
    uint64_t planArchiveSize = 0;
    std::string baseStreamUrl;
    uint64_t baseStreamArchiveSize = 0;
    std::string languageStreamUrl;
    uint64_t languageStreamArchiveSize = 0;

    bool operator==(const DownloadUrlInfo&) const = default;
};

enum class DownloadUrlErrType : int32_t {
    None = 0,
    HttpStatusError = 1,
    Unauthenticated = 2,
    Forbidden = 3,
    BadUserInput = 4,
    ResponseError = 5,
    ZeroByteArchive = 6,
    Canceled = 7,
};

struct DownloadUrlErr {
    DownloadUrlErrType type = DownloadUrlErrType::None;
    int32_t transportStatus = 0;
    int32_t transportError = 0;
    std::string message;
    std::string requestId;

    bool operator==(const DownloadUrlErr&) const = default;
};

using DownloadUrlResult = std::variant<DownloadUrlInfo, DownloadUrlErr>;

using DownloadUrlLink = std::function<std::shared_ptr<void>(DownloadUrlRequestParams&&,
                                                            vel::foundation::WrappedTask<void(DownloadUrlResult&&)>&&,
                                                            vel::foundation::concurrency::Executor&&)>;

// "akamai" or "cloudFlare"; any other value is reported (Fatal) and gives "".
std::string toVazParam(DownloadCdn cdn);

// The text the query sends, from its leading line feed.
extern const char* const kJitUrlQueryText;

vel::services::graphql::Query createJitQuery(const DownloadUrlRequestParams& params);

// Never throws; every failure is a DownloadUrlErr.
DownloadUrlResult parseJitUrlResponse(const vel::services::graphql::GraphQLResponse& response);

// From the URL's decoded host, case-blind: "akamai" anywhere, else "cloudflare" anywhere, else
// Unspecified with one WARN.
DownloadCdn scrapeCdnFromUrl(const std::string& url);

// Each call builds the query, sends it through graphql with the given executor and returns its
// handle; the answer is parsed and handed on where graphql's completion runs.
DownloadUrlLink jitUrlRequestor(vel::services::graphql::GraphQLLink graphql);

}  // namespace vel::components::contentInstall
