#pragma once

// What a sync or a restore needs about one game's saves, and one status report of a sync. Plain
// copyable records.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel::services::cloudsync {

struct CloudSyncInputParams {
    vel::domain::model::cloudsync::CloudId cloudId;
    vel::domain::model::cloudsync::CloudSyncType syncType = vel::domain::model::cloudsync::CloudSyncType::PreGameLaunch;
    std::shared_ptr<SaveFileCriteria> saveFileCriteria;
    std::string cloudSyncFolder;   // the user's "cloudsync" application-data folder
    std::string legacySaveFolder;  // the earlier client's cloud-saves folder
};

struct SyncStatusUpdate {
    vel::domain::model::cloudsync::SyncStatus status = vel::domain::model::cloudsync::SyncStatus::Unknown;
    uint64_t localLastModified = 0;   // epoch seconds, 0 without files
    uint64_t remoteLastModified = 0;  // epoch seconds, 0 without files

    bool operator==(const SyncStatusUpdate&) const = default;
};

}  // namespace vel::services::cloudsync
