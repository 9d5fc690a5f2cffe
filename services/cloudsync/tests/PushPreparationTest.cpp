// A pulled remote state stored as the "lastsync" file, and the uploads a push prepares: staged
// files as python's gzip reads them, the contents the cloud holds left out, the upload hint, the
// quota, and the local-state task of a sync's start.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/PushPreparation.h>
#include <vel/services/cloudsync/RemoteState.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

// The staging folder names used below begin with this id; the clean-up test relies on that, since
// a folder that begins with another id must stay.
const CloudId kCloud("MT_MP");
const UserIdStr kUserId("1000");

// Gives each test a temporary folder of its own and recorders for log lines, telemetry events and
// assertion reports. The recorders keep everything from the start of the test, so the expected
// counts are totals, not the yield of the last call.
class CloudFiles : public ::testing::Test {
protected:
    // Only joins the name to the temporary folder. Nothing is created, so a test that saves into a
    // subfolder has to make it first.
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    std::vector<nlohmann::json> events(const std::string& taxonomy) const {
        std::vector<nlohmann::json> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams());
        }
        return found;
    }
    // Counts lines of that severity whose message begins with the text. With position 0, rfind can
    // match only at the very start, which makes it a prefix test that does not search the rest of
    // the line.
    size_t logged(vel::LogSeverity severity, const std::string& start) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.severity == severity && line.message.rfind(start, 0) == 0;
        }
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-cloudsync-push"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

// ---- the pulled state ----

RemoteState pulled(std::vector<File> files, std::vector<SnapshotId> snapshots) {
    // The lock and the root path keep their defaults, as storing a state is tested here on its
    // manifest alone.
    RemoteState state;
    state.status = RemoteStateStatus::Valid;
    state.manifest.files = std::move(files);
    state.manifest.snapshots = std::move(snapshots);
    return state;
}

// Key under which a content of 5 bytes is expected in filesMap: the size, a dash and the MD5 in
// hex. The constant below is the same digest in base64, the form a manifest's File carries.
const std::string kHelloKey = "5-5d41402abc4b2a76b9719d911017c592";
const std::string kHelloMd5 = "XUFAKrxLKna5cZ2REBfFkg==";

// Four manifest entries become two stored ones: the first two share size and MD5 and are merged,
// the third has no local path and is dropped, the fourth stays.
TEST_F(CloudFiles, APulledStateIsStoredWithItsHistoryAndEachContentOnce) {
    const RemoteState state =
            pulled({File{5, "content/" + kHelloKey, kHelloMd5, {{"/saves/a.sav", 1, 10}}},
                    File{5, "content/elsewhere", kHelloMd5, {{"/saves/b.sav", 2, 20}, {"/saves/c.sav", 3, 30}}},
                    File{3, "content/3-900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg==", {}},
                    File{4, "content/4-x", "CY9rzUYh03PK3k6DJie09g==", {{"/saves/d.sav", 4, 40}}}},
                   {SnapshotId("s1"), SnapshotId("s2"), SnapshotId("s3")});
    // Both folders must exist beforehand: saving does not make them, as the next test shows with a
    // copy into a missing one.
    std::filesystem::create_directories(path("ambrel"));
    std::filesystem::create_directories(path("quarn"));
    const std::string primary = getLastSyncPath(path("ambrel"), kCloud);
    const std::string copy = getLastSyncPath(path("quarn"), kCloud);
    ASSERT_TRUE(saveRemoteState(kUserId, primary, copy, state).isOk());
    // The second file is a byte-for-byte copy of the first, so loading either one gives the same
    // record; the copy is the one read back below.
    EXPECT_EQ(ReadFile(copy), ReadFile(primary));

    auto loaded = loadLocalState(copy);
    ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
    const LocalState& stored = loaded.peekUnchecked();
    // The manifest's snapshots become the history in their order, and the last of them, s3,
    // becomes the current id.
    EXPECT_EQ(stored.history, (std::vector<SnapshotId>{SnapshotId("s1"), SnapshotId("s2"), SnapshotId("s3")}));
    EXPECT_EQ(stored.currentLocalSnapshotId, SnapshotId("s3"));
    EXPECT_EQ(stored.userId, kUserId);
    // A manifest file without local paths adds nothing.
    ASSERT_EQ(stored.filesMap.size(), 2u);
    // The key comes from size and MD5, not from the href: the fourth entry has the href
    // "content/4-x" and is still found under its digest further down.
    const File& hello = stored.filesMap.at(kHelloKey);
    // Of two entries with one content, the href of the first is kept; "content/elsewhere" is gone.
    EXPECT_EQ(hello.href, "content/" + kHelloKey);
    // The paths of the merged entries follow each other in manifest order, each with its own two
    // numbers.
    EXPECT_EQ(hello.localPaths,
              (std::vector<LocalPath>{{"/saves/a.sav", 1, 10}, {"/saves/b.sav", 2, 20}, {"/saves/c.sav", 3, 30}}));
    EXPECT_EQ(stored.filesMap.count("4-098f6bcd4621d373cade4e832627b4f6"), 1u);
    // 5 + 4 = 9: the shared content counts once although three paths name it, and the 3 bytes of
    // the entry without paths do not count.
    EXPECT_EQ(stored.totalSize, 9u);
    // The newest time is the largest last number of any local path, here 40 from /saves/d.sav. A
    // state without files gives 0 and not an error.
    EXPECT_EQ(newestLastModified(state), 40u);
    EXPECT_EQ(newestLastModified(RemoteState{}), 0u);
    EXPECT_EQ(asserts.reports().size(), 0u);
}

