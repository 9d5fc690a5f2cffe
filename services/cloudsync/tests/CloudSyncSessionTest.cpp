// Sync sessions on real work queues and the HTTP client against the stand-in with a seeded cloud:
// the requests of a push in their order, the rows of the comparison, the keep-alive, stopping and
// destroying a session, and the ends of a run.

#include "LockServiceStandIn.h"

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/cloudsync/CloudSyncSession.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/settings/Mode.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace cloudsync_test;
using namespace vel::services::cloudsync;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::CloudSyncType;
using vel::domain::model::cloudsync::SyncStatus;
using vel::domain::model::personae::UserIdStr;

// Runs complete sync sessions over HTTP against standIn and compares four outcomes: the reported
// status, the requests in their order, the cloud afterwards and the files on disk. A test writes
// saves, may record a last sync, seeds the cloud and overrides the answers of single routes, then
// starts a session and waits for its reports. The session object is created, stopped and destroyed
// on the callback queue, while the test thread polls copies of the reports taken under a mutex.
// Pulls extends Sessions with seeding for downloads. The kill tests run a session in a child
// process that shares the home folder and standIn through environment variables.
const UserInfo kUser{"auth-token-1", UserIdStr("1000")};
const CloudId kCloud("cloud-1");
// Set for the child processes of the kill tests. It makes home.path() return the parent's folder,
// and the child tests skip themselves when it is absent.
constexpr const char* kHomeEnv = "QUARN_CLOUDSYNC_HOME";

// Owns one session at a time together with what it reported. Requests, log lines and telemetry add
// up during a test, so a test with several runs compares differences or clears them first.
class Sessions : public LockServiceFixture {
protected:
    void SetUp() override {
        LockServiceFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so the failure has
        // to be asked for before anything is built on it.
        if (HasFatalFailure()) return;
        // The keep-alive counts real seconds to the lock's end.
        vel::foundation::utils::Singleton<vel::IClock>::destroy();
        // Done after the base SetUp, so that DefaultClock is the clock in place when a session
        // starts.
        vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        std::filesystem::create_directories(saves());
        criteria = std::make_shared<SaveFileCriteria>("<saveFileCriteria/>", "", nullptr);
        // Manifest paths begin with %Home%, so "%Home%/Saves/a.sav" in the cloud stands for a.sav
        // in saves().
        criteria->pathSubstituter = PathSubstituter(std::vector<PathVariable>{{"%Home%", home.path() + "/"}});
        criteria->rootFolders = {saves()};
        // Only names ending in .sav count as saves here. Tests use this to place files, such as
        // notes.txt, that a run must leave alone.
        criteria->includeRules = {{saves(), saves() + "*.sav"}};
    }
    void TearDown() override {
        // Sessions go on their own queue, before the queues stop.
        onQueue([this] { session.reset(); });
        // The writer is set outside the fixture object, so one installed by a test would stay in
        // force for the next test without this reset.
        vel::services::cloudsync::detail::setManifestWriterForTesting(nullptr);
        LockServiceFixture::TearDown();
    }

    // Ends in a slash, unlike the two folders below, so that callers can append a file name
    // directly.
    std::string saves() const { return home.path() + "/Saves/"; }
    // A run keeps its last sync record and its backup both here and in ambrelFolder(), and tests
    // compare the two copies. The staging folders of uploads appear only in this one.
    std::string quarnFolder() const { return home.path() + "/Library/Application Support/Quarn/cloudsync"; }
    std::string ambrelFolder() const { return home.path() + "/Library/Application Support/Ambrel/Cloud Saves"; }

    // Runs f on the session's queue and waits for it.
    void onQueue(std::function<void()> f) {
        // The caller blocks until f has returned, so f may capture the caller's locals by
        // reference. done is set after f, which means that whatever f wrote is visible once the
        // wait ends.
        std::promise<void> done;
        callbackQueue().push(vel::foundation::WrappedTask<void()>(
                [&] {
                    f();
                    done.set_value();
                },
                vel::foundation::SourceLocation{}));
        done.get_future().wait();
    }

    // Created and started on its queue; a terminal report destroys it there, as the service does.
    void startSession(CloudSyncType type) {
        onQueue([this, type] {
            CloudSyncInputParams params{kCloud, type, criteria, quarnFolder(), ambrelFolder()};
            session = std::make_unique<CloudSyncSession>(callbackQueue(), kUser, params);
            // Added before start(), so that even a report made at once is recorded.
            session->mSyncStatusUpdated.addListener(
                    {[this](const SyncStatusUpdate& update) {
                         {
                             std::lock_guard lock(mutex);
                             // The lock covers the push alone. It is released before the session
                             // may be destroyed below, so the destructor does not run with mutex
                             // held.
                             updates.push_back(update);
                         }
                         // A conflict is not terminal: the session stays alive so that
                         // resolveConflict or stop can be called on it. After a terminal status
                         // this reset destroys the session from within its own event.
                         if (vel::domain::model::cloudsync::isTerminalCloudSyncStatus(update.status)) {
                             session.reset();
                         }
                     },
                     1, vel::foundation::SourceLocation{}});
            session->start();
        });
    }
    // Needed between runs of one test, because finish() expects a single update in the whole list.
    void clearReports() {
        std::lock_guard lock(mutex);
        updates.clear();
    }
    std::vector<SyncStatusUpdate> reports() {
        std::lock_guard lock(mutex);
        return updates;
    }
    // The run's single report, once it is in and the session is gone.
    SyncStatus finish() {
        // Does not suit a run that stops at a conflict: there the session stays, and the final
        // status comes as a second report. Such tests poll reports() themselves.
        EXPECT_TRUE(waitUntil([&] { return !reports().empty(); }, std::chrono::seconds(90)));
        bool gone = false;
        // The update is visible before the listener has reset the session. Looking at the pointer
        // through the queue places the check behind the callback and keeps the access on the
        // session's own queue.
        onQueue([&] { gone = session == nullptr; });
        EXPECT_TRUE(gone);
        const auto all = reports();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? SyncStatus::Unknown : all.front().status;
    }

    std::vector<std::string> routes() const { return standIn.routes(); }
    // Counts since the test began, over all its runs. Loops therefore take the number before a run
    // and compare the difference.
    size_t count(const std::string& route) const {
        const auto all = routes();
        return static_cast<size_t>(std::count(all.begin(), all.end(), route));
    }

    // A previous sync of this machine recorded `snapshot` as what the cloud held.
    void recordLastSync(const std::vector<SnapshotId>& history) {
        // The history runs from oldest to newest and must not be empty, as its last entry becomes
        // the current snapshot. Only the ambrelFolder() copy is written, so a copy found in
        // quarnFolder() later came from a run.
        std::filesystem::create_directories(ambrelFolder());
        LocalState last;
        last.userId = kUser.userId;
        last.history = history;
        last.currentLocalSnapshotId = history.back();
        ASSERT_TRUE(saveLocalState(getLastSyncPath(ambrelFolder(), kCloud), last).isOk());
    }
    // The key is the length in bytes, a dash and the MD5 in hex, so "new" gives "3-" and 32 hex
    // digits. Python computes it, which keeps the expected value independent of the code under
    // test.
    static std::string contentKey(const std::string& text) {
        const auto result = Quarn::Test::RunPython(
                "import hashlib,sys; d=sys.argv[1].encode(); sys.stdout.write('%d-%s' % (len(d), "
                "hashlib.md5(d).hexdigest()))",
                {text});
        return result.out;
    }
    // The same digest as in contentKey, but its 16 raw bytes are encoded as base64, the form the
    // manifest's hash field holds.
    static std::string base64Md5(const std::string& text) {
        const auto result = Quarn::Test::RunPython(
                "import base64,hashlib,sys; sys.stdout.write(base64.b64encode(hashlib.md5(sys.argv[1].encode())"
                ".digest()).decode())",
                {text});
        return result.out;
    }
    // A cloud at snapshot `id` holding the given contents under "%Home%/Saves/<name>".
    std::string cloudManifest(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::vector<SnapshotId>& snapshots) {
        Manifest manifest;
        for (const auto& [name, text] : files) {
            // The href is "content/" plus the content key, and createFileId turns an href back
            // into that key when a test looks up the stored contents.
            manifest.files.push_back(File{static_cast<int64_t>(text.size()),
                                          "content/" + contentKey(text),
                                          base64Md5(text),
                                          {{"%Home%/Saves/" + name, 1700000000, 1700000000}}});
        }
        // Oldest first; the last entry is the cloud's current snapshot, and the earlier ones tell
        // a run which states the cloud has passed through.
        manifest.snapshots = snapshots;
        return writeManifestXml(manifest);
    }
    void seedCloud(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<SnapshotId>& snapshots) {
        std::map<std::string, std::string> contents;
        // Keyed by content, so two files with the same text share one stored entry.
        for (const auto& [name, text] : files) contents[contentKey(text)] = text;
        standIn.seed(cloudManifest(files, snapshots), contents);
    }
    // The stand-in's lock answer with a time-to-live of its own.
    StandInReply lockWithTtl(int ttl) const {
        // An override replaces the whole answer to a lock request, so the host, root and manifest
        // address have to be supplied along with the time-to-live. The id "lock-ttl" reappears in
        // the log line the keep-alive test looks for.
        return StandInReply{200,
                            "<sync><host>" + standIn.origin() + "</host><root>/storage</root><manifest>" +
                                    standIn.origin() + "/storage/manifest.xml?sig=" + standIn.token() +
                                    "</manifest></sync>",
                            {{"x-ambrel-sync-lock", "lock-ttl"}, {"x-ambrel-sync-lock-ttl", std::to_string(ttl)}}};
    }
    size_t logged(const std::string& part) const {
        size_t n = 0;
        // Matches part of a message at whatever severity, so callers can leave out the ids and
        // sizes that follow the fixed text.
        for (const auto& line : services.logger.lines()) n += line.message.find(part) != std::string::npos;
        return n;
    }

    Quarn::Test::TempDir homeDir{"quarn-cloudsync-session-home"};
    // A run started by another test works in that test's home.
    struct Home {
        // Refers to homeDir, which is declared first and therefore built first and destroyed last.
        // path() reads the variable on each call, so one fixture serves both the parent and the
        // child.
        const Quarn::Test::TempDir& own;
        std::string path() const {
            const char* shared = std::getenv(kHomeEnv);
            return shared != nullptr ? std::string(shared) : own.path();
        }
    } home{homeDir};
    std::shared_ptr<SaveFileCriteria> criteria;
    std::unique_ptr<CloudSyncSession> session;  // on the session's queue only
    std::mutex mutex;
    std::vector<SyncStatusUpdate> updates;  // guarded by mutex
    vel::foundation::testing::AssertRecorder asserts;
};

