/*
 * Gathers what is known about an install job and reports problems with it, as telemetry or as a
 * broadcast error message. A lookup by offer or by software joins the entitlement, the queued job,
 * the install record and the running modify flow into one parameter set. The control senders log
 * their problem with that set, or without it when the lookup fails. Refused requests are routed by
 * kind to a rejection event instead, and prepare failures go out as messages unless an automatic
 * action caused them.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

namespace vel::components::contentInstall {

namespace {

namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::InstallQueueRequest;
using vel::domain::model::content::ContentInstallInfoConstRef;
using vel::domain::model::content::Entitlement;

// Must equal the trigger text that triggerAutoUpdate puts in its requests. The constant is defined
// separately there, and a difference would make failed automatic updates reach listeners as
// errors.
constexpr const char kAutomaticTrigger[] = "bgs_automatic";

// The recorded line is the one in this helper, not the caller's, so the message text is what tells
// the failures apart.
void reportFatal(const char* message) {
    vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, message, "", __LINE__, "", 0, message);
}

std::string versionText(const vel::foundation::file::VersionInfo& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

// The fields the job's request gives, by its kind.
void fillFromRequest(InstallTelemetryParams& params, const InstallQueueRequest& request) {
    // The lambda writes trigger and operation as it goes and returns just the part that the four
    // kinds share. The operation codes are 0 for install, 1 for update, 2 for repair and 3 for
    // change of language. A request of no known kind gives nullopt and leaves the fields at their
    // defaults.
    const auto data = [&]() -> std::optional<vel::domain::model::ownership::RequestData> {
        if (request.isInstall()) {
            const auto install = request.getAsInstall();
            params.trigger = install.trigger;
            // Of the four kinds, install alone sets a locale here; buildParams may still replace
            // it.
            params.locale = install.preferredLanguage;
            params.operation = 0;
            return install.requestData;
        }
        if (request.isUpdate()) {
            const auto update = request.getAsUpdate();
            params.trigger = update.trigger;
            params.operation = 1;
            return update.requestData;
        }
        if (request.isRepair()) {
            const auto repair = request.getAsRepair();
            params.trigger = repair.trigger;
            params.operation = 2;
            return repair.requestData;
        }
        if (request.isChangeLanguage()) {
            const auto change = request.getAsChangeLanguage();
            params.trigger = change.trigger;
            params.operation = 3;
            return change.requestData;
        }
        return std::nullopt;
    }();
    if (data) {
        params.requestOwner = vel::domain::model::ownership::toString(data->requestOwner);
        params.requestSource = vel::domain::model::ownership::toString(data->requestSource);
    }
}

// Reads from its arguments without further lookups, so the callers must have found the entitlement
// and the job first. The record may be null.
InstallTelemetryParams buildParams(const Entitlement& entitlement, const InstallQueueJob& job,
                                   const ContentInstallInfoConstRef& record, const ModifyContentFlow& flow) {
    InstallTelemetryParams params;
    params.softwareId = entitlement.catalogIds.softwareId.get();
    params.offerId = entitlement.catalogIds.offerId.get();
    params.slug = entitlement.catalogIds.slug.get();
    params.contentId = entitlement.catalogIds.contentId;
    params.installId = job.id.get();
    // This is the version the server offers; the version being replaced goes into previousVersion
    // below.
    params.contentVersion = versionText(vel::domain::model::content::getServerVersion(entitlement));
    params.entitlementId = entitlement.getEntitlementId().get();
    params.mdmMasterTitleId = entitlement.catalogIds.masterTitleId;
    params.metrics = job.metrics;
    params.requestTime = job.requestedTimeUtc;
    params.isBaseGame = entitlement.catalogDef.isBaseGame;
    fillFromRequest(params, job.request);
    // Has to follow fillFromRequest: the language on record then replaces the one an install
    // request asked for. With no record the requested language stays.
    if (record) params.locale = record->installedLocale;
    // The flow's parameters are read just while it is started; otherwise previousVersion keeps its
    // default.
    if (flow.isStarted()) params.previousVersion = flow.getParams().installedVersion;
    return params;
}

}  // namespace

// Serves both as the log line and as the detail of the broadcast error, so a change to the format
// shows in both.
std::string toString(const PrepareFlowError& error) {
    return fmt::format("offerId=[{}] slug=[{}] trigger=[{}] errorCode=[{}] errorDetail=[{}]", error.offerId, error.slug,
                       error.trigger, toString(error.errorCode), error.errorDetail);
}

// Writes the log entry before the trigger is tested, so a failed automatic action still leaves a
// trace in the log even though listeners hear nothing.
void ContentInstallComponent::Impl::onPrepareFlowError(const PrepareFlowError& error) {
    const std::string text = toString(error);
    VEL_LOG(ERROR, "Prepare flow failed, error=[{}]", text);
    // The match is on the exact text. A request with the trigger "dependency", though also made by
    // the component, is still broadcast.
    if (error.trigger == kAutomaticTrigger) {
        VEL_LOG(DEBUG, "Do not report a prepare flow error for an automatic action");
        return;
    }
    vel::domain::messages::content::InstallErrorOccurred occurred;
    occurred.offerId = error.offerId;
    occurred.slug = error.slug;
    // The category tells a listener to read errorCode as a PrepareErrorCode.
    occurred.errorCategory = static_cast<int32_t>(InstallFlowErrorCategory::Prepare);
    // The cast keeps the low eight bits, so codes must stay within 0 to 255; 256 would arrive as
    // 0.
    occurred.errorCode = static_cast<uint8_t>(error.errorCode);
    occurred.errorDetail = text;
    occurred.errorData.readAccess = true;
    occurred.errorData.writeAccess = true;
    occurred.errorData.executeAccess = true;
    // The message is moved into a shared const object, so occurred must not be read after this
    // call.
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                    vel::domain::messages::content::InstallErrorOccurred>>(std::move(occurred)));
}

// Needs both an entitlement and a queued job, and the error text names the first one that is
// missing. The install record is optional, since software not yet installed may have none.
ContentInstallComponent::Impl::TelemetryParamsResult ContentInstallComponent::Impl::getTelemetryParams(
        const OfferId& offerId) const {
    if (!mEntitlementStore) return vel::makeError(std::string("Entitlement Store unavailable"));
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, false);
    if (!entitlement) return vel::makeError(fmt::format("Missing entitlement for offerid[{}]", offerId.get()));
    const auto job = mInstallQueue.findJobByOfferId(offerId);
    if (!job) return vel::makeError(fmt::format("Missing InstallJob for offerid[{}]", offerId.get()));
    const auto record = mInstallStore ? mInstallStore->getInfo(entitlement->catalogIds.softwareId) : nullptr;
    return vel::makeOk(buildParams(*entitlement, *job, record, mModifyContentFlow));
}

// The order differs from the lookup by offer: the job comes first because it supplies the offer id
// with which the entitlement is found.
ContentInstallComponent::Impl::TelemetryParamsResult ContentInstallComponent::Impl::getTelemetryParams(
        const SoftwareId& softwareId) const {
    if (!mEntitlementStore) return vel::makeError(std::string("Entitlement Store unavailable"));
    const auto job = mInstallQueue.findJobBySoftwareId(softwareId);
    if (!job) return vel::makeError(fmt::format("Missing InstallJobInfo for softwareId[{}]", softwareId.get()));
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, job->offerId, false);
    if (!entitlement) return vel::makeError(fmt::format("Missing entitlement for offerid[{}]", job->offerId.get()));
    const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    return vel::makeOk(buildParams(*entitlement, *job, record, mModifyContentFlow));
}

// Sends one rejection event for a refused request. Repair and change of language share an event by
// being wrapped in the same type, while an update has its details collected here first.
void ContentInstallComponent::Impl::sendTelemetryOnRequestError(const InstallQueueRequest& request,
                                                                PrepareErrorCode code,
                                                                const std::string& detail) const {
    if (request.isInstall()) {
        sendTelemetryOnInstallRejected(request.getAsInstall(), code, detail);
    } else if (request.isUpdate()) {
        const auto update = request.getAsUpdate();
        UpdateRequestTelemetryInfo info;
        // The first offer stands for the request. The list can be empty, because rejectUpdate also
        // passes on requests refused for naming no offer, and front() on an empty vector is
        // undefined.
        info.offerId = update.offerIds.empty() ? std::string() : update.offerIds.front().get();
        info.slug = update.slug.get();
        info.offerIds = update.offerIds;
        info.trigger = update.trigger;
        info.isAutomatic = update.autoUpdate;
        // The versions are extras: when the catalog entry or the install record is missing, the
        // event still goes out with those fields at their defaults.
        if (mCatalogStore && !update.offerIds.empty()) {
            auto entry = mCatalogStore->getEntry(update.offerIds.front());
            if (entry) {
                const auto& found = entry.value();
                info.contentVersion = versionText(vel::domain::model::catalog::getLiveBuild(found).version);
                if (mInstallStore) {
                    if (const auto record = mInstallStore->getInfo(found.catalogIds.softwareId)) {
                        info.previousVersion = record->installedVersion;
                    }
                }
            }
        }
        sendTelemetryOnUpdateRejected(info, code, detail);
    } else if (request.isRepair()) {
        sendTelemetryOnRepairRejected(RepairOrChangeLanguageRequest(request.getAsRepair()), code, detail);
    } else if (request.isChangeLanguage()) {
        sendTelemetryOnRepairRejected(RepairOrChangeLanguageRequest(request.getAsChangeLanguage()), code, detail);
    } else {
        reportFatal("invalid request, telemetry not sent");
    }
}

// Reports the problem whether or not its context can be gathered. When the lookup fails, two
// entries result: a GatheringInfoFailed warning with the reason, then the original problem without
// parameters.
void ContentInstallComponent::Impl::sendTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                                                const OfferId& offerId) const {
    if (offerId.get().empty()) reportFatal("Invalid offerId");
    auto params = getTelemetryParams(offerId);
    if (params.isOk()) {
        logTelemetryOnControlError(problem, message, params.peekUnchecked());
        return;
    }
    // The reference points into params, which has to outlive the uses below.
    const std::string& failure = params.peekErrorUnchecked();
    logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, failure);
    VEL_LOG(ERROR, "Failed to get telemetry parameters, offerId=[{}], error=[{}]", offerId.get(), failure);
    logTelemetryOnControlError(problem, message);
}

// Same two-step fallback as for an offer, but the lookup starts from the job of this software.
void ContentInstallComponent::Impl::sendTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                                                const SoftwareId& softwareId) const {
    if (softwareId.get().empty()) reportFatal("Invalid softwareId");
    auto params = getTelemetryParams(softwareId);
    if (params.isOk()) {
        logTelemetryOnControlError(problem, message, params.peekUnchecked());
        return;
    }
    const std::string& failure = params.peekErrorUnchecked();
    logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, failure);
    VEL_LOG(ERROR, "Failed to get telemetry parameters, softwareId=[{}], error=[{}]", softwareId.get(), failure);
    logTelemetryOnControlError(problem, message);
}

// Here the fallback logs two warnings, so a failed lookup does not raise the problem to an error.
void ContentInstallComponent::Impl::sendTelemetryOnControlWarning(ControlProblem problem, const std::string& message,
                                                                  const OfferId& offerId) const {
    if (offerId.get().empty()) reportFatal("Invalid offerId");
    auto params = getTelemetryParams(offerId);
    if (params.isOk()) {
        logTelemetryOnControlWarning(problem, message, params.peekUnchecked());
        return;
    }
    const std::string& failure = params.peekErrorUnchecked();
    logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, failure);
    VEL_LOG(ERROR, "Failed to get telemetry parameters, offerId=[{}], error=[{}]", offerId.get(), failure);
    logTelemetryOnControlWarning(problem, message);
}

}  // namespace vel::components::contentInstall
