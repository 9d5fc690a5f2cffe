#include <vel/services/telemetry/PinTelemetrySenderV2.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <utility>
#include <vector>

namespace vel::services::telemetry {

namespace {

using vel::foundation::TelemetryEvent;
using vel::services::HttpResultPair;

}  // namespace

void PinTelemetrySenderV2::SharedState::completeRequest(const std::shared_ptr<OngoingRequest>& request,
                                                        std::string_view caller) {
    try {
        request->completed.set_value();
    } catch (const std::future_error&) {
        // Set already: a completion runs once, so there is nothing more to wake.
    }
    bool found = false;
    {
        auto list = ongoingRequests.lock();
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it == request) {
                list->erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) VEL_LOG(INFO, "PinV2 {} could not find its queued future on complete, probably flushing", caller);
}

void PinTelemetrySenderV2::SharedState::append(const std::shared_ptr<OngoingRequest>& request, bool checkBackup) {
    auto reqLock = ongoingRequests.lock();
    reqLock->push_back(request);
    if (checkBackup)
        VEL_ASSERT(Warning, reqLock->size() < kReportQueueBackupCount, "Pin ongoingRequest backup detected");
}

void PinTelemetrySenderV2::SharedState::storeHandle(const std::shared_ptr<OngoingRequest>& request,
                                                    std::shared_ptr<void> handle) {
    {
        auto list = ongoingRequests.lock();
        if (!request->abandoned) {
            request->handle = std::move(handle);
            return;
        }
    }
    // Released here, outside the lock.
    handle.reset();
}

void PinTelemetrySenderV2::SharedState::abandon(const std::shared_ptr<OngoingRequest>& request) {
    std::shared_ptr<void> handle;
    {
        auto list = ongoingRequests.lock();
        request->abandoned = true;
        handle = std::move(request->handle);
    }
    handle.reset();
}

void PinTelemetrySenderV2::init(const PinSenderInitInfo& info) {
    mSharedState = std::make_shared<SharedState>();
    mSendEnabled = info.sendEnabled;

    mUrl = vel::config::configuredValue<std::string>("telemetry.pin.url", "");
    if (mUrl.empty()) {
        // No collector configured is a supported set-up (a developer machine, a test), not a fault.
        VEL_LOG(INFO, "No pin url configured: pin telemetry is not sent");
        mSendEnabled = false;
    }

    if (vel::config::configuredValue<bool>("telemetry.pin.offlineSaveEnabled", true)) {
        auto path = getOfflineTelemetryFilePath(info.appName, "pin");
        if (path.isOk()) {
            const std::string& file = path.peekUnchecked();
            mSharedState->offlineStore.configure(file.c_str(), file.size(), kOfflineRecordLimit);
            (void)mSharedState->offlineStore.load();
        } else {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Offline telemetry file saving will be disabled error=[{}]",
                                     path.peekErrorUnchecked());
        }
    }

    if (vel::config::configuredValue<bool>("telemetry.pin.log", false)) {
        const std::string name = concatenateThree("telemetry_pin_", info.appName, ".txt");
        (void)mAutomationTelemLog.open(vel::PlatformUtils::getDevConfigFilePath(name));
        if (!mAutomationTelemLog.isOpen()) {
            vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "mAutomationTelemLog.is_open()",
                                                  "", __LINE__, __func__, 0, "failed to open pin log file");
        }
        // An empty line between runs.
        mAutomationTelemLog.writeLine("");
    }

    mParams.setParam(Param::V, info.version);
    mParams.setParam(Param::EntityType, "player");
    mParams.setParam(Param::Et, "client_desktop");
    mParams.setParam(Param::Loc, info.locale);
    mParams.setParam(Param::Plat, "mac");
    mParams.setParam(Param::Rel, "prod");
    mParams.setParam(Param::SpaVersion, "unknown");
    mParams.setParam(Param::Taxv, "2.0");
    mParams.setParam(Param::Tid, "korvo_tessil");
    mParams.setParam(Param::Tidt, "service");
    for (Param param :
         {Param::Entitled, Param::Installed, Param::Base, Param::BaseInstalled, Param::Pdlc, Param::PdlcInstalled}) {
        mParams.setParam(param, ParamValue(uint32_t{0}));
    }
}