// The last sync record equals the cloud's history, so the cloud did not move and the local saves
// may replace it. The three local files cover content the cloud already has, a small new one and a
// large new one.
TEST_F(Sessions, APostGamePushOverTheCloudLastSynced) {
    // With one upload at a time the order of the content requests is fixed and can be compared as
    // a list.
    config().set("cloudsync.maxConcurrentUploads", 1, vel::config::ConfigScope::App);
    seedCloud({{"old.sav", "old contents"}, {"kept.sav", "kept"}}, {SnapshotId("s0"), SnapshotId("s1")});
    recordLastSync({SnapshotId("s0"), SnapshotId("s1")});
    WriteFile(saves() + "kept.sav", "kept");
    WriteFile(saves() + "small.sav", "new");
    WriteFile(saves() + "big.sav", std::string(100000, 'b'));

    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    // The order protects the cloud: contents go up before the manifest that names them, and the
    // old content is deleted only once the new manifest is in place. The lock is released last.
    // Two uploads suffice for three files, since "kept" is already stored.
    EXPECT_EQ(routes(), (std::vector<std::string>{"write", "manifestget", "authorize", "contentput", "contentput",
                                                  "authorize", "manifestput", "authorize", "contentdelete", "delete"}));
    const auto requests = standIn.requests();
    std::vector<std::string> puts;
    for (const auto& request : requests) {
        if (request.route != "contentput") continue;
        // The query is cut off, which leaves the storage path with the content key. The larger
        // file is expected first, although it was written last.
        puts.push_back(request.path.substr(0, request.path.find('?')));
        EXPECT_EQ(request.header("Content-Encoding"), std::vector<std::string>{"gzip"});
    }
    EXPECT_EQ(puts, (std::vector<std::string>{"/storage/content/" + contentKey(std::string(100000, 'b')),
                                              "/storage/content/" + contentKey("new")}));

    const nlohmann::json cloud = standIn.state();
    auto parsed = parseManifestXml(cloud["manifest"].get<std::string>());
    ASSERT_TRUE(parsed.isOk());
    const Manifest& pushed = parsed.peekUnchecked();
    EXPECT_EQ(pushed.files.size(), 3u);
    // Each file in the manifest has to use the %Home% form, so that a machine with another home
    // can resolve it, and has to name a content that is really stored.
    for (const File& file : pushed.files) {
        EXPECT_EQ(file.localPaths.at(0).path.rfind("%Home%/Saves/", 0), 0u) << file.localPaths.at(0).path;
        EXPECT_EQ(cloud["contents"].count(createFileId(file.href)), 1u) << file.href;
    }
    EXPECT_EQ(cloud["contents"].size(), 3u);  // "old contents" is gone
    // The two old snapshots and at least one new one: a push extends the history and does not
    // start it afresh. Index 1 still being s1 shows that the earlier entries kept their places.
    ASSERT_GE(pushed.snapshots.size(), 3u);
    EXPECT_EQ(pushed.snapshots[1], SnapshotId("s1"));

    const std::string primary = ReadFile(getLastSyncPath(ambrelFolder(), kCloud));
    // Compares bytes, so both folders must hold the same record and not merely equivalent ones.
    EXPECT_EQ(ReadFile(getLastSyncPath(quarnFolder(), kCloud)), primary);
    auto stored = loadLocalState(getLastSyncPath(quarnFolder(), kCloud));
    ASSERT_TRUE(stored.isOk());
    EXPECT_EQ(stored.peekUnchecked().history, pushed.snapshots);
    EXPECT_EQ(stored.peekUnchecked().history.back(), pushed.snapshotId());
    // No staging folder is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(quarnFolder())) {
        EXPECT_EQ(entry.path().filename().string().find("_UploadTemp_"), std::string::npos) << entry.path();
    }
}

// A setting of 0 still has to run one upload at a time, and a setting of 40 is held at 16. Twenty
// files are enough to exceed the upper limit.
TEST_F(Sessions, UploadsRunUpToTheirConfiguredConcurrency) {
    for (const auto& [setting, expected] : std::vector<std::pair<int, int>>{{0, 1}, {40, 16}}) {
        SCOPED_TRACE(setting);
        // Takes the previous pass's files away, so both passes start from the same saves; the
        // cloud is emptied below as well.
        for (const auto& entry : std::filesystem::directory_iterator(saves())) std::filesystem::remove(entry);
        for (int i = 0; i < 20; ++i) WriteFile(saves() + std::to_string(i) + ".sav", "save " + std::to_string(i));
        standIn.seed(std::nullopt);
        // Holding each upload for a moment makes them overlap. Without it, quick answers could
        // keep the measured maximum below the limit.
        standIn.setRoute("contentput", {{0, "", {}, 100}});
        config().set("cloudsync.maxConcurrentUploads", setting, vel::config::ConfigScope::App);
        // The maximum is kept by the client across runs, so the second pass would otherwise
        // compare against a mixed figure.
        http().resetInFlight();
        clearReports();
        startSession(CloudSyncType::PostGameTermination);
        EXPECT_EQ(finish(), SyncStatus::Complete);
        EXPECT_EQ(http().maxInFlight("PUT"), expected);
        EXPECT_EQ(standIn.state()["contents"].size(), 20u);
    }
}

// The record ends at s1 while the cloud has gone on to s2, and the local file was never synced.
// Neither side may silently replace the other.
TEST_F(Sessions, APostGameRunDoesNotPushOverACloudThatMovedOn) {
    seedCloud({{"theirs.sav", "another machine"}}, {SnapshotId("s1"), SnapshotId("s2")});
    const nlohmann::json cloud = standIn.state();
    recordLastSync({SnapshotId("s1")});
    WriteFile(saves() + "mine.sav", "this machine");
    startSession(CloudSyncType::PostGameTermination);
    // Both sides moved: the conflict waits for the user, and a cancel leaves both as they were.
    ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
    EXPECT_EQ(reports().front().status, SyncStatus::Conflict);
    onQueue([&] { session->resolveConflict(vel::domain::model::cloudsync::CloudSyncConflictResolution::Cancel); });
    // Not finish(): the conflict and the cancellation are two reports of the same run.
    ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports().back().status, SyncStatus::Canceled);
    EXPECT_EQ(routes(), (std::vector<std::string>{"write", "manifestget", "delete"}));
    // Compares the complete cloud state, manifest and contents, so even an unreferenced upload
    // would show.
    EXPECT_EQ(standIn.state(), cloud);
    EXPECT_EQ(ReadFile(saves() + "mine.sav"), "this machine");
}

// A server error on the manifest says nothing about what the cloud holds. It must not be taken for
// an empty cloud, which the local saves would be pushed over.
TEST_F(Sessions, AnUnreadableCloudChangesNothing) {
    // Short budgets bound the time a run spends on the failing manifest before it gives up.
    config().set("cloudsync.retrievalBudget", int64_t{2}, vel::config::ConfigScope::App);
    config().set("cloudsync.preGameRetrievalBudget", int64_t{2}, vel::config::ConfigScope::App);
    const std::string manifest = cloudManifest({{"a.sav", "cloud"}}, {SnapshotId("s1")});
    standIn.seed(manifest, {{contentKey("cloud"), "cloud"}});
    standIn.setRoute("manifestget", {{500, "down"}});
    WriteFile(saves() + "a.sav", "local");
    for (const CloudSyncType type : {CloudSyncType::PreGameLaunch, CloudSyncType::PostGameTermination}) {
        SCOPED_TRACE(static_cast<int>(type));
        clearReports();
        const size_t before = routes().size();
        startSession(type);
        EXPECT_EQ(finish(), SyncStatus::CloudServerError);
        // A pre-game release is not awaited.
        ASSERT_TRUE(waitUntil([&] { return routes().size() == before + 3; }));
        const auto all = routes();
        // Looks at this run's requests alone. The lock kind differs by type, read before a game
        // and write after one, but both are released.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
                  (std::vector<std::string>{type == CloudSyncType::PreGameLaunch ? "read" : "write", "manifestget",
                                            "delete"}));
        EXPECT_EQ(standIn.state()["manifest"], manifest);
    }
}

// Before a game a run starts with a read lock, which does not permit writing. Finding no cloud
// turns the run into a push, so the lock has to be promoted between the manifest request and the
// first upload.
TEST_F(Sessions, AMissingCloudBeforeAGamePromotesTheReadLockAndPushes) {
    standIn.seed(std::nullopt);
    WriteFile(saves() + "a.sav", "local");
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    // The run reports before its release has arrived, so the full list can be compared only after
    // this wait.
    ASSERT_TRUE(waitUntil([&] { return count("delete") == 1; }));
    EXPECT_EQ(routes(), (std::vector<std::string>{"read", "manifestget", "promotetowritelock", "authorize",
                                                  "contentput", "authorize", "manifestput", "delete"}));
    EXPECT_EQ(standIn.state()["contents"].size(), 1u);

    // A promotion answered 201 is no promotion.
    clearReports();
    standIn.seed(std::nullopt);
    // 201 is in the success range but is not the answer a promotion needs. The run has to stop
    // with the cloud still empty, since writing without the write lock could collide with another
    // device.
    standIn.setRoute("promotetowritelock", {{201}});
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::CloudServerError);
    EXPECT_TRUE(standIn.state()["manifest"].is_null());
}

// The three failures sit at successive points of a push: at the contents, at the manifest text,
// and after the manifest is up, when the record of the sync is saved. The last one therefore
// expects a manifest upload despite its error status.
TEST_F(Sessions, TheEndsOfAPush) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        SyncStatus status;
        bool manifestPut;
    };
    const std::vector<Case> cases = {
            {"a content PUT answered 500",
             [&] {
                 standIn.setRoute("contentput", {{500, "no"}});
             },
             SyncStatus::CloudServerError, false},
            {"an empty manifest text",
             [&] {
                 // Undoes the previous case's failing route. The cases depend on their order in
                 // this way, as the third one also removes the writer set here.
                 standIn.setRoute("contentput", {{0}});
                 vel::services::cloudsync::detail::setManifestWriterForTesting(
                         [](const Manifest&) { return std::string(); });
             },
             SyncStatus::CorruptedDataError, false},
            {"a state folder that cannot be made",
             [&] {
                 vel::services::cloudsync::detail::setManifestWriterForTesting(nullptr);
                 std::filesystem::create_directories(home.path() + "/Library/Application Support");
                 // A plain file stands where the folder is needed, so creating ambrelFolder()
                 // fails even for root.
                 WriteFile(home.path() + "/Library/Application Support/Ambrel", "a file");
             },
             SyncStatus::CorruptedDataError, true},
    };
    WriteFile(saves() + "a.sav", "local");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearReports();
        standIn.seed(std::nullopt);
        c.arrange();
        const size_t before = count("manifestput");
        startSession(CloudSyncType::PostGameTermination);
        EXPECT_EQ(finish(), c.status);
        EXPECT_EQ(count("manifestput") - before, c.manifestPut ? 1u : 0u);
        // No case may delete a content, because a failed push can leave the old manifest in force
        // and that manifest still needs its files.
        EXPECT_EQ(count("contentdelete"), 0u);
        // Needs no wait: after a game the release is sent before the run reports its end, also
        // when the push failed.
        EXPECT_EQ(routes().back(), "delete");
    }
}

