#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/localization/LocalizationSystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/systemInfo/MachineIdentity.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <random>

namespace vel::services::telemetry {

namespace {

using nlohmann::json;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;
using Experimentation = vel::services::experimentation::StatsigExperimentationSystem;

// The manager whose drain runs on this thread, if any.
thread_local const TelemetryManagerV2* tDraining = nullptr;

std::mt19937_64& randomEngine() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

std::optional<std::string> eventText(const TelemetryEvent& event) {
    auto text = vel::foundation::json::serialize(vel::foundation::toJson(event));
    if (text.isError()) return std::nullopt;
    return text.unwrapUnchecked();
}

std::string scrubText(const std::string& text, const std::string& userId, const std::string& personaId) {
    std::string out = vel::foundation::maskUserProfilePaths(text);
    out = vel::foundation::obfuscateTokens(out, userId, personaId);
    out = vel::foundation::maskTempFolderPaths(out);
    return vel::foundation::maskGuiDomainIds(out);
}

}  // namespace

void scrubParams(json& value, const std::string& userId, const std::string& personaId) {
    if (value.is_array() || value.is_object()) {
        for (auto& element : value) scrubParams(element, userId, personaId);
    } else if (value.is_string()) {
        value = scrubText(value.get<std::string>(), userId, personaId);
    }
}

std::optional<std::pair<std::string, std::string>> parseCulture(std::string_view culture) {
    const size_t dash = culture.find('-');
    if (culture.empty() || dash == std::string_view::npos) return std::nullopt;
    const std::string language(culture.substr(0, dash));
    return std::make_pair(language, fmt::format("{}_{}", language, culture.substr(dash + 1)));
}

TelemetryManagerV2::TelemetryManagerV2(std::string_view appName, std::string_view configuration) {
    using vel::services::platform::IFeatureConnectivity;
    const vel::domain::model::FeatureArea area{kTelemetryFeatureArea};
    if (auto* connectivity = Singleton<IFeatureConnectivity>::getMutableUnchecked()) {
        mConnectivityObserverId = static_cast<int32_t>(connectivity->addNetworkAvailabilityChangedCb(
                area, [this](bool online) { onConnectivityChanged(online); }));
        mConnectivityObserved = true;
        mOnline.store(connectivity->isNetworkAvailable(area));
    }

    configureTelemetryEvents(configuration);

    const bool sendTelemetry = vel::config::configuredValue<bool>("telemetry.sendTelemetry", true);
    std::string correlationId = vel::config::configuredValue<std::string>("telemetry.correlationId", "");
    if (correlationId.empty()) {
        correlationId = vel::foundation::toLower(vel::foundation::generateUuid());
        if (auto* config = Singleton<ConfigSystem>::getMutableUnchecked()) {
            config->set("telemetry.correlationId", correlationId, vel::config::ConfigScope::App);
        }
    }
    const std::string fullVersion = vel::apps::getBuildVersionString();
    if (vel::config::configuredValue<bool>("telemetry.logTelemetry", false)) {
        const std::string name = "telemetry_" + vel::foundation::getExecutableName() + ".txt";
        (void)mAutomationTelemLog.open(vel::PlatformUtils::getDevConfigFilePath(name));
        if (!mAutomationTelemLog.isOpen()) {
            vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "mAutomationTelemLog.is_open()",
                                                  "", __LINE__, __func__, 0, "failed to open log file");
        } else {
            mAutomationTelemLog.writeLine("");
        }
    }
    mCacheAllOffline = vel::config::configuredValue<bool>("telemetry.cacheAllOfflineTelemetry", false);
    mOptOut = vel::config::configuredValue<bool>("user.telemetry.optOut", false);
    mOptionalOptOut.store(vel::config::configuredValue<bool>("user.telemetry.optionalOptOut", false));

