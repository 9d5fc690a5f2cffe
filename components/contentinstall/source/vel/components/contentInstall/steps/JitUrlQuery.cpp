/*
 * Builds the GraphQL query for a download URL and turns the raw answer into either a filled
 * DownloadUrlInfo or a DownloadUrlErr. The function made by jitUrlRequestor joins the two ends: it
 * sends what createJitQuery built and wraps the caller's completion in a task that runs
 * parseJitUrlResponse first. The parser looks at the transport status, then at the JSON and its
 * error list, and only then at the data, so a later stage can rely on the earlier ones. The lookup
 * helpers give "" or 0 for a value that is absent or of the wrong type. The constant JSON pointers
 * are the only thing the calls share.
 */
#include <vel/components/contentInstall/steps/JitUrlQuery.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <QString>
#include <QUrl>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::services::HttpStatus;
using vel::services::graphql::GraphQLResponse;
using Pointer = nlohmann::json::json_pointer;

constexpr vel::domain::model::FeatureArea kJitFeatureArea{4};

// Function-local statics: built once, safely, by whichever thread comes first.
const Pointer& pointer(int which) {
    // The order must match the enum below, whose values index this array: kSyncArchiveSize is 3
    // and picks "/data/jitUrl/syncArchiveSize". A new pointer needs an enumerator at the same
    // position.
    static const Pointer pointers[] = {Pointer("/data/jitUrl/url"),
                                       Pointer("/data/jitUrl/syncUrl"),
                                       Pointer("/data/jitUrl/archiveSize"),
                                       Pointer("/data/jitUrl/syncArchiveSize"),
                                       Pointer("/data/jitUrl/knownVersionUpdateInfo"),
                                       Pointer("/errors"),
                                       Pointer("/errors/0"),
                                       Pointer("/errors/0/extensions/code")};
    return pointers[which];
}
enum : int { kUrl, kSyncUrl, kArchiveSize, kSyncArchiveSize, kKnownVersion, kErrors, kFirstError, kErrorCode };

// An absent path, a null and a number all give "". The contains() test has to come first, because
// at() throws on a missing path and the parser must not throw.
std::string stringAt(const nlohmann::json& document, const Pointer& at) {
    if (!document.contains(at)) return {};
    const auto& value = document.at(at);
    return value.is_string() ? value.get<std::string>() : std::string();
}

uint64_t numberOf(const nlohmann::json& value) {
    // is_number_integer() is true for unsigned values too, so this case goes first: a size above
    // 2^63-1 would not survive the int64_t read below.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_number_float()) {
        // The negated comparison below also catches NaN. The upper bound is 2^64, the first double
        // that no longer fits, and casting such a value would be undefined behaviour.
        const double number = value.get<double>();
        // Out of range converts to nothing sensible; such a size is no size.
        if (!(number >= 0) || number >= 18446744073709551616.0) return 0;
        // A fraction is cut off: 1536.9 gives 1536. A size written as 1.5e9 arrives as a float and
        // gives 1500000000.
        return static_cast<uint64_t>(number);
    }
    return 0;
}

// A missing path and a value that is no number both give 0, so the parser's one zero test on the
// archive size covers them as well.
uint64_t numberAt(const nlohmann::json& document, const Pointer& at) {
    return document.contains(at) ? numberOf(document.at(at)) : 0;
}