// Four comparisons share one cloud and one home, so each part sets up only what differs from the
// part before. The route list is cut at the start of the run under test.
TEST_F(Sessions, TheRowsOfTheComparison) {
    // No local files: nothing to commit against a valid cloud, nothing to do against a missing one.
    seedCloud({{"a.sav", "cloud"}}, {SnapshotId("s1")});
    startSession(CloudSyncType::PostGameTermination);
    // Having no local files is not read as a wish to empty the cloud. Only ClearRemote, at the end
    // of this test, does that.
    EXPECT_EQ(finish(), SyncStatus::EmptyLocalState);
    clearReports();
    standIn.seed(std::nullopt);
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::Complete);

    // Identical snapshots: only the release follows the manifest, and a first sync records the cloud.
    clearReports();
    WriteFile(saves() + "a.sav", "same");
    // Computed from the file on disk, so a.sav has to be written first. Using the result as the
    // cloud's newest snapshot makes both sides equal without a recorded sync.
    SnapshotId local = calculateSnapshotId(buildFilesMap({saves() + "a.sav"}));
    seedCloud({{"a.sav", "same"}}, {SnapshotId("s0"), local});
    const size_t before = routes().size();
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    const auto all = routes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"write", "manifestget", "delete"}));
    auto recorded = loadLocalState(getLastSyncPath(quarnFolder(), kCloud));
    ASSERT_TRUE(recorded.isOk()) << recorded.peekErrorUnchecked();
    // The record takes over the cloud's whole history, including s0, which this machine never saw.
    // Later runs can then recognise the older states as well.
    EXPECT_EQ(recorded.peekUnchecked().history, (std::vector<SnapshotId>{SnapshotId("s0"), local}));
    EXPECT_EQ(ReadFile(getLastSyncPath(ambrelFolder(), kCloud)), ReadFile(getLastSyncPath(quarnFolder(), kCloud)));

    // A clear-remote run pushes a manifest without files and deletes every content.
    clearReports();
    std::filesystem::remove(saves() + "a.sav");
    seedCloud({{"a.sav", "one"}, {"b.sav", "two"}}, {SnapshotId("s5")});
    // Here the missing local file is no obstacle: the run replaces the manifest by one without
    // files and then removes both contents.
    startSession(CloudSyncType::ClearRemote);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    const nlohmann::json cloud = standIn.state();
    EXPECT_TRUE(cloud["contents"].empty());
    auto cleared = parseManifestXml(cloud["manifest"].get<std::string>());
    ASSERT_TRUE(cleared.isOk());
    EXPECT_TRUE(cleared.peekUnchecked().files.empty());
}

// Each switch forces one outcome that the seeded state would not give by itself. The plain build
// checks the opposite, that a run ignores the switches.
TEST_F(Sessions, TheTestOverrides) {
    WriteFile(saves() + "a.sav", "local");
    if (!vel::isConfigurableBuild) {
        // A release build reads no test switch: the run syncs as usual.
        standIn.seed(std::nullopt);
        config().set("qa.cloudSyncForceUnavailableLock", true, vel::config::ConfigScope::App);
        config().set("qa.cloudSyncForcePostSyncError", true, vel::config::ConfigScope::App);
        startSession(CloudSyncType::PostGameTermination);
        EXPECT_EQ(finish(), SyncStatus::Complete);
        return;
    }
    struct Case {
        const char* key;
        CloudSyncType type;
        SyncStatus status;
    };
    for (const Case& c : std::vector<Case>{
                 {"qa.cloudSyncForceUnavailableLock", CloudSyncType::PostGameTermination, SyncStatus::UnavailableLock},
                 {"qa.cloudSyncForcePostSyncError", CloudSyncType::PostGameTermination, SyncStatus::CloudServerError},
                 {"qa.cloudSyncForceCloudDataEmpty", CloudSyncType::PreGameLaunch, SyncStatus::Complete}}) {
        SCOPED_TRACE(c.key);
        clearReports();
        seedCloud({{"a.sav", "cloud"}}, {SnapshotId("s1")});
        config().set(c.key, true, vel::config::ConfigScope::App);
        startSession(c.type);
        EXPECT_EQ(finish(), c.status);
        // Switched off before the next case, which would otherwise run with two overrides at once.
        config().set(c.key, false, vel::config::ConfigScope::App);
    }
    // The forced empty cloud pushed the local file over the cloud's.
    EXPECT_EQ(standIn.state()["contents"].count(contentKey("local")), 1u);

    // A forced conflict is reported and waits.
    clearReports();
    config().set("qa.cloudSyncForceConflict", true, vel::config::ConfigScope::App);
    startSession(CloudSyncType::PreGameLaunch);
    ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
    EXPECT_EQ(reports().front().status, SyncStatus::Conflict);
    // The pointer is read on the queue it belongs to. The waiting session is left as it is, and
    // TearDown destroys it there.
    onQueue([&] { EXPECT_NE(session, nullptr); });
}

// The lock is granted with a short life and the run is held by a delay, which gives the keep-alive
// time to act. Failing answers then show the retries, and an answer of zero seconds shows the end
// of them.
TEST_F(Sessions, TheKeepAliveExtendsTheLockBeforeItRunsOut) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the run is held by a test switch";
    WriteFile(saves() + "a.sav", "local");
    standIn.seed(std::nullopt);
    config().set("qa.cloudSyncDelayIntervalInSeconds", 4, vel::config::ConfigScope::App);
    // The second number is the expected wait in seconds from the grant to the first extension: 2
    // for a life of 32 seconds, 1 for a life of 20.
    for (const auto& [ttl, lead] : std::vector<std::pair<int, double>>{{32, 2.0}, {20, 1.0}}) {
        SCOPED_TRACE(ttl);
        clearReports();
        standIn.seed(std::nullopt);
        standIn.setRoute("write", {lockWithTtl(ttl)});
        standIn.setRoute("extend", {{500, "no"}});
        startSession(CloudSyncType::PostGameTermination);
        EXPECT_EQ(finish(), SyncStatus::Complete);
        const auto requests = standIn.requests();
        double granted = 0;
        for (const auto& request : requests) {
            // Requests of earlier passes are still in the list. The loop keeps the time of the
            // last grant, and the extensions are filtered against it.
            if (request.route == "write") granted = request.time;
        }
        std::vector<double> extends;
        for (const auto& request : requests) {
            if (request.route == "extend" && request.time > granted) extends.push_back(request.time);
        }
        ASSERT_FALSE(extends.empty());
        // Whole seconds: the lock ends between ttl - 1 and ttl seconds after the grant.
        EXPECT_GE(extends[0] - granted, lead - 1.01);
        // For a life of 20 the check above allows 1.0 - 1.01, which is below zero, so this line
        // supplies the real bound. For 32 both come to 0.99.
        EXPECT_GE(extends[0] - granted, 0.99);
        // A failed extension is tried again a second later.
        for (size_t i = 1; i < extends.size(); ++i) EXPECT_GE(extends[i] - extends[i - 1], 0.99);
    }
    // An extension that leaves no time is the last one.
    clearReports();
    const size_t extendsBefore = count("extend");
    services.logger.clear();
    standIn.seed(std::nullopt);
    standIn.setRoute("write", {lockWithTtl(20)});
    // The extension itself succeeds but grants zero seconds, so the lock counts as expired and a
    // further request would be pointless.
    standIn.setRoute("extend", {{200, "", {{"x-ambrel-sync-lock-ttl", "0"}}}});
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(count("extend") - extendsBefore, 1u);
    // Logged once while the run waits; nothing is tried again.
    size_t expired = 0;
    bool pushed = false;
    for (const auto& line : services.logger.lines()) {
        // Lines after the push has begun are not counted, so the expected single message belongs
        // to the delay. The flag also proves that the run went on to push.
        if (line.message == "[CloudSync] Pushing local files to remote...") pushed = true;
        if (!pushed) expired += line.message == "[CloudSync] Cannot refresh expired remote lock [lock-ttl]";
    }
    EXPECT_TRUE(pushed);
    EXPECT_EQ(expired, 1u);
}

// The stop is placed at three points of a run, and from each the outcome is the same: one canceled
// report, one release and no staging folder left behind.
TEST_F(Sessions, StoppingReportsOnceAndGivesTheLockBack) {
    WriteFile(saves() + "a.sav", "local");
    WriteFile(saves() + "b.sav", "other");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string waitFor;  // the route whose arrivals the stop follows
        size_t arrivals = 1;
    };
    const std::vector<Case> cases = {
            {"during an upload",
             [&] {
                 standIn.setRoute("contentput", {{0, "", {}, 3000}});
             },
             "contentput", 2},  // both files go up at once: the stop waits until both are held
            {"during the manifest upload",
             [&] {
                 standIn.setRoute("contentput", {{0}});
                 standIn.setRoute("manifestput", {{0, "", {}, 3000}});
             },
             "manifestput"},
            {"during the delay",
             [&] {
                 standIn.setRoute("manifestput", {{0}});
                 config().set("qa.cloudSyncDelayIntervalInSeconds", 30, vel::config::ConfigScope::App);
             },
             "manifestget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without test switches the delay cannot be produced, so the run would not stay where this
        // case wants to stop it.
        if (!vel::isConfigurableBuild && std::string(c.name) == "during the delay") continue;
        clearReports();
        standIn.seed(std::nullopt);
        c.arrange();
        const size_t seen = count(c.waitFor);
        const size_t releases = count("delete");
        const size_t pushes = logged("Pushing post-game local state.");
        startSession(CloudSyncType::PostGameTermination);
        // The numbers are relative to the run's start, since earlier cases already sent the same
        // requests.
        ASSERT_TRUE(waitUntil([&] { return count(c.waitFor) >= seen + c.arrivals; }));
        if (std::string(c.name) == "during the delay") {
            // The arrival of the manifest request is too early for this case. The log line shows
            // that the comparison is done and that the run has decided to push, and the delay
            // holds it there.
            ASSERT_TRUE(waitUntil([&] { return logged("Pushing post-game local state.") > pushes; }));
        }
        onQueue([&] { session->stop(); });
        // Taken after stop() has returned on the session's queue, so a request counted later was
        // made by a run that knew it was stopped. Only the release is permitted from then on.
        const size_t after = routes().size();
        EXPECT_EQ(finish(), SyncStatus::Canceled);
        ASSERT_TRUE(waitUntil([&] { return count("delete") == releases + 1; }));
        const auto all = routes();
        for (size_t i = after; i < all.size(); ++i) EXPECT_EQ(all[i], "delete");
        for (const auto& entry : std::filesystem::directory_iterator(quarnFolder())) {
            EXPECT_EQ(entry.path().filename().string().find("_UploadTemp_"), std::string::npos) << entry.path();
        }
        config().set("qa.cloudSyncDelayIntervalInSeconds", 0, vel::config::ConfigScope::App);
    }

    // Destroyed while holding a lock: the release is sent before the destructor returns.
    if (!vel::isConfigurableBuild) return;
    clearReports();
    standIn.seed(std::nullopt);
    config().set("qa.cloudSyncDelayIntervalInSeconds", 30, vel::config::ConfigScope::App);
    const size_t releases = count("delete");
    const size_t pushes = logged("Pushing post-game local state.");
    startSession(CloudSyncType::PostGameTermination);
    ASSERT_TRUE(waitUntil([&] { return logged("Pushing post-game local state.") > pushes; }));
    onQueue([&] { session.reset(); });
    // Read straight after the reset with no waiting, so a release merely queued by the destructor
    // would fail here.
    EXPECT_EQ(count("delete"), releases + 1);
    // Destroying a session is not an outcome of a run, so listeners hear nothing.
    EXPECT_TRUE(reports().empty());
}

}  // namespace

