// The stored local state against a python3 writer and reader of the same bytes (struct, zlib), in
// two time zones; the refusals of a bad file; links and FIFOs in the user's folder; the choice of
// the stored history and the local state a sync starts from.

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cloudsync/LocalStateFile.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDataStream>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

// Reads a JSON description on stdin and writes the state file to argv[1]: {"version", "entries":
// [{"path", "size", "digest" (hex), "lastModified", "created"}], "current", "history", "user",
// "magic", "cut" (bytes dropped from the end of the data), "claim" (the length header), "pad"
// (zero bytes the stream holds beyond the claimed length)}.
constexpr const char* kPythonWriter = R"PY(
import datetime, json, struct, sys, zlib
spec = json.load(sys.stdin)
def qstring(s):
    b = s.encode('utf-16-be')
    return struct.pack('>I', len(b)) + b
def qbytes(b):
    return struct.pack('>I', len(b)) + b
def qdatetime(secs):
    t = datetime.datetime.fromtimestamp(secs)
    jd = t.date().toordinal() + 1721425
    ms = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000
    return struct.pack('>IIb', jd, ms, -1)
version = spec['version']
data = struct.pack('>Ii', spec.get('magic', 0xE4DD1243), version) + bytes(16) + struct.pack('>i', len(spec['entries']))
for e in spec['entries']:
    data += qstring(e['path']) + struct.pack('>I', 0xFFFFFFFF) + struct.pack('>q', e['size']) + qbytes(bytes.fromhex(e['digest']))
    if version >= 4:
        data += qdatetime(e['lastModified']) + qdatetime(e['created'])
if version == 5:
    data += qstring(spec['current']) + struct.pack('>I', len(spec['history']))
    data += b''.join(qstring(h) for h in spec['history']) + qstring(spec['user'])
data = data[:len(data) - spec.get('cut', 0)]
claim = spec.get('claim', len(data))
data += bytes(spec.get('pad', 0))
open(sys.argv[1], 'wb').write(struct.pack('>I', claim) + zlib.compress(data))
)PY";

// Prints the state file of argv[1] as JSON, each stat record checked against os.stat of its path.
constexpr const char* kPythonReader = R"PY(
import datetime, json, os, struct, sys, time, zlib
raw = open(sys.argv[1], 'rb').read()
(length,) = struct.unpack('>I', raw[:4])
data = zlib.decompress(raw[4:])
assert len(data) == length
at = 0
def take(fmt):
    global at
    values = struct.unpack_from(fmt, data, at)
    at += struct.calcsize(fmt)
    return values
def qbytes():
    global at
    (n,) = take('>I')
    if n == 0xFFFFFFFF:
        return None
    b = data[at:at + n]
    at += n
    return b
def qstring():
    b = qbytes()
    return None if b is None else b.decode('utf-16-be')
def qdatetime():
    jd, ms, spec = take('>IIb')
    assert spec == -1
    day = datetime.date.fromordinal(jd - 1721425)
    local = datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(milliseconds=ms)
    return int(time.mktime(local.timetuple()))
magic, version = take('>Ii')
assert magic == 0xE4DD1243 and version == 5
assert data[at:at + 16] == bytes(16)
at += 16
(n,) = take('>i')
entries = []
for _ in range(n):
    path = qstring()
    record = qbytes()
    (size,) = take('>q')
    digest = qbytes().hex()
    entries.append({'path': path, 'size': size, 'digest': digest, 'lastModified': qdatetime(), 'created': qdatetime()})
    st = os.stat(path)
    assert len(record) == 52, len(record)
    fields = struct.unpack('>qqqqqiq', record)
    assert fields[2] == int(st.st_mtime) and fields[3] == st.st_mtime_ns % 1000000000, fields
    assert fields[4] == st.st_size and fields[6] == st.st_ino and fields[5] == st.st_dev, (fields, st)
current = qstring()
(count,) = take('>I')
history = [qstring() for _ in range(count)]
user = qstring()
assert at == len(data)
print(json.dumps({'entries': sorted(entries, key=lambda e: e['path']), 'current': current, 'history': history, 'user': user}))
)PY";