    std::pair<std::string, std::string> culture{"en", "en_US"};
    const std::string language = vel::config::configuredValue<std::string>("location.language", "en");
    if (const auto* localization = Singleton<vel::services::localization::LocalizationSystem>::getMutableUnchecked()) {
        if (auto parsed = parseCulture(localization->getCultureFromISO639(language))) culture = std::move(*parsed);
    }
    const std::string& machineHash = vel::services::systemInfo::getMachineId();

    mRattSender.init({appName, fullVersion, correlationId, culture.first, machineHash, sendTelemetry});
    mPinSender.init({fullVersion, appName, culture.second, sendTelemetry});
    const std::string mode = vel::services::settings::getMode();
    mRattSender.setAppMode(mode);
    mPinSender.setAppMode(mode);
    if (auto* experimentation = Singleton<Experimentation>::getMutableUnchecked()) {
        experimentation->setSendTelemetry(sendTelemetry);
    }
}

TelemetryManagerV2::~TelemetryManagerV2() {
    VEL_LOG(DEBUG, "Shutting down telemetry");
    if (mConnectivityObserved) {
        if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
            connectivity->removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea{kTelemetryFeatureArea},
                                                             static_cast<uint32_t>(mConnectivityObserverId));
        }
    }
    {
        auto state = mProcessingState.lock();
        state->scheduled = true;
        {
            std::lock_guard gate(mProcessingLifetime->mutex);
            mProcessingLifetime->open = false;
        }
        if (state->processing) {
            const auto start = std::chrono::steady_clock::now();
            state->idle.wait_for(state.lockHandle(), kShutdownWait, [&] { return !state->processing; });
            if (std::chrono::steady_clock::now() - start >= kShutdownWait) {
                VEL_LOG(FATAL,
                        "timed out waiting for current processor to finish, two processes may be draining the "
                        "telemetry shutdown queue");
            }
        }
        state->scheduled = true;
        state->processing = true;
    }
    drainQueues();
    mPinSender.flush();
    mRattSender.shutdown(std::chrono::steady_clock::now() + kShutdownWait);
    // A task that overran the wait touches the members until it ends.
    std::unique_lock gate(mProcessingLifetime->mutex);
    mProcessingLifetime->done.wait(gate, [&] { return mProcessingLifetime->running == 0; });
}

void TelemetryManagerV2::configureTelemetryEvents(std::string_view configuration) {
    toml::table root;
    try {
        root = toml::parse(configuration);
    } catch (const toml::parse_error& error) {
        VEL_LOG(FATAL, "error loading telemetry configuration: [{}]", error.description());
        vel::foundation::detail::forceCrash();
    }
    parseToEndpoint(root, "ratt", [this](TelemetryEvent&& event) { mRattSender.sendEvent(std::move(event)); });
    parseToEndpoint(root, "pin", [this](TelemetryEvent&& event) { mPinSender.sendEvent(std::move(event)); });
    parseToEndpoint(root, "statsig", [](TelemetryEvent&& event) {
        if (const auto* experimentation = Singleton<Experimentation>::getMutableUnchecked()) {
            experimentation->logStatsigEvent(std::move(event));
        }
    });
}

void TelemetryManagerV2::parseToEndpoint(const toml::table& root, const std::string& endpoint,
                                         const std::function<void(TelemetryEvent&&)>& send) {
    mRouter.max_load_factor(1.0f);
    const TaxonomyRoute base = readEndpointDefaults(root, endpoint);
    const toml::table* table = findTable(root, endpoint);
    if (table == nullptr) return;
    for (const auto& [key, value] : *table) {
        const std::string taxonomy(key.str());
        if (value.type() != toml::node_type::table) {
            vel::foundation::detail::assertFailed(
                    vel::foundation::AssertLevel::Fatal, "v.type() == toml::node_type::table", "", __LINE__,
                    "parseToEndpoint", 0,
                    fmt::format("expected table for taxonomy [{}] configuration", taxonomy).c_str());
        }
        if (mRouter.find(taxonomy) != mRouter.end()) {
            vel::foundation::detail::assertFailed(
                    vel::foundation::AssertLevel::Fatal, "mRouter.find(taxonomy) == mRouter.end()", "", __LINE__,
                    "parseToEndpoint", 0,
                    fmt::format("duplicate entries for taxonomy [{}] in configuration", taxonomy).c_str());
        }
        RouterEntry& entry = mRouter[taxonomy];
        entry.route = base;
        entry.route.taxonomy = taxonomy;
        entry.route.send = send;
        if (const toml::table* flags = value.as_table()) readEventFlags(*flags, entry.route);
    }
}

