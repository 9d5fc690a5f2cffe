#pragma once

// The cloud-save telemetry of one problem: an "estr" reason and its "extra_ctx". Sent only when
// a telemetry sender is installed.

#include <string>

namespace vel::services::cloudsync {

// taxonomy: "game.cloud.warn" or "game.cloud.erro".
void sendCloudEvent(const char* taxonomy, const std::string& reason, const std::string& context);

}  // namespace vel::services::cloudsync