// Fixture for all the tests here. GoogleTest builds a new one for each test, so files under dir
// and recorded log lines do not carry over from one test to the next. Within one test they do add
// up, which matters wherever log lines are counted.
class LocalStateFileTest : public ::testing::Test {
protected:
    // Only joins the strings and creates nothing, so a name such as "absent/x" gives a path whose
    // parent folder does not exist. A trailing slash in the name is kept.
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    // The script opens its target with 'wb', so each call replaces what the last one left there. A
    // failed ASSERT in this helper is recorded but returns only from the helper, and the calling
    // test goes on with its next line.
    void writeWithPython(const nlohmann::json& spec, const std::string& target) {
        const auto result = Quarn::Test::RunPython(kPythonWriter, {target}, spec.dump());
        ASSERT_TRUE(result.ok()) << result.err;
    }
    // Folds both outcomes into one string, so a test can pin the exact reason, or just compare
    // against "loaded" when the reason is not part of what it checks.
    std::string loadError(const std::string& target) {
        auto loaded = loadLocalState(target);
        return loaded.isOk() ? "loaded" : loaded.peekErrorUnchecked();
    }
    // Counts lines at INFO severity whose whole text matches. Messages with variable parts are
    // matched by prefix in the tests themselves.
    size_t infos(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == vel::LogSeverity::INFO && line.message == text;
        return n;
    }

    // Must stay declared before machineRoot, whose initialiser calls dir.path(). Members are
    // destroyed in reverse order, so the folder also outlives the variable that names it.
    Quarn::Test::TempDir dir{"quarn-cloudsync-state"};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", dir.path()};
    vel::foundation::testing::RecordingServices services;
};

// Sets TZ for this process and its children.
class ScopedZone {
public:
    // mEnv is initialised before the constructor body runs, so tzset() already reads the new TZ.
    // Without the call, the C library could go on using the zone it had cached.
    explicit ScopedZone(const char* zone) : mEnv("TZ", zone) { ::tzset(); }
    ~ScopedZone() { ::tzset(); }

private:
    Quarn::Test::ScopedEnv mEnv;
};

// Digests appear in two spellings: hex here, in the Python specs and in the filesMap keys, and
// base64 in the md5 field of File.
const char* kHello = "5d41402abc4b2a76b9719d911017c592";  // md5("hello")
const char* kWorld = "7d793037a0760186574b0282f2f435e7";  // md5("world")

