// The user swap on real folders: the user files as python reads them, the table of runs, swaps
// killed part way, and what a planted link or a hostile path can reach.

#include "BackupTestKit.h"

#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/UserSwap.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <set>

namespace {

using namespace cloudsync_test;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

const UserIdStr kA("userA");
const UserIdStr kB("userB");
// Both users have a shared.sav with different bytes, so a file left over from the wrong user shows
// up. A's other names are unknown to B, which shows whether they were removed, and deep/ covers a
// file in a subfolder.
const std::map<std::string, std::string> kFilesOfA = {
        {"a.sav", "A's own"}, {"shared.sav", "A's shared"}, {"deep/slot.sav", std::string(100, 'a')}};
const std::map<std::string, std::string> kFilesOfB = {{"b.sav", "B's own"}, {"shared.sav", "B's shared"}};

// "version user" as python reads a user file, "absent" without one.
std::string pythonReadsUser(const std::string& path) {
    if (!std::filesystem::exists(path)) return "absent";
    // The layout is a big-endian signed version, an unsigned length in bytes, then the name in
    // UTF-16 big-endian without a terminator. For userA that is 4 + 4 + 10 = 18 bytes. The closing
    // assert makes the run fail on trailing bytes.
    const auto run = Quarn::Test::RunPython(R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
version = struct.unpack('>i', data[0:4])[0]
n = struct.unpack('>I', data[4:8])[0]
print('%d %s' % (version, data[8:8 + n].decode('utf-16-be')))
assert len(data) == 8 + n
)PY",
                                            {path});
    EXPECT_TRUE(run.ok()) << run.err;
    return run.out.substr(0, run.out.find('\n'));
}

// Writes the layout without going through saveUser, so a test can plant a version or a name that
// the loader has to refuse.
void pythonWritesUser(const std::string& path, int version, const std::string& user) {
    const auto run = Quarn::Test::RunPython(R"PY(
import struct, sys
text = sys.argv[3].encode('utf-16-be')
open(sys.argv[1], 'wb').write(struct.pack('>iI', int(sys.argv[2]), len(text)) + text)
)PY",
                                            {path, std::to_string(version), user});
    EXPECT_TRUE(run.ok()) << run.err;
}

