// The local-state backup against python's reading of it: the round trip over a save folder, the
// broken and damaged backups python writes, the choice between two candidates with the older
// standing in for a damaged newer one, restores that fail or are killed part way, and the key
// order.

#include "BackupTestKit.h"

#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/PushPreparation.h>
#include <vel/services/cloudsync/SaveFolderChange.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <csignal>

namespace {

using namespace cloudsync_test;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

// The expected log messages below spell this id out as [1000], so the two have to change together.
const UserIdStr kUser("1000");

// Damages the last record of a backup (the largest file's) or the file around it, as python reads
// the format: "half" cuts the file to half its size, "flip" changes a byte of the record's data,
// "length" makes its length one less, "drop" cuts the record off, "append" adds a byte after it,
// "unreadable" makes it the -1 record.
void damageBackup(const std::string& path, const std::string& damage) {
    // The script walks the whole format to find where the last record starts. Files with the same
    // size and digest share one record, hence the set of keys: its size is the number of records
    // to step over. Afterwards last is the offset of the final length field and n its value, so
    // for n = 100000 "flip" changes the data byte at 50000. A backup that is already cut ends the
    // walk with an error, so damage has to start from a whole one.
    const auto run = Quarn::Test::RunPython(R"PY(
import struct, sys
path, damage = sys.argv[1], sys.argv[2]
data = bytearray(open(path, 'rb').read())
at = 0
def take(n):
    global at
    if at + n > len(data): raise SystemExit('cut at %d' % at)
    piece = bytes(data[at:at + n]); at += n; return piece
def u32(): return struct.unpack('>I', take(4))[0]
def blob():
    n = u32()
    return b'' if n == 0xFFFFFFFF else take(n)
u32(); u32(); u32(); take(4); take(16)
keys = set()
for _ in range(struct.unpack('>i', take(4))[0]):
    blob(); blob(); size = struct.unpack('>q', take(8))[0]; digest = blob(); take(9); take(9)
    keys.add((size, digest))
blob()
for _ in range(u32()): blob()
blob()
last = n = 0
for _ in range(len(keys)):
    last = at; n = u32(); take(0 if n == 0xFFFFFFFF else n)
if damage == 'half': del data[len(data) // 2:]
elif damage == 'flip': data[last + 4 + n // 2] ^= 1
elif damage == 'length': data[last:last + 4] = struct.pack('>I', n - 1)
elif damage == 'drop': del data[last:]
elif damage == 'append': data += b'\0'
elif damage == 'unreadable': data[last:] = struct.pack('>I', 0xFFFFFFFF)
else: raise SystemExit('no such damage')
open(path, 'wb').write(data)
)PY",
                                            {path, damage});
    EXPECT_TRUE(run.ok()) << run.err;
}

// gtest builds a new fixture object for each test, so log lines, events and asserts recorded by
// one test do not reach the next. Within a test they pile up until cleared.
class LocalStateBackupTest : public ::testing::Test {
protected:
    // Gives the parameters as JSON text in the order the events were sent, so back() is the latest
    // one.
    std::vector<std::string> events(const std::string& taxonomy) const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams().dump());
        }
        return found;
    }
    // Matches the severity exactly, not as a minimum: asking for WARN leaves out the errors.
    std::vector<std::string> logged(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }
    // Reads the folder anew on each call, so files and their times have to be in place before it
    // is called. The id "cloud" goes with the file name cloud.back, under which the restore
    // functions look for the backup.
    LocalState stateOnDisk() const {
        return retrieveLocalState(*home.criteria, CloudId("cloud"), kUser, home.quarn(), home.ambrel());
    }
    std::string backup() const { return home.quarn() + "cloud.back"; }
    // A backup of the files, the save folder then emptied.
    std::string savedBackup(const std::map<std::string, std::string>& files, const std::string& path) {
        // Saves left by an earlier case would otherwise end up in this backup too.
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
    // a.sav and b.sav hold the same bytes and so share one record, and x.tmp is left out by the
    // criteria. That leaves three records for four files, of 0, 11 and 70000 bytes.
    home.write({{"a.sav", alpha}, {"b.sav", alpha}, {"sub/c.sav", gamma}, {"x.tmp", "ignored"}, {"e.sav", ""}});
    // Times apart from now, so a restore that sets none shows.
    for (const auto& [name, when] : std::map<std::string, time_t>{
                 {"a.sav", 1500000000}, {"b.sav", 1500000100}, {"sub/c.sav", 1500000200}, {"e.sav", 1500000300}}) {
        const utimbuf times{when, when};
        ASSERT_EQ(::utime((home.game() + name).c_str(), &times), 0);
    }
    // Taken after the times were set, since the state carries each file's lastModified and the
    // restore is measured against it.
    const LocalState state = stateOnDisk();
    ASSERT_TRUE(saveFullLocalStateBackup(state, backup()));

    const std::vector<std::string> python = pythonReadsBackup(backup());
    // Records come in ascending size, and "rest 0" says that nothing follows the last one.
    EXPECT_EQ(python,
              (std::vector<std::string>{"magic 0xd7654c6", "version 3", "inner 0xe4dd1243 5", "record 0 " + sha256(""),
                                        "record 11 " + sha256(alpha), "record 70000 " + sha256(gamma), "rest 0"}));

    const auto before = home.saves();
    // One file changed, two missing (one in a subfolder, one empty) and one that the backup does
    // not know. To match the earlier state the restore has to replace, create and also remove;
    // b.sav is already right.
    WriteFile(home.game() + "a.sav", "changed");
    std::filesystem::remove(home.game() + "sub/c.sav");
    std::filesystem::remove(home.game() + "e.sav");
    WriteFile(home.game() + "new.sav", "not in the backup");
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Success);
    EXPECT_EQ(home.saves(), before);
    for (const char* name : {"a.sav", "b.sav", "sub/c.sav", "e.sav"}) {
        SCOPED_TRACE(name);
        // cmp compares the file with the expected bytes on its standard input, which checks the
        // content without going through the test's own reading of the folder.
        const auto cmp = Quarn::Test::RunCommand({"cmp", home.game() + name, "/dev/stdin"}, before.at(name));
        EXPECT_TRUE(cmp.ok()) << cmp.out;
        const auto stat = Quarn::Test::RunCommand({"stat", "-c", "%Y", home.game() + name});
        // Stays 0 when the state has no entry for this path, which then fails against the time
        // that stat prints in whole seconds.
        int64_t recorded = 0;
        for (const auto& [key, file] : state.filesMap) {
            for (const LocalPath& local : file.localPaths) {
                if (local.path == home.game() + name) recorded = local.lastModified;
            }
        }
        EXPECT_EQ(stat.out, std::to_string(recorded) + "\n");
    }
    EXPECT_TRUE(logged(vel::LogSeverity::WARN).empty());

    // Recorded after the first restore, so a second load that rewrote files with the same content
    // would still show as a difference in the facts.
    std::map<std::string, FileFacts> facts;
    for (const auto& [name, bytes] : before) facts[name] = factsOf(home.game() + name);
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::NoAction);
    for (const auto& [name, bytes] : before) EXPECT_EQ(factsOf(home.game() + name), facts[name]) << name;
    // loadFullLocalStateBackup leaves the backup in place; of the functions used here it is
    // loadBackup that deletes.
    EXPECT_TRUE(std::filesystem::exists(backup()));
}

