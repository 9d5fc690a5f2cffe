#pragma once

// What a push sends: every local content the cloud does not hold yet, compressed into the
// session's staging folder and described as one upload. Also the guess of what the cloud holds
// taken from the last sync's record, the cloud storage quota, and the local-state task a sync
// starts with. The blocking parts run on "global-io" and work on copies.

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/cloudsync/UserInfo.h>
#include <vel/services/cloudsync/RemoteState.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::services::cloudsync {

// Its first four fields are an AuthorizeRequest's, in that order.
struct RemotePushRequest {
    vel::services::HttpRequestMethod verb = vel::services::HttpRequestMethod::PUT;
    std::string resource;     // "content/{file key}"
    std::string md5;          // base64 of the MD5 of the bytes sent; may be empty
    std::string contentType;  // always empty
    std::string localPath;    // the staged gzip copy, or the save file when compression failed
    bool isCompressed = false;
    std::string url;  // filled by the authorization
    std::unordered_map<std::string, std::string> headers;

    bool isValid() const { return !localPath.empty() && !url.empty(); }
};

using RemotePushRequests = std::vector<RemotePushRequest>;

// A session's staging folder. Creating the record creates nothing; the last holder to let go
// removes the folder with everything in it, on its own thread. While a record lives its folder
// counts as owned (see removeStaleUploadStagingFolders).
struct UploadStagingArea {
    explicit UploadStagingArea(std::string folder);
    ~UploadStagingArea();
    UploadStagingArea(const UploadStagingArea&) = delete;
    UploadStagingArea& operator=(const UploadStagingArea&) = delete;

    std::string path;
};

// Appends a request for every local content that no manifest file names; a content already
// prepared is taken over as it is, the rest is compressed into the staging folder.
void populateRemotePushRequests(const LocalState& localState, const RemoteState& remoteState,
                                const std::string& stagingFolder, RemotePushRequests& out,
                                const RemotePushRequests& prepared);
// Creates the folder with its parents; a failure is only logged and reported to telemetry.
void prepareUploadStagingDirectory(const std::string& path);
// Removes the "{cloud}_UploadTemp_{uuid}" folders in the folder that no staging record of this
// process owns: what a push killed on its way left. Only real folders, never through a link.
void removeStaleUploadStagingFolders(const std::string& folder, const vel::domain::model::cloudsync::CloudId& cloudId);
// "app.cloudSyncStorageQuotaInGB" (default 1) in bytes, read once per process.
uint64_t cloudSyncStorageQuotaBytes();
// The files the user's last "lastsync" records in both folders say the cloud holds.
RemoteState retrieveUploadHint(const vel::domain::model::cloudsync::CloudId& cloudId,
                               const vel::domain::model::personae::UserIdStr& userId,
                               const std::string& applicationFolder, const std::string& legacyFolder);

struct PreparedLocalState {
    LocalState localState;
    RemotePushRequests pushRequests;
};

// The body of the local-state task: puts right a restore of the game that was stopped, removes
// the staging folders killed pushes left, then computes the local state and, with a staging area
// and a state within the quota, the uploads the hint does not cover, already staged. Blocks.
PreparedLocalState prepareLocalState(const SaveFileCriteria& criteria,
                                     const vel::domain::model::cloudsync::CloudId& cloudId,
                                     const vel::domain::model::personae::UserIdStr& userId,
                                     const std::string& applicationFolder, const std::string& legacyFolder,
                                     const std::shared_ptr<UploadStagingArea>& stagingArea);
// Runs prepareLocalState on "global-io" and posts both results to the queue while work
// submission is on; an invalid queue is reported and nothing starts.
void startLocalStateTask(SaveFileCriteria criteria, vel::domain::model::cloudsync::CloudId cloudId,
                         vel::domain::model::personae::UserIdStr userId, std::string applicationFolder,
                         std::string legacyFolder, std::shared_ptr<UploadStagingArea> stagingArea,
                         vel::foundation::WorkQueueHandle queue,
                         std::function<void(LocalState&&, RemotePushRequests&&)> continuation);

// The manifest of the local state, its paths in their variable form; "" when it cannot be written.
std::string getManifestXml(const LocalState& localState, const SaveFileCriteria& criteria);
// A DELETE for every manifest file whose content the local state does not hold.
AuthorizeRequests collectUnusedRemoteFiles(const RemoteState& remoteState, const LocalState& localState);
// The id appended; the oldest dropped beyond 20.
std::vector<SnapshotId> appendSnapshotHistory(const std::vector<SnapshotId>& history, const SnapshotId& id);
// Authorizes one PUT of "/manifest.xml" and uploads the text; done runs on the queue.
void pushManifestInternal(const Lock& lock, const UserInfo& user, std::string&& manifestXml,
                          vel::foundation::WorkQueueHandle queue,
                          std::function<void(vel::Result<Lock, ErrorWithLock>&&)> done);
// Authorizes the deletes and runs them; an authorization error reaches done as its error.
void deleteFromRemote(const Lock& lock, const UserInfo& user, const AuthorizeRequests& requests,
                      vel::foundation::WorkQueueHandle queue,
                      std::function<void(vel::Result<Lock, std::string>&&)> done);

namespace detail {
// Replaces the manifest writer of getManifestXml; empty restores it.
void setManifestWriterForTesting(std::function<std::string(const Manifest&)> writer);
}  // namespace detail

}  // namespace vel::services::cloudsync
