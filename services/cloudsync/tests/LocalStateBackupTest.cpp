// The local-state backup against python's reading of it: the round trip over a save folder, the
// broken backups python writes, the choice between two candidates, and the key order.

#include "BackupTestKit.h"

#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>

#include <utime.h>

#include <algorithm>

namespace {

using namespace cloudsync_test;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

const UserIdStr kUser("1000");

class LocalStateBackupTest : public ::testing::Test {
protected:
    std::vector<std::string> events(const std::string& taxonomy) const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams().dump());
        }
        return found;
    }
    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }
    LocalState stateOnDisk() const {
        return retrieveLocalState(*home.criteria, CloudId("cloud"), kUser, home.quarn(), home.ambrel());
    }
    std::string backup() const { return home.quarn() + "cloud.back"; }
    // A backup of the files, the save folder then emptied.
    std::string savedBackup(const std::map<std::string, std::string>& files, const std::string& path) {
        home.clearSaves();
        home.write(files);
        EXPECT_TRUE(saveFullLocalStateBackup(stateOnDisk(), path));
        home.clearSaves();
        return path;
    }

    SaveHome home{"quarn-cloudsync-backup"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(LocalStateBackupTest, ARoundTripRestoresBytesAndTimesAndASecondLoadTouchesNothing) {
    const std::string alpha = "alpha bytes";
    const std::string gamma(70000, 'g');  // more than one copy buffer
    home.write({{"a.sav", alpha}, {"b.sav", alpha}, {"sub/c.sav", gamma}, {"x.tmp", "ignored"}, {"e.sav", ""}});
    // Times apart from now, so a restore that sets none shows.
    for (const auto& [name, when] : std::map<std::string, time_t>{
                 {"a.sav", 1500000000}, {"b.sav", 1500000100}, {"sub/c.sav", 1500000200}, {"e.sav", 1500000300}}) {
        const utimbuf times{when, when};
        ASSERT_EQ(::utime((home.game() + name).c_str(), &times), 0);
    }
    const LocalState state = stateOnDisk();
    ASSERT_TRUE(saveFullLocalStateBackup(state, backup()));

    const std::vector<std::string> python = pythonReadsBackup(backup());
    EXPECT_EQ(python,
              (std::vector<std::string>{"magic 0xd7654c6", "version 3", "inner 0xe4dd1243 5", "record 0 " + sha256(""),
                                        "record 11 " + sha256(alpha), "record 70000 " + sha256(gamma), "rest 0"}));

    const auto before = home.saves();
    WriteFile(home.game() + "a.sav", "changed");
    std::filesystem::remove(home.game() + "sub/c.sav");
    std::filesystem::remove(home.game() + "e.sav");
    WriteFile(home.game() + "new.sav", "not in the backup");
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Success);
    EXPECT_EQ(home.saves(), before);
    for (const char* name : {"a.sav", "b.sav", "sub/c.sav", "e.sav"}) {
        SCOPED_TRACE(name);
        const auto cmp = Quarn::Test::RunCommand({"cmp", home.game() + name, "/dev/stdin"}, before.at(name));
        EXPECT_TRUE(cmp.ok()) << cmp.out;
        const auto stat = Quarn::Test::RunCommand({"stat", "-c", "%Y", home.game() + name});
        int64_t recorded = 0;
        for (const auto& [key, file] : state.filesMap) {
            for (const LocalPath& local : file.localPaths) {
                if (local.path == home.game() + name) recorded = local.lastModified;
            }
        }
        EXPECT_EQ(stat.out, std::to_string(recorded) + "\n");
    }
    EXPECT_TRUE(logged(vel::LogSeverity::WARN).empty());

    std::map<std::string, FileFacts> facts;
    for (const auto& [name, bytes] : before) facts[name] = factsOf(home.game() + name);
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::NoAction);
    for (const auto& [name, bytes] : before) EXPECT_EQ(factsOf(home.game() + name), facts[name]) << name;
    EXPECT_TRUE(std::filesystem::exists(backup()));
}