void TelemetryManagerV2::setEndpointSendForTesting(std::string_view endpoint,
                                                   const std::function<void(TelemetryEvent&&)>& send) {
    for (auto& [taxonomy, entry] : mRouter) {
        if (entry.route.endpoint == endpoint) entry.route.send = send;
    }
}

void TelemetryManagerV2::queue(std::function<void()> task) {
    mPendingTasks.lock()->push_back(std::move(task));
    trigger();
}

void TelemetryManagerV2::trigger() {
    auto state = mProcessingState.lock();
    if (state->scheduled) return;
    state->scheduled = true;
    vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
            [this, gate = mProcessingLifetime] {
                {
                    std::lock_guard lock(gate->mutex);
                    if (!gate->open) return;
                    ++gate->running;
                }
                processQueues();
                std::lock_guard lock(gate->mutex);
                --gate->running;
                gate->done.notify_all();
            },
            vel::foundation::SourceLocation{"", "trigger", __LINE__}));
}

bool TelemetryManagerV2::hasQueuedWork() {
    // Called with the state lock held: state, then markers, then tasks.
    return !mPendingMarkers.lock()->empty() || !mPendingTasks.lock()->empty();
}

void TelemetryManagerV2::processQueues() {
    {
        auto state = mProcessingState.lock();
        if (state->processing) return;
        state->processing = true;
    }
    while (true) {
        drainQueues();
        {
            auto state = mProcessingState.lock();
            if (hasQueuedWork()) continue;
        }
        mRattSender.sendPending();
        auto state = mProcessingState.lock();
        // Work queued since the test above found a task still scheduled: take it now.
        if (hasQueuedWork()) continue;
        state->processing = false;
        state->scheduled = false;
        state->idle.notify_all();
        return;
    }
}

void TelemetryManagerV2::drainQueues() {
    std::lock_guard drain(mDrainMutex);
    const TelemetryManagerV2* outer = tDraining;
    tDraining = this;
    std::vector<TelemetryMarker> markers;
    markers.swap(*mPendingMarkers.lock());
    for (const auto& marker : markers) markerLogged.notify(marker);
    std::vector<std::function<void()>> tasks;
    tasks.swap(*mPendingTasks.lock());
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& error) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Telemetry task failed: {}", error.what());
        } catch (...) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Telemetry task failed with an unknown exception");
        }
    }
    tDraining = outer;
}

void TelemetryManagerV2::resumeProcessing() {
    bool work = false;
    {
        auto state = mProcessingState.lock();
        state->scheduled = false;
        work = hasQueuedWork();
    }
    if (work) trigger();
}

void TelemetryManagerV2::flush() {
    if (tDraining == this) {
        // Inside a closure of this manager's own drain: waiting would wait on itself.
        drainQueues();
        mRattSender.sendPending();
        return;
    }
    {
        auto state = mProcessingState.lock();
        if (state->processing) {
            state->idle.wait_for(state.lockHandle(), kFlushWait, [&] { return !state->processing; });
        }
        state->scheduled = true;
        state->processing = true;
    }
    drainQueues();
    {
        auto state = mProcessingState.lock();
        state->processing = false;
        state->scheduled = false;
        state->idle.notify_all();
    }
    mPinSender.flush();
    mRattSender.flush();
    // What arrived meanwhile gets a task of its own.
    bool work = false;
    {
        auto state = mProcessingState.lock();
        work = hasQueuedWork();
    }
    if (work) trigger();
}

