// The journal files against python's struct and json modules: what we write python reads field
// by field, and what python writes we read.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

// Saves one journal of each kind, lets python take the files apart with layouts spelled out in the
// script, and compares what it prints.
TEST(JournalFormatsOracle, PythonReadsWhatWeWrite) {
    TempDir dir("quarn-journal");
    // The values show sign, width and byte order: -1 and -7 must come back negative, 0xffffffff as
    // 4294967295, and 0x0102030405 as 4328719365, which needs the low byte first.
    const std::vector<JournalEntry> records = {
            {0, 0, 0, 0},
            {4096, 8192, 0xdeadbeef, 3},
            {-1, 0x7fffffffffffffff, 0xffffffff, -7},
            {0x123456789a, 0x0102030405, 17, 2147483647},
    };
    {
        StandardJobJournal journal({dir.path(), "a/b.c:d\\e", false});
        for (const JournalEntry& r : records) {
            // Each save adds a record behind the earlier ones, so python finds four in the file.
            ASSERT_TRUE(journal.save(r.sourceOffset, r.writeOffset, r.crc, r.diskNum, nullptr).isOk());
        }
    }
    // The slash, dot, colon and backslash of the job name each become an underscore in the file
    // name.
    const std::string jobPath = dir / "a_b_c_d_e.quarnjrn";
    ASSERT_EQ(StandardJobJournal::journalPath(dir.path(), "a/b.c:d\\e"), jobPath);

    // Too long for the 16-bit length field of a list record: 70000 - 65536 leaves 4464, and just
    // that many bytes of the name are written.
    const std::string longName(70000, 'n');
    {
        ListJournal list(dir.path(), "");
        list.add("data/one.bin", 0x01020304, false);
        list.add("two", 0xffffffff, true);
        list.add("", 5, false);
        list.add(longName, 9, true);
        ASSERT_TRUE(list.save().isOk());
    }
    {
        MapJournal map({MapJournalName::UMD, dir.path()});
        map.update({{"readOffset", 1024}});
        ASSERT_TRUE(map.save().isOk());
    }

    // The "<" in the formats means little-endian without padding. A job record is 6 + 8 + 8 + 4 +
    // 4 = 30 bytes; a list record is a head of 6 + 4 + 1 + 2 = 13 bytes and then the name. The map
    // file must match python's compact JSON with sorted keys byte for byte. A failed assert ends
    // the script with its traceback.
    const std::string reader = R"(
import struct, sys, json
job, lst, mp = sys.argv[1:4]
data = open(job, 'rb').read()
assert len(data) % 30 == 0, len(data)
for magic, src, write, crc, disk in struct.iter_unpack('<6sqqIi', data):
    assert magic == b'V3L$02', magic
    print('job', src, write, crc, disk)
data = open(lst, 'rb').read()
at = 0
while at < len(data):
    magic, crc, flag, n = struct.unpack_from('<6sIBH', data, at)
    assert magic == b'V3L$01', magic
    name = data[at + 13:at + 13 + n]
    assert len(name) == n
    print('list', name[:20].decode(), len(name), crc, flag)
    at += 13 + n
raw = open(mp, 'rb').read()
doc = json.loads(raw)
assert raw == json.dumps(doc, sort_keys=True, separators=(',', ':')).encode(), raw
print('map', raw.decode())
)";
    auto read = RunPython(reader, {jobPath, dir / "map.quarncrc", dir / "UMDmap.quarncrc"});
    ASSERT_TRUE(read.ok()) << read.err;
    // List lines show at most 20 characters of the name, then its stored length, the checksum and
    // the flag, in the order the entries were added.
    EXPECT_EQ(read.out,
              "job 0 0 0 0\n"
              "job 4096 8192 3735928559 3\n"
              "job -1 9223372036854775807 4294967295 -7\n"
              "job 78187493530 4328719365 17 2147483647\n"
              "list data/one.bin 12 16909060 0\n"
              "list two 3 4294967295 1\n"
              "list  0 5 0\n"
              "list nnnnnnnnnnnnnnnnnnnn 4464 9 1\n"
              "map {\"data\":{\"readOffset\":1024},\"version\":\"V3L$01M\"}\n");
}

// Python's files, one per case: job journals, list journals and map journals.
constexpr const char* kWriter = R"(
import json, os, random, struct, sys
d = sys.argv[1]
rnd = random.Random(7)
def noise(n):
    return bytes(rnd.choice([b for b in range(256) if b != ord('V')]) for _ in range(n))
def v1(src, write, crc):
    return struct.pack('<6sqqI', b'V3L$01', src, write, crc)
