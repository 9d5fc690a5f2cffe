#include <vel/services/updater/discovery/UpdateDiscoverer.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/UpdaterErrorAccumulator.h>
#include <vel/services/updater/UpdaterUtils.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace vel::services::updater {

namespace {

namespace update = vel::domain::messages::update;
using vel::config::ConfigSystem;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;
using vel::services::HttpResponse;

constexpr const char* kUpgradeResource = "VersionQuery";
constexpr const char* kVersionResource = "UpdateInfoQuery";
constexpr vel::domain::model::FeatureArea kDiscoveryFeatureArea{2};
constexpr size_t kQuotedBodyLimit = 1024;
constexpr size_t kQuotedBodyPart = 512;

std::once_flag gUserAgentOnce;
std::string gUserAgent;

std::string versionText(const VersionInfo& v) { return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev); }

ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }

void send(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

std::string quoteBody(const std::string& body) {
    if (body.size() <= kQuotedBodyLimit) return body;
    return fmt::format("{}...{}", body.substr(0, kQuotedBodyPart), body.substr(body.size() - kQuotedBodyPart));
}

// The download URL and its signature, each a string member of the answer, signed under the key.
vel::Result<void, std::string> checkAnswerSignature(const std::string& body) {
    namespace json = vel::foundation::json;
    auto object = json::parseObject(body);
    if (object.isError()) return vel::makeError(object.unwrapErrorUnchecked());
    auto url = json::getString(object.peekUnchecked(), "downloadURL");
    if (url.isError()) return vel::makeError(url.unwrapErrorUnchecked());
    auto hash = json::getString(object.peekUnchecked(), "hash");
    if (hash.isError()) return vel::makeError(hash.unwrapErrorUnchecked());
    return verifyUpdateSignature(url.peekUnchecked().get<std::string>(), hash.peekUnchecked().get<std::string>());
}

vel::Result<VersionInfo, std::string> parseVersion(const std::string& text) { return VersionInfo::parse(text); }

vel::Result<NewUpdateInfo, std::string> processUpdateQueryResponseData(const vel::KVPs& answer,
                                                                       const VersionInfo& currentVersion) {
    if (answer.pairs.empty()) return vel::makeError(std::string("Empty response"));

    const bool allowDevBuilds = vel::isConfigurableBuild && config().get<bool>("qa.allowDevBuildUpdates", false);
    if (currentVersion.major != 99 && !allowDevBuilds) {
        auto recommended = parseVersion(retrieveSingleUpdateInfo(answer, "recommended.version", ""));
        if (recommended.isError()) return vel::makeError(recommended.unwrapErrorUnchecked());
        auto minimum = parseVersion(retrieveSingleUpdateInfo(answer, "minimum.version", ""));
        if (minimum.isError()) return vel::makeError(minimum.unwrapErrorUnchecked());
        if (minimum.peekUnchecked().major == 99 || recommended.peekUnchecked().major == 99) {
            const std::string text = vel::expandFormatToStr(
                    "Invalid version information retrieved from rovan: minimumVersion:[{}] recommendedVersion:[{}]",
                    versionText(minimum.peekUnchecked()), versionText(recommended.peekUnchecked()));
            VEL_ASSERT_UNCONDITIONAL(Warning, "{}", text);
            return vel::makeError(text);
        }
    }

    NewUpdateInfo info;
    if (auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) {
        info.receivedTime = clock->now();
    } else {
        info.receivedTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    auto version = parseVersion(retrieveSingleUpdateInfo(answer, "recommended.version", "qa.updateRecommendedVersion"));
    if (version.isError()) return vel::makeError(version.unwrapErrorUnchecked());
    info.version = version.unwrapUnchecked();
    info.downloadUrl = retrieveSingleUpdateInfo(answer, "downloadURL", "qa.downloadUrl");
    auto minimum = parseVersion(retrieveSingleUpdateInfo(answer, "minimum.version", "qa.updateMinimumVersion"));
    if (minimum.isError()) return vel::makeError(minimum.unwrapErrorUnchecked());
    const VersionInfo minimumVersion = minimum.unwrapUnchecked();
    const std::string activation = retrieveSingleUpdateInfo(answer, "minimum.activationDate", "qa.activationTime");
    info.signatureUrl = buildSignatureUrl(info.downloadUrl);
    if (vel::isConfigurableBuild)
        info.signatureUrl = config().get<std::string>("qa.updateSignatureUrl", info.signatureUrl);
    info.hash = retrieveSingleUpdateInfo(answer, "hash", "");
    info.installerUrl = retrieveSingleUpdateInfo(answer, "installerURL", "qa.updateInstallerUrl");
    if (info.installerUrl.empty()) info.installerUrl = config().get<std::string>("app.thininstaller.url", "");

    // An offer below its own minimum would hand out a version the minimum refuses, again at
    // every check.
    if (!(info.version >= minimumVersion)) {
        return vel::makeError(vel::expandFormatToStr("Recommended version [{}] is below minimum version [{}]",
                                                     versionText(info.version), versionText(minimumVersion)));
    }
    if (currentVersion >= minimumVersion) {
        info.updateType = currentVersion >= info.version ? update::UpdateType::None : update::UpdateType::Recommended;
    } else {
        info.updateType = update::UpdateType::Minimum;
        if (!activation.empty()) info.activationTime = vel::foundation::parseDateTime(activation, "%Y-%m-%dT%H:%M:%S");
    }
    return vel::makeOk(std::move(info));
}

}  // namespace

struct UpdateDiscoverer::State {
    VersionInfo mCurrentVersion;
    std::string mLocale;
    std::string mPlatform;
    bool mRepair = false;
    UpdaterErrorAccumulator* mErrorAccumulator = nullptr;
    vel::foundation::WorkQueueHandle mResponseQueue;
    vel::services::HttpResourceMap mResources;
    vel::services::HttpHeaders mHeaders;
    std::mutex mPendingMutex;
    std::shared_ptr<void> mPendingRequest;  // guarded by mPendingMutex
    uint64_t mPendingTicket = 0;            // the request mPendingRequest is of; guarded by mPendingMutex
    uint64_t mIssuedTickets = 0;            // guarded by mPendingMutex

    // Taken before a request is sent: its answer may run on another worker and send the next
    // query before the sender gets to setPending.
    uint64_t nextTicket() {
        std::lock_guard lock(mPendingMutex);
        return ++mIssuedTickets;
    }
    // Keeps the handle of the newest request; an older one, whose answer already came, never
    // replaces it (releasing the newer handle would cancel it, and its answer would never come).
    void setPending(uint64_t ticket, std::shared_ptr<void> handle) {
        std::shared_ptr<void> released = std::move(handle);
        {
            std::lock_guard lock(mPendingMutex);
            if (ticket > mPendingTicket) {
                mPendingTicket = ticket;
                std::swap(mPendingRequest, released);
            }
        }
        // Released outside the lock: cancelling may call back into the HTTP layer.
        released.reset();
    }

    static void sendGrUpgradeQuery(const std::shared_ptr<State>& self, NewUpdateInfoHandler handler);
    static void parseGrUpgradeQueryResponse(const std::shared_ptr<State>& self, const HttpResponse& response,
                                            NewUpdateInfoHandler handler);
    static void sendGrVersionsQuery(const std::shared_ptr<State>& self, NewUpdateInfoHandler handler,
                                    const vel::KVPs& upgradeAnswer);
};

UpdateDiscoverer::UpdateDiscoverer(const Params& params, UpdaterErrorAccumulator* errorAccumulator,
                                   vel::foundation::WorkQueueHandle responseQueue)
    : mState(std::make_shared<State>()) {
    mState->mCurrentVersion = params.currentVersion;
    mState->mLocale = params.locale;
    mState->mPlatform = params.platform;
    mState->mRepair = params.repair;
    mState->mErrorAccumulator = errorAccumulator;
    mState->mResponseQueue = std::move(responseQueue);
    std::call_once(gUserAgentOnce, [&] {
        gUserAgent = fmt::format("{}/{}", vel::foundation::getExecutableName(), versionText(params.currentVersion));
    });
    mState->mHeaders.set("User-Agent", gUserAgent);
    mState->mHeaders.set("x-ambrel-client-version", versionText(params.currentVersion));
    mState->mHeaders.set("x-ambrel-client-platform", params.platform);
    const std::string baseUrl = config().get<std::string>("updater.url", "");
    vel::services::addHttpResource(mState->mResources, baseUrl, "/rovan/upgrade/buckets/{bucket}", kUpgradeResource,
                                   kDiscoveryFeatureArea);
    vel::services::addHttpResource(mState->mResources, baseUrl, "/rovan/versions/{version}?locale={locale}",
                                   kVersionResource, kDiscoveryFeatureArea);
}

UpdateDiscoverer::~UpdateDiscoverer() {
    // A completion that runs now keeps the state until it ends; queued ones find it gone.
    mState.reset();
}

const std::string& UpdateDiscoverer::userAgent() { return gUserAgent; }

void UpdateDiscoverer::sendGrUpgradeQuery(NewUpdateInfoHandler handler) {
    State::sendGrUpgradeQuery(mState, std::move(handler));
}

void UpdateDiscoverer::State::sendGrUpgradeQuery(const std::shared_ptr<State>& self, NewUpdateInfoHandler handler) {
    const std::string bucket = retrieveUpdateBucket();
    VEL_LOG(DEBUG, "Querying Rovan for gradual rollout version availability with bucket %s.", bucket.c_str());
    vel::services::HttpResourceParams params;
    params.urlParams.set("bucket", bucket);
    std::weak_ptr<State> weak = self;
    const uint64_t ticket = self->nextTicket();
    auto handle = vel::services::executeResourceRequest(
            self->mResources, vel::services::HttpRequestMethod::GET, kUpgradeResource, self->mHeaders, params,
            self->mResponseQueue,
            [weak, handler = std::move(handler)](vel::services::HttpResultPair&& result) mutable {
                if (auto state = weak.lock()) {
                    parseGrUpgradeQueryResponse(state, result.response, std::move(handler));
                }
            },
            vel::foundation::SourceLocation{"", "sendGrUpgradeQuery", __LINE__});
    self->setPending(ticket, std::move(handle));
}

void UpdateDiscoverer::State::parseGrUpgradeQueryResponse(const std::shared_ptr<State>& self,
                                                          const HttpResponse& response, NewUpdateInfoHandler handler) {
    NewUpdateInfo info;
    vel::KVPs answer;
    if (response.statusCode != 200) {
        VEL_LOG(ERROR, "Rovan gradual rollout upgrade query failed status[{}] and response[{}]", response.statusCode,
                response.body);
        sendQueryErrorTelemetry(response, "", "http upgrade", "fatal", "");
    } else if (auto object = vel::foundation::json::parseObject(response.body); object.isError()) {
        const std::string error = object.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "Failed to parse update version response: [{}]", error);
        sendQueryErrorTelemetry(response, "", "parse upgrade", "fatal", error);
    } else {
        answer.addFromJson(object.peekUnchecked());
        auto processed = processUpdateQueryResponseData(answer, self->mCurrentVersion);
        if (processed.isError()) {
            const std::string error = processed.unwrapErrorUnchecked();
            VEL_LOG(ERROR, "Failed to process update version response: [{}]", error);
            sendQueryErrorTelemetry(response, "", "process upgrade", "fatal", error);
            if (self->mErrorAccumulator != nullptr) {
                self->mErrorAccumulator->reportEvent(update::PersistentUpdaterError::VededuzivUpgrade);
            }
        } else {
            info = processed.unwrapUnchecked();
            if (self->mErrorAccumulator != nullptr) {
                self->mErrorAccumulator->resetEvent(update::PersistentUpdaterError::VededuzivUpgrade);
            }
        }
    }
    sendQueryResultTelemetry(response, info, "updt.upgr.qry");
    const bool offered =
            info.updateType == update::UpdateType::Recommended || info.updateType == update::UpdateType::Minimum;
    if (offered || (info.updateType == update::UpdateType::None && self->mRepair)) {
        sendGrVersionsQuery(self, std::move(handler), answer);
    } else {
        handler(info);
    }
}