TEST_F(LocalStateBackupTest, BrokenBackupsFailWithTheirReasonAndTouchNothingOrKeepTheBackup) {
    struct Case {
        std::string name;
        std::string python;  // writes argv[1]
        std::string reason;
    };
    const std::vector<Case> cases = {
            {"version 2", "open(p, 'wb').write(struct.pack('>Ii', 0x0D7654C6, 2))",
             "Bad local state backup magic or version. Magic=[0xd7654c6], Version=[2]"},
            {"magic", "open(p, 'wb').write(struct.pack('>Ii', 0x0D7654C7, 3))",
             "Bad local state backup magic or version. Magic=[0xd7654c7], Version=[3]"},
            {"empty", "open(p, 'wb').write(b'')", "Bad local state backup magic or version. Magic=[0x0], Version=[0]"},
            {"inner magic", "open(p, 'wb').write(struct.pack('>IiIi', 0x0D7654C6, 3, 0x12345678, 5))",
             "invalid stream or magic"},
            {"inner version", "open(p, 'wb').write(struct.pack('>IiIi', 0x0D7654C6, 3, 0xE4DD1243, 6))",
             "unsupported version"},
            {"inner cut", "open(p, 'wb').write(struct.pack('>IiIi', 0x0D7654C6, 3, 0xE4DD1243, 5) + b'\\0' * 10)",
             "data stream error"},
    };
    home.write({{"keep.sav", "keep"}});
    const auto before = home.saves();
    const FileFacts facts = factsOf(home.game() + "keep.sav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        const auto wrote = Quarn::Test::RunPython("import struct, sys\np = sys.argv[1]\n" + c.python, {backup()});
        ASSERT_TRUE(wrote.ok()) << wrote.err;
        EXPECT_EQ(restoreBackup(backup(), *home.criteria, kUser, true), BackupRestorationResult::Error);
        EXPECT_EQ(logged(vel::LogSeverity::ERROR),
                  std::vector<std::string>{"[CloudSync] Failed to restore backup of current user [1000], Error: [" +
                                           c.reason + "]"});
        EXPECT_EQ(home.saves(), before);
        EXPECT_EQ(factsOf(home.game() + "keep.sav"), facts);
        EXPECT_TRUE(std::filesystem::exists(backup()));
    }
    services.logger.clear();
    EXPECT_EQ(loadFullLocalStateBackup(kUser, home.quarn() + "absent.back", *home.criteria),
              BackupRestorationResult::Error);
    EXPECT_EQ(
            logged(vel::LogSeverity::ERROR),
            std::vector<std::string>{
                    "[CloudSync] Failed to restore backup of current user [1000], Error: [Failed to open uback file]"});
}

TEST_F(LocalStateBackupTest, ARecordCutShortWarnsOnceRestoresWhatCameBeforeAndKeepsTheBackup) {
    const std::string big(100000, 'b');
    savedBackup({{"small.sav", "small"}, {"big.sav", big}, {"twin1.sav", "twin"}, {"twin2.sav", "twin"}}, backup());
    // Cut inside the last record (big.sav's, the largest size).
    const auto cut = Quarn::Test::RunPython(
            "import os, sys\nos.truncate(sys.argv[1], os.path.getsize(sys.argv[1]) - 40000)", {backup()});
    ASSERT_TRUE(cut.ok()) << cut.err;
    EXPECT_EQ(restoreBackup(backup(), *home.criteria, kUser, true), BackupRestorationResult::Error);
    EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{
                                    {"small.sav", "small"}, {"twin1.sav", "twin"}, {"twin2.sav", "twin"}}));
    const auto warnings = logged(vel::LogSeverity::WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[CloudSync] reading uback filestream amountToRead=[", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("fileSize=[100000]"), std::string::npos) << warnings[0];
    const auto warned = events("game.bkup.warn");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(R"("estr":"reading uback filestream")"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(R"("type":"RestoreBackup")"), std::string::npos) << warned[0];
    EXPECT_EQ(logged(vel::LogSeverity::ERROR), std::vector<std::string>{"[CloudSync] Partial restore of backup [" +
                                                                        backup() + "]: [1] of [4] files not restored"});
    EXPECT_TRUE(std::filesystem::exists(backup()));
}

TEST_F(LocalStateBackupTest, AnUnreadableFileIsStoredAsMinusOneAndSkippedOnRestore) {
    home.write({{"ok.sav", "fine"}});
    LocalState state = stateOnDisk();
    // An entry whose file went before the backup was written.
    state.filesMap.emplace("3-00", File{3, "content/3-00", "AAAA", {{home.game() + "gone.sav", 1, 2}}});
    ASSERT_TRUE(saveFullLocalStateBackup(state, backup()));
    EXPECT_EQ(pythonReadsBackup(backup()),
              (std::vector<std::string>{"magic 0xd7654c6", "version 3", "inner 0xe4dd1243 5", "record -1 -",
                                        "record 4 " + sha256("fine"), "rest 0"}));
    home.clearSaves();
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Error);
    EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"ok.sav", "fine"}}));
    EXPECT_EQ(logged(vel::LogSeverity::WARN),
              std::vector<std::string>{"[CloudSync] Could not copy from temporary backup err=[2] path=[" + home.game() +
                                       "gone.sav]"});
}

