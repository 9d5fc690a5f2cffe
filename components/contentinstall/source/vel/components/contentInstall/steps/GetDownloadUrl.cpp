#include <vel/components/contentInstall/steps/GetDownloadUrl.h>

#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/AsyncOperationContext.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/graphql/GraphQLRequest.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/IoRetryExecutor.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::foundation::ExponentialBackoff;
using RetryExecutor =
        vel::services::httpUtils::IoRetryExecutor<ExponentialBackoff, DownloadUrlRequestParams, DownloadUrlResult>;

// A PAUSE abandons the query; the pipeline runs the step again on resume.
bool isFinal(const DownloadUrlResult& result) {
    const auto* error = std::get_if<DownloadUrlErr>(&result);
    if (error == nullptr) return true;
    switch (error->type) {
    case DownloadUrlErrType::None:
    case DownloadUrlErrType::Unauthenticated:
    case DownloadUrlErrType::Forbidden:
    case DownloadUrlErrType::BadUserInput:
    case DownloadUrlErrType::Canceled: return true;
    default: return false;
    }
}

// The size the file system reports for the override without its "file:", -1 when unreadable.
int64_t overrideFileSize(const std::string& override) {
    const std::string path = vel::services::downloader::FileIoUtil::stripFileScheme(override);
    return static_cast<int64_t>(Quarn::IO::File::GetSize(path.c_str()));
}

vel::Result<uint64_t, ModifyContentFlowError> requiredSize(const std::string& override) {
    const int64_t size = overrideFileSize(override);
    if (size < 0) {
        return vel::makeError(prepareError(PrepareErrorCode::JitUrlRequestFailed,
                                           fmt::format("failed to get size of file ({})", override)));
    }
    return vel::makeOk(static_cast<uint64_t>(size));
}

vel::Result<DownloadUrlInfo, ModifyContentFlowError> applyOverrides(const GetDownloadUrl::Params& params,
                                                                    DownloadUrlInfo info) {
    if (!params.overrideDownloadPath.empty()) {
        info.url = params.overrideDownloadPath;
        if (params.overrideDownloadPath.find("https://") == std::string::npos) {
            auto size = requiredSize(params.overrideDownloadPath);
            if (size.isError()) return vel::makeError(size.unwrapErrorUnchecked());
            info.archiveSize = size.unwrapUnchecked();
        }
    }
    if (!params.overrideDownloadSyncPackagePath.empty()) {
        auto size = requiredSize(params.overrideDownloadSyncPackagePath);
        if (size.isError()) return vel::makeError(size.unwrapErrorUnchecked());
        info.syncUrl = params.overrideDownloadSyncPackagePath;
        info.syncArchiveSize = size.unwrapUnchecked();
    }
    // The plan and its stream belong together: one alone changes nothing.
    if (!params.overrideKvpPatchPlanUrl.empty() && !params.overrideKvpPatchStreamUrl.empty()) {
        auto planSize = requiredSize(params.overrideKvpPatchPlanUrl);
        if (planSize.isError()) return vel::makeError(planSize.unwrapErrorUnchecked());
        info.planUrl = params.overrideKvpPatchPlanUrl;
        info.planArchiveSize = planSize.unwrapUnchecked();
        auto streamSize = requiredSize(params.overrideKvpPatchStreamUrl);
        if (streamSize.isError()) return vel::makeError(streamSize.unwrapErrorUnchecked());
        info.baseStreamUrl = params.overrideKvpPatchStreamUrl;
        info.baseStreamArchiveSize = streamSize.unwrapUnchecked();
    }
    if (!params.overrideKvpPatchStreamLocaleUrl.empty()) {
        const int64_t size = overrideFileSize(params.overrideKvpPatchStreamLocaleUrl);
        info.languageStreamUrl = params.overrideKvpPatchStreamLocaleUrl;
        info.languageStreamArchiveSize = size < 0 ? 0 : static_cast<uint64_t>(size);
    }
    if (!info.url.empty() && params.forceNullFileSizeVAZQuery) info.archiveSize = 0;
    return vel::makeOk(std::move(info));
}

}  // namespace

