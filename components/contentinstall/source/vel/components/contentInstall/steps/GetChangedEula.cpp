/*
 * Asks the GraphQL service whether an offer's bundle carries an additional agreement and turns the
 * answer into step data or a flow error. Run forwards to getChangedEula, which reports progress,
 * blocks in fetchChangedEula and maps any status but Ok to a Finalize error.
 * parseChangedEulaResponse sorts the reply and needs no network itself. An agreement counts as
 * pending by default; only a well-formed reply with an empty agreement clears that.
 */
#include <vel/components/contentInstall/steps/GetChangedEula.h>

#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::download::ModifyContentFlowStep;
using vel::services::graphql::GraphQLResponse;
using Pointer = nlohmann::json::json_pointer;

constexpr vel::domain::model::FeatureArea kEulaFeatureArea{5};

const Pointer& bundlesPointer() {
    static const Pointer pointer("/data/gameBundleForOffer");
    return pointer;
}
// The query sends a single bundle, so only element 0 of the answer is looked at.
const Pointer& eulaPointer() {
    static const Pointer pointer("/data/gameBundleForOffer/0/additionalEula");
    return pointer;
}

// null, [] and {} are empty. A scalar is not, even false or "", so such a value for the agreement
// would count as pending.
bool isEmptyValue(const nlohmann::json& value) {
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

// Takes the data gathered so far, so the response status and request id survive into the failure.
// The whole body goes into the message and the log.
ChangedEulaResponseData parseFailure(ChangedEulaResponseData data, const std::string& body) {
    data.errorMessage = fmt::format("Failed to parse GameBundleForOfferKey graphql response: [{}]", body);
    data.status = ChangedEulaStatus::ParseFailed;
    VEL_LOG(ERROR, "{}", data.errorMessage);
    return data;
}

}  // namespace

const char* const kChangedEulaQueryText =
        "\n"
        "    query gameBundleForOffer($offerId: String!, $upgradeFrom: String!, $region: String!)\n"
        "    {\n"
        "        gameBundleForOffer(bundles: [ {offerId: $offerId, upgradeFrom: $upgradeFrom} ], region: $region)\n"
        "        {\n"
        "            offerId\n"
        "            additionalEula\n"
        "            {\n"
        "                name\n"
        "                required\n"
        "            }\n"
        "        }\n"
        "    }";

ChangedEulaResponseData parseChangedEulaResponse(const GraphQLResponse& response) {
    ChangedEulaResponseData data;
    data.responseStatus = static_cast<uint32_t>(response.status);
    // Read before the status check so that an HTTP failure also carries the id, which
    // getChangedEula passes on as correlationId.
    if (const auto found = response.headers.find("x-request-id"); found != response.headers.end()) {
        data.requestId = found->second;
    }
    // Transport codes end here as well as real HTTP errors; getChangedEula tells them apart by
    // responseStatus.
    if (data.responseStatus != 200) {
        data.errorMessage =
                fmt::format("Http error returned for GameBundleForOfferKey graphql request: [{}]", data.responseStatus);
        data.status = ChangedEulaStatus::HttpError;
        VEL_LOG(ERROR, "{}", data.errorMessage);
        return data;
    }
    // The false turns exceptions off: malformed text gives a discarded value, tested next.
    const nlohmann::json document = nlohmann::json::parse(response.body, nullptr, false);
    // The order matters, because at() throws on a path that is absent. An empty bundle list is a
    // failure, while [{"additionalEula": null}] passes and means nothing is pending.
    if (document.is_discarded() || !document.contains(bundlesPointer()) ||
        isEmptyValue(document.at(bundlesPointer())) || !document.contains(eulaPointer())) {
        return parseFailure(std::move(data), response.body);
    }
    if (isEmptyValue(document.at(eulaPointer()))) {
        VEL_LOG(DEBUG, "NO Pending EULA found for Offer");
        data.hasPendingEula = false;
    } else {
        VEL_LOG(DEBUG, "Pending EULA found for Offer");
    }
    return data;
}

ChangedEulaResponseData fetchChangedEula(const GetChangedEula::Params& params) {
    vel::services::graphql::Query query(kChangedEulaQueryText, kEulaFeatureArea);
    query.setVariable("offerId", params.offerId);
    query.setVariable("upgradeFrom", params.upgradeFrom);
    query.setVariable("region", params.region);
    return parseChangedEulaResponse(query.sendAndWait());
}

vel::Result<ChangedEulaResponseData, ModifyContentFlowError> getChangedEula(const GetChangedEula::Params& params,
                                                                            ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::GetChangedEula, 0, 1});
    const GetChangedEula::Params copy = params;
    ChangedEulaResponseData answer = fetchChangedEula(copy);
    if (answer.status != ChangedEulaStatus::Ok) {
        ModifyContentFlowError error;
        error.category = InstallFlowErrorCategory::Finalize;
        error.message = answer.errorMessage;
        error.externalCode = answer.responseStatus;
        error.correlationId = answer.requestId;
        // Sets the three fields together so that no branch can leave one of them out.
        auto set = [&](FinalizeErrorCode code, bool isExternal, bool retryable) {
            error.errorCode = static_cast<uint32_t>(code);
            error.isExternal = isExternal;
            error.retryable = retryable;
        };
        if (answer.status == ChangedEulaStatus::HttpError) {
            // Statuses 1 and 99 become an external NetworkError; any other non-200 status, such as
            // 503, becomes a ServerError. Both may be retried.
            if (answer.responseStatus == 1 || answer.responseStatus == 99)
                set(FinalizeErrorCode::NetworkError, true, true);
            else set(FinalizeErrorCode::ServerError, false, true);
        } else if (answer.status == ChangedEulaStatus::ParseFailed) {
            set(FinalizeErrorCode::ChangedEulaParseFailed, false, true);
        } else {
            // Reached only by a status outside those handled above; should execution continue past
            // the assertion, the error is final and not retried.
            VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid response status");
            set(FinalizeErrorCode::InternalError, false, false);
        }
        return vel::makeError(std::move(error));
    }
    // A failure returns earlier and leaves the progress at 0 of 1.
    monitor.setProgress({ModifyContentFlowStep::GetChangedEula, 1, 1});
    return vel::makeOk(std::move(answer));
}

namespace GetChangedEula {

vel::Result<ChangedEulaResponseData, ModifyContentFlowError> Run(const Params& params, ModifyContentMonitor& monitor) {
    return getChangedEula(params, monitor);
}

}  // namespace GetChangedEula

}  // namespace vel::components::contentInstall