void TelemetryManagerV2::onConnectivityChanged(bool online) {
    mOnline.store(online);
    queue([this] {
        const bool now = mOnline.load();
        mRattSender.onNetworkChange(now);
        mPinSender.onNetworkChange(now);
    });
}

void TelemetryManagerV2::doRecordAppEvent(vel::foundation::AppEvent event) {
    queue([this, event] { mRattSender.recordAppEvent(event); });
}

void TelemetryManagerV2::setOptionalOptOut(bool optOut) { mOptionalOptOut.store(optOut); }

void TelemetryManagerV2::setCorrelationId(const std::string& id) {
    queue([this, id] { mRattSender.setCorrelationId(id); });
}

void TelemetryManagerV2::setSessionId(const std::string& id) {
    const double uptime = vel::foundation::getAppUptime();
    queue([this, id, uptime] {
        mRattSender.setSessionId(id);
        mPinSender.setSessionId(id);
        markerLogged.notify(TelemetryMarker{"SessionId", id, uptime});
    });
}

void TelemetryManagerV2::setPersonaeInfo(const PersonaeInfo& info) {
    queue([this, given = info] {
        PersonaeInfo info = given;
        info.subscriptionLevel = vel::foundation::toLower(info.subscriptionLevel);
        info.subscriptionStatus = vel::foundation::toLower(info.subscriptionStatus);
        mUserId = info.userId;
        mPersonaId = info.personaId;
        mRattSender.setPersonaeInfo(info);
        mPinSender.setPersonaeInfo(info);
        if (!info.userId.empty()) {
            mHasAuth = true;
            releaseAuthHeldEvents();
        } else {
            mHasAuth = false;
        }
    });
}

void TelemetryManagerV2::setOsVersion(const std::string& version) {
    queue([this, version] { mRattSender.setOsVersion(version); });
}

void TelemetryManagerV2::setLocale(const std::string& culture) {
    queue([this, culture] {
        const auto parsed = parseCulture(culture);
        if (!parsed) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Invalid locale sent to telemetry [{}]", culture);
            return;
        }
        mRattSender.setLanguage(parsed->first);
        mPinSender.setLocale(parsed->second);
    });
}

void TelemetryManagerV2::setSpaVersion(const std::string& version) {
    queue([this, version] {
        mRattSender.setSpaVersion(version);
        mPinSender.setSpaVersion(version);
    });
}

void TelemetryManagerV2::setEntitlementsInfo(const EntitlementsInfo& info) {
    queue([this, info] { mPinSender.setEntitlementsInfo(info); });
}

void TelemetryManagerV2::setFriendsInfo(const FriendsInfo& info) {
    queue([this, info] { mPinSender.setFriendsInfo(info); });
}

void TelemetryManagerV2::setAppMode(const std::string& mode) {
    queue([this, mode] {
        mRattSender.setAppMode(mode);
        mPinSender.setAppMode(mode);
    });
}

void TelemetryManagerV2::logTelemetryEvent(const TelemetryEvent& event) {
    TelemetryEvent copy = event;
    if (!mOnline.load()) copy.offline = true;
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) {
        copy.timestamp = clock->now().time_since_epoch().count();
    } else {
        copy.timestamp = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    }
    copy.systemUptime = vel::foundation::getSystemUptime();
    copy.appUptime = vel::foundation::getAppUptime();
    copy.timeSinceSystemResume = vel::foundation::getTimeSinceSystemResume();
    eventLogged.notify(copy);
    queue([this, stamped = std::move(copy)]() mutable { processEvent(std::move(stamped)); });
}

void TelemetryManagerV2::logMarker(std::string_view name, std::string_view value) {
    mPendingMarkers.lock()->push_back(
            TelemetryMarker{std::string(name), std::string(value), vel::foundation::getAppUptime()});
    trigger();
}