// The four entries collapse to three map keys, because a.sav and copy.sav share size and digest
// and become two paths of one File. "Zoë" sends a non-ASCII name through UTF-16, and the last
// entry has an empty path, an empty digest and size 0. Its times, 86399 and 86400, fall on either
// side of midnight in UTC, so the stored day number changes between them.
TEST_F(LocalStateFileTest, FilesPythonWritesInEachVersionReadIntoTheirState) {
    // Winter and summer time in Berlin, and an odd second.
    const nlohmann::json entries = nlohmann::json::array(
            {{{"path", "/saves/a.sav"},
              {"size", 5},
              {"digest", kHello},
              {"lastModified", 1704067200},
              {"created", 1704067201}},
             {{"path", "/saves/Zoë.sav"},
              {"size", 5},
              {"digest", kWorld},
              {"lastModified", 1719835261},
              {"created", 1719835200}},
             {{"path", "/saves/copy.sav"},
              {"size", 5},
              {"digest", kHello},
              {"lastModified", 1719835262},
              {"created", 0}},
             {{"path", ""}, {"size", 0}, {"digest", ""}, {"lastModified", 86399}, {"created", 86400}}});
    // What the file holds as history, and what the loader must return for it when the current id
    // is "cur".
    struct HistoryCase {
        std::vector<std::string> stored;
        std::vector<std::string> read;
    };
    // The loader ends the history with the current id without repeating it: an empty list gives
    // cur, h1 gives h1 and cur, and a list that already ends in cur comes back as it was.
    const std::vector<HistoryCase> histories = {{{}, {"cur"}}, {{"h1"}, {"h1", "cur"}}, {{"h1", "cur"}, {"h1", "cur"}}};
    // The file stores local wall-clock date and time, so the reader has to convert back in the
    // same zone. In Berlin 1704067200 is 01:00 on 1 January and 1719835200 is 14:00 on 1 July, one
    // and two hours ahead of UTC, so a single fixed offset would fail one of them.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        const ScopedZone tz(zone);
        for (int version : {3, 4, 5}) {
            SCOPED_TRACE(std::string(zone) + " version " + std::to_string(version));
            // Only version 5 stores a history. The other versions run once with an empty case; the
            // inner braces supply that one element, and without it the loop body would not run for
            // them.
            for (const HistoryCase& history : version == 5 ? histories : std::vector<HistoryCase>{{}}) {
                const std::string target = path("MT_MP.lastsync");
                writeWithPython({{"version", version},
                                 {"entries", entries},
                                 {"current", "cur"},
                                 {"history", history.stored},
                                 {"user", "1000"}},
                                target);
                auto loaded = loadLocalState(target);
                ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
                const LocalState& state = loaded.peekUnchecked();
                // Version 3 entries carry no time fields, so both times must read as 0.
                const bool timed = version >= 4;
                // A map key is the size in decimal, a dash and the digest in lowercase hex, here
                // "5-5d41...".
                const std::string hello = std::string("5-") + kHello;
                ASSERT_EQ(state.filesMap.size(), 3u);
                // LocalPath lists the created time before the modified time, the reverse of their
                // order in the file. The values for a.sav differ by one second so that a swap
                // would show.
                EXPECT_EQ(state.filesMap.at(hello),
                          (File{5,
                                "content/" + hello,
                                "XUFAKrxLKna5cZ2REBfFkg==",
                                {{"/saves/a.sav", timed ? 1704067201 : 0, timed ? 1704067200 : 0},
                                 {"/saves/copy.sav", 0, timed ? 1719835262 : 0}}}));
                EXPECT_EQ(state.filesMap.at(std::string("5-") + kWorld).localPaths,
                          (std::vector<LocalPath>{{"/saves/Zoë.sav", timed ? 1719835200 : 0, timed ? 1719835261 : 0}}));
                // An empty digest is valid input: the key ends right after the dash and md5 is
                // empty.
                EXPECT_EQ(state.filesMap.at("0-"),
                          (File{0, "content/0-", "", {{"", timed ? 86400 : 0, timed ? 86399 : 0}}}));
                // Each distinct content counts once: 5 for hello, 5 for world and 0 for the empty
                // one. Adding up the paths would give 15.
                EXPECT_EQ(state.totalSize, 10u);
                // The format has no field for this id, so a loaded state leaves it empty.
                EXPECT_TRUE(state.incompleteLocalSnapshotId.get().empty());
                if (version == 5) {
                    EXPECT_EQ(state.currentLocalSnapshotId.get(), "cur");
                    std::vector<std::string> read;
                    for (const auto& id : state.history) read.push_back(id.get());
                    EXPECT_EQ(read, history.read);
                    EXPECT_EQ(state.userId.get(), "1000");
                } else {
                    // Versions 3 and 4 store no id, history or user. The loader computes the id
                    // from the map, makes it the only history item and leaves the user empty.
                    EXPECT_EQ(state.currentLocalSnapshotId, calculateSnapshotId(state.filesMap));
                    EXPECT_EQ(state.history, std::vector<SnapshotId>{state.currentLocalSnapshotId});
                    EXPECT_TRUE(state.userId.get().empty());
                }
            }
        }
    }
}

