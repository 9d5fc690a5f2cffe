#pragma once

// Small stateless helpers of the self-updater: the rollout bucket, the correlation id of an
// update attempt, the reported client version with its test overrides, the attempt counter and
// the check of the update service's signatures. They read and write the configuration store.

#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/KVPs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::updater {

inline constexpr const char* kUpdateSignatureKeyResource = ":/publicKeys/clientUpdate.pub";

// Writes the machine bucket to "machine.updateBucket".
void initializeUpdateBucket();
// The bucket to name to the update service and in telemetry.
std::string retrieveUpdateBucket();
// "machine.telemetry.updateCorrelationId"; an empty one is logged.
std::string getUpdateCorrelationId();
// "qa.currentVersion" in place of actual, when "qa.versionToOverride" is empty or names actual.
vel::foundation::file::VersionInfo applyStartingVersionOverrides(const vel::foundation::file::VersionInfo& actual);
// The build version after the overrides.
vel::foundation::file::VersionInfo currentClientVersion();
void incrementUpdateAttemptCount();
// The update key from the process resources, as a copy.
vel::Result<std::vector<uint8_t>, std::string> updateSignatureKey();
// Whether signature (base64, standard or URL-safe) signs message under the update key.
vel::Result<void, std::string> verifyUpdateSignature(const std::string& message, const std::string& signature);
bool isRovanSignatureEnforced();
// Signed 64-bit decimal: optional '-', leading zeros skipped. Strict refuses trailing characters.
vel::Result<int64_t, std::string> parseNumber(std::string_view text, bool strict);
// The value read leniently: the default when absent, 0 when it does not parse.
int64_t getKvpInteger(const vel::KVPs& pairs, const std::string& key, int64_t defaultValue);

}  // namespace vel::services::updater