TEST_F(CloudFiles, APulledStateThatCannotBeStoredWhole) {
    std::filesystem::create_directories(path("ambrel"));
    // Only this folder is made, so the two places can fail independently of each other.
    const std::string primary = getLastSyncPath(path("ambrel"), kCloud);

    // An md5 that is not base64: nothing is written.
    const RemoteState bad = pulled({File{5, "content/" + kHelloKey, kHelloMd5, {{"/saves/a.sav", 1, 10}}},
                                    File{1, "content/1-x", "not*base64", {{"/saves/b.sav", 1, 10}}}},
                                   {SnapshotId("s1")});
    // The first file is well formed and only the second has a bad MD5, yet neither place gets a
    // file: the whole state has to be converted before the first byte is written.
    auto refused = saveRemoteState(kUserId, primary, path("copy.lastsync"), bad);
    ASSERT_FALSE(refused.isOk());
    // Only the start is compared, because the message goes on after the colon.
    EXPECT_EQ(refused.peekErrorUnchecked().rfind("Invalid base64 encoding found in content hash: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(primary));
    EXPECT_FALSE(std::filesystem::exists(path("copy.lastsync")));

    // The copy's folder does not exist: the primary stays written.
    const RemoteState good =
            pulled({File{5, "content/" + kHelloKey, kHelloMd5, {{"/saves/a.sav", 1, 10}}}}, {SnapshotId("s1")});
    // The primary is written before the copy, so an error here does not mean that nothing was
    // stored. A caller must expect a primary newer than its copy.
    auto uncopied = saveRemoteState(kUserId, primary, path("missing/MT_MP.lastsync"), good);
    ASSERT_FALSE(uncopied.isOk());
    EXPECT_EQ(uncopied.peekErrorUnchecked(),
              "Failed to copy local state to Quarn App state path with platform error code: 2");
    EXPECT_TRUE(loadLocalState(primary).isOk());

    // A manifest without a snapshot is reported and stored with an empty current id.
    ASSERT_TRUE(saveRemoteState(kUserId, primary, path("copy.lastsync"), pulled({}, {})).isOk());
    // The report does not end the save: it still returns Ok and replaces the primary written by
    // the step before.
    EXPECT_EQ(asserts.count("[CloudSync] RemoteState must contain a valid manifest"), 1u);
    EXPECT_TRUE(loadLocalState(primary).peekUnchecked().currentLocalSnapshotId.get().empty());
}

// The copy's name is already taken by a symbolic link to a file elsewhere. Opening that name for
// writing would follow the link and overwrite the target, so the copy has to take the place of the
// link itself.
TEST_F(CloudFiles, ALinkPlantedAtTheCopysNameIsReplacedNotWrittenThrough) {
    // A second temporary folder, so that the link leads out of the folder the save works in.
    Quarn::Test::TempDir elsewhere{"quarn-cloudsync-target"};
    const std::string target = elsewhere / "system.conf";
    WriteFile(target, "precious");
    std::filesystem::create_directories(path("ambrel"));
    std::filesystem::create_directories(path("quarn"));
    const std::string copy = getLastSyncPath(path("quarn"), kCloud);
    std::filesystem::create_symlink(target, copy);

    const RemoteState good =
            pulled({File{5, "content/" + kHelloKey, kHelloMd5, {{"/saves/a.sav", 1, 10}}}}, {SnapshotId("s1")});
    ASSERT_TRUE(saveRemoteState(kUserId, getLastSyncPath(path("ambrel"), kCloud), copy, good).isOk());
    // Three things together show the replacement: the target kept its bytes, the name is no longer
    // a link, and it now holds the same record as the primary.
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(copy));
    EXPECT_EQ(ReadFile(copy), ReadFile(getLastSyncPath(path("ambrel"), kCloud)));
}

// ---- push preparation ----

// python's gunzip of each staged file and the base64 MD5 of its bytes.
std::vector<std::string> pythonStaged(const std::vector<std::string>& staged) {
    // Prints one line per file: the unpacked bytes in hex, a space, and the base64 MD5 of the file
    // as it lies on disk, still compressed. The hash is thus of the bytes that would be sent, not
    // of the save's contents.
    const auto result = Quarn::Test::RunPython(R"PY(
import base64, gzip, hashlib, sys
for p in sys.argv[1:]:
    raw = open(p, 'rb').read()
    sys.stdout.write(gzip.decompress(raw).hex() + ' ' + base64.b64encode(hashlib.md5(raw).digest()).decode() + '\n')
)PY",
                                               staged);
    // Not fatal: the lines are still returned, so the caller's comparison also shows how far the
    // script came.
    EXPECT_TRUE(result.ok()) << result.err;
    return Quarn::Test::Lines(result.out);
}