void PinTelemetrySenderV2::setSessionId(std::string_view id) { mParams.setParam(Param::Sid, id); }

void PinTelemetrySenderV2::setLocale(std::string_view locale) { mParams.setParam(Param::Loc, locale); }

void PinTelemetrySenderV2::setSpaVersion(std::string_view version) { mParams.setParam(Param::SpaVersion, version); }

void PinTelemetrySenderV2::setAppMode(std::string_view mode) { mParams.setParam(Param::AppMode, mode); }

void PinTelemetrySenderV2::setPersonaeInfo(const vel::foundation::ITelemetry::PersonaeInfo& info) {
    mParams.setParam(Param::UserId, info.userId);
    mParams.setParam(Param::Pid, info.personaId);
    mParams.setParam(Param::Subs, pinSubscriptionText(info.subscriptionStatus, info.subscriptionLevel));
}

void PinTelemetrySenderV2::setEntitlementsInfo(const vel::foundation::ITelemetry::EntitlementsInfo& info) {
    // Stored as unsigned: -1 is written as 4294967295.
    mParams.setParam(Param::Entitled, ParamValue(static_cast<uint32_t>(info.entitled)));
    mParams.setParam(Param::Installed, ParamValue(static_cast<uint32_t>(info.installed)));
    mParams.setParam(Param::Base, ParamValue(static_cast<uint32_t>(info.base)));
    mParams.setParam(Param::Pdlc, ParamValue(static_cast<uint32_t>(info.pdlc)));
    mParams.setParam(Param::BaseInstalled, ParamValue(static_cast<uint32_t>(info.baseInstalled)));
    mParams.setParam(Param::PdlcInstalled, ParamValue(static_cast<uint32_t>(info.pdlcInstalled)));
}

void PinTelemetrySenderV2::setFriendsInfo(const vel::foundation::ITelemetry::FriendsInfo& info) {
    mParams.setParam(Param::FriendTotal, ParamValue(static_cast<uint32_t>(info.total)));
    mParams.setParam(Param::FriendsOnline, ParamValue(static_cast<uint32_t>(info.online)));
}

vel::services::HttpRequest PinTelemetrySenderV2::makeRequest(const std::string& url, std::string body) {
    vel::services::HttpRequest request;
    request.method = vel::services::HttpRequestMethod::POST;
    request.url = url;
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"Content-Type", "application/json"},
                                      std::pair<const char*, const char*>{"x-quarn-taxv", "2.0"}}) {
        if (!request.headers.contains(name)) request.headers.set(name, value);
    }
    request.body = std::move(body);
    request.timeout = kRequestTimeout;
    request.featureArea = kFeatureArea;
    return request;
}

void PinTelemetrySenderV2::sendEvent(TelemetryEvent&& event) {
    const uint64_t sequence = ++mEventCount;
    auto text = serializePinDocument(mParams, event, sequence);
    if (text.isError()) {
        VEL_LOG(ERROR, "{}", text.peekErrorUnchecked());
        return;
    }
    std::string body = text.unwrapUnchecked();
    if (mAutomationTelemLog.isOpen()) mAutomationTelemLog.writeLine(body);
    if (!mSendEnabled || !mSharedState) {
        VEL_LOG(DEBUG, "PinV2 send disabled, ignoring events");
        return;
    }
    vel::services::HttpRequest request = makeRequest(mUrl, std::move(body));

    auto ongoing = std::make_shared<OngoingRequest>();
    mSharedState->append(ongoing, true);
    std::weak_ptr<OngoingRequest> weakRequest = ongoing;
    std::weak_ptr<SharedState> weakState = mSharedState;
    vel::foundation::WrappedTask<void(HttpResultPair &&)> completion(
            [weakRequest, weakState](HttpResultPair&& result) {
                const auto request = weakRequest.lock();
                const auto state = weakState.lock();
                if (!request || !state) return;
                if (result.response.status != vel::services::HttpStatus::Ok) {
                    state->offlineStore.addEvent(result.request.body);
                }
                state->completeRequest(request, "sendEvent");
            },
            vel::foundation::SourceLocation{"", "sendEvent", __LINE__});
    auto handle = makeTelemetryRetryLink()(
            std::move(request), std::move(completion),
            vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalIoQueue()));
    mSharedState->storeHandle(ongoing, std::move(handle));
}