class UserSwapTest : public ::testing::Test {
protected:
    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }
    // Counts lines equal to the whole text, over everything logged since the logger was last
    // cleared.
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        const auto lines = logged(severity);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
    std::vector<std::string> events() const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events())
            found.push_back(event.getTaxonomy() + " " + event.getParams().dump());
        return found;
    }
    std::string userFile(const std::string& folder) const { return folder + "cloud.user"; }
    // For userA the file is userA-cloud.uback. The user id becomes part of a file name, which is
    // why ids such as ../x must be refused.
    std::string backupOf(const std::string& folder, const UserIdStr& user) const {
        return folder + user.get() + "-cloud.uback";
    }
    // The quarn folder's file comes first, then the ambrel folder's; a swap that ends well leaves
    // both naming the same user.
    std::vector<std::string> users() const {
        return {pythonReadsUser(userFile(home.quarn())), pythonReadsUser(userFile(home.ambrel()))};
    }
    // This writes both files and sends one CopyFile event, which therefore leads the event list of
    // a test that calls it.
    void lastUser(const UserIdStr& user) { saveUser(userFile(home.ambrel()), userFile(home.quarn()), user, kCloud); }
    void lastSync(const std::string& folder, const UserIdStr& user) {
        // The state is gathered from the saves on disk at this moment, so write the saves before
        // calling this.
        LocalState state =
                retrieveLocalState(*home.criteria, kCloud, user, home.quarn() + "none", home.ambrel() + "none");
        ASSERT_TRUE(saveLocalState(getLastSyncPath(folder, kCloud), state).isOk());
    }
    // B was swapped out earlier: B's backup in the legacy folder, B's files no longer on disk.
    void backupOfB() {
        // The first clearing keeps other files out of B's backup; the one at the end leaves the
        // backup as the sole place of B's files. Call this before putting A's files on disk, since
        // it would wipe them.
        home.clearSaves();
        home.write(kFilesOfB);
        ASSERT_TRUE(
                saveFullLocalStateBackup(retrieveLocalState(*home.criteria, kCloud, kB, home.quarn(), home.ambrel()),
                                         backupOf(home.ambrel(), kB)));
        home.clearSaves();
    }
    // A synced last, with A's files on disk.
    void aSyncedLast() {
        home.write(kFilesOfA);
        lastUser(kA);
        lastSync(home.quarn(), kA);
        lastSync(home.ambrel(), kA);
    }
    // Every content of A is on disk or a record of A's backup in either folder.
    void expectFilesOfAKept() {
        // The backup is searched by size and hash, not by name: a.sav with its 7 bytes must appear
        // as "record 7" and its digest. The set merges equal records from the two folders, so the
        // count is 1 even when both hold the backup.
        std::set<std::string> kept;
        for (const std::string& folder : {home.quarn(), home.ambrel()}) {
            if (!std::filesystem::exists(backupOf(folder, kA))) continue;
            for (const std::string& line : pythonReadsBackup(backupOf(folder, kA))) kept.insert(line);
        }
        const auto onDisk = home.saves();
        for (const auto& [name, bytes] : kFilesOfA) {
            const auto found = onDisk.find(name);
            // A file of the right name is not enough. After a swap shared.sav is there with B's
            // bytes, and A's 10 bytes must then be found in a backup.
            if (found != onDisk.end() && found->second == bytes) continue;
            EXPECT_EQ(kept.count("record " + std::to_string(bytes.size()) + " " + sha256(bytes)), 1u) << name;
        }
    }
    // Looks at B's files alone; files of A still on disk do not make it false, so it also fits a
    // swap that stopped half way.
    bool filesOfBBack() const {
        const auto onDisk = home.saves();
        for (const auto& [name, bytes] : kFilesOfB) {
            const auto found = onDisk.find(name);
            if (found == onDisk.end() || found->second != bytes) return false;
        }
        return true;
    }
    bool backupOfBKept() const {
        return std::filesystem::exists(backupOf(home.quarn(), kB)) ||
               std::filesystem::exists(backupOf(home.ambrel(), kB));
    }

    const CloudId kCloud{"cloud"};
    SaveHome home{"quarn-cloudsync-swap"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(UserSwapTest, AFirstRunAndTheSameUserSwapNothing) {
    home.write(kFilesOfA);
    const auto saves = home.saves();
    // With neither a user file nor a last sync there is no previous user, so the run just records
    // the current one and leaves the saves alone.
    swapLocalStates(kA, home.params());
    EXPECT_EQ(users(), (std::vector<std::string>{"1 userA", "1 userA"}));
    EXPECT_EQ(events(), std::vector<std::string>{
                                R"(game.bkup.succ {"cloud_id":"cloud","file":"QuarnAppUserFile","type":"CopyFile"})"});

    // The second run must leave both user files as they are. Rewriting them would change their
    // times, and the newer file decides who the last user was.
    const FileFacts quarn = factsOf(userFile(home.quarn()));
    const FileFacts ambrel = factsOf(userFile(home.ambrel()));
    swapLocalStates(kA, home.params());
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "[CloudSync] Last run was the same user, so nothing to swap"), 1u);
    EXPECT_EQ(factsOf(userFile(home.quarn())), quarn);
    EXPECT_EQ(factsOf(userFile(home.ambrel())), ambrel);
    EXPECT_EQ(home.saves(), saves);

    // No user files, but the last syncs name the current user.
    std::filesystem::remove(userFile(home.quarn()));
    std::filesystem::remove(userFile(home.ambrel()));
    // A last sync in one folder is enough to name the previous user when both user files are gone.
    lastSync(home.quarn(), kA);
    swapLocalStates(kA, home.params());
    EXPECT_EQ(users(), (std::vector<std::string>{"1 userA", "1 userA"}));
    EXPECT_EQ(home.saves(), saves);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UserSwapTest, AToBPacksAwayAsFilesRestoresBsAndBackAgain) {
    // B's backup has to be made first, because making it clears the saves.
    backupOfB();
    aSyncedLast();
    swapLocalStates(kB, home.params());
    // The whole map is compared, so a.sav and deep/slot.sav must be gone, not merely B's files
    // present.
    EXPECT_EQ(home.saves(), kFilesOfB);
    EXPECT_EQ(users(), (std::vector<std::string>{"1 userB", "1 userB"}));
    EXPECT_EQ(ReadFile(backupOf(home.quarn(), kA)), ReadFile(backupOf(home.ambrel(), kA)));
    // Once restored, B's backup is deleted from both folders, and the last syncs go too, since
    // they describe A's saves.
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.quarn(), kB)));
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.ambrel(), kB)));
    EXPECT_FALSE(std::filesystem::exists(getLastSyncPath(home.quarn(), kCloud)));
    EXPECT_FALSE(std::filesystem::exists(getLastSyncPath(home.ambrel(), kCloud)));
    EXPECT_EQ(
            logged(vel::LogSeverity::INFO,
                   "[CloudSync] Swapping out local game save data from previous user [userA] to current user [userB]"),
            1u);
    // The exact list fixes the order: A's backup is made and copied to the second folder, then the
    // user files name B, and B's files are restored last.
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                      R"(game.bkup.succ {"cloud_id":"cloud","file":"QuarnAppUserFile","type":"CopyFile"})",  // A's
                      R"(game.bkup.succ {"cloud_id":"cloud","type":"CreateBackup"})",
                      R"(game.bkup.succ {"cloud_id":"cloud","file":"QuarnAppBackupFile","type":"CopyFile"})",
                      R"(game.bkup.succ {"cloud_id":"cloud","file":"QuarnAppUserFile","type":"CopyFile"})",
                      R"(game.bkup.succ {"cloud_id":"cloud","type":"RestoreBackup"})"}));

    // The way back uses nothing but what the first swap left: user files naming B, B's saves on
    // disk and A's backup in both folders.
    swapLocalStates(kA, home.params());
    EXPECT_EQ(home.saves(), kFilesOfA);
    EXPECT_EQ(users(), (std::vector<std::string>{"1 userA", "1 userA"}));
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.quarn(), kA)));
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.ambrel(), kA)));
    EXPECT_TRUE(std::filesystem::exists(backupOf(home.quarn(), kB)));
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UserSwapTest, TheNewerUserFileDecidesAndUnusableOnesAreAbsent) {
    struct Case {
        std::string quarnTime, ambrelTime, decides;
    };
    // The quarn file names userA and the ambrel file userB. One second decides, and on equal times
    // the quarn file wins. The swap is run as the expected user, so the log line about the same
    // user shows which file was believed.
    for (const Case& c : std::vector<Case>{{"2020-01-01 10:00:00", "2020-01-01 10:00:01", "userB"},
                                           {"2020-01-01 10:00:01", "2020-01-01 10:00:00", "userA"},
                                           {"2020-01-01 10:00:00", "2020-01-01 10:00:00", "userA"}}) {
        SCOPED_TRACE(c.quarnTime + " " + c.ambrelTime);
        services.logger.clear();
        pythonWritesUser(userFile(home.quarn()), 1, "userA");
        pythonWritesUser(userFile(home.ambrel()), 1, "userB");
        ASSERT_TRUE(Quarn::Test::RunCommand({"touch", "-d", c.quarnTime, userFile(home.quarn())}).ok());
        ASSERT_TRUE(Quarn::Test::RunCommand({"touch", "-d", c.ambrelTime, userFile(home.ambrel())}).ok());
        swapLocalStates(UserIdStr(c.decides), home.params());
        EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "[CloudSync] Last run was the same user, so nothing to swap"), 1u);
    }

    // Absent, so the current user is written without a swap.
    home.write(kFilesOfA);
    // One file has a version other than 1, the rest have names that are empty or could lead out of
    // the folder when put into a backup's file name.
    for (const auto& [version, user] :
         std::vector<std::pair<int, std::string>>{{2, "userA"}, {1, "../x"}, {1, "a/b"}, {1, ".."}, {1, ""}}) {
        SCOPED_TRACE(user);
        pythonWritesUser(userFile(home.quarn()), version, user);
        // The turn before wrote this file for userB, and it would otherwise name a valid user.
        std::filesystem::remove(userFile(home.ambrel()));
        EXPECT_TRUE(loadUser(userFile(home.quarn())).get().empty());
        // Had userA from the version 2 file been believed, A's saves would now be packed away;
        // that they stay shows that no swap took place.
        swapLocalStates(kB, home.params());
        EXPECT_EQ(users(), (std::vector<std::string>{"1 userB", "1 userB"}));
        EXPECT_EQ(home.saves(), kFilesOfA);
    }
    // The length is passed so that the string keeps its NUL; built from the literal alone it would
    // be just "a".
    EXPECT_FALSE(isUsableUserId(UserIdStr(std::string("a\0b", 3))));
    // The names "." and ".." are refused as whole names, not as beginnings, so "..a" passes.
    EXPECT_FALSE(isUsableUserId(UserIdStr(".")));
    EXPECT_TRUE(isUsableUserId(UserIdStr("..a")));
    // A last sync naming "../x" is no user either.
    std::filesystem::remove(userFile(home.quarn()));
    std::filesystem::remove(userFile(home.ambrel()));
    lastSync(home.quarn(), UserIdStr("../x"));
    EXPECT_TRUE(getPrevUserIdFromLastSync(kCloud, home.quarn(), home.ambrel()).get().empty());
    // A refused name in one folder does not end the search: the ambrel folder's last sync is used
    // instead.
    lastSync(home.ambrel(), kA);
    EXPECT_EQ(getPrevUserIdFromLastSync(kCloud, home.quarn(), home.ambrel()), kA);
}