// The files must exist on disk, because the Python reader calls os.stat on each stored path and
// checks the stat record against the result.
TEST_F(LocalStateFileTest, PythonReadsWhatTheWriterWrote) {
    WriteFile(path("a.sav"), "hello");
    WriteFile(path("b.sav"), "world");
    WriteFile(path("c.sav"), "hello");
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        const ScopedZone tz(zone);
        LocalState state;
        state.filesMap = buildFilesMap({path("a.sav"), path("b.sav"), path("c.sav")});
        // Moves one modified time away from what the disk says. The entry must carry this value
        // from the state, while the stat record beside it must still show the file's real time, so
        // the two cannot be filled from the same source.
        state.filesMap.begin()->second.localPaths.front().lastModified = 1719835261;
        state.currentLocalSnapshotId = calculateSnapshotId(state.filesMap);
        // Uses the id computed one step earlier, so the id has to be set first. It is also the
        // last item, which lets the list load back unchanged.
        state.history = {SnapshotId("old"), state.currentLocalSnapshotId};
        state.userId = UserIdStr("1000");
        // Two distinct contents of 5 bytes; c.sav repeats a.sav and adds nothing.
        state.totalSize = 10;
        const std::string target = path("MT_MP.lastsync");
        ASSERT_TRUE(saveLocalState(target, state).isOk());

        const auto read = Quarn::Test::RunPython(kPythonReader, {target});
        // A failed assert inside the script ends it with an error, so this line also covers the
        // script's checks of the header, the stat records and the end of the data.
        ASSERT_TRUE(read.ok()) << read.err;
        const auto document = nlohmann::json::parse(read.out);
        nlohmann::json expected = nlohmann::json::array();
        std::vector<nlohmann::json> rows;
        // Flattens the map back to one row per path, giving three rows from two keys. The digest
        // is whatever follows the first dash of the key.
        for (const auto& [key, file] : state.filesMap) {
            for (const LocalPath& local : file.localPaths) {
                rows.push_back({{"path", local.path},
                                {"size", file.size},
                                {"digest", key.substr(key.find('-') + 1)},
                                {"lastModified", local.lastModified},
                                {"created", local.created}});
            }
        }
        // The map groups paths by content, which puts a.sav and c.sav together, while the script
        // prints its entries by path. Both sides need the same order for the arrays to compare
        // equal.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
        for (auto& row : rows) expected.push_back(row);
        EXPECT_EQ(document["entries"], expected);
        EXPECT_EQ(document["current"], state.currentLocalSnapshotId.get());
        EXPECT_EQ(document["history"], (nlohmann::json{"old", state.currentLocalSnapshotId.get()}));
        EXPECT_EQ(document["user"], "1000");

        // And back: the same map (hrefs rebuilt from the key), history, id, user and size.
        auto loaded = loadLocalState(target);
        ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
        EXPECT_EQ(loaded.peekUnchecked().filesMap, state.filesMap);
        EXPECT_EQ(loaded.peekUnchecked().history, state.history);
        EXPECT_EQ(loaded.peekUnchecked().currentLocalSnapshotId, state.currentLocalSnapshotId);
        EXPECT_EQ(loaded.peekUnchecked().userId, state.userId);
        // The total is not among the stored fields, so the loader has to work it out from the
        // entries.
        EXPECT_EQ(loaded.peekUnchecked().totalSize, 10u);
    }
}