void UpdateDiscoverer::State::sendGrVersionsQuery(const std::shared_ptr<State>& self, NewUpdateInfoHandler handler,
                                                  const vel::KVPs& upgradeAnswer) {
    const std::string version = upgradeAnswer.get("recommended.version", "");
    vel::services::HttpResourceParams params;
    // The text comes from the service's answer: encoded, it cannot change the path or the query.
    params.urlParams.set("version", vel::foundation::urlEncode(version));
    params.urlParams.set("locale", self->mLocale);
    VEL_LOG(DEBUG, "Querying Rovan for version (%s) update info.", version.c_str());
    std::weak_ptr<State> weak = self;
    const uint64_t ticket = self->nextTicket();
    auto handle = vel::services::executeResourceRequest(
            self->mResources, vel::services::HttpRequestMethod::GET, kVersionResource, self->mHeaders, params,
            self->mResponseQueue,
            [weak, handler = std::move(handler), upgradeAnswer](vel::services::HttpResultPair&& result) {
                if (auto state = weak.lock()) {
                    parseGrVersionsQueryResponse(result.response, handler, upgradeAnswer, state->mCurrentVersion,
                                                 state->mErrorAccumulator);
                }
            },
            vel::foundation::SourceLocation{"", "sendGrVersionsQuery", __LINE__});
    self->setPending(ticket, std::move(handle));
}