namespace {

// The forced error applies after the delay and not in place of it, so the pause must show between
// the manifest request and the release.
TEST_F(Sessions, AForcedPostGameErrorWaitsForTheDelay) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "test switches only";
    WriteFile(saves() + "a.sav", "local");
    standIn.seed(std::nullopt);
    config().set("qa.cloudSyncForcePostSyncError", true, vel::config::ConfigScope::App);
    config().set("qa.cloudSyncDelayIntervalInSeconds", 2, vel::config::ConfigScope::App);
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::CloudServerError);
    const auto requests = standIn.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].route, "manifestget");
    EXPECT_EQ(requests[2].route, "delete");
    // The delay is 2 seconds; the bound is 0.01 lower to allow for rounding in the recorded times.
    EXPECT_GE(requests[2].time - requests[1].time, 1.99);

    // A negative delay counts as none.
    clearReports();
    config().set("qa.cloudSyncDelayIntervalInSeconds", -5, vel::config::ConfigScope::App);
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::CloudServerError);
}

// A lock that was just granted has to be given back even though the run has compared nothing yet.
TEST_F(Sessions, StoppedRightAfterTheGrant) {
    WriteFile(saves() + "a.sav", "local");
    standIn.seed(std::nullopt);
    // The manifest answer is held, so the stop comes between the grant and the comparison.
    standIn.setRoute("manifestget", {{0, "", {}, 2000}});
    startSession(CloudSyncType::PostGameTermination);
    // The arrival of the manifest request proves that the lock was granted, because its answer
    // comes first.
    ASSERT_TRUE(waitUntil([&] { return count("manifestget") == 1; }));
    onQueue([&] { session->stop(); });
    EXPECT_EQ(finish(), SyncStatus::Canceled);
    ASSERT_TRUE(waitUntil([&] { return count("delete") == 1; }));
    EXPECT_EQ(routes(), (std::vector<std::string>{"write", "manifestget", "delete"}));
    // stop again, and the late manifest answer, change nothing.
    EXPECT_EQ(reports().size(), 1u);
}

// An upload that gets no answer ends as a connection problem, unlike the 500 answer in
// TheEndsOfAPush, which is a server error. The hold has to be longer than the client's time limit
// and shorter than the 90 seconds finish() waits.
TEST_F(Sessions, AnUploadThatStallsPastTheTimeOutIsAConnectionError) {
    WriteFile(saves() + "a.sav", "local");
    standIn.seed(std::nullopt);
    standIn.setRoute("contentput", {{0, "", {}, 45000}});
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::ConnectionError);
    EXPECT_EQ(count("manifestput"), 0u);
    // A keep-alive sent during the stall may reach the stand-in after the release.
    std::vector<std::string> seen = routes();
    // The keep-alive runs independently of the release, so its requests are taken out before the
    // last route is compared.
    std::erase(seen, "extend");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "delete");
}

// The quota is read once per process: the run goes in a process of its own.
TEST_F(Sessions, AQuotaOfNothingEndsBeforeAnyUpload) {
    // The variable separates the two roles: the parent starts the same test with it set and stops
    // there, and the child finds it and runs the body. Without it the test would keep starting
    // itself.
    if (std::getenv("QUARN_CLOUDSYNC_QUOTA_CHILD") == nullptr) {
        const auto child = Quarn::Test::RunCommand({"env", "QUARN_CLOUDSYNC_QUOTA_CHILD=1", Quarn::Test::SelfPath(),
                                                    "--gtest_filter=Sessions.AQuotaOfNothingEndsBeforeAnyUpload"});
        EXPECT_TRUE(child.ok()) << child.out << child.err;
        // A filter that matches no test also exits successfully, so the exit code alone would not
        // show that the child ran anything.
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        return;
    }
    // Has to come before the session starts, because the first reading of the quota is kept for
    // the life of the process.
    config().set("app.cloudSyncStorageQuotaInGB", int64_t{0}, vel::config::ConfigScope::App);
    WriteFile(saves() + "a.sav", "local");
    standIn.seed(std::nullopt);
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::ExceededCloudQuotaError);
    EXPECT_EQ(routes(), (std::vector<std::string>{"write", "manifestget", "delete"}));
    // The one save holds "local", 5 bytes, against a quota of 0. The run ends after the manifest
    // request, so nothing has been uploaded that would need removing.
    EXPECT_EQ(logged("[CloudSync] Total local save size 5 bytes exceeds the maximum cloud storage amount of 0 bytes"),
              1u);
}

}  // namespace

namespace {

// The push of a run killed on its way; started by the test below in a process of its own.
TEST_F(Sessions, KilledPushChild) {
    // Does nothing in an ordinary run of the test program. With the variable set, the saves, the
    // cloud and the held route have already been prepared by the parent.
    if (std::getenv(kHomeEnv) == nullptr) GTEST_SKIP() << "run by Sessions.AKilledPushLeavesTheCloudWhole";
    startSession(CloudSyncType::PostGameTermination);
    finish();
}

// Killed and reaped, or a zombie nobody reaps.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it does not;
    // another error, such as a missing permission, means it does, and the answer is then false.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = Quarn::Test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain spaces or parentheses, hence the search from the end. In "42 (a b) Z 1" the last
    // parenthesis is at index 7 and the state at 9. An empty file gives no match, and the process
    // counts as still there.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Maps full paths to bytes, so two results are equal only if names and contents agree. Empty
// folders do not appear in it, and the folder itself must exist.
std::map<std::string, std::string> saveTree(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
    }
    return files;
}

// The child is killed while a content, the manifest or a deletion is under way, the three stages
// in which the cloud changes. Afterwards the cloud must be usable as it stands, and an ordinary
// run must be able to complete the work.
TEST_F(Sessions, AKilledPushLeavesTheCloudWhole) {
    const auto stagingFolders = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(quarnFolder())) {
            if (entry.path().filename().string().find("_UploadTemp_") != std::string::npos)
                found.push_back(entry.path().filename());
        }
        return found;
    };
    struct Case {
        const char* route;
        StandInReply hold;
    };
    const std::vector<Case> cases = {{"contentput", {0, "", {}, 60000}},
                                     {"manifestput", {0, "", {}, 0, 60000}},
                                     {"contentdelete", {0, "", {}, 60000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // Removes everything, including the previous case's records and temporary files, so each
        // kill is judged from a fresh home.
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
        std::filesystem::create_directories(saves());
        seedCloud({{"old.sav", "old contents"}}, {SnapshotId("s1")});
        const std::string oldManifest = standIn.state()["manifest"];
        // The record matches the cloud, so both the child's run and the later one are permitted to
        // push.
        recordLastSync({SnapshotId("s1")});
        WriteFile(saves() + "a.sav", "new contents");
        WriteFile(saves() + "b.sav", std::string(5000, 'b'));
        const auto tree = saveTree(saves());
        for (const char* route : {"contentput", "manifestput", "contentdelete"}) standIn.setRoute(route, {{0}});
        // The replies are used in turn: the first request on the route is held and later ones are
        // answered normally. The line above has already cleared the hold of the previous case.
        standIn.setRoute(c.route, {c.hold, {0}});

        const std::string childTmp = home.path() + "/tmp";
        std::filesystem::create_directories(childTmp);
        const size_t seen = count(c.route);
        // The shell starts the child in the background and prints its process id, which is the
        // only output. The child's own streams go to /dev/null, as RunCommand would otherwise wait
        // on a pipe the child keeps open. env replaces itself with the test program, so the id
        // stays valid for the kill.
        const auto started = Quarn::Test::RunCommand({"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh",
                                                      "env", std::string(kHomeEnv) + "=" + home.path(),
                                                      std::string(LockServiceStandIn::kSharedEnv) + "=" + standIn.dir(),
                                                      "TMPDIR=" + childTmp, Quarn::Test::SelfPath(),
                                                      "--gtest_filter=Sessions.KilledPushChild"});
        const pid_t pid = std::atoi(started.out.c_str());
        ASSERT_GT(pid, 0);
        // Only remembered here and asserted after the kill, so that a child that never reached the
        // route is not left running.
        const bool reached = waitUntil([&] { return count(c.route) > seen; }, std::chrono::seconds(90));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(reached);
        // Until the process is gone it could still change files or the cloud, and the comparisons
        // below would be unreliable.
        ASSERT_TRUE(waitUntil([&] { return processGone(pid); }));

        // The cloud names the old snapshot or the new one, and holds every content it names.
        const SnapshotId local = calculateSnapshotId(buildFilesMap({saves() + "a.sav", saves() + "b.sav"}));
        nlohmann::json cloud = standIn.state();
        auto manifest = parseManifestXml(cloud["manifest"].get<std::string>());
        ASSERT_TRUE(manifest.isOk());
        const bool isOld = cloud["manifest"] == oldManifest;
        // The manifest is replaced as a whole, so there is no third state: text equal to the old
        // one, or the snapshot of the two local files.
        EXPECT_TRUE(isOld || manifest.peekUnchecked().snapshotId() == local);
        for (const File& file : manifest.peekUnchecked().files) {
            const std::string id = createFileId(file.href);
            ASSERT_EQ(cloud["contents"].count(id), 1u) << id;
            // Computes length and MD5 again from the stored bytes. A content cut short by the kill
            // would be stored under a key it does not match.
            EXPECT_EQ(Quarn::Test::RunPython("import base64,hashlib,sys; d=base64.b64decode(sys.argv[1]); "
                                             "sys.stdout.write('%d-%s' % (len(d), hashlib.md5(d).hexdigest()))",
                                             {cloud["contents"][id].get<std::string>()})
                              .out,
                      id);
        }
        EXPECT_EQ(saveTree(saves()), tree);
        // Killed while it uploaded, the staging copies of the saves stand where the run left them.
        if (std::string(c.route) == "contentput") {
            EXPECT_EQ(stagingFolders().size(), 1u);
        }

        // A new run finishes the work, and takes the killed run's staging folder away.
        clearReports();
        // Removes the hold, which still has the normal reply behind it, so that the second run is
        // not delayed.
        standIn.setRoute(c.route, {{0}});
        startSession(CloudSyncType::PostGameTermination);
        EXPECT_EQ(finish(), SyncStatus::Complete);
        EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
        cloud = standIn.state();
        manifest = parseManifestXml(cloud["manifest"].get<std::string>());
        ASSERT_TRUE(manifest.isOk());
        EXPECT_EQ(manifest.peekUnchecked().snapshotId(), local);
        for (const std::string& folder : {quarnFolder(), ambrelFolder()}) {
            auto stored = loadLocalState(getLastSyncPath(folder, kCloud));
            ASSERT_TRUE(stored.isOk()) << folder;
            // Exactly once: if the killed run had already put its manifest up, the new run has to
            // recognise the snapshot and not append it a second time.
            EXPECT_TRUE(std::count(stored.peekUnchecked().history.begin(), stored.peekUnchecked().history.end(),
                                   local) == 1)
                    << folder;
        }
    }
}

}  // namespace