TEST_F(LocalStateBackupTest, BrokenBackupsFailWithTheirReasonAndTouchNothingOrKeepTheBackup) {
    // The python text is only the last statement of a script; the loop puts the imports and the
    // variable p, the backup's path, in front of it.
    struct Case {
        std::string name;
        std::string python;  // writes argv[1]
        std::string reason;
    };
    // An empty file reports zero for both magic and version, as neither could be read. In "inner
    // cut" the four header numbers take 16 bytes and are all valid; the 10 bytes after them end
    // inside the fields that follow, so the failure is one of reading and not of version.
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
        // Cleared for each case, because the check below wants exactly one error and not merely
        // one among others.
        services.logger.clear();
        const auto wrote = Quarn::Test::RunPython("import struct, sys\np = sys.argv[1]\n" + c.python, {backup()});
        ASSERT_TRUE(wrote.ok()) << wrote.err;
        // Even when called with true, a restore that fails keeps the backup, as the check at the
        // end of the loop shows.
        EXPECT_EQ(restoreBackup(backup(), *home.criteria, kUser, true), BackupRestorationResult::Error);
        EXPECT_EQ(logged(vel::LogSeverity::ERROR),
                  std::vector<std::string>{"[CloudSync] Failed to restore backup of current user [1000], Error: [" +
                                           c.reason + "]"});
        EXPECT_EQ(home.saves(), before);
        EXPECT_EQ(factsOf(home.game() + "keep.sav"), facts);
        EXPECT_TRUE(std::filesystem::exists(backup()));
    }
    // A path with no file behind it is an Error with its own reason. loadBackup treats two missing
    // candidates differently and calls that Success.
    services.logger.clear();
    EXPECT_EQ(loadFullLocalStateBackup(kUser, home.quarn() + "absent.back", *home.criteria),
              BackupRestorationResult::Error);
    EXPECT_EQ(
            logged(vel::LogSeverity::ERROR),
            std::vector<std::string>{
                    "[CloudSync] Failed to restore backup of current user [1000], Error: [Failed to open uback file]"});
}

