#pragma once

// The service's answers and reports on cloud saves: whether a synchronisation or a backup restore
// started, how a restore ended, and the state a synchronisation reached.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::cloudsync {

struct StartCloudSyncResponse {
    model::OfferId offerId;  // the request's, unchanged
    bool success = false;

    bool operator==(const StartCloudSyncResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<StartCloudSyncResponse>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerId", &StartCloudSyncResponse::offerId),
                               wire::field("success", &StartCloudSyncResponse::success));
    }
};

// When isRestoreStarted, a RestoreBackupFinished for the same offer follows.
struct RestorePrivilegedBackupResponse {
    model::OfferId offerId;
    bool isRestoreStarted = false;

    bool operator==(const RestorePrivilegedBackupResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<RestorePrivilegedBackupResponse>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerId", &RestorePrivilegedBackupResponse::offerId),
                               wire::field("isRestoreStarted", &RestorePrivilegedBackupResponse::isRestoreStarted));
    }
};

struct RestoreBackupFinished {
    model::OfferId offerId;
    model::cloudsync::BackupRestorationResult result = model::cloudsync::BackupRestorationResult::Error;

    bool operator==(const RestoreBackupFinished&) const = default;
    friend constexpr auto wireFields(std::type_identity<RestoreBackupFinished>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerId", &RestoreBackupFinished::offerId),
                               wire::field("result", &RestoreBackupFinished::result));
    }
};

// The timestamps are the newest last-modified times in epoch seconds, 0 when there are no files.
struct CloudSyncStatusUpdate {
    model::cloudsync::CloudId cloudId;
    model::cloudsync::SyncStatus syncStatus = model::cloudsync::SyncStatus::Unknown;
    uint64_t localDataTimestamp = 0;
    uint64_t remoteDataTimestamp = 0;

    bool operator==(const CloudSyncStatusUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<CloudSyncStatusUpdate>) {
        namespace wire = vel::serialization;
        using U = CloudSyncStatusUpdate;
        return wire::fieldList(wire::field("cloudId", &U::cloudId), wire::field("syncStatus", &U::syncStatus),
                               wire::field("localDataTimestamp", &U::localDataTimestamp),
                               wire::field("remoteDataTimestamp", &U::remoteDataTimestamp));
    }
};

}  // namespace vel::domain::messages::cloudsync
