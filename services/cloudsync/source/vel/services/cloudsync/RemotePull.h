#pragma once

// What a pull works out without the session: the downloads a cloud manifest asks for, whether a
// path the manifest names may be written at all, the status of a finished download batch, the
// owner of what a pull made, and the removal of the local files the cloud no longer lists.
// Free functions; the ones that touch the disk block and run on "global-io".

#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/RemoteState.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vel::services::cloudsync {

// Its first four fields are an AuthorizeRequest's, in that order.
struct RemotePullRequest {
    vel::services::HttpRequestMethod verb = vel::services::HttpRequestMethod::GET;
    std::string resource;     // "content/{file key}"
    std::string md5;          // always empty
    std::string contentType;  // always empty
    std::unordered_set<std::string> localPaths;
    uint64_t size = 0;
    std::string url;  // filled by the authorization
    std::unordered_map<std::string, std::string> headers;
    std::string md5Digest;  // the raw digest the manifest names

    bool isValid() const { return !localPaths.empty() && !url.empty(); }
};

using RemotePullRequests = std::vector<RemotePullRequest>;

// A path the manifest names is written only where a scan of these criteria could have found
// it: absolute, inside a root folder with no link below the root, matched by an include rule and
// by no exclude rule. The reason as text otherwise.
vel::Result<void, std::string> checkRemotePath(const SaveFileCriteria& criteria, const std::string& path);

// Appends a request for every manifest file with a path that the local state does not hold with
// the same content; paths with an ignored extension are not pulled, refused paths are skipped
// with a WARN and a "game.cloud.warn". The first md5 that is not base64 ends it with an error.
vel::Result<void, std::string> populateRemotePullRequests(const RemoteState& remoteState, const LocalState& localState,
                                                          const SaveFileCriteria& criteria, RemotePullRequests& out);

vel::domain::model::cloudsync::SyncStatus syncStatusFromDLResult(vel::services::DownloadResult result);

// A root process gives the pulled file and every folder between it and its root that it owns
// the owner and group of the folder above; nothing else is touched.
void adoptFolderOwner(const SaveFileCriteria& criteria, const std::string& path);

// Removes every file of the local state that no manifest path names, inside the roots only and
// never through a link; stops at the first that stays after ten tries (LocalFileDeletionError).
vel::domain::model::cloudsync::SyncStatus deleteFromLocal(const RemoteState& remoteState, const LocalState& localState,
                                                          const SaveFileCriteria& criteria);

}  // namespace vel::services::cloudsync