TEST_F(LocalStateBackupTest, ADamagedBackupIsAnErrorAndLeavesEverySaveAsItWas) {
    struct Case {
        const char* damage;
        std::string reason;  // after "is damaged: "
        size_t readWarnings;
    };
    // Has to stay the largest file: records are sorted by size and damageBackup() works on the
    // last one. At this size the halfway cut of the whole file also falls inside this record.
    const std::string big(100000, 'b');
    // The key opens with the file's size, so a change to big needs a new key here as well.
    const std::string bigKey = "100000-09bfb3d92f4ec0691eec3644563f3ef4";
    // A read warning comes only where the bytes run out, in "half" and "drop". With "length" the
    // record reads well as 99999 bytes and is refused for its size, and with "flip" the size is
    // right but the content is not.
    const std::vector<Case> cases = {
            {"half", "the record of [" + bigKey + "] is cut short", 1},
            {"flip", "the record of [" + bigKey + "] does not hold its content", 0},
            {"length", "the record of [" + bigKey + "] holds [99999] bytes", 0},
            {"drop", "the record of [" + bigKey + "] is missing", 1},
            {"append", "bytes after the last record", 0},
            {"unreadable", "the record of [" + bigKey + "] holds no file", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // The twins share a record, so the backup holds three, of 4, 5 and 100000 bytes. The first
        // two stay whole, which makes a restore that writes as it reads show up in small.sav.
        savedBackup({{"small.sav", "small"}, {"big.sav", big}, {"twin1.sav", "twin"}, {"twin2.sav", "twin"}}, backup());
        damageBackup(backup(), c.damage);
        // The saves the game wrote since: the restore would replace two and remove one.
        home.write({{"small.sav", "played since"}, {"big.sav", "smaller now"}, {"other.sav", "only now"}});
        const auto before = home.saves();
        std::map<std::string, FileFacts> facts;
        for (const auto& [name, bytes] : before) facts[name] = factsOf(home.game() + name);
        services.logger.clear();
        // Clearing the logger does not reset the telemetry, so the events of earlier cases are
        // counted first and the check below looks for one more.
        const size_t warned = events("game.bkup.warn").size();

        EXPECT_EQ(restoreBackup(backup(), *home.criteria, kUser, true), BackupRestorationResult::Error);
        EXPECT_EQ(home.saves(), before);
        // Equal bytes would not be enough: the facts would also show a save that was moved away
        // and written again.
        for (const auto& [name, bytes] : before) EXPECT_EQ(factsOf(home.game() + name), facts[name]) << name;
        EXPECT_TRUE(std::filesystem::exists(backup()));
        EXPECT_EQ(logged(vel::LogSeverity::ERROR),
                  std::vector<std::string>{"[CloudSync] Failed to restore backup of current user [1000], Error: [The "
                                           "backup [" +
                                           backup() + "] is damaged: " + c.reason + "]"});
        const auto warnings = logged(vel::LogSeverity::WARN);
        // An assertion that stops the test, since warnings[0] is read next.
        ASSERT_EQ(warnings.size(), c.readWarnings);
        if (c.readWarnings != 0) {
            // Searching backwards from position 0 can match only at the start, so this pins the
            // beginning of the message and leaves the amounts open.
            EXPECT_EQ(warnings[0].rfind("[CloudSync] reading uback filestream amountToRead=[", 0), 0u) << warnings[0];
            const auto sent = events("game.bkup.warn");
            ASSERT_EQ(sent.size(), warned + 1);
            EXPECT_NE(sent.back().find(R"("estr":"reading uback filestream")"), std::string::npos) << sent.back();
            EXPECT_NE(sent.back().find(R"("type":"RestoreBackup")"), std::string::npos) << sent.back();
        }
    }
}

TEST_F(LocalStateBackupTest, AnUnreadableFileIsStoredAsMinusOneAndSuchABackupIsNotRestored) {
    home.write({{"ok.sav", "fine"}});
    LocalState state = stateOnDisk();
    // An entry whose file went before the backup was written.
    state.filesMap.emplace("3-00", File{3, "content/3-00", "AAAA", {{home.game() + "gone.sav", 1, 2}}});
    // Saving succeeds although one file cannot be read. Its record gets the length -1 and comes
    // first, as the key's size 3 sorts before 4.
    ASSERT_TRUE(saveFullLocalStateBackup(state, backup()));
    EXPECT_EQ(pythonReadsBackup(backup()),
              (std::vector<std::string>{"magic 0xd7654c6", "version 3", "inner 0xe4dd1243 5", "record -1 -",
                                        "record 4 " + sha256("fine"), "rest 0"}));
    home.clearSaves();
    home.write({{"now.sav", "current"}});
    // One record without a file is enough to refuse the whole backup: ok.sav does not come back,
    // though its record is good, and now.sav stays.
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Error);
    EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"now.sav", "current"}}));
}