TEST_F(LocalStateBackupTest, TheNewerOfTwoCandidatesIsRestoredPathAOnEqualSecondsAndBothGo) {
    const std::string pathA = home.quarn() + "cloud.back";
    const std::string pathB = home.ambrel() + "cloud.back";
    struct Case {
        time_t timeA, timeB;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{1000, 2000, "B"}, {2000, 1000, "A"}, {1500, 1500, "A"}}) {
        SCOPED_TRACE(c.expected + " " + std::to_string(c.timeA));
        savedBackup({{"which.sav", "A"}}, pathA);
        savedBackup({{"which.sav", "B"}}, pathB);
        const utimbuf a{c.timeA, c.timeA};
        const utimbuf b{c.timeB, c.timeB};
        ASSERT_EQ(::utime(pathA.c_str(), &a), 0);
        ASSERT_EQ(::utime(pathB.c_str(), &b), 0);
        EXPECT_EQ(loadBackup(kUser, pathA, pathB, *home.criteria, true), BackupRestorationResult::Success);
        EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"which.sav", c.expected}}));
        EXPECT_FALSE(std::filesystem::exists(pathA));
        EXPECT_FALSE(std::filesystem::exists(pathB));
    }
    EXPECT_EQ(getLatestLocalBackupTimestamp(CloudId("cloud"), home.quarn(), home.ambrel()), 0u);
    savedBackup({{"which.sav", "A"}}, pathA);
    const utimbuf a{1234, 1234};
    ASSERT_EQ(::utime(pathA.c_str(), &a), 0);
    EXPECT_EQ(getLatestLocalBackupTimestamp(CloudId("cloud"), home.quarn(), home.ambrel()), 1234u);
    // Kept: restoreLocalStateBackup never deletes.
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::Success);
    EXPECT_TRUE(std::filesystem::exists(pathA));
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::NoAction);

    services.logger.clear();
    std::filesystem::remove(pathA);
    EXPECT_EQ(loadBackup(kUser, pathA, pathB, *home.criteria, true), BackupRestorationResult::Success);
    EXPECT_EQ(logged(vel::LogSeverity::INFO),
              std::vector<std::string>{"[CloudSync] No backup found for current user [1000]"});
}

TEST_F(LocalStateBackupTest, KeysSortBySizeThenBytesAndAKeyWithoutANumberSortsAsZero) {
    LocalState state;
    for (const char* key : {"10-aa", "9-zz", "9-aa", "abc", "x-1", "0010-ab"}) state.filesMap[key] = File{};
    EXPECT_EQ(sortedFileKeys(state), (std::vector<std::string>{"abc", "x-1", "9-aa", "9-zz", "0010-ab", "10-aa"}));
    std::vector<std::string> errors = events("game.bkup.erro");
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                              R"({"cloud_id":"","estr":"Failed to parse x","extra_ctx":"x-1","type":"Fingerprint"})",
                              R"({"cloud_id":"","estr":"could not split -","extra_ctx":"abc","type":"Fingerprint"})"}));
}

}  // namespace