void parseGrVersionsQueryResponse(const HttpResponse& response, const NewUpdateInfoHandler& handler,
                                  const vel::KVPs& upgradeAnswer, const VersionInfo& currentVersion,
                                  UpdaterErrorAccumulator* errorAccumulator) {
    const std::string recommended = upgradeAnswer.get("recommended.version", "");
    std::string step;
    std::string message;
    NewUpdateInfo info;
    if (response.statusCode != 200) {
        step = "http version";
        message = vel::expandFormatToStr("Rovan gradual rollout version info query failed status[{}] and response[{}]",
                                         response.statusCode, response.body);
    } else if (auto checked = checkAnswerSignature(response.body); checked.isError()) {
        const std::string error = checked.unwrapErrorUnchecked();
        const std::string text = vel::expandFormatToStr("{}; body={}", error, quoteBody(response.body));
        if (isRovanSignatureEnforced()) {
            step = "signature version";
            message = text;
        } else {
            sendQueryErrorTelemetry(response, recommended, "signature version", "warning", text);
            VEL_LOG(WARN, "Ignoring failed rovan signature check: [{}]", error);
        }
    }
    vel::KVPs answer;
    if (step.empty()) {
        if (auto object = vel::foundation::json::parseObject(response.body); object.isError()) {
            step = "parse version";
            message = object.unwrapErrorUnchecked();
        } else {
            answer = upgradeAnswer;
            answer.addFromJson(object.peekUnchecked());
        }
    }
    if (step.empty()) {
        auto processed = processUpdateQueryResponseData(answer, currentVersion);
        if (processed.isError()) {
            step = "process version";
            message = processed.unwrapErrorUnchecked();
        } else {
            info = processed.unwrapUnchecked();
        }
    }
    if (step.empty()) {
        if (errorAccumulator != nullptr) errorAccumulator->resetEvent(update::PersistentUpdaterError::VededuzivVersion);
    } else {
        VEL_LOG(ERROR, "Failed to parse update version response: [{}]", message);
        sendQueryErrorTelemetry(response, recommended, step, "fatal", message);
        if (errorAccumulator != nullptr)
            errorAccumulator->reportEvent(update::PersistentUpdaterError::VededuzivVersion);
    }
    sendQueryResultTelemetry(response, info, "updt.vers.qry");
    handler(info);
}