// Each case changes one thing in a description that is otherwise well formed, so the error can be
// put down to that change.
TEST_F(LocalStateFileTest, ABadFileIsRefusedWithItsReason) {
    const nlohmann::json one = nlohmann::json::array(
            {{{"path", "/saves/a.sav"}, {"size", 5}, {"digest", kHello}, {"lastModified", 1}, {"created", 2}}});
    // Uncompressed, this comes to 106 bytes: 28 of header and count, then 78 for the entry. The
    // cuts below are measured against that length.
    const nlohmann::json base = {{"version", 4}, {"entries", one}};
    struct Case {
        const char* label;
        nlohmann::json changes;
        std::string error;
    };
    // A cut of 9 removes exactly the last created time, and a cut of 103 leaves 3 bytes, too few
    // for the 4-byte magic. In both, the length header matches the shortened data, so the fault
    // lies in the content. The two claim cases announce far more than the 106 bytes present, and
    // pad makes the stream inflate 1 MiB past what its header says.
    const std::vector<Case> cases = {
            {"another magic", {{"magic", 0xE4DD1244}}, "invalid stream or magic"},
            {"version 6", {{"version", 6}}, "unsupported version"},
            {"version 2", {{"version", 2}}, "unsupported version"},
            {"cut inside the entry", {{"cut", 9}}, "data stream error"},
            {"cut inside the magic", {{"cut", 103}}, "invalid stream or magic"},
            {"a header claiming 4 GiB", {{"claim", 0xFFFFFFFFu}}, "invalid stream or magic"},
            {"a header claiming just over 256 MiB", {{"claim", (256u << 20) + 1}}, "invalid stream or magic"},
            {"a stream inflating past its header", {{"pad", 1 << 20}}, "invalid stream or magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case, so that one case's changes do not leak into the next.
        // update() replaces keys that exist and adds those that do not.
        nlohmann::json spec = base;
        spec.update(c.changes);
        writeWithPython(spec, path("bad"));
        EXPECT_EQ(loadError(path("bad")), c.error);
    }
    WriteFile(path("bad"), "not a compressed stream at all");
    EXPECT_EQ(loadError(path("bad")), "invalid stream or magic");
    // Only the refusal is checked here, not its wording.
    EXPECT_NE(loadError(path("missing")), "loaded");
    // A v5 file whose history count says more than it holds.
    writeWithPython(
            {{"version", 5}, {"entries", one}, {"current", "c"}, {"history", {"h"}}, {"user", "1"}, {"cut", 12}},
            path("bad"));
    // The 12 bytes cut are the user "1" and the history item "h", 6 bytes each (a 4-byte length
    // and one UTF-16 unit). The count still says 1, with nothing left to read.
    EXPECT_EQ(loadError(path("bad")), "data stream error");
}

TEST_F(LocalStateFileTest, AFailedSaveLeavesTheOldFileAndLinksOrFifosAreNeverFollowed) {
    WriteFile(path("a.sav"), "hello");
    LocalState state;
    state.filesMap = buildFilesMap({path("a.sav")});
    const std::string target = path("MT_MP.lastsync");
    ASSERT_TRUE(saveLocalState(target, state).isOk());
    // Keeps the bytes of a good file, to compare after the failed save and later to fill the
    // link's target.
    const std::string before = ReadFile(target);

    LocalState broken = state;
    // The save has to turn md5 back into raw digest bytes, and '*' is outside the base64 alphabet,
    // so it fails on the content before the old file may be touched.
    broken.filesMap.begin()->second.md5 = "not*base64";
    auto refused = saveLocalState(target, broken);
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.peekErrorUnchecked(),
              "Invalid base64 encoding found in content hash: Invalid base64 character found: [*]");
    EXPECT_EQ(ReadFile(target), before);

    // A save does not create missing parent folders; it reports the system's error along with the
    // path.
    auto noFolder = saveLocalState(path("absent/MT_MP.lastsync"), state);
    ASSERT_FALSE(noFolder.isOk());
    EXPECT_EQ(noFolder.peekErrorUnchecked(),
              "Failed to open local state file [" + path("absent/MT_MP.lastsync") + "]: No such file or directory");

    // A link planted at the state file's name: the root-owned file it names is neither read nor written.
    WriteFile(path("root-owned"), before);
    // The test's own user owns this file and can read it, and it holds valid state bytes. If the
    // link were followed the load would succeed, so only a refusal of the link itself passes the
    // check below.
    ASSERT_EQ(::chmod(path("root-owned").c_str(), 0600), 0);
    std::filesystem::remove(target);
    std::filesystem::create_symlink(path("root-owned"), target);
    EXPECT_NE(loadError(target), "loaded");
    // Makes the new state differ from the bytes in the link's target, so a write through the link
    // would show up there.
    state.userId = UserIdStr("1000");
    // Saving over a link succeeds by putting a regular file in the link's place, and the target
    // keeps its bytes.
    ASSERT_TRUE(saveLocalState(target, state).isOk());
    EXPECT_EQ(ReadFile(path("root-owned")), before);
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(loadLocalState(target).peekUnchecked().userId.get(), "1000");

    std::filesystem::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // load runs on another thread so that this one can wait with a time limit.
    auto load = std::async(std::launch::async, [&] { return loadError(target); });
    ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a FIFO must not hang the load";
    EXPECT_NE(load.get(), "loaded");
}