std::vector<TaxonomyRoute> TelemetryManagerV2::getEventConfigurations() {
    std::vector<TaxonomyRoute> routes;
    routes.reserve(mRouter.size());
    for (const auto& [taxonomy, entry] : mRouter) {
        TaxonomyRoute copy = entry.route;
        copy.send = nullptr;
        routes.push_back(std::move(copy));
    }
    std::sort(routes.begin(), routes.end(), [](const TaxonomyRoute& a, const TaxonomyRoute& b) {
        return a.endpoint != b.endpoint ? a.endpoint < b.endpoint : a.taxonomy < b.taxonomy;
    });
    return routes;
}

void TelemetryManagerV2::processEvent(TelemetryEvent&& event) {
    // The texts that leave for logs carry masked parameters.
    const auto scrubbedText = [this](const TelemetryEvent& e) {
        TelemetryEvent masked = e;
        json params = masked.getParams();
        scrubParams(params, mUserId, mPersonaId);
        masked.setParams(params);
        return eventText(masked);
    };
    if (mAutomationTelemLog.isOpen()) {
        if (const auto text = scrubbedText(event)) mAutomationTelemLog.writeLine(*text);
    }
    const auto found = mRouter.find(event.getTaxonomy());
    if (found == mRouter.end()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "TelemetryManager: event=[{}] could not find a route, ignoring",
                                 event.getTaxonomy());
        return;
    }
    RouterEntry& entry = found->second;
    const TaxonomyRoute& route = entry.route;
    event.criticality = route.critical;
    event.criticalOffline = route.critical || route.offline || mCacheAllOffline;
    event.authenticated = route.auth;
    event.optional = route.optional;
    if (!route.enabled) return;
    event.enabled = true;
    if (route.cull >= 1.0f) return;
    if (route.optional && mOptionalOptOut.load()) return;
    if (!route.critical && mOptOut) return;
    if (route.cull > std::numeric_limits<float>::min() || route.throttle.count() != 0) {
        const auto now = mSteadyNow();
        if (entry.hasAccepted && now - entry.lastAccepted < route.throttle) {
            ++entry.throttledCount;
            return;
        }
        if (!event.disableCulling) {
            const float u = static_cast<float>(randomEngine()()) * 0x1p-64f;
            if (route.cull > u) return;
        }
        event.weight = event.weight + (route.cull / (1.0f - route.cull) + static_cast<float>(entry.throttledCount));
        entry.lastAccepted = now;
        entry.hasAccepted = true;
        entry.throttledCount = 0;
    }
    json params = event.getParams();
    scrubParams(params, mUserId, mPersonaId);
    event.setParams(params);
    const auto text = eventText(event);
    VEL_LOG(INFO, "Telemetry Event [{}]: [{}]", event.getTaxonomy(), text ? *text : "Failed to serialize to json");

    if (route.auth && !mHasAuth) {
        if (mAuthHeldEvents.size() >= kMaxAuthHeldEvents) {
            mAuthHeldEvents.erase(mAuthHeldEvents.begin());
            if (!mAuthHeldWarned) {
                VEL_LOG(WARN, "Telemetry events held for sign-in exceed {}, dropping the oldest", kMaxAuthHeldEvents);
                mAuthHeldWarned = true;
            }
        }
        mAuthHeldEvents.push_back(std::move(event));
        return;
    }
    route.send(std::move(event));
}

void TelemetryManagerV2::releaseAuthHeldEvents() {
    std::vector<TelemetryEvent> held;
    held.swap(mAuthHeldEvents);
    mAuthHeldWarned = false;
    for (auto& event : held) {
        const auto found = mRouter.find(event.getTaxonomy());
        if (found != mRouter.end()) found->second.route.send(std::move(event));
    }
}

}  // namespace vel::services::telemetry