std::string memberString(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

uint64_t memberNumber(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() ? numberOf(*found) : 0;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// The alias jitUrl puts the downloadUrl result under /data/jitUrl, where the pointers above expect
// it; renaming it here means changing them too. Fields under @include are left out of the answer
// when their flag is false, and the parser then reads them as "" and 0. The variables marked "!"
// have no default, so createJitQuery sets them on each query.
const char* const kJitUrlQueryText =
        "\n"
        "   query JitUrlRequest (\n"
        "      $offerId: String!,\n"
        "      $cdnOverride: String,\n"
        "      $buildId: String\n"
        "      $preferredLanguage: String = \"\"\n"
        "      $patchFromVersion: String = \"\"\n"
        "      $fetchSyncPackage: Boolean!,\n"
        "      $enableVersionUpdate: Boolean!\n"
        "    ){\n"
        "      jitUrl: downloadUrl(offerId:$offerId, cdnOverride:$cdnOverride, buildId:$buildId) {\n"
        "        url\n"
        "        archiveSize\n"
        "        syncUrl @include(if:$fetchSyncPackage)\n"
        "        syncArchiveSize @include(if:$fetchSyncPackage)\n"
        "        knownVersionUpdateInfo(preferredLanguage:$preferredLanguage, patchFromVersion:$patchFromVersion)  "
        "@include(if:$enableVersionUpdate) {\n"
        "          planUrl\n"
        "          planArchiveSize\n"
        "          baseStreamUrl\n"
        "          baseStreamArchiveSize\n"
        "          languageStreamUrl\n"
        "          languageStreamArchiveSize\n"
        "        }\n"
        "      }\n"
        "    }";

// createJitQuery leaves Unspecified out before it calls this, so the default branch is for values
// that have no name in the query.
std::string toVazParam(DownloadCdn cdn) {
    switch (cdn) {
    case DownloadCdn::Akamai: return "akamai";
    case DownloadCdn::CloudFlare: return "cloudFlare";
    default: VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid name lookup cdn: {}", static_cast<int>(cdn)); return {};
    }
}

vel::services::graphql::Query createJitQuery(const DownloadUrlRequestParams& params) {
    vel::services::graphql::Query query(kJitUrlQueryText, kJitFeatureArea);
    VEL_ASSERT(Error, !params.authToken.empty(), "Auth token is missing for fetch JitUrl request");
    query.setHeader("Authorization", fmt::format("Bearer {}", params.authToken));
    query.setVariable("offerId", params.offerId);
    query.setVariable("fetchSyncPackage", params.fetchSyncPackage);
    query.setVariable("enableVersionUpdate", params.enableVersionUpdate);
    query.setVariable("preferredLanguage", params.preferredLanguage);
    query.setVariable("patchFromVersion", params.patchFromVersion);
    // The CDN and the build are left unset when the caller did not choose them. Both variables are
    // nullable in the query text, so leaving them out means that the argument is not given at all.
    if (params.cdnOverride != DownloadCdn::Unspecified)
        query.setVariable("cdnOverride", toVazParam(params.cdnOverride));
    if (!params.buildId.empty()) query.setVariable("buildId", params.buildId);
    return query;
}

DownloadUrlResult parseJitUrlResponse(const GraphQLResponse& response) {
    // Read before any check, so that each result, errors included, carries the request id; without
    // the header the id is empty.
    const auto header = response.headers.find("x-request-id");
    const std::string requestId = header != response.headers.end() ? header->second : std::string();

    if (response.status != HttpStatus::Ok) {
        // The body is not looked at here: with a bad transport status the type stays
        // HttpStatusError whatever error code the body may hold. The status and the error code are
        // kept as numbers too, besides the text.
        DownloadUrlErr error{DownloadUrlErrType::HttpStatusError, static_cast<int32_t>(response.status),
                             static_cast<int32_t>(response.errorCode),
                             fmt::format("status[{}] originalStatus=[{}] originalErr=[{}]", response.statusCode,
                                         static_cast<int32_t>(response.status), response.errorCode),
                             requestId};
        VEL_LOG(ERROR, "{}", error.message);
        return error;
    }

    // With exceptions switched off, an empty or malformed body gives a discarded value instead of
    // a throw.
    const nlohmann::json document = nlohmann::json::parse(response.body, nullptr, false);
    // The mere presence of "errors" makes the answer a failure, even when the list is empty or
    // data stands beside it.
    if (document.is_discarded() || document.contains(pointer(kErrors))) {
        DownloadUrlErr error{DownloadUrlErrType::ResponseError, 0, 0, fmt::format("body=[{}]", response.body),
                             requestId};
        std::string code;
        // Only the first error decides the type. {"errors":[{"extensions":{"code":"forbidden"}}]}
        // gives Forbidden; an unknown or missing code leaves ResponseError, and the log line shows
        // the code that was found.
        if (!document.is_discarded() && document.contains(pointer(kFirstError)) &&
            document.contains(pointer(kErrorCode))) {
            code = stringAt(document, pointer(kErrorCode));
            if (code == "unauthenticated") error.type = DownloadUrlErrType::Unauthenticated;
            else if (code == "forbidden") error.type = DownloadUrlErrType::Forbidden;
            else if (code == "bad_user_input") error.type = DownloadUrlErrType::BadUserInput;
        }
        VEL_LOG(ERROR, "get jit url response error: code=[{}], type=[{}], json=[{}]", code,
                static_cast<int32_t>(error.type), response.body);
        return error;
    }

    DownloadUrlInfo info;
    info.url = stringAt(document, pointer(kUrl));
    info.syncUrl = stringAt(document, pointer(kSyncUrl));
    info.archiveSize = numberAt(document, pointer(kArchiveSize));
    // Taken from the URL that came back, not from the CDN that was asked for, so the two can
    // differ.
    info.cdn = scrapeCdnFromUrl(info.url);
    // Zero also stands for a size that is missing, null or no number, so {"data":{"jitUrl":null}}
    // ends here as ZeroByteArchive.
    if (info.archiveSize == 0) {
        return DownloadUrlErr{DownloadUrlErrType::ZeroByteArchive, 0, 0,
                              fmt::format("zero byte archive, body=[{}]", response.body), requestId};
    }
    // A zero is accepted here, unlike for the main archive: the field is absent whenever
    // fetchSyncPackage was false.
    info.syncArchiveSize = numberAt(document, pointer(kSyncArchiveSize));
    if (document.contains(pointer(kKnownVersion))) {
        const auto& known = document.at(pointer(kKnownVersion));
        // A null here is not an error: the plan and stream fields then keep their empty and zero
        // defaults, as they do when enableVersionUpdate was false.
        if (known.is_object()) {
            info.planUrl = memberString(known, "planUrl");
            info.planArchiveSize = memberNumber(known, "planArchiveSize");
            info.baseStreamUrl = memberString(known, "baseStreamUrl");
            info.baseStreamArchiveSize = memberNumber(known, "baseStreamArchiveSize");
            info.languageStreamUrl = memberString(known, "languageStreamUrl");
            info.languageStreamArchiveSize = memberNumber(known, "languageStreamArchiveSize");
        }
    }
    info.requestId = requestId;
    return info;
}

DownloadCdn scrapeCdnFromUrl(const std::string& url) {
    // Only the host is searched, so a CDN name in the path or the query string does not count. An
    // invalid URL gives an empty host and so ends in the warning.
    const QUrl parsed(QString::fromStdString(url));
    const std::string host = parsed.isValid() ? parsed.host(QUrl::FullyDecoded).toStdString() : std::string();
    const std::string folded = lowered(host);
    if (folded.find("akamai") != std::string::npos) return DownloadCdn::Akamai;
    if (folded.find("cloudflare") != std::string::npos) return DownloadCdn::CloudFlare;
    VEL_LOG(WARN, "unable to parse CDN from URL host [{}]", host);
    return DownloadCdn::Unspecified;
}

// The returned function owns graphql and does not move it away when it sends, so it can be called
// again for a retry.
DownloadUrlLink jitUrlRequestor(vel::services::graphql::GraphQLLink graphql) {
    return [graphql = std::move(graphql)](DownloadUrlRequestParams&& params,
                                          vel::foundation::WrappedTask<void(DownloadUrlResult &&)>&& completion,
                                          vel::foundation::concurrency::Executor&& executor) -> std::shared_ptr<void> {
        // The caller's completion moves into this task and lives as long as it does. The lambda is
        // mutable so that the captured completion can be called as a non-const object.
        vel::foundation::WrappedTask<void(GraphQLResponse &&)> parse(
                [completion = std::move(completion)](GraphQLResponse&& response) mutable {
                    completion(parseJitUrlResponse(response));
                },
                vel::foundation::SourceLocation{"", "jitUrlRequestor", __LINE__});
        return graphql(createJitQuery(params), std::move(parse), std::move(executor));
    };
}

}  // namespace vel::components::contentInstall