TEST_F(LocalStateFileTest, TheStatRecordNamesTheFile) {
    WriteFile(path("a.sav"), "hello");
    struct stat info {};
    ASSERT_EQ(::stat(path("a.sav").c_str(), &info), 0);
    const QByteArray record = statFingerprint(path("a.sav"));
    // Five 64-bit values, one 32-bit device and a 64-bit inode: 40 + 4 + 8 = 52 bytes.
    ASSERT_EQ(record.size(), 52);
    QDataStream in(record);
    // The two birth values are read only to move the stream on to the fields that are compared.
    // QDataStream reads big-endian by default, as the Python reader does with '>'.
    qint64 bornSeconds = 0, bornNanos = 0, seconds = 0, nanos = 0, size = 0, inode = 0;
    qint32 device = 0;
    in >> bornSeconds >> bornNanos >> seconds >> nanos >> size >> device >> inode;
    EXPECT_EQ(seconds, info.st_mtim.tv_sec);
    EXPECT_EQ(nanos, info.st_mtim.tv_nsec);
    EXPECT_EQ(size, 5);
    // The device is stored as a signed 32-bit value. Going through uint32_t first stops a set top
    // bit from spreading: 0x80000000 would otherwise widen to 0xFFFFFFFF80000000.
    EXPECT_EQ(static_cast<dev_t>(static_cast<uint32_t>(device)), info.st_dev);
    EXPECT_EQ(static_cast<ino_t>(inode), info.st_ino);
    // Null rather than merely empty: QDataStream writes a null array as the length 0xFFFFFFFF, the
    // marker the Python writer uses for an entry without a record.
    EXPECT_TRUE(statFingerprint(path("missing")).isNull());
}

TEST_F(LocalStateFileTest, TheHistoryComesFromTheStoredStateOfTheUser) {
    std::filesystem::create_directories(path("quarn"));
    std::filesystem::create_directories(path("ambrel"));
    const CloudId cloudId("MT_MP");
    // Writes a one-entry state whose only variable parts are the user, the entry's modified time
    // and the id. The id is given by hand rather than computed, so the history returned later
    // tells which file it came from.
    const auto store = [&](const std::string& folder, const char* user, int64_t modified, const char* id) {
        LocalState state;
        state.filesMap["5-x"] = File{5, "content/5-x", "XUFAKrxLKna5cZ2REBfFkg==", {{"/a", 0, modified}}};
        state.currentLocalSnapshotId = SnapshotId(id);
        state.history = {SnapshotId(id)};
        state.userId = UserIdStr(user);
        ASSERT_TRUE(saveLocalState(getLastSyncPath(path(folder), cloudId), state).isOk());
    };
    // One combination of the two stored files. The file in quarn carries the id "A" and the one in
    // ambrel "B", and the history is requested for user 1000.
    struct Row {
        const char* quarnUser;  // null: no file
        const char* ambrelUser;
        int64_t quarnModified, ambrelModified;
        std::string history;  // the id chosen, "" for none
        bool mismatchLog;
    };
    // A file of another user never supplies the history, even when newer: 1000/2000 with times 5/9
    // gives A. When both belong to the user the later entry time wins, so 5/9 gives B and 9/5
    // gives A, and a tie goes to quarn.
    const std::vector<Row> rows = {
            {"1000", nullptr, 5, 0, "A", false}, {"2000", nullptr, 5, 0, "", true},
            {nullptr, "1000", 0, 5, "B", false}, {nullptr, "2000", 0, 5, "", true},
            {"1000", "2000", 5, 9, "A", false},  {"2000", "1000", 9, 5, "B", false},
            {"1000", "1000", 5, 9, "B", false},  {"1000", "1000", 9, 5, "A", false},
            {"1000", "1000", 5, 5, "A", false},  {"2000", "3000", 5, 5, "", true},
            {nullptr, nullptr, 0, 0, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.quarnUser ? row.quarnUser : "-") + "/" + (row.ambrelUser ? row.ambrelUser : "-") +
                     " " + std::to_string(row.quarnModified) + "/" + std::to_string(row.ambrelModified));
        // Files from the previous row would otherwise still be there when this row has none.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(getLastSyncPath(path("quarn"), cloudId));
        std::filesystem::remove(getLastSyncPath(path("ambrel"), cloudId));
        if (row.quarnUser) store("quarn", row.quarnUser, row.quarnModified, "A");
        if (row.ambrelUser) store("ambrel", row.ambrelUser, row.ambrelModified, "B");
        // Cleared after the files are stored, so the counts below cover only the call being
        // tested.
        services.logger.clear();
        const auto history = retrieveLocalStateHistory(cloudId, UserIdStr("1000"), path("quarn"), path("ambrel"));
        EXPECT_EQ(history,
                  row.history.empty() ? std::vector<SnapshotId>{} : std::vector<SnapshotId>{SnapshotId(row.history)});
        // Logged only when a file was loaded and none belonged to the user. A single foreign file
        // next to a matching one stays silent.
        EXPECT_EQ(infos("[CloudSync] cloudsync save was for different userId, history truncated"),
                  row.mismatchLog ? 1u : 0u);
        // With no file at all a different message is expected, so the log tells missing files from
        // files of another user.
        const bool bothFailed = !row.quarnUser && !row.ambrelUser;
        size_t truncated = 0;
        for (const auto& line : services.logger.lines()) {
            // rfind with position 0 can only match at the start of the line, which makes this a
            // prefix test; the comparison adds 0 or 1.
            truncated += line.message.rfind("[CloudSync] history truncated quarnState=[", 0) == 0;
        }
        EXPECT_EQ(truncated, bothFailed ? 1u : 0u);
    }
}