void PinTelemetrySenderV2::onNetworkChange(bool online) {
    if (!online || !mSharedState) return;
    std::weak_ptr<SharedState> weakState = mSharedState;
    auto task = mLifetime.guardedCall([weakState, url = mUrl, enabled = mSendEnabled] {
        if (const auto state = weakState.lock()) attemptToSendCaches(state, url, enabled);
    });
    vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
            std::move(task), vel::foundation::SourceLocation{"", "onNetworkChange", __LINE__}));
}

void PinTelemetrySenderV2::attemptToSendCaches(const std::shared_ptr<SharedState>& state, const std::string& url,
                                               bool sendEnabled) {
    // Nothing would reach a peer: the records stay for a run that can send them.
    if (!sendEnabled) return;
    // Only the records held now: a resend that fails comes back as the newest record and must
    // not be taken again by this run.
    std::vector<std::string> records;
    for (size_t left = state->offlineStore.size(); left > 0; --left) {
        auto record = state->offlineStore.takeLatestEvent();
        if (!record) break;
        records.push_back(std::move(*record));
    }
    std::weak_ptr<SharedState> weakState = state;
    for (std::string& record : records) {
        auto ongoing = std::make_shared<OngoingRequest>();
        state->append(ongoing, false);
        std::weak_ptr<OngoingRequest> weakRequest = ongoing;
        vel::foundation::WrappedTask<void(HttpResultPair &&)> completion(
                [weakRequest, weakState](HttpResultPair&& result) {
                    const auto request = weakRequest.lock();
                    const auto shared = weakState.lock();
                    if (!request || !shared) return;
                    if (result.response.status != vel::services::HttpStatus::Ok) {
                        shared->offlineStore.addEvent(result.request.body);
                    }
                    shared->completeRequest(request, "attemptToSendCaches");
                },
                vel::foundation::SourceLocation{"", "attemptToSendCaches", __LINE__});
        auto handle = makeTelemetryRetryLink()(makeRequest(url, std::move(record)), std::move(completion),
                                               vel::foundation::concurrency::DirectDispatchExecutor());
        state->storeHandle(ongoing, std::move(handle));
    }
}

void PinTelemetrySenderV2::flush() {
    VEL_LOG(INFO, "PinV2 flushing requests");
    if (!mSharedState) return;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        std::shared_ptr<OngoingRequest> request;
        {
            auto list = mSharedState->ongoingRequests.lock();
            if (list->empty()) return;
            request = std::move(list->front());
            list->pop_front();
        }
        try {
            if (request->done.wait_until(std::chrono::steady_clock::now() + kFlushWaitPerRequest) !=
                std::future_status::ready) {
                VEL_ASSERT_UNCONDITIONAL(Warning, "PinV2 flush future timed out abandoning request");
            }
        } catch (const std::future_error& error) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "PinV2 future error occured on flush, {}:{} abandoning request",
                                     error.code().value(), error.what());
        }
        mSharedState->abandon(request);
        if (std::chrono::steady_clock::now() - start > kFlushLimit) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "PinV2 flush has timed out abandoning all remaining requests");
            std::deque<std::shared_ptr<OngoingRequest>> rest;
            {
                auto list = mSharedState->ongoingRequests.lock();
                rest.swap(*list);
            }
            for (const auto& remaining : rest) mSharedState->abandon(remaining);
            return;
        }
    }
}

}  // namespace vel::services::telemetry
