/*
 * Fetches feature gate values from the Statsig service, publishes them as settings, and reports
 * gate exposures back to it. The constructor loads the known gates and the machine's bucket.
 * refreshExperiments then applies a fresh cached answer or posts a request whose completion leads
 * through handleStatsigResponse to parseStatsigResponse, which fills the exposures and writes the
 * settings. logStatsigEvent later reads those exposures to tag what it sends. User id and
 * exposures are shared between threads under mMutex, which the helper methods take themselves, so
 * it must be free when they are called. A separate mutex in mAlive keeps a late completion from
 * touching a destroyed object.
 */
#include <vel/services/experimentation/StatsigExperimentationSystem.h>

#include <vel/apps/BuildVersion.h>
#include <vel/apps/InternalUser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/logging/Log.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

namespace vel::services::experimentation {

namespace {

using nlohmann::json;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;
using vel::services::config::ConfigLibrary;
using vel::services::config::ConfigStore;

constexpr const char* kSdkType = "cpp-client";
constexpr const char* kSdkVersion = "0.0.1";
// Platform words the service reads.
constexpr const char* kPlatform = "mac";
constexpr const char* kDeviceOs = "Mac OS X";

// Null when no config system is registered, so callers test the pointer or fall back to a default.
ConfigSystem* configStore() { return Singleton<ConfigSystem>::getMutableUnchecked(); }

// Whole seconds scaled up, so the result is a multiple of 1000 and two events in the same second
// carry the same time. A registered clock takes precedence over the system clock.
uint64_t nowMilliseconds() {
    const vel::IClock* clock = Singleton<vel::IClock>::getMutableUnchecked();
    const int64_t seconds = clock != nullptr ? clock->nowSeconds()
                                             : std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count();
    return static_cast<uint64_t>(seconds) * 1000;
}

// Looked up on the first call and kept for the life of the process; initialisation of the local
// static is thread-safe.
const std::string& executableName() {
    static const std::string name = vel::foundation::getExecutableName();
    return name;
}

// Derived once from the machine id and then reused, so every request of this process carries the
// same value. It is empty if the machine id is too short for makeStableId.
const std::string& stableId() {
    static const std::string id = makeStableId(vel::services::systemInfo::getMachineId());
    return id;
}

// A value that cannot be serialised becomes an empty string rather than an error, so callers
// cannot tell the two apart.
std::string compact(const json& value) {
    auto text = vel::foundation::json::serialize(value);
    return text.isOk() ? text.unwrapUnchecked() : std::string();
}

// The event is dropped silently when no telemetry service is registered.
void sendTelemetry(vel::foundation::TelemetryEvent&& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace

// The machine's own bucket is the default that a QA setting may replace; configurableBuild is
// passed on to that lookup. The result is returned in every case, but it is stored at machine
// scope only when running as root with a config system present.
uint32_t initExperimentBucket(bool configurableBuild) {
    const auto bucket = static_cast<uint32_t>(vel::services::config::readQaSetting<int64_t>(
            configStore(), "qa.experimentBucket", vel::services::systemInfo::getMachineBucket(), configurableBuild));
    VEL_LOG(DEBUG, "Experimentation bucket[{}]", bucket);
    if (vel::foundation::process::isRunningAsRoot()) {
        if (ConfigSystem* config = configStore())
            config->set<uint32_t>("machine.experimentBucket", bucket, ConfigScope::Machine);
    }
    return bucket;
}

uint32_t initExperimentBucket() { return initExperimentBucket(vel::isConfigurableBuild); }

// Computes hash * 31 + character modulo 2^32 and returns it in decimal: "ab" gives 97 * 31 + 98 =
// "3105", and an empty name gives "0". Letter case changes the result, so the name must already be
// lower-case, as the keys of mFeatureGates are.
std::string gateId(std::string_view lowerCaseName) {
    uint32_t hash = 0;
    for (const char c : lowerCaseName) {
        // Going through signed char gives bytes of 0x80 and above the same negative value on
        // platforms where plain char is unsigned, so ids agree everywhere.
        hash = hash * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return std::to_string(hash);
}

// Lays out a hash string as a version 4 UUID, so equal input gives an equal id. For example
// "0123456789abcdef0123456789abcde" becomes "01234567-89ab-4cde-a012-3456789abcde".
std::string makeStableId(std::string_view h) {
    // The last group ends at index 30, so 31 characters are the least that fill the layout; longer
    // input is cut there.
    if (h.size() < 31) return {};
    // The variant digit must be 8, 9, a or b. It comes from the low two bits of the character code
    // at index 15, not from its value as a hex digit: 'f' is 0x66, 0x66 & 3 is 2, and 2 | 8 prints
    // as "a".
    return fmt::format("{}-{}-4{}-{:x}{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 3),
                       (static_cast<unsigned>(static_cast<unsigned char>(h[15])) & 3u) | 8u, h.substr(16, 3),
                       h.substr(19, 12));
}

StatsigExperimentationSystem::StatsigExperimentationSystem(std::string_view featureGates)
    : mSessionId(vel::foundation::generateUuid()) {
    mClientKey = vel::config::configuredValue<std::string>("statsig.clientKey", "");
    mExperimentBucket = initExperimentBucket();
    const ConfigSystem* config = configStore();
    // Without a config system the environment counts as production, the same default as for an
    // unset value.
    const std::string environment =
            config != nullptr ? config->getLowerCase("app.environment", "production") : std::string("production");
    // Preview reports the production tier; any other environment name, including an unknown one,
    // reports integration.
    static const std::set<std::string> kProductionTiers{"production", "preview"};
    mEnvironmentTier = kProductionTiers.contains(environment) ? "production" : "integration";
    loadFeatureGates(featureGates);
}

StatsigExperimentationSystem::~StatsigExperimentationSystem() {
    {
        // A completion handler holds this mutex while it uses the object, so taking it waits for a
        // running handler to finish. Handlers that start later see alive as false and leave the
        // object alone.
        std::lock_guard lock(mAlive->mutex);
        mAlive->alive = false;
    }
    // Done after the mutex is released, so a handler that runs during the reset can still take it.
    mInitializeRequest.reset();
}

// Fills mFeatureGates with lower-case gate names mapped to their abbreviations, empty where none
// is given. On empty, unparsable or unsuitable input the map gains nothing, and with an empty map
// refreshExperiments does no work.
void StatsigExperimentationSystem::loadFeatureGates(std::string_view text) {
    if (text.empty()) {
        VEL_LOG(ERROR, "No experiments, resource file not found");
        return;
    }
    auto parsed = vel::foundation::json::parseObject(std::string(text));
    if (parsed.isError()) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__,
                                              "loadFeatureGates", 0, "The parameter [jsonStr] is not a valid JSON");
        return;
    }
    const json& root = parsed.peekUnchecked();
    const auto features = root.find("features");
    if (features == root.end() || !features->is_array()) return;
    for (const auto& element : *features) {
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        if (name == element.end() || !name->is_string()) continue;
        // try_emplace keeps an existing entry, so names that differ only in case share one. A
        // later duplicate replaces the abbreviation only if it brings its own: "Foo" with "f"
        // followed by "foo" without one leaves foo mapped to "f".
        std::string& abbreviation =
                mFeatureGates.try_emplace(vel::foundation::toLower(name->get<std::string>())).first->second;
        const auto abbr = element.find("abbr");
        if (abbr != element.end() && abbr->is_string()) abbreviation = abbr->get<std::string>();
    }
}

// Used for both the initialize and the event request. It takes a shared lock on mMutex, so a
// caller must have released its own lock first.
vel::services::HttpHeaders StatsigExperimentationSystem::makeStatsigHeaders() const {
    std::shared_lock lock(mMutex);
    vel::services::HttpHeaders headers;
    headers.set("STATSIG-API-KEY", mClientKey);
    headers.set("STATSIG-CLIENT-TIME", std::to_string(nowMilliseconds()));
    headers.set("STATSIG-SERVER-SESSION-ID", mSessionId);
    headers.set("STATSIG-SDK-TYPE", kSdkType);
    headers.set("STATSIG-SDK-VERSION", kSdkVersion);
    headers.set("Content-Type", "application/json");
    return headers;
}

json StatsigExperimentationSystem::makeStatsigMetadata() const {
    return json{
            {"sdkType", kSdkType}, {"sdkVersion", kSdkVersion}, {"sessionID", mSessionId}, {"stableID", stableId()}};
}

json StatsigExperimentationSystem::makeStatsigUser() const {
    std::string userId;
    {
        // The id is copied out so that the lock is not held during the version, machine and
        // internal-user lookups below.
        std::shared_lock lock(mMutex);
        userId = mState.userId;
    }
    const auto version = vel::apps::getBuildVersion();
    return json{
            {"appVersion", fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev)},
            {"custom",
             {{"appName", executableName()},
              {"appVersionBuild", version.build},
              {"appVersionMajor", version.major},
              {"appVersionMinor", version.minor},
              {"appVersionRev", version.rev},
              {"bucket", mExperimentBucket},
              {"isInternalUser", vel::apps::isInternalUser()},
              {"macHash", vel::services::systemInfo::getMachineId()},
              {"platform", kPlatform}}},
            {"deviceOS", kDeviceOs},
            {"statsigEnvironment", {{"tier", mEnvironmentTier}}},
            {"userID", userId},
    };
}

// The "djb2" hash asked for here has to agree with gateId, because parseStatsigResponse finds
// gates in the answer by that id. Changing one without the other would leave the gates unmatched.
std::string StatsigExperimentationSystem::makeInitializeBody() const {
    return compact(json{{"hash", "djb2"}, {"statsigMetadata", makeStatsigMetadata()}, {"user", makeStatsigUser()}});
}

// Returns a future that becomes ready once the request has been handled, successfully or not. When
// no request is sent the future is default-constructed, so callers must check valid() before
// waiting on it.
std::future<void> StatsigExperimentationSystem::refreshExperiments() {
    if (mFeatureGates.empty()) {
        VEL_LOG(INFO, "No feature gates present");
        return {};
    }
    bool userChanged = false;
    std::string userId;
    {
        // Flag and id are read under one lock so they belong together. Reading does not clear the
        // flag.
        std::unique_lock lock(mMutex);
        userChanged = mState.userChanged;
        userId = mState.userId;
    }
    // The cache is consulted only while setUserId has not changed the id. Only a Fresh store ends
    // the refresh here; an older one stays loaded in the library, where handleStatsigResponse can
    // fall back on it if the request fails.
    if (!userChanged) {
        if (auto* library = Singleton<ConfigLibrary>::getMutableUnchecked()) {
            library->loadFromFile(vel::services::localStorage::UserId(userId));
            if (library->getStoreFreshness(ConfigStore::Statsig) == vel::services::config::StoreFreshness::Fresh) {
                auto data = library->getStoreData(ConfigStore::Statsig);
                // If the store cannot be read, a null value is passed on, which matches no gate
                // and so clears the exposures.
                parseStatsigResponse(data.isOk() ? data.unwrapUnchecked() : json());
                return {};
            }
        }
    }

    const std::string base = vel::config::configuredValue<std::string>("statsig.initializeUrl", "");
    if (base.empty()) {
        // No address is a supported set-up, not a failed request: the gates keep their defaults.
        VEL_LOG(INFO, "[Statsig]: no statsig.initializeUrl configured: experiments are not fetched");
        return {};
    }
    vel::services::HttpRequest request;
    request.method = vel::services::HttpRequestMethod::POST;
    request.timeout = kRequestTimeout;
    request.featureArea = vel::domain::model::FeatureArea{kInitializeFeatureArea};
    request.url = base + "/v1/initialize";
    request.headers = makeStatsigHeaders();
    request.body = makeInitializeBody();

    // Shared with the completion handler, which may run after this method has returned.
    auto promise = std::make_shared<std::promise<void>>();
    const auto start = std::chrono::steady_clock::now();
    VEL_LOG(DEBUG, "[Statsig]: Request Url=[{}], Payload=[{}]", request.url, request.body);
    vel::services::HttpResultHandler completion(
            [this, alive = mAlive, promise, start](vel::services::HttpResultPair&& result) {
                {
                    // The lock stays held through handleStatsigResponse, so the destructor cannot
                    // finish while the response is being applied. The handler has its own copy of
                    // mAlive, which makes this check possible after the object is gone.
                    std::lock_guard lock(alive->mutex);
                    if (alive->alive) handleStatsigResponse(result.response, start);
                }
                // Set after the response is handled, so a ready future means the settings have
                // been written. It is also set when the object is already gone; otherwise a waiter
                // would get a broken promise.
                promise->set_value();
            },
            vel::foundation::SourceLocation{"", "refreshExperiments", __LINE__});
    auto future = promise->get_future();
    auto handle = vel::services::HttpClient::execute(
            std::move(request), std::move(completion),
            vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalComputeQueue()));
    // The handle is kept as a member until the next request replaces it or the destructor resets
    // it.
    mInitializeRequest = std::move(handle);
    return future;
}

