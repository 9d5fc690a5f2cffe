#include <vel/services/telemetry/RattTelemetrySenderV2.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/systemInfo/SystemInfo.h>

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace vel::services::telemetry {

namespace {

using vel::foundation::TelemetryEvent;
using vel::services::HttpResultPair;

}  // namespace

RattTelemetrySenderV2::RattTelemetrySenderV2() : mState(std::make_shared<GuardedState>()) {
    mState->lock()->mSelf = mState;
}

RattTelemetrySenderV2::~RattTelemetrySenderV2() {
    try {
        finishShutdown();
    } catch (const std::exception& error) {
        VEL_LOG(ERROR, "Ratt shutdown failed during destruction: {}", error.what());
    } catch (...) {
        VEL_LOG(ERROR, "Ratt shutdown failed during destruction with an unknown exception");
    }
}

void RattTelemetrySenderV2::State::init(const InitialConfig& config) {
    mUrl = vel::config::configuredValue<std::string>("telemetry.ratt.url", "");
    mSendingEnabled = config.sendTelemetry;
    if (mUrl.empty()) {
        // No collector configured is a supported set-up (a developer machine, a test), not a fault.
        VEL_LOG(INFO, "No ratt url configured: ratt telemetry is not sent");
        mSendingEnabled = false;
    }
    mSendDone = {};

    const std::string abbreviation = vel::config::configuredValue<std::string>("app.applicationAbbreviation", "");
    const std::string executable = vel::foundation::getExecutableName();
    const std::string osInfo = getBasicOsInfo();
    const auto version = vel::apps::getBuildVersion();

    if (vel::config::configuredValue<bool>("telemetry.ratt.offlineSaveEnabled", true)) {
        auto path = getOfflineTelemetryFilePath(config.appName, "ratt");
        if (path.isOk()) {
            const std::string& file = path.peekUnchecked();
            mOffline.configure(file.c_str(), file.size(), kOfflineRecordLimit);
            (void)mOffline.load();
        } else {
            VEL_LOG(ERROR, "Offline telemetry file saving will be disabled error=[{}]", path.peekErrorUnchecked());
        }
    }
    if (vel::config::configuredValue<bool>("telemetry.ratt.log", false)) {
        const std::string name = concatenateThree("telemetry_ratt_", config.appName, ".txt");
        (void)mAutomationTelemLog.open(vel::PlatformUtils::getDevConfigFilePath(name));
        if (!mAutomationTelemLog.isOpen()) {
            vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "mAutomationTelemLog.is_open()",
                                                  "", __LINE__, __func__, 0, "failed to open ratt log file");
        } else {
            mAutomationTelemLog.writeLine("");
        }
    }
    const int bucket = vel::services::systemInfo::getMachineBucket();
    VEL_LOG(INFO, "machash {} default update bucket id {}", config.machineHash, bucket);

    mParams.setParam(RattParam::App, abbreviation);
    mParams.setParam(RattParam::Exe, executable);
    mParams.setParam(RattParam::Arch, vel::services::systemInfo::getCpuArchitecture());
    mParams.setParam(RattParam::Os, osInfo);
    mParams.setParam(RattParam::FullVers, config.fullVersion);
    mParams.setParam(RattParam::Vers,
                     fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev));
    mParams.setParam(RattParam::VersRev, std::to_string(version.rev));
    mParams.setParam(RattParam::Correlation, config.correlationId);
    mParams.setParam(RattParam::Cntry, vel::PlatformUtils::getSystemLocale());
    mParams.setParam(RattParam::Environment, vel::config::configuredValue<std::string>("app.environment", ""));
    mParams.setParam(RattParam::Lang, config.language);
    mParams.setParam(RattParam::MacHash, config.machineHash);
    for (RattParam unknown :
         {RattParam::OstHash, RattParam::VersSpa, RattParam::Subl, RattParam::Subs, RattParam::UserId}) {
        mParams.setParam(unknown, "unknown");
    }
    mParams.setParam(RattParam::UpdateBucket, std::to_string(bucket));
}