namespace {

using vel::domain::model::cloudsync::CloudSyncConflictResolution;

// A manifest file holding `text` under each of the given paths.
File cloudFile(const std::string& text, const std::vector<std::string>& paths, const std::string& key,
               const std::string& md5) {
    // The second time is 100 seconds after the first, so that a test can tell which of the two a
    // conflict reports as the remote modification time.
    File file{static_cast<int64_t>(text.size()), "content/" + key, md5, {}};
    for (const std::string& path : paths) file.localPaths.push_back({path, 1700000000, 1700000100});
    return file;
}

// Works with clouds whose snapshots relate to the real local files, which decides whether a run
// pulls, pushes or asks. Several tests wipe the home between runs, because records and backups
// left by one run would change the decision of the next.
class Pulls : public Sessions {
protected:
    // Each entry is one content with all the paths that share it. The caller's contents take
    // precedence: a key already present keeps its bytes, which lets a test store wrong ones, and
    // with seedContents off nothing is added, so a content can be missing.
    void seedFiles(const std::vector<std::pair<std::string, std::vector<std::string>>>& files,
                   const std::vector<SnapshotId>& snapshots, std::map<std::string, std::string> contents = {},
                   bool seedContents = true) {
        Manifest manifest;
        for (const auto& [text, paths] : files) {
            manifest.files.push_back(cloudFile(text, paths, contentKey(text), base64Md5(text)));
            if (seedContents && contents.count(contentKey(text)) == 0) contents[contentKey(text)] = text;
        }
        manifest.snapshots = snapshots;
        standIn.seed(writeManifestXml(manifest), contents);
    }
    // Describes the files as they are at the time of the call. A test that rewrites a save
    // afterwards keeps the earlier snapshot as the state last synced.
    SnapshotId localSnapshot(const std::unordered_set<std::string>& paths) {
        return calculateSnapshotId(buildFilesMap(paths));
    }
    size_t warned(const std::string& reason) const {
        size_t n = 0;
        for (const auto& event : services.telemetry.events()) {
            // value() falls back to an empty text when an event has no estr, so events without a
            // reason do not disturb the count.
            n += event.getTaxonomy() == "game.cloud.warn" && event.getParams().value("estr", "") == reason;
        }
        return n;
    }
};

// The cloud's history starts with this machine's snapshot and continues, so the local saves are
// known to the cloud and may be replaced without a question. No last sync is recorded.
TEST_F(Pulls, ACloudAheadOfTheLocalSavesIsPulledOverABackup) {
    // The rule now matches every name, so keep.tmp is spared by the ignored extension alone. Were
    // it treated as a save, the pull would delete it as a file the cloud lacks.
    criteria->includeRules = {{saves(), saves() + "*"}};
    criteria->ignoredExtensions = {".tmp"};
    WriteFile(saves() + "mine.sav", "played here");
    WriteFile(saves() + "gone.sav", "the cloud dropped this");
    WriteFile(saves() + "keep.tmp", "ignored");
    const SnapshotId local = localSnapshot({saves() + "mine.sav", saves() + "gone.sav"});
    const auto before = saveTree(saves());
    // The cloud went on from this machine's snapshot: one content under two paths, one in a new folder.
    const std::vector<SnapshotId> history{local, SnapshotId("s2")};
    seedFiles(
            {{"shared", {"%Home%/Saves/mine.sav", "%Home%/Saves/deep/er/copy.sav"}}, {"other", {"%Home%/Saves/b.sav"}}},
            history);
    const nlohmann::json cloud = standIn.state();
    // The first download is held long enough to look at the disk before content arrives.
    standIn.setRoute("contentget", {{0, "", {}, 1500}, {0}});
    startSession(CloudSyncType::PreGameLaunch);
    ASSERT_TRUE(waitUntil([&] { return count("contentget") == 1; }));
    // The backup stands before the first content arrives.
    EXPECT_TRUE(std::filesystem::is_regular_file(getBackupPath(ambrelFolder(), kCloud)));
    EXPECT_TRUE(std::filesystem::is_regular_file(getBackupPath(quarnFolder(), kCloud)));
    EXPECT_EQ(finish(), SyncStatus::Complete);

    EXPECT_EQ(ReadFile(saves() + "mine.sav"), "shared");
    EXPECT_EQ(ReadFile(saves() + "deep/er/copy.sav"), "shared");
    EXPECT_EQ(ReadFile(saves() + "b.sav"), "other");
    EXPECT_FALSE(std::filesystem::exists(saves() + "gone.sav"));
    EXPECT_EQ(ReadFile(saves() + "keep.tmp"), "ignored");
    // Three paths but two contents: "shared" is fetched once and written to both of its places.
    EXPECT_EQ(count("contentget"), 2u);
    EXPECT_EQ(count("contentput") + count("manifestput") + count("contentdelete") + count("promotetowritelock"), 0u);
    EXPECT_EQ(standIn.state(), cloud);
    for (const std::string& folder : {ambrelFolder(), quarnFolder()}) {
        auto stored = loadLocalState(getLastSyncPath(folder, kCloud));
        ASSERT_TRUE(stored.isOk()) << folder;
        EXPECT_EQ(stored.peekUnchecked().history, history) << folder;
    }

    // The backup gives the saves of before the pull back.
    CloudSyncInputParams params{kCloud, CloudSyncType::PreGameLaunch, criteria, quarnFolder(), ambrelFolder()};
    // Success and NoAction both pass here. The comparison below covers the files that existed
    // before the pull, whether or not others remain beside them.
    EXPECT_NE(restoreLocalStateBackup(kUser.userId, params),
              vel::domain::model::cloudsync::BackupRestorationResult::Error);
    for (const auto& [path, text] : before) EXPECT_EQ(ReadFile(path), text) << path;

    // A second run finds the cloud's snapshot on disk and downloads nothing.
    clearReports();
    // The restore put the old saves back, so the disk is brought by hand to what the cloud holds.
    // remove() accepts a file that is already missing.
    for (const char* path : {"mine.sav", "deep/er/copy.sav", "b.sav"}) std::filesystem::remove(saves() + path);
    std::filesystem::remove(saves() + "gone.sav");
    WriteFile(saves() + "mine.sav", "shared");
    WriteFile(saves() + "deep/er/copy.sav", "shared");
    WriteFile(saves() + "b.sav", "other");
    recordLastSync(history);
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    // Still the two downloads of the first run, as equal snapshots need no content.
    EXPECT_EQ(count("contentget"), 2u);
}

// A pull that fails while fetching may not touch the saves or the record, so that the next run
// decides from the same facts. The backup is already there by then, as it is written before the
// first download.
TEST_F(Pulls, TheEndsOfAPull) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> contents;  // the storage, in place of the manifest's
        SyncStatus status;
    };
    // The first case stores other bytes under the right key, which fails the check against the
    // manifest's size and hash. The second stores an unrelated key, so the request itself fails.
    // The statuses keep the two apart.
    const std::vector<Case> cases = {
            {"wrong bytes", {{contentKey("cloud"), "not the cloud's bytes"}}, SyncStatus::CorruptedDataError},
            {"a content that is gone", {{"0-none", ""}}, SyncStatus::CloudServerError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearReports();
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
        std::filesystem::create_directories(saves());
        WriteFile(saves() + "a.sav", "local");
        const SnapshotId local = localSnapshot({saves() + "a.sav"});
        recordLastSync({local});
        const std::string lastSync = ReadFile(getLastSyncPath(ambrelFolder(), kCloud));
        // The last argument keeps seedFiles from adding the correct content, which would hide the
        // missing one.
        seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {local, SnapshotId("s2")}, c.contents, false);
        startSession(CloudSyncType::PreGameLaunch);
        EXPECT_EQ(finish(), c.status);
        EXPECT_EQ(ReadFile(saves() + "a.sav"), "local");
        EXPECT_EQ(ReadFile(getLastSyncPath(ambrelFolder(), kCloud)), lastSync);
        EXPECT_TRUE(std::filesystem::is_regular_file(getBackupPath(ambrelFolder(), kCloud)));
    }

    // The manifest names a hash that is no base64: nothing is downloaded.
    clearReports();
    Manifest manifest;
    // "!!" contains no base64 character. The manifest is refused before a download starts, so the
    // number of content requests must not grow, although the stored content is correct.
    manifest.files.push_back(cloudFile("cloud", {"%Home%/Saves/a.sav"}, contentKey("cloud"), "!!"));
    manifest.snapshots = {localSnapshot({saves() + "a.sav"}), SnapshotId("s3")};
    standIn.seed(writeManifestXml(manifest), {{contentKey("cloud"), "cloud"}});
    const size_t gets = count("contentget");
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::CorruptedDataError);
    EXPECT_EQ(count("contentget"), gets);
    EXPECT_EQ(ReadFile(saves() + "a.sav"), "local");
}