// Setting the same id again does nothing. A real change also makes refreshExperiments bypass the
// cache.
void StatsigExperimentationSystem::setUserId(const std::string& userId) {
    {
        std::unique_lock lock(mMutex);
        if (userId == mState.userId) return;
        mState.userChanged = true;
        mState.userId = userId;
    }
    // Written after the lock is released, so mMutex is not held while the config system runs.
    if (ConfigSystem* config = configStore()) config->set("user.userId", userId, ConfigScope::User);
}

// While the id is empty, logStatsigEvent sends only events whose gate has the id type "stableID".
void StatsigExperimentationSystem::clearUserId() {
    std::unique_lock lock(mMutex);
    mState.userId.clear();
}

// Returns a copy, so the caller can go through it while a refresh rebuilds the map.
std::unordered_map<std::string, StatsigExperimentationSystem::ExposureEntry> StatsigExperimentationSystem::exposures()
        const {
    std::shared_lock lock(mMutex);
    return mState.exposures;
}

// Applies an Ok answer and stores it for later runs, or falls back on stored gates for any other
// status. An Ok answer with an unusable body changes neither exposures nor settings.
void StatsigExperimentationSystem::handleStatsigResponse(const vel::services::HttpResponse& response,
                                                         const std::chrono::steady_clock::time_point& start) {
    const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const auto status = static_cast<int32_t>(response.status);
    if (response.status == vel::services::HttpStatus::Ok) {
        // Sent before the body is examined, so this event counts Ok statuses, not usable answers.
        vel::foundation::TelemetryEvent event("statsig.load.succ");
        event.setParam("http_status_code", status);
        event.setParam("request_dur_ms", static_cast<int64_t>(elapsed));
        sendTelemetry(std::move(event));

        auto body = vel::foundation::json::parseObject(response.body);
        if (body.isError()) {
            VEL_LOG(ERROR, "[Statsig]: Invalid json response: {}", response.body);
            return;
        }
        auto gates = vel::foundation::json::getObject(body.peekUnchecked(), "feature_gates");
        if (gates.isError()) {
            VEL_LOG(ERROR, "[Statsig]: json response is missing the field [{}]", "feature_gates");
            return;
        }
        // Must come before the lock below, since parseStatsigResponse locks mMutex itself and
        // would otherwise deadlock.
        parseStatsigResponse(gates.peekUnchecked());
        std::unique_lock lock(mMutex);
        // Only the feature_gates object is saved, not the whole body, because the cache path hands
        // the stored data straight to parseStatsigResponse.
        if (auto* library = Singleton<ConfigLibrary>::getMutableUnchecked()) {
            (void)library->saveToFile(gates.peekUnchecked(), ConfigStore::Statsig,
                                      vel::services::localStorage::UserId(mState.userId));
        }
        return;
    }

    vel::foundation::TelemetryEvent event("statsig.load.erro");
    event.setParam("estr", "http");
    event.setParam("esev", "fatal");
    event.setParam("emsg",
                   fmt::format("originalStatusCode[{}] networkError[{}]", response.statusCode, response.errorCode));
    event.setParam("http_status_code", status);
    event.setParam("request_dur_ms", static_cast<int64_t>(elapsed));
    sendTelemetry(std::move(event));
    VEL_LOG(ERROR, "[Statsig]: HTTP request failed with status {}", status);
    if (auto* library = Singleton<ConfigLibrary>::getMutableUnchecked()) {
        // Takes whatever the library holds without testing its freshness. If it holds nothing, the
        // previous exposures and settings stay in force.
        auto data = library->getStoreData(ConfigStore::Statsig);
        if (data.isOk()) parseStatsigResponse(data.peekUnchecked());
    }
}