void RattTelemetrySenderV2::State::sendIfIdle() {
    if (mRunState != 0 || mSendDone.valid()) return;
    sendAll();
    if (!mInFlight) attemptToSendCaches();
}

void RattTelemetrySenderV2::State::sendAll() {
    if (mPending.empty()) return;
    nlohmann::json shared = buildRattSharedHeader(mParams);
    std::vector<TelemetryEvent> events;
    events.swap(mPending);
    OfflineSet offlineSet;
    nlohmann::json body = nlohmann::json::array();
    for (auto& event : events) {
        auto object = applySharedState(shared, event);
        if (object.isError()) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Unable to send telemetry: {}", object.peekErrorUnchecked());
            continue;
        }
        body.push_back(object.unwrapUnchecked());
        if (event.criticalOffline) {
            event.offline = true;
            offlineSet.events.push_back(event);
        }
    }
    auto text = vel::foundation::json::serialize(body);
    if (text.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Failed to serialize telemetry, error=[{}]", text.peekErrorUnchecked());
        return;
    }
    std::string bodyText = text.unwrapUnchecked();
    if (mAutomationTelemLog.isOpen()) mAutomationTelemLog.writeLine(bodyText);
    vel::services::HttpRequest request = makeRattRequest(mUrl, mParams, bodyText);
    if (!offlineSet.events.empty()) {
        offlineSet.headers.max_load_factor(1.0f);
        for (const auto& [name, value] : request.headers) offlineSet.headers[name] = value;
        offlineSet.shared = std::move(shared);
    }
    if (!mSendingEnabled) {
        VEL_LOG(DEBUG, "Telemetry sending is disabled, ignoring events");
        return;
    }
    sendRequest(std::move(request), std::move(offlineSet), {});
}

void RattTelemetrySenderV2::State::sendRequest(vel::services::HttpRequest&& request, OfflineSet offlineSet,
                                               std::string resend) {
    if (!mSendDone.valid()) {
        mSendDonePromise = std::make_unique<std::promise<void>>();
        mSendDone = mSendDonePromise->get_future().share();
    }
    vel::services::HttpResultHandler completion(
            [weak = mSelf, offlineSet = std::move(offlineSet), resend = std::move(resend)](HttpResultPair&& result) {
                completeRequest(weak, std::move(result), offlineSet, resend);
            },
            vel::foundation::SourceLocation{"", "sendRequest", __LINE__});
    mInFlight = makeTelemetryRetryLink()(
            std::move(request), std::move(completion),
            vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalIoQueue()));
}

void RattTelemetrySenderV2::State::attemptToSendCaches() {
    if (!mSendingEnabled) return;
    auto record = mOffline.takeLatestEvent();
    if (!record || record->empty()) return;
    auto request = readOfflineDocument(*record, mUrl);
    if (!request) return;
    sendRequest(std::move(*request), OfflineSet{}, std::move(*record));
}

void RattTelemetrySenderV2::completeRequest(const std::weak_ptr<GuardedState>& weak, HttpResultPair&& result,
                                            const OfflineSet& offlineSet, const std::string& resend) {
    const auto guarded = weak.lock();
    if (!guarded) return;
    std::shared_ptr<void> old;
    std::unique_ptr<std::promise<void>> promise;
    {
        auto state = guarded->lock();
        if (state->mRunState == 2) return;
        old = std::move(state->mInFlight);
        if (result.response.status == vel::services::HttpStatus::Ok) {
            state->sendAll();
            if (!state->mInFlight && state->mRunState == 0) state->attemptToSendCaches();
        } else if (!resend.empty()) {
            state->mOffline.addEvent(resend);
        } else if (!offlineSet.events.empty()) {
            auto document = makeOfflineDocument(offlineSet);
            if (document.isOk()) state->mOffline.addEvent(document.peekUnchecked());
        }
        if (!state->mInFlight) {
            promise = std::move(state->mSendDonePromise);
            state->mSendDone = {};
        }
    }
    old.reset();
    if (promise) promise->set_value();
}