TEST_F(UserSwapTest, APreviousUserWithoutFilesGetsNoBackupAndAnUnwritableBackupStopsTheSwap) {
    backupOfB();
    // The user files name A, but backupOfB left no saves on disk, so there is nothing to back up.
    // The swap still goes on and restores B.
    lastUser(kA);
    swapLocalStates(kB, home.params());
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "[CloudSync] No game save data found for previous user [userA]"), 1u);
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.quarn(), kA)));
    EXPECT_FALSE(std::filesystem::exists(backupOf(home.ambrel(), kA)));
    EXPECT_EQ(home.saves(), kFilesOfB);
    EXPECT_EQ(users(), (std::vector<std::string>{"1 userB", "1 userB"}));

    // The legacy folder replaced by a file: A's backup cannot be written, so B's is not restored.
    home.clearSaves();
    home.write(kFilesOfB);
    // This time B's backup goes to the quarn folder, as the ambrel folder is about to vanish.
    ASSERT_TRUE(saveFullLocalStateBackup(retrieveLocalState(*home.criteria, kCloud, kB, home.quarn(), home.ambrel()),
                                         backupOf(home.quarn(), kB)));
    home.clearSaves();
    std::filesystem::remove_all(home.ambrel());
    WriteFile(home.dir.path() + "/ambrel", "a file");
    home.write(kFilesOfA);
    pythonWritesUser(userFile(home.quarn()), 1, "userA");
    const std::string quarnUser = ReadFile(userFile(home.quarn()));
    swapLocalStates(kB, home.params());
    // The backup has to succeed before anything is destroyed. When it fails, A's saves, the user
    // file and B's backup all stay, so the next run again finds A as the previous user and can
    // retry.
    EXPECT_EQ(home.saves(), kFilesOfA);
    EXPECT_EQ(ReadFile(userFile(home.quarn())), quarnUser);
    EXPECT_TRUE(std::filesystem::exists(backupOf(home.quarn(), kB)));
    EXPECT_EQ(ReadFile(home.dir.path() + "/ambrel"), "a file");
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "[CloudSync] Failure to create backup for previous user [userA]"), 1u);
    // The failure is the last event: no user file is copied and no restore is attempted after it.
    EXPECT_EQ(events().back(), R"(game.bkup.erro {"cloud_id":"cloud","type":"CreateBackup"})");
}

