#include <vel/services/updater/UpdaterUtils.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/systemInfo/MachineIdentity.h>

#include <fmt/format.h>

#include <limits>

namespace vel::services::updater {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;

constexpr const char* kBucketKey = "machine.updateBucket";
constexpr const char* kBucketOverrideKey = "qa.updateBucket";
constexpr const char* kCorrelationIdKey = "machine.telemetry.updateCorrelationId";
constexpr const char* kAttemptCountKey = "machine.updateAttemptCount";
constexpr const char* kDefaultBucket = "1";
constexpr const char* kConfigurableBucket = "0";

ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }

std::string versionText(const VersionInfo& v) { return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev); }

}  // namespace

void initializeUpdateBucket() {
    const int bucket = vel::services::systemInfo::getMachineBucket();
    VEL_LOG(INFO, "Generated bucket value : {}", bucket);
    config().set(kBucketKey, std::to_string(bucket), ConfigScope::Machine);
}

// Texts are assigned as strings, not as pointers: g++ 12 at -O2 takes a pointer's assignment for
// an overlapping copy (-Wrestrict).
std::string retrieveUpdateBucket() {
    std::string bucket = config().get<std::string>(kBucketKey, "");
    if (bucket.empty()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Update bucket was not properly initialized, falling back to default [{}]",
                                 kDefaultBucket);
        bucket = std::string(kDefaultBucket);
    }
    if constexpr (vel::isConfigurableBuild) {
        VEL_LOG(DEBUG, "Internal Quarn user detected. Bucket value [{}] is overwritten to [{}]", bucket,
                kConfigurableBucket);
        bucket = std::string(kConfigurableBucket);
        if (config().hasKey(kBucketOverrideKey)) {
            const std::string override = config().get<std::string>(kBucketOverrideKey, "");
            VEL_LOG(DEBUG, "Update bucket value [{}] changed to [{}] by override config", bucket, override);
            bucket = override;
        }
    }
    return bucket;
}

std::string getUpdateCorrelationId() {
    std::string id = config().get<std::string>(kCorrelationIdKey, "");
    if (id.empty()) VEL_LOG(ERROR, "[{}] is missing from ini file", kCorrelationIdKey);
    return id;
}

VersionInfo applyStartingVersionOverrides(const VersionInfo& actual) {
    if constexpr (!vel::isConfigurableBuild) return actual;
    const std::string forVersion = config().get<std::string>("qa.versionToOverride", "");
    if (!forVersion.empty() && !(VersionInfo::fromString(forVersion) == actual)) return actual;
    const std::string reported = config().get<std::string>("qa.currentVersion", "");
    if (reported.empty()) return actual;
    const VersionInfo result = VersionInfo::fromString(reported);
    VEL_LOG(INFO,
            "Updater using dev override for client version. Actual version[{}], reported version from override[{}]",
            versionText(actual), versionText(result));
    return result;
}

VersionInfo currentClientVersion() { return applyStartingVersionOverrides(vel::apps::getBuildVersion()); }

void incrementUpdateAttemptCount() {
    const int32_t count = config().get<int32_t>(kAttemptCountKey, 0);
    config().set(kAttemptCountKey, count + 1, ConfigScope::Machine);
}

vel::Result<std::vector<uint8_t>, std::string> updateSignatureKey() {
    auto* resources = Singleton<vel::foundation::ResourceManager>::getMutableUnchecked();
    if (resources == nullptr) {
        return vel::makeError(fmt::format("Resource {} not found", kUpdateSignatureKeyResource));
    }
    auto key = resources->getResource(kUpdateSignatureKeyResource);
    if (key.isError()) return vel::makeError(key.unwrapErrorUnchecked());
    const auto& bytes = key.peekUnchecked();
    return vel::makeOk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

vel::Result<void, std::string> verifyUpdateSignature(const std::string& message, const std::string& signature) {
    // The service may send either alphabet; the URL-safe one has no '+' or '/'.
    const bool urlSafe = signature.find_first_of("-_") != std::string::npos;
    auto decoded = vel::foundation::base64Decode(signature, urlSafe ? vel::foundation::kBase64UrlSafe : 0);
    if (decoded.isError()) return vel::makeError(decoded.unwrapErrorUnchecked());
    auto key = updateSignatureKey();
    if (key.isError()) return vel::makeError(key.unwrapErrorUnchecked());
    const std::string& bytes = decoded.peekUnchecked();
    return vel::foundation::verifyDataSignatureSha256(
            std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), key.peekUnchecked());
}

bool isRovanSignatureEnforced() {
    // A release build always enforces.
    if constexpr (!vel::isConfigurableBuild) return true;
    if (config().get<bool>("qa.skipRovanSignatureFailure", false)) return false;
    return config().get<bool>("updater.enforceRovanSignature", true);
}

vel::Result<int64_t, std::string> parseNumber(std::string_view text, bool strict) {
    const auto fail = [&] {
        return vel::Result<int64_t, std::string>(vel::makeError(fmt::format("Failed to parse {}", text)));
    };
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return fail();
    while (at < text.size() && text[at] == '0') ++at;
    // Accumulated as a negative number, which reaches the lowest value.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        if (value < (kMin + digit) / 10) return fail();
        value = value * 10 - digit;
    }
    if (strict && at != text.size()) return fail();
    if (!negative) {
        if (value == kMin) return fail();
        value = -value;
    }
    return vel::makeOk(value);
}

int64_t getKvpInteger(const vel::KVPs& pairs, const std::string& key, int64_t defaultValue) {
    if (!pairs.contains(key)) return defaultValue;
    auto parsed = parseNumber(pairs.get(key, ""), false);
    return parsed.isOk() ? parsed.peekUnchecked() : 0;
}

}  // namespace vel::services::updater
