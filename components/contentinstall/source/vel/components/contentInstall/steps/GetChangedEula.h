#pragma once

// Near the end of an update: whether the offer's game bundle, upgraded from the installed
// version, carries an additional licence agreement still to accept ("gameBundleForOffer").
// Sent synchronously on the flow's thread; a pause does not interrupt it, the request's own
// time-out bounds it.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/graphql/GraphQLRequest.h>

#include <cstdint>
#include <string>

namespace vel::components::contentInstall {

enum class ChangedEulaStatus : int32_t { Ok = 0, HttpError = 1, ParseFailed = 5 };

struct ChangedEulaResponseData {
    ChangedEulaStatus status = ChangedEulaStatus::Ok;
    uint32_t responseStatus = 0;  // the response's status: HTTP, or a transport code
    std::string requestId;        // "x-request-id"
    std::string errorMessage;     // empty when Ok
    bool hasPendingEula = true;   // unless the answer shows none

    bool operator==(const ChangedEulaResponseData&) const = default;
};

namespace GetChangedEula {

struct Params {
    std::string offerId;
    std::string upgradeFrom;
    std::string region = "US";
};

vel::Result<ChangedEulaResponseData, ModifyContentFlowError> Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace GetChangedEula

// The text the query sends, from its leading line feed.
extern const char* const kChangedEulaQueryText;

vel::Result<ChangedEulaResponseData, ModifyContentFlowError> getChangedEula(const GetChangedEula::Params& params,
                                                                            ModifyContentMonitor& monitor);
// Blocks until the answer or the failure.
ChangedEulaResponseData fetchChangedEula(const GetChangedEula::Params& params);
ChangedEulaResponseData parseChangedEulaResponse(const vel::services::graphql::GraphQLResponse& response);

}  // namespace vel::components::contentInstall