// The swap A to B in a child killed at each step; then the swap runs again here.
TEST_F(UserSwapTest, ASwapKilledPartWayLosesNeitherUsersFiles) {
    struct Case {
        SaveFileStep step;
        // Which occurrence of the step kills the child, counted from 1.
        int nth;
    };
    // The three points are after A's backup is written, in the middle of removing A's three files,
    // and after the first of B's files is back.
    for (const Case& c : std::vector<Case>{
                 {SaveFileStep::BackupWritten, 1}, {SaveFileStep::Removing, 2}, {SaveFileStep::Restored, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // Backups, user files and last syncs of the case before must not count as kept files in
        // this one.
        for (const std::string& folder : {home.quarn(), home.ambrel()}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
        }
        backupOfB();
        aSyncedLast();
        // The kill must hit a child, as SIGKILL would end the test program too. It cannot be
        // caught, so no cleanup runs, just as when a process is really killed. The hook is set in
        // the child alone, so the swap run later in the parent is not interrupted.
        const int status = Quarn::Test::RunInChild([&] {
            int seen = 0;
            setSaveFileStepHook([&](SaveFileStep step, const std::string&) {
                if (step == c.step && ++seen == c.nth) ::raise(SIGKILL);
            });
            swapLocalStates(kB, home.params());
            return 0;
        });
        // If the step is never reached the child returns 0, and the case fails here instead of
        // passing without a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        expectFilesOfAKept();
        // Either is enough. A kill during the restore can leave some of B's files missing, and
        // then the backup must still exist.
        EXPECT_TRUE(filesOfBBack() || backupOfBKept());

        // Running again must finish the swap from whatever the kill left, and neither user's files
        // may be lost by the second attempt either.
        swapLocalStates(kB, home.params());
        expectFilesOfAKept();
        EXPECT_TRUE(filesOfBBack() || backupOfBKept());
        EXPECT_EQ(users(), (std::vector<std::string>{"1 userB", "1 userB"}));
    }
}

}  // namespace

namespace {

// The files below the folder with inode, size, time and owner, as find lists them.
std::string findListing(const std::string& folder) {
    // The folder itself is listed too, with an empty name, so its own time gives away an entry
    // that was added or removed. The last field is a link's target. The lines are sorted because
    // find promises no order.
    const auto run = Quarn::Test::RunCommand({"find", folder, "-printf", "%P %y %i %s %T@ %U %l\\n"});
    EXPECT_TRUE(run.ok()) << run.err;
    auto lines = Quarn::Test::Lines(run.out);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class BackupSafety : public ::testing::Test {
protected:
    // Everything below base; run as root and as another user.
    void checks(const std::string& base) {
        SaveHome home("home", base);
        // A sibling of the save folders holding the targets of all planted links. Its listing must
        // be the same after each step below.
        const std::string outside = home.dir.path() + "/outside/";
        std::filesystem::create_directories(outside);
        WriteFile(outside + "target.sav", "outside");
        WriteFile(outside + "user.target", "outside user");
        WriteFile(outside + "uback.target", "outside uback");
        // One link to a file and one to a folder, so both a path that is a link and a path that
        // passes through one are covered.
        std::filesystem::create_symlink(outside + "target.sav", home.game() + "link.sav");
        std::filesystem::create_directory_symlink(outside, home.game() + "linkdir");
        home.write({{"in.sav", "inside"}});
        const std::string before = findListing(outside);

        const LocalState state =
                retrieveLocalState(*home.criteria, CloudId("cloud"), UserIdStr("u"), home.quarn(), home.ambrel());
        // Just in.sav is collected: the links in the game folder are not followed when the saves
        // are gathered.
        ASSERT_EQ(state.filesMap.size(), 1u);
        const FileFacts inside = factsOf(home.game() + "in.sav");
        const std::string backup = home.quarn() + "cloud.back";
        // Each path alone keeps the whole backup from being restored: nothing anywhere changes.
        for (const std::string& hostile :
             std::vector<std::string>{home.game() + "../../../outside/escaped.sav", outside + "absolute.sav",
                                      home.game() + "link.sav", home.game() + "linkdir/new.sav"}) {
            SCOPED_TRACE(hostile);
            // The hostile path joins in.sav's entry as a second place for the same content, and
            // the snapshot id is computed anew to fit the changed map. The backup is thus genuine
            // except for that one path.
            LocalState named = state;
            named.filesMap.begin()->second.localPaths.push_back({hostile, 0, 1000});
            named.currentLocalSnapshotId = calculateSnapshotId(named.filesMap);
            ASSERT_TRUE(saveFullLocalStateBackup(named, backup));
            services.logger.clear();
            EXPECT_EQ(loadFullLocalStateBackup(UserIdStr("u"), backup, *home.criteria), BackupRestorationResult::Error);
            // The paths must be checked before the first file is written: even in.sav, whose own
            // path is fine, is not touched.
            EXPECT_EQ(factsOf(home.game() + "in.sav"), inside);
            EXPECT_EQ(ReadFile(home.game() + "in.sav"), "inside");
            EXPECT_EQ(findListing(outside), before);
            EXPECT_TRUE(std::filesystem::is_symlink(home.game() + "link.sav"));
            EXPECT_TRUE(std::filesystem::is_symlink(home.game() + "linkdir"));
            // The text after the colon differs with the hostile path, so just the beginning of the
            // line is compared.
            EXPECT_EQ(logged("[CloudSync] Failed to restore backup of current user [u], Error: [The backup [" + backup +
                                     "] cannot be put in place: ",
                             true),
                      1u);
        }

        // Deleting removes the file that the state names and leaves both links, and what they
        // point to, alone.
        deleteCurrentGameSaves(state, *home.criteria);
        EXPECT_FALSE(std::filesystem::exists(home.game() + "in.sav"));
        EXPECT_TRUE(std::filesystem::is_symlink(home.game() + "link.sav"));
        EXPECT_EQ(findListing(outside), before);

        // Links planted at the swap's own files are replaced, never written through.
        home.write({{"in.sav", "inside"}});
        std::filesystem::create_symlink(outside + "user.target", home.ambrel() + "cloud.user");
        std::filesystem::create_symlink(outside + "uback.target", home.ambrel() + "userA-cloud.uback");
        // The second path is a throwaway name. With the usual one this preparation would itself
        // replace the link planted at the ambrel folder's cloud.user before the swap meets it.
        saveUser(home.quarn() + "cloud.user", home.quarn() + "unused.user", kA, CloudId("cloud"));
        swapLocalStates(kB, home.params());
        EXPECT_EQ(findListing(outside), before);
        // Regular files now stand where the links were, and the listing shows that the old targets
        // were not written.
        EXPECT_FALSE(std::filesystem::is_symlink(home.ambrel() + "userA-cloud.uback"));
        EXPECT_FALSE(std::filesystem::is_symlink(home.ambrel() + "cloud.user"));
        EXPECT_EQ(pythonReadsUser(home.ambrel() + "cloud.user"), "1 userB");
        EXPECT_TRUE(std::filesystem::is_symlink(home.game() + "link.sav"));
        EXPECT_FALSE(std::filesystem::exists(home.game() + "in.sav"));
    }
    // Lines that are the text, or start with it.
    size_t logged(const std::string& text, bool prefix = false) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            // Searching backwards from position 0 can match at the start alone, so this tests for
            // a prefix. The bool adds 0 or 1.
            n += prefix ? line.message.rfind(text, 0) == 0 : line.message == text;
        }
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(BackupSafety, HostilePathsAndLinksReachNothingOutsideTheSaveFolders) {
    Quarn::Test::TempDir base("quarn-cloudsync-safety");
    checks(base.path());
}

// Disabled so that a plain run leaves it out; AsAnotherUser starts it in a second process and
// passes the folder through the environment.
TEST_F(BackupSafety, DISABLED_ChecksInTheGivenFolder) {
    const char* base = std::getenv("CLOUDSYNC_SAFETY_DIR");
    if (base == nullptr) GTEST_SKIP() << "run by BackupSafety.AsAnotherUser";
    checks(base);
}

TEST_F(BackupSafety, AsAnotherUser) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Quarn::Test::TempDir base("quarn-cloudsync-safety");
    // The other user must be able to enter the folder and, as its owner, to create the save home
    // in it.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(base.path().c_str(), 65534, 65534), 0);
    // Runs this same test program again as the other user. The filter picks the disabled test
    // alone, and the extra flag is needed for it to run at all.
    const auto run = nobody.Run({"env", "CLOUDSYNC_SAFETY_DIR=" + base.path(), nobody.program(),
                                 "--gtest_also_run_disabled_tests", "--gtest_filter=BackupSafety.DISABLED_*"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // A skipped test also exits with 0, so the line about one passed test is needed to prove that
    // the checks really ran.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// A root service restores a file as the save folder's owner.
TEST_F(BackupSafety, ARestoredFileBelongsToTheSaveFoldersOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    SaveHome home("quarn-cloudsync-owner");
    home.write({{"mine.sav", "mine"}});
    const std::string backup = home.quarn() + "cloud.back";
    ASSERT_TRUE(saveFullLocalStateBackup(
            retrieveLocalState(*home.criteria, CloudId("cloud"), UserIdStr("u"), home.quarn(), home.ambrel()), backup));
    home.clearSaves();
    // The owner changes after the backup is made and the saves are cleared. The restore runs as
    // root, so without a change of owner the new file would belong to root, and the folder's owner
    // might be unable to write it.
    ASSERT_EQ(::chown(home.game().c_str(), 65534, 65534), 0);
    EXPECT_EQ(loadFullLocalStateBackup(UserIdStr("u"), backup, *home.criteria), BackupRestorationResult::Success);
    struct stat info {};
    ASSERT_EQ(::stat((home.game() + "mine.sav").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
}

}  // namespace