// Four save files hold three contents. One of these is already in the cloud, so two uploads are
// expected, and python checks each staged file independently of the code that wrote it.
TEST_F(CloudFiles, NewContentsAreStagedAsGzipWithTheMd5OfTheStagedBytes) {
    // 204800 bytes, far more than the other files.
    std::string big(200 * 1024, '\0');
    // Each byte is the low eight bits of the shifted product: index 0 gives 0, index 1 gives 7919
    // >> 5 = 247, index 2 gives 494, cut to 238. The data is the same on every run.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    WriteFile(path("big.sav"), big);
    WriteFile(path("small.sav"), "hello");
    WriteFile(path("copy-of-small.sav"), "hello");
    WriteFile(path("held.sav"), "in the cloud");
    LocalState local;
    // The two "hello" files have the same size and digest and so share one entry with two local
    // paths.
    local.filesMap = buildFilesMap({path("big.sav"), path("small.sav"), path("copy-of-small.sav"), path("held.sav")});
    // Looks the entry up by path, as the test does not compute its key. The result refers into
    // local.filesMap, which must not be changed while it is in use.
    const File& held = [&]() -> const File& {
        for (const auto& [key, file] : local.filesMap) {
            if (file.localPaths[0].path == path("held.sav")) return file;
        }
        throw std::logic_error("held.sav missing");
    }();
    // The cloud holds that content under another path.
    RemoteState remote;
    // Same size, href and MD5 but a foreign path: whether the cloud holds a file is decided by its
    // content, not by where it lies.
    remote.manifest.files.push_back(File{held.size, held.href, held.md5, {{"/elsewhere/other.sav", 1, 1}}});

    const std::string staging = path("MT_MP_UploadTemp_x");
    // Has to come before the requests are filled, since the gzip copies are written into this
    // folder. The next test shows what happens when the folder is missing.
    prepareUploadStagingDirectory(staging);
    RemotePushRequests requests;
    populateRemotePushRequests(local, remote, staging, requests, {});
    // big.sav and the shared "hello" content; held.sav is left out.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> staged;
    std::vector<std::string> expected;
    for (const RemotePushRequest& request : requests) {
        EXPECT_EQ(request.verb, vel::services::HttpRequestMethod::PUT);
        EXPECT_TRUE(request.isCompressed);
        // Preparation leaves the content type and the address empty; both are checked so that no
        // invented value slips in.
        EXPECT_TRUE(request.contentType.empty());
        EXPECT_TRUE(request.url.empty());
        // createFileId leads from the resource back to the key in filesMap. The staged file
        // carries the same key as its name, so two contents cannot collide in the folder.
        const std::string key = createFileId(request.resource);
        EXPECT_EQ(request.resource, local.filesMap.at(key).href);
        EXPECT_EQ(request.localPath, staging + "/" + key);
        staged.push_back(request.localPath);
        const std::string source = ReadFile(local.filesMap.at(key).localPaths[0].path);
        // The MD5 in the request must match the one python computes over the compressed file. The
        // MD5 of the source, which the map entry holds, would fail here.
        expected.push_back(Quarn::Test::ToHex(source) + " " + request.md5);
    }
    EXPECT_EQ(pythonStaged(staged), expected);

    // Prepared requests are taken over as they are: the staged file is not written again.
    WriteFile(requests[0].localPath, "marker");
    RemotePushRequests again;
    // The earlier requests go in as the last argument. Had the contents been staged afresh, the
    // marker would have been overwritten with gzip data.
    populateRemotePushRequests(local, remote, staging, again, requests);
    ASSERT_EQ(again.size(), 2u);
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].localPath, requests[i].localPath);
        EXPECT_EQ(again[i].md5, requests[i].md5);
    }
    EXPECT_EQ(ReadFile(requests[0].localPath), "marker");

    // The last holder of the staging area removes the folder.
    auto area = std::make_shared<UploadStagingArea>(staging);
    // Two owners of one area: dropping the first leaves the folder in place, dropping the second
    // deletes it with the files in it.
    auto holder = area;
    area.reset();
    EXPECT_TRUE(std::filesystem::exists(staging));
    holder.reset();
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(events("game.cloud.warn").size(), 0u);
}