def v2(src, write, crc, disk):
    return struct.pack('<6sqqIi', b'V3L$02', src, write, crc, disk)
def put(name, data):
    open(os.path.join(d, name), 'wb').write(data)
put('j25.quarnjrn', v1(1, 2, 3)[:25])
put('j26.quarnjrn', v1(11, 22, 33))
put('jv2.quarnjrn', b''.join(v2(100 * i, 200 * i, i, i % 3) for i in range(1, 8)))
put('jgarbage.quarnjrn', noise(100) + v2(5, 6, 7, 1) + v2(8, 9, 10, 2))
for cut in (1, 17, 26, 27, 29):
    put('jtorn%d.quarnjrn' % cut, b''.join(v2(i, i, i, i) for i in range(1, 5)) + v2(5, 5, 5, 5)[:cut])
put('jmixed.quarnjrn', v1(1, 1, 1) + v2(2, 2, 2, 2) + v1(3, 3, 3))
def rec(name, crc, flag):
    return struct.pack('<6sIBH', b'V3L$01', crc, flag, len(name)) + name
two = rec(b'first', 1, 0) + rec(b'second', 2, 1)
put('l5map.quarncrc', two + os.urandom(5))
put('lstartmap.quarncrc', noise(37) + two + rec(b'third', 3, 0))
put('lcutheadmap.quarncrc', two + rec(b'third', 3, 0)[:9])
put('lcutnamemap.quarncrc', two + rec(b'third', 3, 0)[:15])
put('lmiddlemap.quarncrc', rec(b'a', 1, 0) + rec(b'b', 2, 0) + noise(3) + rec(b'c', 3, 0) + rec(b'd', 4, 1))
def doc(name, value):
    os.mkdir(os.path.join(d, name))
    raw = value if isinstance(value, bytes) else json.dumps(value).encode()
    open(os.path.join(d, name, 'IPSrcCpySmap.quarncrc'), 'wb').write(raw)
doc('mversion', {'version': 'V3L$02M', 'data': {'a': 1}})
doc('mnoversion', {'data': {'a': 1}})
doc('mnumversion', {'version': 1, 'data': {'a': 1}})
doc('mnodata', {'version': 'V3L$01M'})
doc('mlistdata', {'version': 'V3L$01M', 'data': [1]})
doc('mbroken', b'{"version": "V3L$01M", "data": {')
doc('mvalues', {'version': 'V3L$01M', 'data': {'text': '5', 'float': 2.7, 'neg': -2.7, 'big': 18446744073709551615,
                                               'min': -9223372036854775808, 'huge': 1e300, 'null': None, 'ok': 42}})
)";