// The case of a player's report: the newer copy cut to half its size, the older one whole.
TEST_F(LocalStateBackupTest, TheOlderCopyStandsInForADamagedNewerOne) {
    const std::string older = home.ambrel() + "cloud.back";
    const std::string newer = home.quarn() + "cloud.back";
    // Both copies are byte for byte the same, so the restored saves cannot tell which one was
    // used; the log line checked further down does. Returns the saves as they were when backed up.
    const auto makeCopies = [&] {
        home.clearSaves();
        home.write({{"a.sav", "a as it was"}, {"sub/b.bin", std::string(75000, 'x')}});
        EXPECT_TRUE(saveFullLocalStateBackup(stateOnDisk(), older));
        // Overwriting is needed from the second call on, because restoreLocalStateBackup leaves
        // both copies where they are.
        std::filesystem::copy_file(older, newer, std::filesystem::copy_options::overwrite_existing);
        // A time of 1000 seconds after the epoch puts this copy far behind the other, which keeps
        // the time of its writing.
        const utimbuf past{1000, 1000};
        EXPECT_EQ(::utime(older.c_str(), &past), 0);
        const auto backedUp = home.saves();
        home.clearSaves();
        // Two files differ from the backup and c.sav is not in it, so a successful restore has to
        // replace and to remove.
        home.write({{"a.sav", "the newest a"}, {"sub/b.bin", "b changed"}, {"c.sav", "new since"}});
        return backedUp;
    };
    const auto backedUp = makeCopies();
    damageBackup(newer, "half");
    services.logger.clear();
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::Success);
    EXPECT_EQ(home.saves(), backedUp);
    const auto warnings = logged(vel::LogSeverity::WARN);
    // Counted rather than compared with the whole list, since reading the cut copy adds a warning
    // of its own.
    EXPECT_EQ(std::count(
                      warnings.begin(), warnings.end(),
                      "[CloudSync] Restoring the older backup [" + older + "] in place of the damaged [" + newer + "]"),
              1);
    EXPECT_TRUE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(newer));

    // Both damaged: every current save stays byte for byte, the same files.
    makeCopies();
    // Two kinds of damage are used: the newer copy runs out of bytes, while the older one can be
    // read to its end and fails only on content.
    damageBackup(newer, "half");
    damageBackup(older, "flip");
    const auto before = home.saves();
    std::map<std::string, FileFacts> facts;
    for (const auto& [name, bytes] : before) facts[name] = factsOf(home.game() + name);
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::Error);
    EXPECT_EQ(home.saves(), before);
    for (const auto& [name, bytes] : before) EXPECT_EQ(factsOf(home.game() + name), facts[name]) << name;

    // The swap's form deletes both copies after the older stood in.
    makeCopies();
    damageBackup(newer, "drop");
    // With true as the last argument both candidates are deleted after a success, the damaged one
    // included, though it was not the one restored.
    EXPECT_EQ(loadBackup(kUser, newer, older, *home.criteria, true), BackupRestorationResult::Success);
    EXPECT_EQ(home.saves(), backedUp);
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_FALSE(std::filesystem::exists(newer));
}