// The backup is the only way back from a pull, so a run that cannot write one has to end before it
// downloads anything.
TEST_F(Pulls, ABackupThatCannotBeWrittenStopsThePull) {
    WriteFile(saves() + "a.sav", "local");
    const auto before = saveTree(saves());
    seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {localSnapshot({saves() + "a.sav"}), SnapshotId("s2")});
    // The backup's folder cannot be made.
    std::filesystem::create_directories(home.path() + "/Library/Application Support");
    WriteFile(home.path() + "/Library/Application Support/Ambrel", "not a folder");
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::CorruptedDataError);
    EXPECT_EQ(count("contentget"), 0u);
    EXPECT_EQ(saveTree(saves()), before);
}

// One content is offered under five paths. The four refused ones are skipped one by one, and the
// run still completes and writes the fifth.
TEST_F(Pulls, PathsTheCriteriaWouldNeverSelectAreNotWritten) {
    const std::string outside = home.path() + "/outside/";
    std::filesystem::create_directories(outside);
    std::filesystem::create_symlink(outside, saves() + "link");
    WriteFile(saves() + "a.sav", "local");
    // An absolute path, one that climbs out of the home, one that leads through a link inside the
    // save folder, and one with a name the include rule does not select. The third looks like an
    // ordinary save until the link is followed.
    const std::vector<std::string> refused = {outside + "x.sav", "%Home%/../../x.sav", "%Home%/Saves/link/y.sav",
                                              "%Home%/Saves/notes.txt"};
    std::vector<std::string> paths = refused;
    paths.push_back("%Home%/Saves/good.sav");
    seedFiles({{"cloud", paths}}, {localSnapshot({saves() + "a.sav"}), SnapshotId("s2")});
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(ReadFile(saves() + "good.sav"), "cloud");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists(saves() + "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/../x.sav"));
    // One log line and one telemetry warning for each refused path, 4 of each here.
    EXPECT_EQ(logged("[CloudSync] Skipping remote path outside the save folders"), refused.size());
    EXPECT_EQ(warned("remote path outside the save folders"), refused.size());
}

// Changing the owner of a file needs root, so the test is skipped otherwise. A run as root would
// by itself create files owned by root, which the player's account might then be unable to change.
TEST_F(Pulls, WhatAPullMakesBelongsToTheSaveFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    WriteFile(saves() + "a.sav", "local");
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(saves().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((saves() + "a.sav").c_str(), 65534, 65534), 0);
    seedFiles({{"cloud", {"%Home%/Saves/a.sav", "%Home%/Saves/new/b.sav"}}},
              {localSnapshot({saves() + "a.sav"}), SnapshotId("s2")});
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    // Covers a file that was replaced, a folder that was created and a file within it, since each
    // is made at a different step of the pull.
    for (const std::string& path : {saves() + "a.sav", saves() + "new", saves() + "new/b.sav"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 65534u) << path;
        EXPECT_EQ(info.st_gid, 65534u) << path;
    }
}

// The same conflict is answered in three ways: taking the cloud changes the disk only, keeping the
// local saves changes the cloud only, and cancelling changes neither.
TEST_F(Pulls, ConflictsWaitForTheUserAndEachAnswerContinuesTheRun) {
    struct Case {
        CloudSyncConflictResolution answer;
        SyncStatus status;
        std::string localAfter;  // of a.sav
        bool cloudChanged;
    };
    for (const Case& c :
         std::vector<Case>{{CloudSyncConflictResolution::UseRemoteData, SyncStatus::Complete, "cloud", false},
                           {CloudSyncConflictResolution::UseLocalData, SyncStatus::Complete, "local", true},
                           {CloudSyncConflictResolution::Cancel, SyncStatus::Canceled, "local", false}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        clearReports();
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
        std::filesystem::create_directories(saves());
        WriteFile(saves() + "a.sav", "local");
        // Neither history holds the other side's snapshot.
        recordLastSync({SnapshotId("s0")});
        // The record says s0 and the cloud knows s1 and s2, so no snapshot links the two sides and
        // neither can be called the newer.
        seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1"), SnapshotId("s2")});
        const nlohmann::json cloud = standIn.state();
        const size_t before = routes().size();
        startSession(CloudSyncType::PreGameLaunch);
        ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
        const SyncStatusUpdate reported = reports().front();
        EXPECT_EQ(reported.status, SyncStatus::Conflict);
        // This is the later of the two times cloudFile writes. The local time comes from a file
        // just written, so it can only be checked for being set.
        EXPECT_EQ(reported.remoteLastModified, 1700000100u);
        EXPECT_GT(reported.localLastModified, 0u);
        // The report changed nothing.
        EXPECT_EQ(routes().size() - before, 2u);
        EXPECT_EQ(standIn.state(), cloud);
        EXPECT_EQ(ReadFile(saves() + "a.sav"), "local");
        onQueue([&] {
            // The listener keeps the session on a conflict; the check guards the call below
            // against a run that ended early.
            ASSERT_NE(session, nullptr);
            session->resolveConflict(c.answer);
        });
        ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }, std::chrono::seconds(90)));
        EXPECT_EQ(reports().back().status, c.status);
        EXPECT_EQ(ReadFile(saves() + "a.sav"), c.localAfter);
        EXPECT_EQ(standIn.state() != cloud, c.cloudChanged);
    }

    // Without a local history the flag lets the cloud win.
    clearReports();
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
    std::filesystem::create_directories(saves());
    WriteFile(saves() + "a.sav", "local");
    // The home was wiped and no last sync is written, so this is the case without a local history,
    // which the flag set next decides.
    seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1"), SnapshotId("s2")});
    config().set("flags.ignoreLocalStateWithoutHistory", true, vel::config::ConfigScope::App);
    startSession(CloudSyncType::PreGameLaunch);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(ReadFile(saves() + "a.sav"), "cloud");
    config().set("flags.ignoreLocalStateWithoutHistory", false, vel::config::ConfigScope::App);
}

// While a run after a game may push, it does not fetch. It has to leave a newer cloud alone even
// where a run before a game would pull it.
TEST_F(Pulls, AfterAGameTheCloudIsNeverPulledNorPushedOver) {
    // The cloud went on from this machine's unchanged saves: nothing is sent.
    WriteFile(saves() + "a.sav", "local");
    const SnapshotId local = localSnapshot({saves() + "a.sav"});
    recordLastSync({SnapshotId("s0"), local});
    // The local snapshot is in the middle of the cloud's history: the cloud is one step ahead and
    // nothing was played here. Both sides can stay as they are, so the run completes with no
    // question.
    seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s0"), local, SnapshotId("s2")});
    const nlohmann::json cloud = standIn.state();
    startSession(CloudSyncType::PostGameTermination);
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(routes(), (std::vector<std::string>{"write", "manifestget", "delete"}));
    EXPECT_EQ(ReadFile(saves() + "a.sav"), "local");
    EXPECT_EQ(standIn.state(), cloud);

    // A conflict after a game waits even in cloud-gaming mode with the counter on, and an answer
    // after the lock was lost is refused.
    clearReports();
    vel::services::settings::setLunaMode();
    config().set("features.Cloud_Conflict_Resolution", true, vel::config::ConfigScope::App);
    // Before a game a maximum of 0 settles a conflict without asking, as
    // TheConflictCounterOfCloudGaming shows. After a game the same settings must still ask.
    config().set("app.maxCloudConflictCountForDefaultResolution", 0, vel::config::ConfigScope::App);
    WriteFile(saves() + "a.sav", "changed locally");
    standIn.setRoute("write", {lockWithTtl(31)});
    // The extension is refused for good, so the lock granted for 31 seconds is lost while the run
    // waits for the user.
    standIn.setRoute("extend", {{404, "no such lock"}});
    startSession(CloudSyncType::PostGameTermination);
    ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
    EXPECT_EQ(reports().front().status, SyncStatus::Conflict);
    // The answer has to come after the loss, so the test waits for the log line that marks it.
    ASSERT_TRUE(waitUntil([&] { return logged("[CloudSync] Failed to extend lock.") > 0; }, std::chrono::seconds(60)));
    onQueue([&] { session->resolveConflict(CloudSyncConflictResolution::UseLocalData); });
    ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports().back().status, SyncStatus::UnavailableLock);
    // Totals over both runs of this test: neither moved a content or a manifest in either
    // direction.
    EXPECT_EQ(count("contentput") + count("manifestput") + count("contentdelete") + count("contentget"), 0u);
    EXPECT_EQ(standIn.state(), cloud);
    EXPECT_FALSE(std::filesystem::exists(getSyncCountPath(quarnFolder(), kCloud, kUser.userId)));
}

// In this mode a conflict is put to the user only a limited number of times, counted in a file for
// each cloud and user. Once the limit is reached, the cloud's data is taken without a question.
TEST_F(Pulls, TheConflictCounterOfCloudGaming) {
    vel::services::settings::setLunaMode();
    config().set("features.Cloud_Conflict_Resolution", true, vel::config::ConfigScope::App);
    const std::string counter = getSyncCountPath(quarnFolder(), kCloud, kUser.userId);
    const auto conflictRun = [&] {
        clearReports();
        std::filesystem::remove_all(saves());
        std::filesystem::remove_all(ambrelFolder());
        // Clears the saves, the records and the backup in ambrelFolder(), but leaves the rest of
        // quarnFolder() alone, since the counter has to survive from one conflict to the next.
        std::filesystem::remove(getLastSyncPath(quarnFolder(), kCloud));
        std::filesystem::create_directories(saves());
        WriteFile(saves() + "a.sav", "local");
        // Luna mode lets a cloud with history win over local saves without one.
        recordLastSync({SnapshotId("s0")});
        seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1"), SnapshotId("s2")});
        startSession(CloudSyncType::PreGameLaunch);
    };
    // The first conflict writes 1 and the second 2. Both are stopped without an answer, so that
    // the conflict stays unsettled and the counter is kept.
    for (const int expected : {1, 2}) {
        conflictRun();
        ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
        EXPECT_EQ(reports().front().status, SyncStatus::Conflict);
        onQueue([&] {
            ASSERT_NE(session, nullptr);
            session->stop();
        });
        ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }));
        EXPECT_EQ(ReadFile(counter), std::to_string(expected));
    }
    // The third conflict pulls, and the completed run removes the counter.
    conflictRun();
    // finish() can be used again: the conflict is settled inside the run, so the completed status
    // is its only report.
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(ReadFile(saves() + "a.sav"), "cloud");
    EXPECT_EQ(logged("[CloudSync] Default cloud sync conflict resolution"), 1u);
    EXPECT_FALSE(std::filesystem::exists(counter));

    // A maximum of 0 pulls at once and never writes the counter.
    config().set("app.maxCloudConflictCountForDefaultResolution", 0, vel::config::ConfigScope::App);
    // With a maximum of 0 the first conflict already meets the limit, so nothing needs counting.
    conflictRun();
    EXPECT_EQ(finish(), SyncStatus::Complete);
    EXPECT_EQ(ReadFile(saves() + "a.sav"), "cloud");
    EXPECT_FALSE(std::filesystem::exists(counter));
}

