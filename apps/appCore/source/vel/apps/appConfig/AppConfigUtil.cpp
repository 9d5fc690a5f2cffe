#include <vel/apps/appConfig/AppConfigUtil.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QByteArray>
#include <QResource>
#include <QString>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <span>
#include <unistd.h>
#include <unordered_map>

namespace vel::apps::AppConfigUtil {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::ITelemetry;
using vel::foundation::TelemetryEvent;
using vel::foundation::utils::Singleton;
using vel::services::config::ConfigLibrary;
using vel::services::config::ConfigStore;
using vel::services::config::StoreFreshness;
using vel::services::config::UserId;

constexpr int32_t kCloudConfigFeatureArea = 13;
constexpr size_t kExcerptLimit = 1024;
constexpr size_t kExcerptHalf = 512;
constexpr const char kTargetedSettings[] = "targetedSettings";
constexpr const char kPromptStandaloneUpdater[] = "flags.promptStandaloneUpdater";

void sendTelemetry(const TelemetryEvent& event) {
    if (ITelemetry* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

void sendCloudConfigLoadError(const vel::services::HttpResultPair& result, const std::string& type,
                              const std::string& severity, const std::string& message) {
    TelemetryEvent event("cldcfg.load.erro");
    event.setParam("estr", type).setParam("esev", severity).setParam("emsg", message);
    event.setParam("http_status_code", static_cast<int64_t>(result.response.statusCode));
    event.setParam("request_dur_ms", static_cast<int64_t>(result.response.elapsed.count()));
    sendTelemetry(event);
}

// The first and last 512 bytes of a long body, the whole of a short one.
std::string bodyExcerpt(const std::string& body) {
    if (body.size() <= kExcerptLimit) return body;
    return vel::expandFormatToStr("{}...{}", body.substr(0, kExcerptHalf), body.substr(body.size() - kExcerptHalf));
}

// A member's text for the range tests: a string as it is, any other value as its JSON text.
std::string memberText(const nlohmann::json& element, const char* name) {
    const auto found = element.find(name);
    if (found == element.end()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string memberString(const nlohmann::json& element, const char* name) {
    const auto found = element.find(name);
    return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool anyPart(const std::string& list, const std::function<bool(const std::string&)>& matches) {
    for (const std::string& part : vel::foundation::split(list, ',')) {
        if (matches(part)) return true;
    }
    return false;
}

// An unsigned decimal after trimming: leading zeros skipped, at most ten significant digits
// within 32 bits, anything after the digits ignored. Empty when the part does not start with a
// digit or the number does not fit.
std::optional<uint32_t> readRangeNumber(std::string_view part) {
    const std::string_view text = vel::foundation::trim(part);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    size_t at = 0;
    while (at < text.size() && text[at] == '0') ++at;
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (++digits > 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool rangePartApplies(const std::string& part, uint32_t value) {
    const size_t dash = part.find('-');
    if (dash == std::string::npos) {
        const auto single = readRangeNumber(part);
        return single && *single == value;
    }
    if (dash == 0) {
        VEL_LOG(WARN, "Invalid range {}, use 0{} instead", part, part);
        return false;
    }
    if (dash == part.size() - 1) {
        const auto low = readRangeNumber(std::string_view(part).substr(0, dash));
        return low && *low <= value;
    }
    const uint32_t low = readRangeNumber(std::string_view(part).substr(0, dash)).value_or(UINT32_MAX);
    const uint32_t high = readRangeNumber(std::string_view(part).substr(dash + 1)).value_or(0);
    return low <= value && value <= high;
}

const std::string& executableName() {
    static const std::string name = vel::foundation::getExecutableName();
    return name;
}

// A float in [0, 100] from the thread's engine.
float percentRoll() {
    const auto draw = static_cast<float>(vel::foundation::getThreadRandomEngine()());
    return draw * std::ldexp(1.0f, -64) * 100.0f;
}

bool elementApplies(const nlohmann::json& element) {
    using vel::foundation::equalsIgnoreCase;
    const std::string platforms = memberString(element, "platforms");
    if (!platforms.empty() && !anyPart(platforms, [](const std::string& part) {
            return equalsIgnoreCase(part, kCloudPlatformName) ||
                   (vel::services::settings::isLunaMode() && equalsIgnoreCase(part, "luna"));
        })) {
        return false;
    }
    if (!targetRangeApplies(memberText(element, "versions"), static_cast<uint32_t>(vel::apps::getBuildVersion().rev))) {
        return false;
    }
    if (!targetRangeApplies(memberText(element, "buckets"),
                            static_cast<uint32_t>(vel::services::systemInfo::getMachineBucket()))) {
        return false;
    }
    const std::string percent = memberText(element, "percent");
    if (!percent.empty()) {
        const float roll = percentRoll();
        char* end = nullptr;
        const double parsed = std::strtod(percent.c_str(), &end);
        if (end == percent.c_str() || !(static_cast<float>(parsed) > roll)) return false;
    }
    const std::string applications = memberString(element, "applications");
    if (!applications.empty() &&
        !anyPart(applications, [](const std::string& part) { return equalsIgnoreCase(part, executableName()); })) {
        return false;
    }
    return true;
}

// The collections Qt reads from us: the registry by name (first entry kept), and the bytes of
// later entries under a taken name, which Qt reads as well. Main thread only.
struct RegisteredCollection {
    QString mapRoot;
    QByteArray data;
    std::string name;
};
std::unordered_map<std::string, RegisteredCollection> gRegistry;
std::vector<RegisteredCollection> gShadowed;

void unregisterCollection(const RegisteredCollection& entry) {
    const bool success =
            QResource::unregisterResource(reinterpret_cast<const uchar*>(entry.data.constData()), entry.mapRoot);
    if (!success) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "success", "", __LINE__,
                                              "unregisterResources", 0,
                                              vel::expandFormatToStr("Could not unregister RCC file [{}]", entry.name));
    }
}

}  // namespace

void loadDynamicConfigs() {
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    config.set("experimentSystemStatus", "refreshing", ConfigScope::App);
    VEL_LOG(INFO, "ExperimentsStatus=refreshing");

    std::future<void> experiments;
    if (auto* system = Singleton<vel::services::experimentation::StatsigExperimentationSystem>::getMutableUnchecked()) {
        experiments = system->refreshExperiments();
    }

    bool applied = false;
    const ConfigLibrary* library = Singleton<ConfigLibrary>::getMutableUnchecked();
    if (library == nullptr || library->getStoreFreshness(ConfigStore::CloudConfig) != StoreFreshness::Fresh) {
        applied = loadCloudConfig();
    }
    if (!applied) {
        loadCachedCloudConfig();
    }

    if (experiments.valid()) {
        experiments.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    config.set("experimentSystemStatus", "loaded", ConfigScope::App);
    VEL_LOG(INFO, "ExperimentsStatus=loaded");
}

bool loadCloudConfig() {
    const ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    vel::services::HttpRequest request;
    request.url = config.get<std::string>(vel::expandFormatToStr("app.cloud.settings.{}.url", kCloudPlatformName), "");
    if (request.url.empty()) {
        // No address is a supported set-up (a developer machine, a test), not a failed download.
        VEL_LOG(INFO, "No cloud configuration address configured: the cached configuration is used");
        return false;
    }
    request.timeout = std::chrono::milliseconds(int64_t{config.get<int32_t>("app.cloud.settings.timeout", 2)} * 1000);
    request.featureArea = vel::domain::model::FeatureArea{kCloudConfigFeatureArea};

    const vel::services::HttpResultPair result = vel::services::httpUtils::executeAsFuture(std::move(request));
    const vel::services::HttpResponse& response = result.response;
    if (response.statusCode != 200) {
        sendCloudConfigLoadError(result, "http", "fatal",
                                 vel::expandFormatToStr("originalStatusCode[{}] networkError[{}]", response.statusCode,
                                                        response.errorCode));
        VEL_LOG(ERROR, "Unable to download app config overrides. code=[{}]", response.statusCode);
        return false;
    }

    const std::string signature = response.getHeader(kSignatureHeader, "");
    auto verified = verifyCloudConfigSignature(response.body, signature);
    if (verified.isError()) {
        const std::string& failure = verified.peekErrorUnchecked();
        const bool skip = vel::services::config::readQaSetting<bool>("qa.skipCloudConfigSignatureFailure", false);
        sendCloudConfigLoadError(result, "signature", skip ? "warning" : "fatal",
                                 vel::expandFormatToStr("{}; body={}", failure, bodyExcerpt(response.body)));
        if (!skip) {
            VEL_LOG(ERROR, "Cloud config signature check failed: [{}]", failure);
            return false;
        }
        VEL_LOG(WARN, "Ignoring failed cloud config signature check: [{}]", failure);
    }
    VEL_LOG(INFO, "Cloud config signature check passed");

    auto parsed = vel::foundation::json::parseObject(response.body);
    if (parsed.isError()) {
        sendCloudConfigLoadError(result, "parse", "fatal", parsed.peekErrorUnchecked());
        return false;
    }

    TelemetryEvent loaded("cldcfg.load.succ");
    loaded.setParam("http_status_code", static_cast<int64_t>(response.statusCode));
    loaded.setParam("request_dur_ms", static_cast<int64_t>(response.elapsed.count()));
    sendTelemetry(loaded);

    applyCloudConfig(parsed.peekUnchecked());

    if (auto* library = Singleton<ConfigLibrary>::getMutableUnchecked()) {
        library->saveToFile({{"signatureHeader", signature}, {"body", response.body}}, ConfigStore::CloudConfig,
                            UserId{});
    }
    return true;
}

void loadCachedCloudConfig() {
    const ConfigLibrary* library = Singleton<ConfigLibrary>::getMutableUnchecked();
    if (library == nullptr) return;
    auto stored = library->getStoreData(ConfigStore::CloudConfig);
    if (stored.isError()) return;
    const nlohmann::json& data = stored.peekUnchecked();
    const std::string signature = data.is_object() ? memberString(data, "signatureHeader") : std::string();
    const std::string body = data.is_object() ? memberString(data, "body") : std::string();

    auto verified = verifyCloudConfigSignature(body, signature);
    if (verified.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Cached cloud config signature check failed: [{}]",
                                 verified.peekErrorUnchecked());
        return;
    }
    VEL_LOG(INFO, "Cached cloud config signature check passed");

    auto parsed = vel::foundation::json::parseObject(body);
    if (parsed.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Cached cloud config parse failed: [{}]", parsed.peekErrorUnchecked());
        return;
    }
    applyCloudConfig(parsed.peekUnchecked());
}

void applyCloudConfig(const nlohmann::json& document) {
    using vel::foundation::equalsIgnoreCase;
    using vel::foundation::startsWithIgnoreCase;
    vel::KVPs pairs;
    pairs.addFromJson(document);
    // Only a targeted setting may set it, never the document's top level.
    std::erase_if(pairs.pairs, [](const auto& pair) { return equalsIgnoreCase(pair.first, kPromptStandaloneUpdater); });

    const auto targeted = document.find(kTargetedSettings);
    if (targeted != document.end() && targeted->is_array()) {
        for (const nlohmann::json& item : *targeted) {
            const nlohmann::json element = item.is_object() ? item : nlohmann::json::object();
            if (!elementApplies(element)) continue;
            const auto settings = element.find("config");
            if (settings != element.end() && settings->is_object()) {
                pairs.addFromJson(*settings);
            }
        }
    }

    std::erase_if(pairs.pairs, [](const auto& pair) {
        return startsWithIgnoreCase(pair.first, "qa.") || startsWithIgnoreCase(pair.first, "targetedSettings.");
    });

    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    config.addSettingsDumpHeader("Cloud settings");
    config.setAll(pairs, ConfigScope::Cloud);
}

bool targetRangeApplies(const std::string& range, uint32_t value) {
    if (range.empty()) return true;
    return anyPart(range, [value](const std::string& part) { return rangePartApplies(part, value); });
}

vel::Result<void, std::string> verifyCloudConfigSignature(const std::string& body, const std::string& signature) {
    if (signature.empty()) {
        return vel::makeError(std::string("No signature found in the response header"));
    }
    // Either alphabet: only the URL-safe one has '-' and '_'.
    const bool urlSafe = signature.find_first_of("-_") != std::string::npos;
    auto decoded = vel::foundation::base64Decode(signature, urlSafe ? vel::foundation::kBase64UrlSafe : 0);
    if (decoded.isError()) {
        return vel::makeError(decoded.unwrapErrorUnchecked());
    }
    const auto* resources = Singleton<vel::foundation::ResourceManager>::getMutableUnchecked();
    if (resources == nullptr) {
        return vel::makeError(vel::expandFormatToStr("Resource {} not found", kCloudConfigKeyResource));
    }
    auto key = resources->getResource(kCloudConfigKeyResource);
    if (key.isError()) {
        return vel::makeError(key.unwrapErrorUnchecked());
    }
    const std::string& sig = decoded.peekUnchecked();
    const auto keyBytes = key.peekUnchecked();
    return vel::foundation::verifyDataSignatureSha256(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()),
            std::span<const uint8_t>(keyBytes.data(), keyBytes.size()));
}

void registerResource(const std::string& name, const std::string& data, const std::string& mapRoot) {
    RegisteredCollection entry{QString::fromUtf8(mapRoot.data(), static_cast<int>(mapRoot.size())),
                               QByteArray(data.data(), static_cast<int>(data.size())), name};
    const bool success =
            QResource::registerResource(reinterpret_cast<const uchar*>(entry.data.constData()), entry.mapRoot);
    if (!success) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Error, "success", "", __LINE__, "registerResource", 0,
                vel::expandFormatToStr("Could not register application RCC file: [{}]", name));
    }
    if (gRegistry.contains(name)) {
        gShadowed.push_back(std::move(entry));
        return;
    }
    gRegistry.emplace(name, std::move(entry));
}

void unregisterResources() {
    for (const auto& [name, entry] : gRegistry) {
        unregisterCollection(entry);
    }
    for (const RegisteredCollection& entry : gShadowed) {
        unregisterCollection(entry);
    }
    gRegistry.clear();
    gShadowed.clear();
}

void addCommonCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                                 std::vector<vel::foundation::ValueOption>& valueOptions) {
    flags.push_back({{"enableMultipleInstances"}});
    flags.push_back({{"Ambrel_MultipleInstances"}});
    valueOptions.push_back({{"profile"}, "The user profile for multi instances."});
}

std::optional<std::string> getMultiInstanceProfile(const vel::foundation::CommandLineParser& parser) {
    if (!vel::gDeveloperMode.load() || !(parser.isCommandOptionSet("enableMultipleInstances") ||
                                         parser.isCommandOptionSet("Ambrel_MultipleInstances"))) {
        return std::nullopt;
    }
    std::string profile;
    if (parser.tryGetCommandOptionValue("profile", profile) && !profile.empty()) {
        return profile;
    }
    profile = vel::expandFormatToStr("Quarn-app-auto-profile-{}", ::getpid());
    VEL_LOG(ERROR,
            "[QuarnLT] Multiple instance mode enabled but no profile specified. Using auto-generated profile: [{}] "
            "what will cause troubles finding Quarnapp readiness file in QuarnLT.",
            profile);
    return profile;
}

void applyMultiInstanceProfile(const std::optional<std::string>& profile, vel::config::ConfigSystem& config) {
    if (!profile) return;
    config.set("app.multipleInstances", true, ConfigScope::App);
    config.set("user.profile", *profile, ConfigScope::App);
}

bool isLaunchMasterTitleIdAllowed(std::string_view titleId) {
    const ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    const std::vector<std::string> allowed =
            config.get("app.quarnLocalHostSvc.allowedLaunchMasterTitleIds", std::vector<std::string>{}, ",");
    if (allowed.empty()) return true;
    return std::find(allowed.begin(), allowed.end(), titleId) != allowed.end();
}

}  // namespace vel::apps::AppConfigUtil