std::string retrieveSingleUpdateInfo(const vel::KVPs& answer, const std::string& key, const std::string& overrideKey) {
    std::string value = answer.get(key, "");
    if (vel::isConfigurableBuild && !overrideKey.empty()) value = config().get<std::string>(overrideKey, value);
    if (!value.empty()) {
        VEL_LOG(DEBUG, "Response for key = %s, Value is %s", key.c_str(), value.c_str());
    } else {
        VEL_LOG(DEBUG, "No value for %s received in the Rovan VAZ response", key.c_str());
    }
    return value;
}

std::string buildSignatureUrl(const std::string& downloadUrl) {
    if (downloadUrl.empty()) {
        VEL_LOG(VERBOSE, "Update download url is empty, returning empty signature url");
        return "";
    }
    return downloadUrl + ".sig";
}

void sendQueryErrorTelemetry(const HttpResponse& response, const std::string& versionText, const std::string& step,
                             const std::string& severity, const std::string& message) {
    vel::foundation::TelemetryEvent event("updt.qry.erro");
    event.setParam("estr", step);
    event.setParam("esev", severity);
    if (!message.empty()) event.setParam("emsg", message);
    event.setParam("http_status_code", response.statusCode);
    event.setParam("request_dur_ms", static_cast<int64_t>(response.elapsed.count()));
    event.setParam("update_bucket", retrieveUpdateBucket());
    event.setParam("new_version_info", versionText);
    send(event);
}

void sendQueryResultTelemetry(const HttpResponse& response, const NewUpdateInfo& info, const std::string& eventId) {
    vel::foundation::TelemetryEvent event(eventId);
    event.setParam("http_status", std::string(response.statusCode == 200 ? "success" : "failed"));
    event.setParam("http_status_code", response.statusCode);
    event.setParam("response", response.body);
    event.setParam("url", response.url);
    event.setParam("network_error", response.errorCode);
    event.setParam("update_bucket", retrieveUpdateBucket());
    event.setParam("new_version_info", versionText(info.version));
    send(event);
}

}  // namespace vel::services::updater
