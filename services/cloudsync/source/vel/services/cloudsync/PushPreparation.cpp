/*
 * Prepares what a push sends: it reads the local state, compresses the files the cloud seems to
 * lack into a staging folder, and builds the manifest and the lists of files to upload or delete.
 * startLocalStateTask runs the slow part on the IO queue and hands the outcome to the caller's
 * queue. An UploadStagingArea owns its folder and enters its name in a process-wide list, which
 * keeps the clean-up of old folders away from those in use. The record has to live until the
 * uploads have read their files.
 */
#include <vel/services/cloudsync/PushPreparation.h>

#include <vel/config/ConfigSystem.h>
#include <vel/archive/Gzip.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileName.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/Retry.h>
#include <vel/services/cloudsync/CloudTelemetry.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/LockRequests.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/cloudsync/SaveFolderChange.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

constexpr uint64_t kBytesPerGiB = 1073741824ull;
constexpr size_t kMaxSnapshotHistory = 20;

// Empty unless a test sets it. There is no lock around it, so it must not be changed while a
// manifest is being written.
std::function<std::string(const Manifest&)>& manifestWriter() {
    static std::function<std::string(const Manifest&)> writer;
    return writer;
}

vel::foundation::FixedLengthWait tenSecondsOfTries() {
    // Ten times 1000 ms: creating or removing a folder can hold the calling thread for about ten
    // seconds.
    return vel::foundation::FixedLengthWait(10, std::chrono::milliseconds(1000));
}

// The names of the staging folders whose records live in this process; the names hold a UUID.
vel::foundation::LockedValue<std::multiset<std::string>>& liveStagingFolders() {
    // Never destroyed: a record may go during the process's exit.
    static auto* names = new vel::foundation::LockedValue<std::multiset<std::string>>();
    return *names;
}

// Accepts the lower-case form with dashes at 8, 13, 18 and 23, such as
// "01234567-89ab-cdef-0123-456789abcdef". Upper-case digits are refused, which leaves a folder
// alone rather than removing one by mistake.
bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Tries to compress the file into the staging folder under its key, and falls back to the original
// file if that fails. localFile needs at least one path; the caller checks this. Any of the paths
// would do, as they all hold the same content, so the first is taken.
RemotePushRequest stagedRequest(const File& localFile, const std::string& key, const std::string& stagingFolder) {
    RemotePushRequest request;
    request.verb = vel::services::HttpRequestMethod::PUT;
    request.resource = localFile.href;
    const std::string& source = localFile.localPaths.front().path;
    const std::string staged = vel::fs::joinPaths({stagingFolder.c_str(), key.c_str()});
    const vel::archive::ResultCode code = vel::archive::compressFile(source, staged);
    if (code == vel::archive::ResultCode::Success) {
        request.isCompressed = true;
        request.localPath = staged;
        // Taken over the compressed bytes, because those are what is uploaded. If the file cannot
        // be digested, md5 stays at its default and the request is still made.
        const std::string digest = vel::foundation::md5File(staged);
        if (!digest.empty()) request.md5 = vel::foundation::base64Encode(digest, 0);
        return request;
    }
    VEL_LOG(WARN,
            "[CloudSync] Failed to compress file [{}] for S3 upload, will upload the uncompressed version. Zip "
            "errorCode[{}]",
            source, static_cast<int32_t>(code));
    request.isCompressed = false;
    request.localPath = source;
    // The original bytes go out here, so the digest already known for the local file fits.
    request.md5 = localFile.md5;
    return request;
}

}  // namespace

UploadStagingArea::UploadStagingArea(std::string folder) : path(std::move(folder)) {
    auto owned = liveStagingFolders().lock();
    // Just the last part of the path is entered, as the clean-up compares it with names from a
    // folder listing. The entry exists before the folder does, so there is no moment when the
    // folder looks abandoned.
    owned->insert(vel::fs::fileName(path));
}

UploadStagingArea::~UploadStagingArea() {
    auto removed = vel::fs::tryRemoveDirectory(vel::fs::Path(path), true, nullptr, tenSecondsOfTries());
    if (!removed.isOk()) {
        VEL_LOG(WARN, "[CloudSync] Failed to remove upload staging directory [{}], error [{}]", path,
                removed.peekErrorUnchecked());
    }
    // Owned until it is gone, so no other session removes it under this one.
    auto owned = liveStagingFolders().lock();
    // Erases by iterator, which drops one entry; erasing by value would also drop an equal name
    // held by another record.
    if (const auto found = owned->find(vel::fs::fileName(path)); found != owned->end()) owned->erase(found);
}