// Without a staging folder the push is not given up: each upload falls back to the save file
// itself, and the request has to describe those uncompressed bytes.
TEST_F(CloudFiles, AStagingFolderThatCannotBeMadeSendsTheFilesUncompressed) {
    WriteFile(path("a.sav"), "first");
    WriteFile(path("b.sav"), "second");
    LocalState local;
    local.filesMap = buildFilesMap({path("a.sav"), path("b.sav")});
    WriteFile(path("plain-file"), "");
    // The parent is a regular file, so no directory can be made below it, whatever rights the test
    // runs with.
    const std::string staging = path("plain-file/MT_MP_UploadTemp_x");

    // The function returns nothing; the failure shows only in the telemetry event and the log line
    // checked below.
    prepareUploadStagingDirectory(staging);
    const auto warned = events("game.cloud.warn");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["estr"], "could not create tmp folder");
    const std::string context = warned[0]["extra_ctx"];
    // The pattern wants an error code that does not begin with 0, so a report that lost the code
    // would be noticed.
    EXPECT_TRUE(std::regex_match(context, std::regex("err=\\[[1-9][0-9]*\\] path=\\[.*\\]"))) << context;
    EXPECT_NE(context.find("path=[" + staging + "]"), std::string::npos) << context;
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "[CloudSync] could not create tmp folder " + context), 1u);

    RemotePushRequests requests;
    // The folder is still passed on though it does not exist; each compression then fails by
    // itself and is logged, two files giving two warnings.
    populateRemotePushRequests(local, RemoteState{}, staging, requests, {});
    ASSERT_EQ(requests.size(), 2u);
    for (const RemotePushRequest& request : requests) {
        const File& file = local.filesMap.at(createFileId(request.resource));
        EXPECT_FALSE(request.isCompressed);
        EXPECT_EQ(request.localPath, file.localPaths[0].path);
        // Here the MD5 is that of the source, because the source is what gets sent. Marking the
        // request as compressed or keeping a gzip hash would not fit the body.
        EXPECT_EQ(request.md5, file.md5);
    }
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "[CloudSync] Failed to compress file ["), 2u);
}