ModifyContentFlowError handleUrlRequestError(const DownloadUrlErr& error) {
    ModifyContentFlowError result = prepareError(PrepareErrorCode::None, error.message);
    result.externalCode = error.transportError;
    result.correlationId = error.requestId;
    auto set = [&](PrepareErrorCode code, bool isExternal, bool retryable) {
        result.errorCode = static_cast<uint32_t>(code);
        result.isExternal = isExternal;
        result.retryable = retryable;
    };
    switch (error.type) {
    case DownloadUrlErrType::HttpStatusError: {
        const auto transport = static_cast<uint32_t>(error.transportStatus);
        if (transport < 4 || transport == 99) set(PrepareErrorCode::NetworkError, true, true);
        else set(PrepareErrorCode::ServerError, false, true);
        break;
    }
    case DownloadUrlErrType::Unauthenticated: set(PrepareErrorCode::Unauthenticated, false, true); break;
    case DownloadUrlErrType::Forbidden: set(PrepareErrorCode::UnauthorizedError, false, false); break;
    case DownloadUrlErrType::BadUserInput: set(PrepareErrorCode::JitUrlRequestFailed, false, false); break;
    case DownloadUrlErrType::ResponseError: set(PrepareErrorCode::JitParseFailure, false, true); break;
    case DownloadUrlErrType::ZeroByteArchive: set(PrepareErrorCode::ServerError, false, false); break;
    case DownloadUrlErrType::Canceled: set(PrepareErrorCode::None, false, false); break;
    default:
        VEL_ASSERT_UNCONDITIONAL(Fatal, "GetDownloadUrl unhandled status type=[{}]", static_cast<int32_t>(error.type));
        set(PrepareErrorCode::InternalError, false, false);
        break;
    }
    return result;
}

namespace GetDownloadUrl {

std::optional<DownloadUrlResult> getJitUrl(const Params& params, ModifyContentMonitor&, ModifyContentControl& control) {
    using vel::domain::model::content::ModifyType;
    DownloadUrlRequestParams request{params.offerId,
                                     params.authToken,
                                     params.buildId,
                                     params.preferredLanguage,
                                     params.patchFromVersion,
                                     params.preferredCdn,
                                     params.operation == ModifyType::Update,
                                     params.operation == ModifyType::Update && params.knownVersionPatching};

    vel::services::httpUtils::IoRetryParams<ExponentialBackoff, DownloadUrlResult> retry{
            ExponentialBackoff(static_cast<uint8_t>(params.maxQueryAttempts),
                               std::chrono::milliseconds(params.initialRetryWaitMs),
                               std::chrono::milliseconds(kMaxRetryWaitMs), kRetryWaitMultiplier),
            isFinal, vel::foundation::getGlobalComputeQueue()};

    RetryExecutor::Link chain = RetryExecutor::link(
            jitUrlRequestor(vel::services::graphql::link(vel::services::httpUtils::makeDefaultLink())),
            std::move(retry));
    auto context = vel::foundation::concurrency::toFutureContext<DownloadUrlRequestParams, DownloadUrlResult>(
            std::move(chain), std::move(request));
    // Dropping the context when this returns ends the retries; a late answer finds it gone.
    return vel::foundation::concurrency::awaitWithCancel<DownloadUrlResult>(
            *context, control.commandChanged, [&control] { return control.getCommand() == AsyncCommand::PAUSE; });
}

vel::Result<DownloadUrlInfo, ModifyContentFlowError> Run(const Params& params, ModifyContentMonitor& monitor,
                                                         ModifyContentControl& control) {
    const std::string& archiveOverride = params.overrideDownloadPath;
    if (!archiveOverride.empty() && archiveOverride.rfind("https://", 0) != 0) return applyOverrides(params, {});

    monitor.setProgress({vel::domain::model::download::ModifyContentFlowStep::GetDownloadUrl, 0, 1});
    std::optional<DownloadUrlResult> answer = getJitUrl(params, monitor, control);
    if (!answer) {
        return vel::makeError(handleUrlRequestError(DownloadUrlErr{DownloadUrlErrType::Canceled, 0, 0, {}, {}}));
    }
    if (const auto* error = std::get_if<DownloadUrlErr>(&*answer)) return vel::makeError(handleUrlRequestError(*error));
    if (params.forceNullFileSizeVAZQuery) {
        return vel::makeError(handleUrlRequestError(
                DownloadUrlErr{DownloadUrlErrType::ZeroByteArchive, 0, 0, "GetDownloadUrl force fail override", {}}));
    }
    return applyOverrides(params, std::get<DownloadUrlInfo>(std::move(*answer)));
}

}  // namespace GetDownloadUrl

}  // namespace vel::components::contentInstall