// Appends one request for each local file whose id is absent from the remote manifest; out is not
// cleared first. With local files b and c and remote files a and b, just c is added. remoteState
// may be a hint from an earlier sync: a second call with the real state can then pass the first
// call's requests as prepared, so that their files are not compressed again.
void populateRemotePushRequests(const LocalState& localState, const RemoteState& remoteState,
                                const std::string& stagingFolder, RemotePushRequests& out,
                                const RemotePushRequests& prepared) {
    for (const auto& [key, localFile] : localState.filesMap) {
        bool inCloud = false;
        for (const File& remote : remoteState.manifest.files) {
            // filesMap is keyed by the id made from the href, so the remote href has to go through
            // the same function before it can be compared.
            if (createFileId(remote.href) == key) {
                inCloud = true;
                break;
            }
        }
        if (inCloud) continue;
        const RemotePushRequest* earlier = nullptr;
        for (const RemotePushRequest& candidate : prepared) {
            if (candidate.resource == localFile.href) {
                earlier = &candidate;
                break;
            }
        }
        if (earlier != nullptr) {
            // Copied with its staged path, so the staging folder of the earlier call has to exist
            // still.
            out.push_back(*earlier);
            continue;
        }
        // Local states are never built with a file without a path; such a one is skipped.
        if (!VEL_VERIFY(Error, (localFile.localPaths.size() > 0),
                        "[CloudSync] There has to be at least one local path"))
            continue;
        out.push_back(stagedRequest(localFile, key, stagingFolder));
    }
}

void prepareUploadStagingDirectory(const std::string& path) {
    // Cleared so that a failure which sets no errno is not reported with an old value.
    errno = 0;
    // Failure is reported but not returned. A compression that then fails makes stagedRequest fall
    // back to the original file, so the push can go on.
    if (vel::foundation::directory::tryCreateFolder(path, nullptr, tenSecondsOfTries())) return;
    const std::string context = fmt::format("err=[{}] path=[{}]", errno, path);
    VEL_LOG(ERROR, "[CloudSync] could not create tmp folder {}", context);
    sendCloudEvent("game.cloud.warn", "could not create tmp folder", context);
}

// Removes folders that earlier runs left behind, for example after a crash, when no destructor
// ran. A name qualifies if it is the prefix plus exactly 36 characters in UUID form. If the folder
// cannot be listed, nothing is removed.
void removeStaleUploadStagingFolders(const std::string& folder, const CloudId& cloudId) {
    const std::string prefix = cloudId.get() + "_UploadTemp_";
    // Names are collected first and removed later, because changing a directory during readdir
    // leaves it open which entries are still returned.
    std::vector<std::string> stale;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name.size() == prefix.size() + 36 && name.substr(0, prefix.size()) == prefix &&
                isUuid(name.substr(prefix.size()))) {
                stale.emplace_back(name);
            }
        }
        ::closedir(listing);
    }
    for (const std::string& name : stale) {
        const std::string path = vel::fs::joinPath(folder, name);
        struct stat info {};
        // lstat does not follow links, so a symbolic link with a fitting name is skipped, as is a
        // plain file.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        {
            // The inner block releases the list before the removal, which can be slow and would
            // otherwise hold up each record being made or destroyed.
            auto owned = liveStagingFolders().lock();
            if (owned->count(name) != 0) continue;
        }
        // Without following a link anywhere below it: the folder is the user's.
        if (Quarn::IO::Directory::Remove(path.c_str(), true)) {
            VEL_LOG(INFO, "[CloudSync] Removed the upload staging directory of an earlier run [{}]", path);
        } else {
            VEL_LOG(WARN, "[CloudSync] Failed to remove upload staging directory [{}], error [{}]", path, errno);
        }
    }
}

// Computed on the first call and kept for the life of the process, so the configuration has to be
// loaded before then, and a later change has no effect. The default of 1 gives 1073741824 bytes.
uint64_t cloudSyncStorageQuotaBytes() {
    static const uint64_t quota = [] {
        const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
        const int64_t gib = config != nullptr ? config->get<int64_t>("app.cloudSyncStorageQuotaInGB", 1, false) : 1;
        // A negative count would wrap into a quota of nearly 2^64 bytes.
        return gib <= 0 ? 0 : static_cast<uint64_t>(gib) * kBytesPerGiB;
    }();
    return quota;
}