// A manifest naming a content outside the cloud copy: before a game the run would pull it, after one
// it would delete it from the cloud. Either way the run ends on corrupted data and the storage
// never hears of the path.
TEST_F(Pulls, AManifestHrefOutsideTheCloudCopyIsCorruptedDataAndNeverRequested) {
    // Parent steps, a current-folder step, parent steps written as percent codes in mixed case, a
    // full URL and one without a scheme. All contain the word "escape", which the checks below
    // search for in each request.
    const std::vector<std::string> hrefs = {"../../../escape-href",           "content/../../../escape-href",
                                            "content/./escape-href",          "content/%2e%2E/escape-href",
                                            "http://127.0.0.1:1/escape-href", "//127.0.0.1:1/escape-href"};
    for (const CloudSyncType type : {CloudSyncType::PreGameLaunch, CloudSyncType::PostGameTermination}) {
        for (const std::string& href : hrefs) {
            SCOPED_TRACE(href + (type == CloudSyncType::PreGameLaunch ? " before a game" : " after a game"));
            clearReports();
            for (const auto& entry : std::filesystem::directory_iterator(home.path()))
                std::filesystem::remove_all(entry);
            std::filesystem::create_directories(saves());
            WriteFile(saves() + "a.sav", "local");
            // Taken before the save is rewritten for the post-game case, so it stays the state
            // both sides have already seen.
            const SnapshotId local = localSnapshot({saves() + "a.sav"});
            // After a game the cloud is the one this machine last saw, so the push would go over it.
            recordLastSync({local, SnapshotId("s2")});
            // Changes the disk after the record was made. The run then has something to push, and
            // would have to delete the contents its new manifest no longer names.
            if (type == CloudSyncType::PostGameTermination) WriteFile(saves() + "a.sav", "played since");
            Manifest manifest;
            manifest.files.push_back(
                    cloudFile("cloud", {"%Home%/Saves/b.sav"}, contentKey("cloud"), base64Md5("cloud")));
            // The bad entry comes second, after a valid one. The run must look through the whole
            // manifest before it acts, or it would already have requested the first content.
            manifest.files.push_back(cloudFile("hostile", {"%Home%/Saves/c.sav"}, "", base64Md5("hostile")));
            manifest.files.back().href = href;
            manifest.snapshots = {local, SnapshotId("s2")};
            // Seeds the valid entry's content, so a missing content cannot be the reason for the
            // error status.
            standIn.seed(writeManifestXml(manifest), {{contentKey("cloud"), "cloud"}});
            const nlohmann::json cloud = standIn.state();
            const size_t before = routes().size();
            const size_t warnedBefore = warned("remote href outside the cloud copy");
            const auto tree = saveTree(saves());

            startSession(type);
            EXPECT_EQ(finish(), SyncStatus::CorruptedDataError);
            const auto requests = standIn.requests();
            // Checks path and body as well as the route, because a permitted request could still
            // carry the name along.
            for (size_t i = before; i < requests.size(); ++i) {
                EXPECT_TRUE(requests[i].route == "read" || requests[i].route == "write" ||
                            requests[i].route == "manifestget" || requests[i].route == "delete")
                        << requests[i].route << " " << requests[i].path;
                EXPECT_EQ(requests[i].path.find("escape"), std::string::npos) << requests[i].path;
                EXPECT_EQ(requests[i].body.find("escape"), std::string::npos) << requests[i].body;
            }
            // standIn sees only what is sent to it. The client's own list also covers requests
            // that would have gone to another host.
            for (const auto& sent : http().sent()) EXPECT_EQ(sent.url.find("escape"), std::string::npos) << sent.url;
            EXPECT_EQ(standIn.state(), cloud);
            EXPECT_EQ(saveTree(saves()), tree);
            EXPECT_EQ(warned("remote href outside the cloud copy") - warnedBefore, 1u);
        }
    }
}

// A pull killed on its way; started by the test below in a process of its own. With
// QUARN_CLOUDSYNC_HOLD_DELETE=1, the first local deletion marks <home>/deleting and waits there.
TEST_F(Pulls, KilledPullChild) {
    if (std::getenv(kHomeEnv) == nullptr) GTEST_SKIP() << "run by Pulls.AKilledPullLeavesItsBackupAndTheCloudWhole";
    // Read in the child only, as an ordinary run has already skipped. The value must be "1", so
    // the parent can pass 0 to leave the hook out.
    if (const char* hold = std::getenv("QUARN_CLOUDSYNC_HOLD_DELETE"); hold != nullptr && std::string(hold) == "1") {
        // The marker path is copied into the hook, which then does not depend on the fixture.
        // Steps other than a removal pass through without delay.
        setSaveFileStepHook([marker = home.path() + "/deleting"](SaveFileStep step, const std::string&) {
            if (step != SaveFileStep::Removing) return;
            WriteFile(marker, "");
            // pause() returns after a handled signal, so the loop is what keeps the deletion from
            // going ahead until the process is killed.
            for (;;) ::pause();
        });
    }
    startSession(CloudSyncType::PreGameLaunch);
    finish();
}

// The kill comes either before a content has arrived or after all of them are written and the
// first deletion is about to start. In both cases the backup has to undo the pull, and a new run
// has to finish it.
TEST_F(Pulls, AKilledPullLeavesItsBackupAndTheCloudWhole) {
    struct Case {
        const char* name;
        bool holdDeletion;  // else the first content GET is held
    };
    for (const Case& c : std::vector<Case>{{"during a content GET", false}, {"while finishPull deletes", true}}) {
        SCOPED_TRACE(c.name);
        clearReports();
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
        std::filesystem::create_directories(saves());
        WriteFile(saves() + "a.sav", "played here");
        WriteFile(saves() + "gone.sav", "the cloud dropped this");
        // Not selected by the include rule, so it must survive the pull, the restore and the
        // second run.
        WriteFile(saves() + "notes.txt", "no save");
        const SnapshotId local = localSnapshot({saves() + "a.sav", saves() + "gone.sav"});
        recordLastSync({local});
        const auto before = saveTree(saves());
        seedFiles({{"from the cloud", {"%Home%/Saves/a.sav"}}, {"new", {"%Home%/Saves/new/b.sav"}}},
                  {local, SnapshotId("s2")});
        const nlohmann::json cloud = standIn.state();
        // The first reply is either the normal one, when the hook does the holding, or a long
        // delay. Later downloads are answered normally.
        standIn.setRoute("contentget", {c.holdDeletion ? StandInReply{0} : StandInReply{0, "", {}, 60000}, {0}});

        const std::string childTmp = home.path() + "/tmp";
        const std::string marker = home.path() + "/deleting";
        std::filesystem::create_directories(childTmp);
        const size_t gets = count("contentget");
        const size_t requests = routes().size();
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh", "env",
                 std::string(kHomeEnv) + "=" + home.path(),
                 std::string(LockServiceStandIn::kSharedEnv) + "=" + standIn.dir(), "TMPDIR=" + childTmp,
                 std::string("QUARN_CLOUDSYNC_HOLD_DELETE=") + (c.holdDeletion ? "1" : "0"), Quarn::Test::SelfPath(),
                 "--gtest_filter=Pulls.KilledPullChild"});
        const pid_t pid = std::atoi(started.out.c_str());
        ASSERT_GT(pid, 0);
        // Each case has its own sign that the child is at the intended point: the marker file, or
        // a content request beyond those counted before.
        const bool reached =
                waitUntil([&] { return c.holdDeletion ? std::filesystem::exists(marker) : count("contentget") > gets; },
                          std::chrono::seconds(90));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(waitUntil([&] { return processGone(pid); }));

        // The cloud is as it was: only the read lock and reads reached it.
        EXPECT_EQ(standIn.state(), cloud);
        const auto all = routes();
        // No release is among the permitted routes, because a killed run cannot send one.
        for (size_t i = requests; i < all.size(); ++i) {
            EXPECT_TRUE(all[i] == "read" || all[i] == "manifestget" || all[i] == "authorize" || all[i] == "contentget")
                    << all[i];
        }
        // Killed before the first deletion, after the downloads or before any arrived.
        EXPECT_EQ(ReadFile(saves() + "a.sav"), c.holdDeletion ? "from the cloud" : "played here");
        // Deletions come last in a pull, so the file the cloud dropped is still there at both
        // points.
        EXPECT_TRUE(std::filesystem::exists(saves() + "gone.sav"));

        // The backup gives back the saves of before the pull, byte for byte, and nothing else.
        const auto killed = saveTree(saves());
        CloudSyncInputParams params{kCloud, CloudSyncType::PreGameLaunch, criteria, quarnFolder(), ambrelFolder()};
        EXPECT_NE(restoreLocalStateBackup(kUser.userId, params),
                  vel::domain::model::cloudsync::BackupRestorationResult::Error);
        // Equality of the whole tree also means that new/b.sav, which the pull had already written
        // in the second case, is taken away by the restore.
        EXPECT_EQ(saveTree(saves()), before);

        // The next run before a game starts from the disk as the kill left it.
        std::filesystem::remove_all(saves());
        // The restore has just changed the disk, so the tree saved right after the kill is written
        // back file by file. Otherwise the next run would start from the old saves and never meet
        // the half-finished state.
        for (const auto& [path, bytes] : killed) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            WriteFile(path, bytes);
        }
        clearReports();
        startSession(CloudSyncType::PreGameLaunch);
        EXPECT_EQ(finish(), SyncStatus::Complete);
        EXPECT_EQ(ReadFile(saves() + "a.sav"), "from the cloud");
        EXPECT_EQ(ReadFile(saves() + "new/b.sav"), "new");
        EXPECT_EQ(ReadFile(saves() + "notes.txt"), "no save");
    }
}

