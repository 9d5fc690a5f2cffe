#pragma once

// Start-up helpers every Qt-based executable shares: the dynamic configuration (the experiments'
// refresh and the signed cloud configuration, downloaded, verified, narrowed by its targeted
// settings, applied and cached, or taken from the cache), the resource collections registered
// with Qt, and the common command-line options (multiple instances, profile).
//
// The cloud document is one JSON object of configuration keys plus "targetedSettings", an array
// of elements that apply their "config" only on matching platforms, versions, buckets,
// percentages and executables. Its body is signed (RSA PKCS #1 v1.5 over SHA-256 of the bytes as
// received), the signature travelling base64-encoded in "x-amz-meta-signature"; the public key is
// the resource ":/publicKeys/cloudConfig.pub".

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps::AppConfigUtil {

// The platform name the cloud documents use for this client, in the URL key
// "app.cloud.settings.mac.url" and in "platforms".
inline constexpr const char kCloudPlatformName[] = "mac";
inline constexpr const char kSignatureHeader[] = "x-amz-meta-signature";
inline constexpr const char kCloudConfigKeyResource[] = ":/publicKeys/cloudConfig.pub";

// Blocks the calling thread: starts the experiments' refresh, loads the cloud configuration
// (the download unless the cache is fresh, the cache when nothing was applied), then waits up to
// two more seconds for the refresh. "experimentSystemStatus" is "refreshing" meanwhile, "loaded"
// after.
void loadDynamicConfigs();
// Download, verify, apply and cache; true when the downloaded document was applied.
bool loadCloudConfig();
// Verifies and applies the cached copy unless it has expired. The test switch that skips a
// failed signature check never covers the cache.
void loadCachedCloudConfig();
// Narrows the document by its targeted settings and stores the pairs in the cloud scope.
void applyCloudConfig(const nlohmann::json& document);

// Comma-separated parts "N", "A-B" and "N-", any of which may match; empty applies to all.
bool targetRangeApplies(const std::string& range, uint32_t value);

vel::Result<void, std::string> verifyCloudConfigSignature(const std::string& body, const std::string& signature);

// Registers the collection with Qt under the map root and keeps its bytes for Qt while it stays
// registered. The registry keeps the first entry of a name; the bytes of a later one under the
// same name are kept too, since Qt reads them, and are taken back with the rest. Main thread.
void registerResource(const std::string& name, const std::string& data, const std::string& mapRoot);
void unregisterResources();

// Appends the flags "enableMultipleInstances" and "Ambrel_MultipleInstances" and the value
// option "profile".
void addCommonCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                                 std::vector<vel::foundation::ValueOption>& valueOptions);
// In developer mode with either flag set: "profile" when given and not empty, else
// "Quarn-app-auto-profile-<pid>" (with an ERROR line). Otherwise empty.
std::optional<std::string> getMultiInstanceProfile(const vel::foundation::CommandLineParser& parser);
// With a profile: "app.multipleInstances" true, then "user.profile" the profile (scope App).
void applyMultiInstanceProfile(const std::optional<std::string>& profile, vel::config::ConfigSystem& config);

// "app.quarnLocalHostSvc.allowedLaunchMasterTitleIds": an empty list allows every id, else
// only the ids listed exactly.
bool isLaunchMasterTitleIdAllowed(std::string_view titleId);

}  // namespace vel::apps::AppConfigUtil