// Gathers the files of the last recorded syncs as a guess at what the cloud holds, before the real
// manifest is known. The hint has files but no snapshots, so it is not a valid manifest and serves
// for comparing files alone.
RemoteState retrieveUploadHint(const CloudId& cloudId, const UserIdStr& userId, const std::string& applicationFolder,
                               const std::string& legacyFolder) {
    RemoteState hint;
    for (const std::string* folder : {&applicationFolder, &legacyFolder}) {
        const std::string path = getLastSyncPath(*folder, cloudId);
        auto record = loadLocalState(path);
        // A missing record is normal before the first sync, hence the low log level.
        if (!record.isOk()) {
            VEL_LOG(DEBUG, "[CloudSync] Upload hint unavailable at [{}]: {}", path, record.peekErrorUnchecked());
            continue;
        }
        const LocalState& state = record.peekUnchecked();
        // Another user's record describes another cloud store, and one without a snapshot id names
        // no finished sync. Either would make files look uploaded that are not.
        if (state.userId.get() != userId.get() || state.currentLocalSnapshotId.get().empty()) {
            VEL_LOG(DEBUG, "[CloudSync] Ignoring upload hint at [{}]: invalid snapshot or different user", path);
            continue;
        }
        // Both folders may list the same file. The duplicate is harmless, as the search stops at
        // the first match.
        for (const auto& [key, file] : state.filesMap) hint.manifest.files.push_back(file);
    }
    return hint;
}

PreparedLocalState prepareLocalState(const SaveFileCriteria& criteria, const CloudId& cloudId, const UserIdStr& userId,
                                     const std::string& applicationFolder, const std::string& legacyFolder,
                                     const std::shared_ptr<UploadStagingArea>& stagingArea) {
    // Has to come before the state is read, or the files of a half-finished restore would be taken
    // for the user's current saves.
    recoverInterruptedRestores(criteria, cloudId, applicationFolder, legacyFolder);
    removeStaleUploadStagingFolders(applicationFolder, cloudId);
    PreparedLocalState prepared;
    prepared.localState = retrieveLocalState(criteria, cloudId, userId, applicationFolder, legacyFolder);
    const LocalState& state = prepared.localState;
    VEL_LOG(INFO,
            "[CloudSync] Computed LocalState: Number of files [{}], total file size [{}], currentLocalSnapshotId "
            "[{}], incompleteLocalSnapshotId [{}]",
            state.filesMap.size(), state.totalSize, state.currentLocalSnapshotId.get(),
            state.incompleteLocalSnapshotId.get());
    // Without a staging area, without files or above the quota nothing is compressed, and the push
    // requests stay empty. A total exactly equal to the quota still passes.
    if (stagingArea && !state.filesMap.empty() && state.totalSize <= cloudSyncStorageQuotaBytes()) {
        const RemoteState hint = retrieveUploadHint(cloudId, userId, applicationFolder, legacyFolder);
        // The staging folder lies in the client's state folder, which may not exist yet.
        (void)createStateFolder(applicationFolder);
        prepareUploadStagingDirectory(stagingArea->path);
        // Nothing has been prepared yet, so each file missing from the hint is staged afresh.
        populateRemotePushRequests(state, hint, stagingArea->path, prepared.pushRequests, {});
    }
    return prepared;
}

// The arguments are taken by value and moved into the task, which outlives this call. The task's
// share of stagingArea ends with it, so the caller has to keep its own share: when the last one
// goes, the staged files are deleted before they can be uploaded.
void startLocalStateTask(SaveFileCriteria criteria, CloudId cloudId, UserIdStr userId, std::string applicationFolder,
                         std::string legacyFolder, std::shared_ptr<UploadStagingArea> stagingArea,
                         vel::foundation::WorkQueueHandle queue,
                         std::function<void(LocalState&&, RemotePushRequests&&)> continuation) {
    vel::foundation::getGlobalIoQueue().push(
            [criteria = std::move(criteria), cloudId = std::move(cloudId), userId = std::move(userId),
             applicationFolder = std::move(applicationFolder), legacyFolder = std::move(legacyFolder),
             stagingArea = std::move(stagingArea)]() {
                return prepareLocalState(criteria, cloudId, userId, applicationFolder, legacyFolder, stagingArea);
            },
            queue,
            [continuation = std::move(continuation)](PreparedLocalState&& prepared) mutable {
                if (continuation) continuation(std::move(prepared.localState), std::move(prepared.pushRequests));
            },
            vel::foundation::SourceLocation{"", "start", __LINE__});
}