// A file that cannot go in place once the others were set aside: everything goes back.
TEST_F(LocalStateBackupTest, AFileThatCannotBePutInPlacePutsEverySaveBack) {
    // new.sav exists only in the backup, so the restore expects its name to be free. That is the
    // name the hook takes.
    savedBackup({{"a.sav", "a backed up"}, {"new.sav", "only in the backup"}}, backup());
    home.write({{"a.sav", "a now"}, {"extra.sav", "not in the backup"}, {"sub/deep.sav", "deep now"}});
    const auto before = home.saves();
    std::map<std::string, FileFacts> facts;
    for (const auto& [name, bytes] : before) facts[name] = factsOf(home.game() + name);
    // Someone writes a file where the backup's new one was to go, after the restore began.
    bool planted = false;
    // The hook runs at the restore's own steps. It waits for the first file to be set aside, when
    // the restore is already changing the folder, and plants its file once only.
    setSaveFileStepHook([&](SaveFileStep step, const std::string&) {
        if (step != SaveFileStep::SetAside || planted) return;
        planted = true;
        WriteFile(home.game() + "new.sav", "planted");
    });
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Error);
    // The hook refers to local variables of this test, so it has to be gone before they are, and
    // before the next restore runs.
    setSaveFileStepHook(nullptr);
    ASSERT_TRUE(planted);
    auto expected = before;
    // The planted file is neither overwritten nor removed on the way back: it is not one of the
    // restore's own.
    expected["new.sav"] = "planted";
    EXPECT_EQ(home.saves(), expected);
    for (const auto& [name, bytes] : before) EXPECT_EQ(factsOf(home.game() + name), facts[name]) << name;
    EXPECT_FALSE(std::filesystem::exists(backup() + ".restore"));
    EXPECT_EQ(logged(vel::LogSeverity::ERROR).size(), 2u);

    // And a restore that can put every file in place leaves none of its own names behind.
    std::filesystem::remove(home.game() + "new.sav");
    // With the name free again the same backup goes in, so the failed attempt did not harm it.
    // extra.sav and sub/deep.sav are removed, as the backup does not hold them.
    EXPECT_EQ(loadFullLocalStateBackup(kUser, backup(), *home.criteria), BackupRestorationResult::Success);
    EXPECT_EQ(home.saves(),
              (std::map<std::string, std::string>{{"a.sav", "a backed up"}, {"new.sav", "only in the backup"}}));
    EXPECT_FALSE(std::filesystem::exists(backup() + ".restore"));
}