// The script above writes whole, cut and damaged files; the tables below say what must be read
// from each.
TEST(JournalFormatsOracle, WeReadWhatPythonWrites) {
    TempDir dir("quarn-journal");
    auto wrote = RunPython(kWriter, {dir.path()});
    ASSERT_TRUE(wrote.ok()) << wrote.err;

    // The last whole record wins. The older form has 26 bytes and no disk, so 25 bytes are an
    // error and j26 and jmixed give disk 0. In jv2 the seventh record gives 700, 1400, 7 and 7 % 3
    // = 1. In jgarbage 100 bytes of noise come first. The jtorn files end in a piece of a fifth
    // record, so the fourth is expected; a piece of 26 bytes or more must not pass for a record of
    // the older form.
    const struct {
        const char* name;
        std::optional<JournalEntry> entry;  // none: the error text below
        const char* error;
    } jobs[] = {
            {"j25", std::nullopt, "the journal file is too small to restore progress, job=j25"},
            {"j26", JournalEntry{11, 22, 33, 0}, nullptr},
            {"jv2", JournalEntry{700, 1400, 7, 1}, nullptr},
            {"jgarbage", JournalEntry{8, 9, 10, 2}, nullptr},
            {"jtorn1", JournalEntry{4, 4, 4, 4}, nullptr},
            {"jtorn17", JournalEntry{4, 4, 4, 4}, nullptr},
            {"jtorn26", JournalEntry{4, 4, 4, 4}, nullptr},
            {"jtorn27", JournalEntry{4, 4, 4, 4}, nullptr},
            {"jtorn29", JournalEntry{4, 4, 4, 4}, nullptr},
            {"jmixed", JournalEntry{3, 3, 3, 0}, nullptr},
    };
    for (const auto& row : jobs) {
        SCOPED_TRACE(row.name);
        StandardJobJournal journal({dir.path(), row.name, false});
        auto found = journal.findLatestJournalEntry(std::nullopt);
        // Has to stop the test on a mismatch, since the branches below read the value or the error
        // without checking again.
        ASSERT_EQ(found.isOk(), row.entry.has_value());
        if (row.entry) {
            EXPECT_EQ(found.peekUnchecked(), *row.entry);
        } else {
            EXPECT_EQ(found.peekErrorUnchecked().errorDetails, row.error);
            EXPECT_EQ(found.peekErrorUnchecked().type, DownloadErrorCode::JournalRestoreFailure);
        }
    }

    using Names = std::vector<std::string>;
    // In l5 five stray bytes follow "second", and in lmiddle three follow "b", so these two names
    // are lost. In lcuthead and lcutname the tail is the start of a real record, 9 bytes (less
    // than a head) or 15 (a head and two letters of "third"); only that record is lost and
    // "second" stays.
    const struct {
        const char* name;
        Names names;
    } lists[] = {
            // The record before damage is distrusted; garbage at the start costs nothing.
            {"l5", {"first"}},
            {"lstart", {"first", "second", "third"}},
            {"lcuthead", {"first", "second"}},
            {"lcutname", {"first", "second"}},
            {"lmiddle", {"a", "c", "d"}},
    };
    for (const auto& row : lists) {
        SCOPED_TRACE(row.name);
        ListJournal list(dir.path(), row.name);
        list.readEntries({});
        Names names;
        for (const std::string& name : row.names) {
            // A lost name is marked, so the failed comparison shows which one it was.
            names.push_back(list.containsName(name) ? name : "missing " + name);
        }
        EXPECT_EQ(names, row.names);
        // The size catches what the names cannot: an entry that should have been dropped, such as
        // "b", or a made-up one.
        EXPECT_EQ(list.size(), row.names.size());
    }
    ListJournal l5(dir.path(), "l5");
    l5.readEntries({});
    EXPECT_TRUE(l5.contains("first", 1));
    // contains compares the checksum as well as the name; "first" was written with 1.
    EXPECT_FALSE(l5.contains("first", 2));

    // The version is looked at before the data, so broken JSON is reported as a version that
    // cannot be parsed. A version that is a number gives that error too; only a string with the
    // wrong text is called invalid. Data has to be an object, not a list.
    const struct {
        const char* folder;
        const char* error;  // the text before the path
    } badMaps[] = {
            {"mversion", "invalid version from MapJournal ["},
            {"mnoversion", "failed to parse version from MapJournal ["},
            {"mnumversion", "failed to parse version from MapJournal ["},
            {"mbroken", "failed to parse version from MapJournal ["},
            {"mnodata", "failed to parse data from MapJournal ["},
            {"mlistdata", "failed to parse data from MapJournal ["},
    };
    for (const auto& row : badMaps) {
        SCOPED_TRACE(row.folder);
        const std::string folder = dir / row.folder;
        MapJournal map({MapJournalName::IPSrcCpyS, folder});
        // Set before the load to show that a failed load leaves the values in memory as they were.
        map.update({{"kept", 1}});
        auto loaded = map.load();
        ASSERT_TRUE(loaded.isError());
        EXPECT_EQ(loaded.peekErrorUnchecked(), row.error + folder + "/IPSrcCpySmap.quarncrc]");
        EXPECT_EQ(map.get("kept"), 1);
    }
    MapJournal values({MapJournalName::IPSrcCpyS, dir / "mvalues"});
    // A load that succeeds replaces the values in memory, so this one must be gone afterwards.
    values.update({{"gone", 1}});
    auto loaded = values.load();
    ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
    EXPECT_EQ(values.get("gone"), std::nullopt);
    // Text is not turned into a number, even "5"; the entry is left out and the load still
    // succeeds.
    EXPECT_EQ(values.get("text"), std::nullopt);
    EXPECT_EQ(values.get("null"), std::nullopt);
    // 1e300 is far beyond 64 bits, so the entry is left out rather than cut to a limit.
    EXPECT_EQ(values.get("huge"), std::nullopt);
    EXPECT_EQ(values.get("float"), 2);
    // Fractions are cut toward zero; rounding down would give -3.
    EXPECT_EQ(values.get("neg"), -2);
    // 18446744073709551615 has all 64 bits set, which is -1 when read as a signed number.
    EXPECT_EQ(values.get("big"), -1);
    // The smallest signed 64-bit value comes through exactly, without a detour through floating
    // point limits.
    EXPECT_EQ(values.get("min"), INT64_MIN);
    EXPECT_EQ(values.get("ok"), 42);
}

}  // namespace
}  // namespace vel::services::downloader