// Rebuilds the exposures from the given gates, then publishes the values and a summary of enabled
// features at experiment scope. Gates are looked up by known name, so entries in the answer that
// match no name in mFeatureGates are ignored. That map is read without mMutex further down, so it
// must not change while a refresh can run.
void StatsigExperimentationSystem::parseStatsigResponse(const json& gates) {
    ConfigSystem* config = configStore();
    vel::KVPs pending;
    {
        std::unique_lock lock(mMutex);
        // Cleared first, so a gate that is absent from the new answer or has no boolean value ends
        // up without an exposure.
        mState.exposures.clear();
        for (const auto& [name, abbreviation] : mFeatureGates) {
            const std::string id = gateId(name);
            if (!gates.is_object() || !gates.contains(id)) {
                VEL_LOG(DEBUG, "[Statsig]: Gate [{}] with ID [{}] has no rules or does not exist ", name, id);
                continue;
            }
            const json& gate = gates.at(id);
            auto value = vel::foundation::json::getBool(gate, "value");
            if (value.isError()) {
                VEL_LOG(DEBUG, "[Statsig]: Could not parse gate value from field [{}]", compact(gate));
                continue;
            }
            const bool on = value.peekUnchecked().get<bool>();
            ExposureEntry& entry = mState.exposures[name];
            entry.value = on;
            // A missing or non-string field yields an empty string, so the gate is kept even
            // without a rule id or id type.
            const auto text = [&](const char* key) {
                auto found = vel::foundation::json::getString(gate, key);
                return found.isOk() ? found.peekUnchecked().get<std::string>() : std::string();
            };
            entry.ruleId = text("rule_id");
            entry.idType = text("id_type");
            const std::string key = "features." + name;
            pending.pairs[key] = on ? "1" : "0";
            VEL_LOG(DEBUG, "[Statsig]: Gate [{}] with ID [{}] is {}abled", name, id, on ? "en" : "dis");
            // An override is only logged here. The exposure and the pending value keep what the
            // service said, and the override takes effect when the setting is read.
            if (config != nullptr && config->hasOverride(key)) {
                const bool local = config->get<bool>(key, on);
                VEL_LOG(DEBUG, "[Statsig]: Gate [{}] has local override: {}abled{}", name, local ? "en" : "dis",
                        local == on ? " (matches cloud value)" : " (overrides cloud value)");
            }
        }
    }
    // Without a config system the exposures have still been updated; only publishing is skipped.
    if (config == nullptr) return;
    // Has to precede the scan below, which reads effective values back from the config system and
    // would otherwise summarise the old ones. mMutex is already released at this point.
    config->setAll(pending, ConfigScope::Experiment);

    // The set sorts the names and removes duplicates. With features.foo (abbreviation "f") and
    // features.bar (none) both on, the list is "bar,f" and the count 2; two gates sharing an
    // abbreviation count once.
    std::set<std::string> enabled;
    // The trailing dot keeps the summary setting "features" itself out of the scan.
    const std::string prefix = "features.";
    for (const std::string& key : config->getKeysStartingWith(prefix)) {
        if (!config->get<bool>(key, false)) continue;
        std::string name = key.substr(prefix.size());
        // A setting switched on under this prefix but not among the known gates is still listed,
        // under its own name.
        if (const auto gate = mFeatureGates.find(name); gate != mFeatureGates.end() && !gate->second.empty()) {
            name = gate->second;
        }
        enabled.insert(std::move(name));
    }
    std::string list;
    for (const std::string& name : enabled) {
        if (!list.empty()) list += ',';
        list += name;
    }
    config->set("features", list, ConfigScope::Experiment);
    config->set<uint64_t>("feature_count", enabled.size(), ConfigScope::Experiment);
}

