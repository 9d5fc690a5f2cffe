#pragma once

// The "game.launch.strt" event the main flow sends for each launch request it executes that was not
// resumed from the preserved-request file. Any thread.

#include <vel/domain/model/AnyCatalogId.h>
#include <vel/domain/model/ownership/Ownership.h>

#include <string>
#include <vector>

namespace vel::apps {

// The source label, "_" when both are present, then the owner's platform label: "rtp_launch",
// "client_steam", "rtp_launch_xboxwinapp", "steam" ...
std::string titleLaunchSource(const domain::model::ownership::RequestData& requestData);
// Nothing without a telemetry sender.
void sendGameLaunchStartTelemetry(const std::vector<domain::model::AnyCatalogId>& ids,
                                  const domain::model::ownership::RequestData& requestData);
// Every id's text, in order, joined with ",".
std::string joinCatalogIds(const std::vector<domain::model::AnyCatalogId>& ids);

}  // namespace vel::apps