// What a push killed on its way leaves; the folder of a live record, another game's and anything
// not named as a staging folder stay, and nothing is followed through a link.
TEST_F(CloudFiles, StagingFoldersNoLiveRecordOwnsAreRemoved) {
    // A folder is removed only if it has this cloud's id, a lower-case UUID after the prefix, no
    // living owner, and is a real directory. Each of the folders below that stays breaks one of
    // these conditions.
    const std::string folder = path("cloudsync");
    const std::string outside = path("outside");
    std::filesystem::create_directories(outside);
    WriteFile(outside + "/kept.sav", "outside");
    const auto staging = [&](const std::string& name) { return folder + "/" + name; };
    const std::string stale = staging("MT_MP_UploadTemp_0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1");
    const std::string live = staging("MT_MP_UploadTemp_11111111-2222-4333-8444-555555555555");
    // In order: owned by a live record, another id in front, no UUID at the end, and a UUID in
    // upper-case letters.
    const std::vector<std::string> kept = {live, staging("OTHER_UploadTemp_0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1"),
                                           staging("MT_MP_UploadTemp_not-a-uuid"),
                                           staging("MT_MP_UploadTemp_0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1")};
    // Nested content makes a plain rmdir insufficient, so the removal has to be recursive.
    std::filesystem::create_directories(stale + "/deeper");
    WriteFile(stale + "/5-5d41402abc4b2a76b9719d911017c592", "gzip copy");
    WriteFile(stale + "/deeper/x", "x");
    // A link inside the stale folder: the removal has to delete the link and leave the files
    // behind it alone.
    std::filesystem::create_directory_symlink(outside, stale + "/link");
    for (const std::string& name : kept) {
        std::filesystem::create_directories(name);
        WriteFile(name + "/copy", "kept");
    }
    // Its name fits in every respect, but it is a link and not a directory, so it stays and its
    // target is not touched.
    const std::string linked = staging("MT_MP_UploadTemp_99999999-2222-4333-8444-555555555555");
    std::filesystem::create_directory_symlink(outside, linked);

    {
        // Owns the folder until the end of the block. It needs a name: a temporary would be
        // destroyed at once and take the live folder with it.
        const UploadStagingArea owned(live);
        removeStaleUploadStagingFolders(folder, kCloud);
        EXPECT_FALSE(std::filesystem::exists(stale));
        for (const std::string& name : kept) EXPECT_EQ(ReadFile(name + "/copy"), "kept") << name;
        EXPECT_TRUE(std::filesystem::is_symlink(linked));
        EXPECT_EQ(ReadFile(outside + "/kept.sav"), "outside");
        EXPECT_EQ(logged(vel::LogSeverity::INFO,
                         "[CloudSync] Removed the upload staging directory of an earlier run [" + stale + "]"),
                  1u);
    }
    // Its record gone, the live one went with it; once more finds nothing to remove.
    EXPECT_FALSE(std::filesystem::exists(live));
    removeStaleUploadStagingFolders(folder, kCloud);
    // The count covers both calls: the one line is from the first, and the second adds none.
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "[CloudSync] Removed the upload staging directory"), 1u);
}