void RattTelemetrySenderV2::init(const InitialConfig& config) { mState->lock()->init(config); }

void RattTelemetrySenderV2::sendEvent(TelemetryEvent&& event) {
    auto state = mState->lock();
    if (state->mRunState == 0) state->mPending.push_back(std::move(event));
}

void RattTelemetrySenderV2::sendPending() { mState->lock()->sendIfIdle(); }

void RattTelemetrySenderV2::flush() {
    std::shared_future<void> done;
    {
        auto state = mState->lock();
        state->sendIfIdle();
        done = state->mSendDone;
    }
    if (done.valid()) done.wait();
}

void RattTelemetrySenderV2::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::shared_future<void> done;
    {
        auto state = mState->lock();
        if (state->mRunState == 2) return;
        state->mRunState = 1;
        if (!state->mSendDone.valid()) state->sendAll();
        done = state->mSendDone;
    }
    if (done.valid() && done.wait_until(deadline) != std::future_status::ready) {
        VEL_LOG(WARN, "Ratt shutdown flush timed out abandoning request");
    }
    finishShutdown();
}

void RattTelemetrySenderV2::finishShutdown() {
    std::shared_ptr<void> handle;
    std::unique_ptr<std::promise<void>> promise;
    {
        auto state = mState->lock();
        state->mRunState = 2;
        handle = std::move(state->mInFlight);
        promise = std::move(state->mSendDonePromise);
        state->mSendDone = {};
    }
    handle.reset();
    if (promise) promise->set_value();
}

void RattTelemetrySenderV2::onNetworkChange(bool connected) {
    if (!connected) return;
    std::weak_ptr<GuardedState> weak = mState;
    vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
            [weak] {
                if (const auto guarded = weak.lock()) guarded->lock()->sendIfIdle();
            },
            vel::foundation::SourceLocation{"", "onNetworkChange", __LINE__}));
}

void RattTelemetrySenderV2::setParam(RattParam param, std::string_view text) {
    mState->lock()->mParams.setParam(param, text);
}

std::string RattTelemetrySenderV2::getParam(RattParam param) const { return mState->lock()->mParams.getParam(param); }

void RattTelemetrySenderV2::setCorrelationId(std::string_view id) { setParam(RattParam::Correlation, id); }
void RattTelemetrySenderV2::setSessionId(std::string_view id) { setParam(RattParam::Session, id); }
void RattTelemetrySenderV2::setOsVersion(std::string_view version) { setParam(RattParam::OsVersion, version); }
void RattTelemetrySenderV2::setLanguage(std::string_view language) { setParam(RattParam::Lang, language); }
void RattTelemetrySenderV2::setSpaVersion(std::string_view version) { setParam(RattParam::VersSpa, version); }
void RattTelemetrySenderV2::setAppMode(std::string_view mode) { setParam(RattParam::AppMode, mode); }

void RattTelemetrySenderV2::setPersonaeInfo(const vel::foundation::ITelemetry::PersonaeInfo& info) {
    auto state = mState->lock();
    state->sendIfIdle();
    const bool known = !info.userId.empty();
    state->mParams.setParam(RattParam::OstHash, known ? vel::foundation::computeHash(info.userId) : "unknown");
    state->mParams.setParam(RattParam::Subl, info.subscriptionLevel);
    state->mParams.setParam(RattParam::Subs, info.subscriptionStatus);
    state->mParams.setParam(RattParam::UserId, known ? info.userId : "unknown");
}

void RattTelemetrySenderV2::recordAppEvent(vel::foundation::AppEvent event) {
    auto state = mState->lock();
    state->sendIfIdle();
    state->mAppEvents |= appEventBit(event);
    state->mParams.setParam(RattParam::State, appEventsToString(state->mAppEvents));
}

size_t RattTelemetrySenderV2::offlineCount() const { return mState->lock()->mOffline.size(); }
size_t RattTelemetrySenderV2::pendingCount() const { return mState->lock()->mPending.size(); }

}  // namespace vel::services::telemetry