TEST_F(LocalStateFileTest, TheLocalStateOfASyncIsTheDiskWithTheStoredHistory) {
    const std::string saves = path("saves/");
    std::filesystem::create_directories(saves + "sub");
    WriteFile(saves + "top.sav", "hello");
    WriteFile(saves + "dup.sav", "hello");
    WriteFile(saves + "sub/deep.sav", "deeper");
    // The XML element is empty, so the folder and the rule below are set directly on the object.
    SaveFileCriteria criteria("<saveFileCriteria/>", "", nullptr);
    criteria.rootFolders = {saves};
    criteria.includeRules = {{saves, saves + "*.sav"}};
    std::filesystem::create_directories(path("quarn"));
    // The stored state has no files at all, so any file in the result must come from the disk.
    LocalState stored;
    stored.currentLocalSnapshotId = SnapshotId("c");
    stored.history = {SnapshotId("h"), SnapshotId("c")};
    stored.userId = UserIdStr("1000");
    ASSERT_TRUE(saveLocalState(getLastSyncPath(path("quarn"), CloudId("MT_MP")), stored).isOk());

    const LocalState state =
            retrieveLocalState(criteria, CloudId("MT_MP"), UserIdStr("1000"), path("quarn"), path("ambrel"));
    EXPECT_EQ(state.userId.get(), "1000");
    // The stored history is passed on unchanged. The id of the current disk content is not
    // appended to it, although it differs from "c".
    EXPECT_EQ(state.history, stored.history);
    EXPECT_EQ(state.filesMap, buildFilesMap({saves + "top.sav", saves + "dup.sav", saves + "sub/deep.sav"}));
    // 5 bytes for hello, which two files share, plus 6 for deeper.
    EXPECT_EQ(state.totalSize, 11u);
    EXPECT_EQ(state.currentLocalSnapshotId, calculateSnapshotId(state.filesMap));
    // This id leaves out sub/deep.sav and covers only the two files directly in the folder,
    // whereas the full map above includes the subfolder.
    EXPECT_EQ(state.incompleteLocalSnapshotId,
              calculateSnapshotId(buildFilesMap({saves + "top.sav", saves + "dup.sav"})));
    size_t added = 0;
    for (const auto& line : services.logger.lines()) {
        added += line.message.rfind("[CloudSync] New file added to the LocalState filesMap. File path [", 0) == 0;
    }
    // Three files but two distinct contents: the line is logged when a new key enters the map, not
    // for each path.
    EXPECT_EQ(added, 2u);

    // Criteria without rules find no files. Asking for user 2000 while the stored state belongs to
    // 1000 leaves the history empty as well.
    const SaveFileCriteria none("<saveFileCriteria/>", "", nullptr);
    const LocalState empty =
            retrieveLocalState(none, CloudId("MT_MP"), UserIdStr("2000"), path("quarn"), path("ambrel"));
    EXPECT_TRUE(empty.filesMap.empty());
    EXPECT_TRUE(empty.history.empty());
    // Even an empty map has an id, and it is a fixed, non-empty string.
    EXPECT_EQ(empty.currentLocalSnapshotId.get(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // The log was not cleared between the two calls, so a count of 1 also shows that the first
    // call, which found files, did not write this line.
    EXPECT_EQ(infos("[CloudSync] No files could be extracted from SaveFileCriteria to sync."), 1u);
}

}  // namespace