// Walks through the records in both folders: none, one of another user, two usable ones, and one
// without a snapshot id. Only usable records of the user add files to the hint.
TEST_F(CloudFiles, TheUploadHintHoldsTheUsersRecordsOfBothFolders) {
    std::filesystem::create_directories(path("quarn"));
    std::filesystem::create_directories(path("ambrel"));
    // A record naming one save file of the given content.
    auto record = [&](const std::string& folder, const std::string& user, const std::string& snapshot,
                      const std::string& content) {
        // The content is also the file's name, so reading a found file back tells which record it
        // came from.
        WriteFile(path(content), content);
        LocalState state;
        state.userId = UserIdStr(user);
        state.currentLocalSnapshotId = SnapshotId(snapshot);
        state.history = {SnapshotId(snapshot)};
        state.filesMap = buildFilesMap({path(content)});
        ASSERT_TRUE(saveLocalState(getLastSyncPath(path(folder), kCloud), state).isOk());
    };
    // Gives the contents of each hinted file's first local path, not its href; at() throws if an
    // entry has no path.
    auto hrefs = [&](const RemoteState& hint) {
        std::vector<std::string> found;
        for (const File& file : hint.manifest.files) found.push_back(ReadFile(file.localPaths.at(0).path));
        return found;
    };

    EXPECT_TRUE(retrieveUploadHint(kCloud, kUserId, path("quarn"), path("ambrel")).manifest.files.empty());
    // One line for each of the two folders. A missing record is normal and logged at debug level
    // only.
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "[CloudSync] Upload hint unavailable at ["), 2u);

    record("quarn", "1000", "s1", "a");
    record("ambrel", "2000", "s1", "b");
    EXPECT_EQ(hrefs(retrieveUploadHint(kCloud, kUserId, path("quarn"), path("ambrel"))), std::vector<std::string>{"a"});
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "[CloudSync] Ignoring upload hint at ["), 1u);

    // Replaces the other user's record in the same folder, so from here on both folders add to the
    // hint.
    record("ambrel", "1000", "s2", "c");
    const RemoteState hint = retrieveUploadHint(kCloud, kUserId, path("quarn"), path("ambrel"));
    EXPECT_EQ(hrefs(hint), (std::vector<std::string>{"a", "c"}));
    // The hint is no pulled state: its status stays Unknown and it carries no lock, so it cannot
    // pass for one.
    EXPECT_EQ(hint.status, RemoteStateStatus::Unknown);
    EXPECT_TRUE(hint.lock.id.empty());

    // The record has the right user and a file, but the empty snapshot id is enough to leave it
    // out; only "c" remains.
    record("quarn", "1000", "", "d");  // no snapshot id
    EXPECT_EQ(hrefs(retrieveUploadHint(kCloud, kUserId, path("quarn"), path("ambrel"))), std::vector<std::string>{"c"});
}

// The quota is read once per process, so each value is read in a child of its own.
TEST(CloudQuota, IsReadOncePerProcess) {
    struct Case {
        // Empty means the setting is never written, so the default applies.
        std::optional<int64_t> gib;
        uint64_t bytes;
    };
    // One GiB is 1073741824 bytes: unset counts as 1, 3 gives 3 * 1073741824 = 3221225472, and a
    // negative number gives 0 instead of wrapping round to a huge unsigned value.
    for (const Case& c : std::vector<Case>{{std::nullopt, 1073741824ull}, {3, 3221225472ull}, {-2, 0}}) {
        const int status = Quarn::Test::RunInChild([&] {
            auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
            if (c.gib) config.set("app.cloudSyncStorageQuotaInGB", *c.gib, vel::config::ConfigScope::App);
            if (cloudSyncStorageQuotaBytes() != c.bytes) return 1;
            // The first read has fixed the value, so the change to 7 must have no effect. The
            // child's exit code tells which check failed: 1 for the first read, 2 for this one.
            config.set("app.cloudSyncStorageQuotaInGB", int64_t{7}, vel::config::ConfigScope::App);
            if (cloudSyncStorageQuotaBytes() != c.bytes) return 2;
            vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
            return 0;
        });
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a
        // child killed by a signal fails as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST(CloudLockTelemetry, TheNetworkErrorIsEightHexDigits) {
    vel::foundation::testing::RecordingServices services;
    vel::services::HttpResponse offline;
    offline.status = vel::services::HttpStatus::NetworkDisabledError;
    // The expected text is this value in lower-case hex without a 0x in front.
    offline.errorCode = 0xa0c8ff92u;
    offline.body = "No internet, abort sending HttpRequest";
    sendLockTelemetry(CloudId("c"), "ReleaseLock", HttpResult(offline));
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "game.cloud.lock");
    EXPECT_EQ(events[0].getParams()["nwer"], "a0c8ff92");
    EXPECT_EQ(events[0].getParams()["http_code"], 98);
    EXPECT_EQ(events[0].getParams()["type"], "ReleaseLock");
    // The peer and certificate parts are empty but keep their brackets, so the text has the same
    // shape with or without a connection.
    EXPECT_EQ(events[0].getParams()["estr"], "peer[] cert[] body[No internet, abort sending HttpRequest]");
}

// ---- the local-state task ----

class LocalStateTask : public CloudFiles {
protected:
    static constexpr const char* kQueue = "cloudsync-session";