std::string getManifestXml(const LocalState& localState, const SaveFileCriteria& criteria) {
    Manifest manifest;
    for (const auto& [key, file] : localState.filesMap) {
        // Works on a copy: the local state keeps its absolute paths for reading the files, while
        // the manifest needs the variable form that means the same on another machine.
        File shrunk = file;
        convertFilePaths(shrunk, criteria.pathSubstituter, PathConversion::Shrink);
        manifest.files.push_back(std::move(shrunk));
    }
    // The history has to end with the new snapshot's id, which Manifest::snapshotId() reads from
    // the back; an empty history trips the assertion below.
    manifest.snapshots = localState.history;
    VEL_ASSERT(Error, manifest.isValid(), "[CloudSync] The manifest has to be valid");
    if (const auto& writer = manifestWriter()) return writer(manifest);
    // The result is empty when the manifest cannot be written, so callers have to check it before
    // they push.
    return writeManifestXml(manifest);
}

// The counterpart of populateRemotePushRequests: with remote files a and b and local files b and
// c, it asks for the deletion of a.
AuthorizeRequests collectUnusedRemoteFiles(const RemoteState& remoteState, const LocalState& localState) {
    AuthorizeRequests unused;
    for (const File& file : remoteState.manifest.files) {
        if (localState.filesMap.count(createFileId(file.href)) != 0) continue;
        unused.push_back(AuthorizeRequest{vel::services::HttpRequestMethod::DELETE, file.href, "", ""});
    }
    return unused;
}

std::vector<SnapshotId> appendSnapshotHistory(const std::vector<SnapshotId>& history, const SnapshotId& id) {
    std::vector<SnapshotId> appended = history;
    appended.push_back(id);
    if (appended.size() > kMaxSnapshotHistory) {
        // Drops from the front, where the oldest ids are. A history of 20 grows to 21 and loses
        // one; a history of 25 grows to 26 and loses six.
        appended.erase(appended.begin(),
                       appended.begin() + static_cast<ptrdiff_t>(appended.size() - kMaxSnapshotHistory));
    }
    return appended;
}

void pushManifestInternal(const Lock& lock, const UserInfo& user, std::string&& manifestXml,
                          vel::foundation::WorkQueueHandle queue,
                          std::function<void(vel::Result<Lock, ErrorWithLock>&&)> done) {
    VEL_LOG(DEBUG, "[CloudSync] Pushing manifest to remote...");
    const AuthorizeRequests requests{
            AuthorizeRequest{vel::services::HttpRequestMethod::PUT, "/manifest.xml", "", "text/xml"}};
    // First of two steps: the lock service authorizes the PUT, then onManifestAuthorized continues
    // with the text. The lambda is mutable so that the text and done can be moved out, which works
    // because the completion runs once.
    authorize(lock, requests, user, queue,
              [queue, xml = std::move(manifestXml), done = std::move(done)](AuthorizeResponse&& response) mutable {
                  onManifestAuthorized(std::move(response), queue, std::move(xml), std::move(done));
              });
}

void deleteFromRemote(const Lock& lock, const UserInfo& user, const AuthorizeRequests& requests,
                      vel::foundation::WorkQueueHandle queue,
                      std::function<void(vel::Result<Lock, std::string>&&)> done) {
    VEL_LOG(DEBUG, "[CloudSync] Deleting unused files from remote...");
    authorizeRemoteRequests(
            lock, user, requests, queue,
            [queue, done = std::move(done)](vel::Result<AuthorizeResultsWithLock, std::string>&& authorized) mutable {
                if (!authorized.isOk()) {
                    // Each path uses done once: here it gets the error, otherwise
                    // startRemoteDeletion takes it over.
                    if (done) done(vel::makeError(authorized.unwrapErrorUnchecked()));
                    return;
                }
                startRemoteDeletion(authorized.unwrapUnchecked(), queue, std::move(done));
            });
}

namespace detail {
// An empty function brings writeManifestXml back.
void setManifestWriterForTesting(std::function<std::string(const Manifest&)> writer) {
    manifestWriter() = std::move(writer);
}
}  // namespace detail

}  // namespace vel::services::cloudsync