// Posts one event, adding the rule id recorded for its gate by the last refresh. The "gate"
// parameter must be in lower case to be found, as exposures are keyed that way.
void StatsigExperimentationSystem::logStatsigEvent(vel::foundation::TelemetryEvent&& event) const {
    if (vel::config::configuredValue<bool>("telemetry.disableStatsigTelemetry", false)) return;
    const json& params = event.getParams();
    std::string gate;
    if (const auto found = params.find("gate"); found != params.end() && found->is_string()) {
        gate = found->get<std::string>();
    }
    std::string ruleId;
    std::string idType;
    std::string userId;
    {
        std::shared_lock lock(mMutex);
        // With no gate or an unknown one, both fields stay empty, and the event then needs a user
        // id to be sent.
        if (const auto exposure = mState.exposures.find(gate); exposure != mState.exposures.end()) {
            ruleId = exposure->second.ruleId;
            idType = exposure->second.idType;
        }
        // Copied in the same locked block as the exposure; the lock must end before
        // makeStatsigHeaders and makeStatsigUser take it again.
        userId = mState.userId;
    }
    const std::string name = event.getTaxonomy();
    // A gate evaluated by stable id does not depend on a user, so its events may go out without
    // one.
    if (userId.empty() && idType != "stableID") {
        VEL_LOG(DEBUG, "[Statsig]: Statsig event [{}] or gate exposure [{}] is ignored as the user ID is empty", name,
                gate);
        return;
    }
    // Done before the metadata is read from the event below, so that the rule id is part of the
    // payload.
    if (name == "statsig::gate_exposure") event.setParam("ruleID", ruleId);

    vel::services::HttpRequest request;
    request.method = vel::services::HttpRequestMethod::POST;
    request.timeout = kRequestTimeout;
    request.featureArea = vel::domain::model::FeatureArea{kEventFeatureArea};
    request.url = vel::config::configuredValue<std::string>("statsig.eventUrl", "") + "/v1/log_event";
    request.headers = makeStatsigHeaders();
    const json one = {{"eventName", name},
                      {"metadata", event.getParams()},
                      {"time", nowMilliseconds()},
                      {"user", makeStatsigUser()}};
    // The events field is a list, so json::array wraps the single event explicitly instead of
    // leaving the choice to brace initialisation.
    request.body = compact(json{{"events", json::array({one})}, {"statsigMetadata", makeStatsigMetadata()}});

    // Checked after the request is built, so everything up to the actual sending also runs with
    // telemetry switched off.
    if (!mSendTelemetry) {
        VEL_LOG(DEBUG, "Sending telemetry disabled");
        return;
    }
    VEL_LOG(DEBUG, "Sending STATSIG Telemetry event [{}] or gate exposure [{}]", name, gate);
    (void)vel::services::executeHttpRequest(
            std::move(request), vel::foundation::getGlobalComputeQueue(),
            [name, gate](vel::services::HttpRequest&&, vel::services::HttpResponse&& response) {
                // The handler uses copies of the names and nothing of the object, so it needs no
                // mAlive check and may run after destruction. The outcome is only logged; a failed
                // event is not sent again from here.
                const auto status = static_cast<int32_t>(response.status);
                if (response.status == vel::services::HttpStatus::Ok ||
                    response.status == vel::services::HttpStatus::Accepted) {
                    VEL_LOG(VERBOSE, "[Statsig]: Successfully sent event [{}] or gate exposure [{}] with status {}",
                            name, gate, status);
                } else {
                    VEL_LOG(ERROR, "[Statsig]: Failed to send event [{}] or gate exposure [{}] with status {}", name,
                            gate, status);
                }
            },
            vel::foundation::SourceLocation{"", "logStatsigEvent", __LINE__});
}

}  // namespace vel::services::experimentation