// The names a restore gives the files it sets aside and writes, anywhere below the save folder.
std::vector<std::string> restoreNames(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Only names that begin with the prefix count; a save that has the text further in is
        // passed over.
        if (entry.path().filename().string().rfind(".quarn-restore-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// A restore killed (SIGKILL) at each step, in a child; then the next start of a sync or the next
// restore puts it right here.
TEST_F(LocalStateBackupTest, ARestoreKilledPartWayIsPutRightByTheNextStartOrRestore) {
    // nth counts from 1, so 2 stops the restore after one file has already been through that step.
    struct Case {
        SaveFileStep step;
        int nth;
        bool byRestore;  // else by the local-state task a sync starts with
        bool done;       // the journal was marked done: the backup's files stay
    };
    // Against the current saves the backup changes two files, adds b.sav and lacks extra.sav, so
    // replacing, creating and removing all fall within one restore.
    const std::map<std::string, std::string> backedUp = {
            {"a.sav", "a backed up"}, {"b.sav", "b backed up"}, {"sub/c.sav", "c backed up"}};
    const std::map<std::string, std::string> current = {
            {"a.sav", "a now"}, {"sub/c.sav", "c now"}, {"extra.sav", "only now"}};
    // Before the journal is done, the start of a sync goes back to the current saves, while a new
    // restore ends with the backup's files and Success. From Removing on the journal is done: both
    // ways keep the backup's files, and the new restore finds nothing to do.
    const std::vector<Case> cases = {
            {SaveFileStep::SetAside, 1, false, false}, {SaveFileStep::SetAside, 2, true, false},
            {SaveFileStep::Restored, 1, false, false}, {SaveFileStep::Restored, 2, true, false},
            {SaveFileStep::Removing, 1, false, true},  {SaveFileStep::Removing, 2, true, true},
    };
    const std::string journal = backup() + kRestoreJournalSuffix;
    // Writes the backup and the saves from scratch each time, so no case depends on how the one
    // before it ended.
    const auto killedRestore = [&](SaveFileStep at, int nth) {
        savedBackup(backedUp, backup());
        home.write(current);
        // The kill needs a process of its own, or it would end the test program. The hook is set
        // inside the child, so the parent has none to take back.
        const int status = Quarn::Test::RunInChild([&] {
            int seen = 0;
            setSaveFileStepHook([&](SaveFileStep step, const std::string&) {
                // seen goes up only at the wanted step, because the left side is tested first.
                // SIGKILL cannot be caught, so no destructor or handler gets to tidy up.
                if (step == at && ++seen == nth) ::raise(SIGKILL);
            });
            (void)restoreLocalStateBackup(kUser, home.params());
            return 0;
        });
        // A child that came to its end would return 0 and fail here, which means the step was not
        // reached nth times.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + " " + std::to_string(c.nth));
        killedRestore(c.step, c.nth);
        // Stopped with files set aside under names of its own.
        EXPECT_TRUE(std::filesystem::is_regular_file(journal));
        EXPECT_FALSE(restoreNames(home.game()).empty());
        // Shows that the kill fell in the middle of the work; with the saves still as they were,
        // the recovery below would prove nothing.
        EXPECT_NE(home.saves(), current);

        if (c.byRestore) {
            // A finished change leaves nothing to do.
            EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()),
                      c.done ? BackupRestorationResult::NoAction : BackupRestorationResult::Success);
            EXPECT_EQ(home.saves(), backedUp);
        } else {
            // The state it returns has to be read after the recovery. The checks compare it with a
            // fresh reading of the folder, so a state taken from the half-changed saves would
            // show.
            const PreparedLocalState prepared =
                    prepareLocalState(*home.criteria, CloudId("cloud"), kUser, home.quarn(), home.ambrel(), nullptr);
            const auto expected = c.done ? backedUp : current;
            EXPECT_EQ(home.saves(), expected);
            EXPECT_EQ(prepared.localState.currentLocalSnapshotId, stateOnDisk().currentLocalSnapshotId);
            size_t paths = 0;
            // Paths are added up instead of map entries, since files with equal content share one
            // entry.
            for (const auto& [key, file] : prepared.localState.filesMap) paths += file.localPaths.size();
            EXPECT_EQ(paths, expected.size());
        }
        // Whichever way the recovery went, the set-aside files and the journal are gone and the
        // backup is still there.
        EXPECT_TRUE(restoreNames(home.game()).empty());
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_TRUE(std::filesystem::exists(backup()));
        home.clearSaves();
    }

    // A journal another restore holds, or one whose paths lie outside the save folders given, is left.
    killedRestore(SaveFileStep::Restored, 1);
    const auto killed = home.saves();
    const auto names = restoreNames(home.game());
    {
        // A flock belongs to the open file and not to the process, so a lock held here also keeps
        // out a restore in the same process that opens the journal anew. The restore answers with
        // Error instead of waiting, and closing the descriptor releases the lock.
        const int held = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::Error);
        ::close(held);
    }
    // The criteria now name another root, so the journal's paths in the game folder are no longer
    // within the folders given. The call must leave the journal, the saves and the set-aside files
    // alone.
    SaveFileCriteria elsewhere = *home.criteria;
    elsewhere.rootFolders = {home.quarn()};
    elsewhere.includeRules = {{home.quarn(), "*"}};
    recoverInterruptedRestores(elsewhere, CloudId("cloud"), home.quarn(), home.ambrel());
    EXPECT_EQ(home.saves(), killed);
    EXPECT_EQ(restoreNames(home.game()), names);
    EXPECT_TRUE(std::filesystem::exists(journal));
    // The same call with the real criteria goes back to the current saves, so it was the folders
    // that held it off before.
    recoverInterruptedRestores(*home.criteria, CloudId("cloud"), home.quarn(), home.ambrel());
    EXPECT_EQ(home.saves(), current);
    EXPECT_FALSE(std::filesystem::exists(journal));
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
        // The content of which.sav names the backup it came from. The second call empties the
        // folder first, so B does not take in anything of A.
        savedBackup({{"which.sav", "A"}}, pathA);
        savedBackup({{"which.sav", "B"}}, pathB);
        // Set once both backups are written, as writing a backup would give it a new time.
        const utimbuf a{c.timeA, c.timeA};
        const utimbuf b{c.timeB, c.timeB};
        ASSERT_EQ(::utime(pathA.c_str(), &a), 0);
        ASSERT_EQ(::utime(pathB.c_str(), &b), 0);
        EXPECT_EQ(loadBackup(kUser, pathA, pathB, *home.criteria, true), BackupRestorationResult::Success);
        EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"which.sav", c.expected}}));
        EXPECT_FALSE(std::filesystem::exists(pathA));
        EXPECT_FALSE(std::filesystem::exists(pathB));
    }
    // 0 stands for no backup at all: the loop's last restore deleted both.
    EXPECT_EQ(getLatestLocalBackupTimestamp(CloudId("cloud"), home.quarn(), home.ambrel()), 0u);
    savedBackup({{"which.sav", "A"}}, pathA);
    const utimbuf a{1234, 1234};
    ASSERT_EQ(::utime(pathA.c_str(), &a), 0);
    EXPECT_EQ(getLatestLocalBackupTimestamp(CloudId("cloud"), home.quarn(), home.ambrel()), 1234u);
    // Kept: restoreLocalStateBackup never deletes.
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::Success);
    EXPECT_TRUE(std::filesystem::exists(pathA));
    // The restore just before made the saves equal to the backup, so the second finds nothing to
    // change.
    EXPECT_EQ(restoreLocalStateBackup(kUser, home.params()), BackupRestorationResult::NoAction);

    services.logger.clear();
    std::filesystem::remove(pathA);
    // pathB went with the loop's last case, so neither candidate exists. That counts as Success
    // and leaves only an INFO line.
    EXPECT_EQ(loadBackup(kUser, pathA, pathB, *home.criteria, true), BackupRestorationResult::Success);
    EXPECT_EQ(logged(vel::LogSeverity::INFO),
              std::vector<std::string>{"[CloudSync] No backup found for current user [1000]"});
}

TEST_F(LocalStateBackupTest, KeysSortBySizeThenBytesAndAKeyWithoutANumberSortsAsZero) {
    LocalState state;
    // The map itself orders keys as text, with 0010-ab first and 10-aa before 9-aa.
    // sortedFileKeys() goes by the number: 0010 is 10 and ties with 10-aa, and the bytes then
    // decide, 0 before 1. abc and x-1 both count as 0 and so come first.
    for (const char* key : {"10-aa", "9-zz", "9-aa", "abc", "x-1", "0010-ab"}) state.filesMap[key] = File{};
    EXPECT_EQ(sortedFileKeys(state), (std::vector<std::string>{"abc", "x-1", "9-aa", "9-zz", "0010-ab", "10-aa"}));
    std::vector<std::string> errors = events("game.bkup.erro");
    // Sorted so that the check does not depend on which bad key is reported first. Exactly two
    // events are expected, one for each key, with a different text for a missing dash and for a
    // size that is not a number.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                              R"({"cloud_id":"","estr":"Failed to parse x","extra_ctx":"x-1","type":"Fingerprint"})",
                              R"({"cloud_id":"","estr":"could not split -","extra_ctx":"abc","type":"Fingerprint"})"}));
}

}  // namespace