// The rows of the decision matrix that the tests above leave out, each from a fresh home with
// 2 s budgets. On every row: a reported conflict changed nothing; the cloud's manifest and
// contents are replaced only when the last sync of this machine saw them, or there was no usable
// cloud; the local saves change only when the cloud's history holds them, or the backup gives
// them back byte for byte.
TEST_F(Pulls, TheRowsOfTheDecisionMatrix) {
    // A run that cannot read the manifest gives up after these budgets, which keeps a failing row
    // short.
    config().set("cloudsync.retrievalBudget", int64_t{2}, vel::config::ConfigScope::App);
    config().set("cloudsync.preGameRetrievalBudget", int64_t{2}, vel::config::ConfigScope::App);
    // The requests of the row under way.
    size_t base = 0;
    const auto seen = [&] {
        // The lower of the two numbers keeps the start within the list, so the iterator cannot
        // pass the end.
        const auto all = routes();
        return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(base, all.size())), all.end());
    };
    const auto n = [&](const std::string& route) {
        const auto all = seen();
        return static_cast<size_t>(std::count(all.begin(), all.end(), route));
    };
    struct Row {
        const char* name;
        CloudSyncType type;
        std::function<void()> arrange;  // the saves, the record of the last sync and the cloud
        SyncStatus status;              // of the first report
        std::function<void()> check;
    };
    const auto snapshotOf = [&](const std::map<std::string, std::string>& tree) {
        std::unordered_set<std::string> paths;
        for (const auto& [path, bytes] : tree) paths.insert(path);
        // An empty folder gives an empty id and not the snapshot of zero files. The holds check
        // below refuses empty ids, so having no saves never counts as known to a history.
        return paths.empty() ? SnapshotId() : localSnapshot(paths);
    };
    const auto cloudSnapshot = [&] {
        const nlohmann::json cloud = standIn.state();
        // A missing and an unparsable manifest both give the empty id, which cannot equal the
        // snapshot of real files in a row's check.
        if (cloud["manifest"].is_null()) return SnapshotId();
        auto parsed = parseManifestXml(cloud["manifest"].get<std::string>());
        return parsed.isOk() ? parsed.peekUnchecked().snapshotId() : SnapshotId();
    };
    const std::vector<Row> rows = {
            {"before a game, nothing changed", CloudSyncType::PreGameLaunch,
             [&] {
                 WriteFile(saves() + "a.sav", "same");
                 const SnapshotId local = localSnapshot({saves() + "a.sav"});
                 recordLastSync({SnapshotId("s0"), local});
                 seedFiles({{"same", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s0"), local});
             },
             SyncStatus::Complete,
             [&] {
                 EXPECT_EQ(seen(), (std::vector<std::string>{"read", "manifestget", "delete"}));
             }},
            {"before a game, the local saves changed", CloudSyncType::PreGameLaunch,
             [&] {
                 // The cloud's newest snapshot s1 is also the last one recorded, so only the local
                 // side moved and a push is in order. One content remains afterwards, as "old" has
                 // been replaced.
                 recordLastSync({SnapshotId("s0"), SnapshotId("s1")});
                 seedFiles({{"old", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s0"), SnapshotId("s1")});
                 WriteFile(saves() + "a.sav", "changed");
             },
             SyncStatus::Complete,
             [&] {
                 EXPECT_EQ(cloudSnapshot(), localSnapshot({saves() + "a.sav"}));
                 EXPECT_EQ(standIn.state()["contents"].size(), 1u);
                 EXPECT_EQ(n("contentget"), 0u);
             }},
            {"before a game, no record and nothing anywhere", CloudSyncType::PreGameLaunch,
             [&] { standIn.seed(std::nullopt); }, SyncStatus::Complete,
             [&] {
                 EXPECT_TRUE(standIn.state()["manifest"].is_null());
                 EXPECT_TRUE(saveTree(saves()).empty());
             }},
            {"before a game, no record and the cloud only", CloudSyncType::PreGameLaunch,
             [&] {
                 seedFiles({{"cloud", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1")});
             },
             SyncStatus::Complete, [&] { EXPECT_EQ(ReadFile(saves() + "a.sav"), "cloud"); }},
            {"before a game, no record and equal contents", CloudSyncType::PreGameLaunch,
             [&] {
                 WriteFile(saves() + "a.sav", "same");
                 seedFiles({{"same", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s0"), localSnapshot({saves() + "a.sav"})});
             },
             SyncStatus::Complete,
             [&] {
                 auto stored = loadLocalState(getLastSyncPath(quarnFolder(), kCloud));
                 ASSERT_TRUE(stored.isOk());
                 EXPECT_EQ(stored.peekUnchecked().history,
                           (std::vector<SnapshotId>{SnapshotId("s0"), localSnapshot({saves() + "a.sav"})}));
                 EXPECT_EQ(n("contentget") + n("contentput") + n("manifestput"), 0u);
             }},
            {"before a game, an unparsable manifest", CloudSyncType::PreGameLaunch,
             [&] {
                 WriteFile(saves() + "a.sav", "local");
                 // The text breaks off inside an element and cannot be parsed. The run pushes as
                 // if there were no cloud, but keeps the stored content, because without a
                 // readable manifest it cannot know whether that is still needed.
                 standIn.seed("<manifest><file", {{contentKey("kept"), "kept"}});
             },
             SyncStatus::Complete,
             [&] {
                 EXPECT_EQ(cloudSnapshot(), localSnapshot({saves() + "a.sav"}));
                 EXPECT_EQ(standIn.state()["contents"].count(contentKey("kept")), 1u);
             }},
            {"after a game, an unparsable manifest", CloudSyncType::PostGameTermination,
             [&] {
                 WriteFile(saves() + "a.sav", "local");
                 standIn.seed("<manifest><file", {{contentKey("kept"), "kept"}});
             },
             SyncStatus::Complete,
             [&] {
                 EXPECT_EQ(cloudSnapshot(), localSnapshot({saves() + "a.sav"}));
                 EXPECT_EQ(standIn.state()["contents"].count(contentKey("kept")), 1u);
             }},
            {"after a game, no record against a cloud", CloudSyncType::PostGameTermination,
             [&] {
                 WriteFile(saves() + "a.sav", "local");
                 seedFiles({{"theirs", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1"), SnapshotId("s2")});
             },
             SyncStatus::Conflict, [] {}},
            {"after a game, another device holds the write lock", CloudSyncType::PostGameTermination,
             [&] {
                 WriteFile(saves() + "a.sav", "local");
                 recordLastSync({SnapshotId("s1")});
                 seedFiles({{"theirs", {"%Home%/Saves/a.sav"}}}, {SnapshotId("s1")});
                 // Without the lock the run may not even read the manifest, which this row checks.
                 standIn.setRoute("write", {{409, "locked by another device"}});
             },
             SyncStatus::UnavailableLock, [&] { EXPECT_EQ(n("manifestget"), 0u); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clearReports();
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
        std::filesystem::create_directories(saves());
        // Undoes the lock refusal a row may have set, before the next arrange can set its own.
        for (const char* route : {"read", "write"}) standIn.setRoute(route, {{0}});
        // Set before arrange, which prepares files and the cloud, so the row's list begins with
        // the lock request of its session.
        base = routes().size();
        row.arrange();

        const auto tree = saveTree(saves());
        const nlohmann::json cloud = standIn.state();
        std::vector<SnapshotId> record;
        if (auto last = loadLocalState(getLastSyncPath(ambrelFolder(), kCloud)); last.isOk()) {
            record = last.peekUnchecked().history;
        }
        std::optional<Manifest> before;
        if (!cloud["manifest"].is_null()) {
            if (auto parsed = parseManifestXml(cloud["manifest"].get<std::string>()); parsed.isOk()) {
                before = parsed.peekUnchecked();
            }
        }
        const auto holds = [](const std::vector<SnapshotId>& history, const SnapshotId& id) {
            return !id.get().empty() && std::find(history.begin(), history.end(), id) != history.end();
        };
        // The cloud may be replaced when there is no readable manifest, when it lists no files, or
        // when this machine's record contains its newest snapshot. With a record of s0 and s1 and
        // a cloud at s1 that is true; with no record and a cloud at s2 it is false, and the run
        // has to ask.
        const bool cloudMayGo = !before || before->files.empty() || holds(record, before->snapshotId());
        // The local saves may go when the cloud has passed through exactly that state. For an
        // empty folder this is false, but the restore check at the end skips such rows.
        const bool localMayGo = before && holds(before->snapshots, snapshotOf(tree));

        startSession(row.type);
        ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }, std::chrono::seconds(90)));
        EXPECT_EQ(reports().front().status, row.status);
        if (row.status == SyncStatus::Conflict) {
            EXPECT_EQ(saveTree(saves()), tree);
            EXPECT_EQ(standIn.state(), cloud);
            EXPECT_EQ(n("contentput") + n("manifestput") + n("contentdelete") + n("promotetowritelock"), 0u);
            // Ends the waiting session, since the loop that follows waits for it to be gone.
            onQueue([&] {
                ASSERT_NE(session, nullptr);
                session->stop();
            });
        }
        // finish() is not used because a stopped conflict has two reports. The absence of the
        // session marks the end of a run for all rows alike.
        ASSERT_TRUE(waitUntil([&] {
            bool gone = false;
            onQueue([&] { gone = session == nullptr; });
            return gone;
        }));
        // A pre-game release is not awaited.
        if (row.status != SyncStatus::UnavailableLock) {
            // Each lock taken needs its release. The refused row is left out, as its write request
            // never gave it a lock.
            ASSERT_TRUE(waitUntil([&] { return n("read") + n("write") == n("delete"); }));
        }
        row.check();

        const nlohmann::json after = standIn.state();
        if (after["manifest"] != cloud["manifest"]) {
            EXPECT_TRUE(cloudMayGo) << "the cloud's manifest was replaced";
        }
        for (const auto& [id, bytes] : cloud["contents"].items()) {
            // Looks only for contents that disappeared. New ones are permitted on every row,
            // because an upload by itself takes nothing away.
            if (after["contents"].count(id) == 0) {
                EXPECT_TRUE(cloudMayGo) << "content " << id << " was deleted";
            }
        }
        // The backup is required if something was downloaded, or if the saves changed without the
        // cloud knowing their former state. Rows that began without saves have nothing to give
        // back.
        if (!tree.empty() && (n("contentget") > 0 || (saveTree(saves()) != tree && !localMayGo))) {
            CloudSyncInputParams params{kCloud, row.type, criteria, quarnFolder(), ambrelFolder()};
            EXPECT_NE(restoreLocalStateBackup(kUser.userId, params),
                      vel::domain::model::cloudsync::BackupRestorationResult::Error);
            EXPECT_EQ(saveTree(saves()), tree);
        }
    }
}

}  // namespace