    // Makes the config and two queues and gives each queue one thread. The order counts: the test
    // finds the session's thread at index 1.
    void SetUp() override {
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        std::vector<vel::foundation::WorkQueueParams> queues{vel::foundation::WorkQueueParams("global-io"),
                                                             vel::foundation::WorkQueueParams(kQueue)};
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(queues));
        for (const auto& params : queues) {
            // The name is copied into the thread, as the list of queues ends with SetUp while the
            // threads run on.
            threads.emplace_back([this, name = params.name] {
                const vel::foundation::WorkQueueHandle queue{name};
                while (running.load()) {
                    vel::foundation::WorkItem item;
                    // The 20 ms limit lets an idle thread look at the running flag again; a pop
                    // without a limit could keep TearDown waiting for ever.
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
    }
    // The threads are joined before the queue system ends, because they use its queues until their
    // last pop.
    void TearDown() override {
        running.store(false);
        for (std::thread& thread : threads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }

    struct Posted {
        LocalState state;
        RemotePushRequests requests;
        // The thread the callback ran on, which shows on which queue the result was posted.
        std::thread::id thread;
    };
    Posted run(const SaveFileCriteria& criteria, std::shared_ptr<UploadStagingArea> area) {
        // Shared because the callback needs the promise on another thread, and a std::promise can
        // be moved but not copied.
        auto promise = std::make_shared<std::promise<Posted>>();
        auto future = promise->get_future();
        startLocalStateTask(criteria, kCloud, kUserId, path("quarn"), path("ambrel"), std::move(area),
                            vel::foundation::WorkQueueHandle(kQueue),
                            [promise](LocalState&& state, RemotePushRequests&& requests) {
                                promise->set_value({std::move(state), std::move(requests), std::this_thread::get_id()});
                            });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
};

TEST_F(LocalStateTask, PostsTheStateAndTheStagedUploadsToTheSessionsQueue) {
    const std::string saves = path("saves/");
    std::filesystem::create_directories(saves);
    WriteFile(saves + "a.sav", "first");
    WriteFile(saves + "b.sav", "second");
    SaveFileCriteria criteria("<saveFileCriteria/>", "", nullptr);
    criteria.rootFolders = {saves};
    criteria.includeRules = {{saves, saves + "*.sav"}};
    // The last sync saw "first" in the cloud: only "second" is staged.
    std::filesystem::create_directories(path("quarn"));
    LocalState last;
    last.userId = kUserId;
    last.currentLocalSnapshotId = SnapshotId("s1");
    last.filesMap = buildFilesMap({saves + "a.sav"});
    ASSERT_TRUE(saveLocalState(getLastSyncPath(path("quarn"), kCloud), last).isOk());

    auto area = std::make_shared<UploadStagingArea>(path("quarn/MT_MP_UploadTemp_1"));
    // The test keeps its own reference to the area; otherwise the staged file could be deleted
    // with the folder before its existence is checked.
    const Posted posted = run(criteria, area);
    EXPECT_EQ(posted.thread, threads.at(1).get_id());
    // The state lists both files though only one is uploaded: the hint shortens the requests, not
    // the state.
    EXPECT_EQ(posted.state.filesMap.size(), 2u);
    ASSERT_EQ(posted.requests.size(), 1u);
    EXPECT_EQ(posted.requests[0].resource, buildFilesMap({saves + "b.sav"}).begin()->second.href);
    EXPECT_TRUE(posted.requests[0].isCompressed);
    EXPECT_TRUE(std::filesystem::exists(posted.requests[0].localPath));
    // The 11 is "first" with 5 bytes plus "second" with 6.
    EXPECT_EQ(logged(vel::LogSeverity::INFO,
                     "[CloudSync] Computed LocalState: Number of files [2], total file size "
                     "[11], currentLocalSnapshotId ["),
              1u);

    // Without a staging area nothing is staged; an empty state is posted too.
    EXPECT_TRUE(run(criteria, nullptr).requests.empty());
    // Criteria without root folders find no files. The callback still has to run, on the same
    // queue, or a session waiting for it would never go on.
    const Posted empty = run(SaveFileCriteria("<saveFileCriteria/>", "", nullptr), area);
    EXPECT_TRUE(empty.state.filesMap.empty());
    EXPECT_TRUE(empty.requests.empty());
    EXPECT_EQ(empty.thread, threads.at(1).get_id());
}

}  // namespace
