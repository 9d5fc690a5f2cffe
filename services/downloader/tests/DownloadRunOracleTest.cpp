// Whole downloads through dlrun: python's zipfile writes the archives (through a pipe, so every
// entry has a data descriptor), nginx serves them, unzip says what each file must hold, and
// python renders the requests the controller's planning must make.

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. The kill test passes it to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace {

using Quarn::Test::Lines;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Writes the archive the arguments describe to stdout: groups of "<count> <size> <kind> <prefix>",
// entry i of a group named <prefix><i>. Kinds: stored (noise), deflated (half noise, half
// zeros), noise (deflated noise, which does not shrink).
constexpr const char* kMakeArchive = R"(
import random, sys, zipfile
rnd = random.Random(int(sys.argv[1]))
z = zipfile.ZipFile(sys.stdout.buffer, 'w')
for group in sys.argv[2:]:
    count, size, kind, prefix = group.split(' ')
    for i in range(int(count)):
        n = int(size)
        if kind == 'deflated':
            data = b''.join(rnd.randbytes(2048) + bytes(2048) for _ in range(n // 4096 + 1))[:n]
        else:
            data = rnd.randbytes(n)
        z.writestr(zipfile.ZipInfo(prefix + str(i)), data,
                   compress_type=zipfile.ZIP_STORED if kind == 'stored' else zipfile.ZIP_DEFLATED)
z.close()
)";

// Each entry's data range from its local header, and the jobs grouped as the controller plans
// them (4 workers, the default thresholds), one "<start> <end>" line per job, then "groups", then
// one line per group, then "headers", then each entry's local-header offset.
constexpr const char* kPlan = R"(
import struct, sys, zipfile
path = sys.argv[1]
raw = open(path, 'rb').read()
jobs = []
for info in zipfile.ZipFile(path).infolist():
    n, m = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + n + m
    if info.compress_size:
        jobs.append((start, start + info.compress_size))
jobs.sort()
for s, e in jobs:
    print(s, e)
print('groups')
limit = min(100, len(jobs) // 4)
groups = []
start, end, count = jobs[0][0], jobs[0][1], 1
for s, e in jobs[1:]:
    gap = (s - end) % (1 << 64)
    if gap > 1024 or count >= limit or end - start > 4194304:
        groups.append((start, end))
        start, count = s, 0
    end, count = e, count + 1
groups.append((start, end))
for s, e in groups:
    print(s, e)
print('headers')
for info in zipfile.ZipFile(path).infolist():
    print(info.header_offset)
)";

// For each entry: "<name> <data start> <data end> <listed> <resume offset or -1>": whether the
// list journal "map.quarncrc" holds it with its CRC, and the source offset of its job journal's
// newest usable record (the last 156 bytes scanned backwards for a record's magic; for a deflated
// entry the record whose source offset's low 32 bits match the saved inflater's input total).
constexpr const char* kJournals = R"(
import os, struct, sys, zipfile
path, folder = sys.argv[1], sys.argv[2]
raw = open(path, 'rb').read()
listed = set()
lj = os.path.join(folder, 'map.quarncrc')
data = open(lj, 'rb').read() if os.path.exists(lj) else b''
at = 0
while at + 13 <= len(data) and data[at:at + 6] == b'V3L$01':
    crc, flag, n = struct.unpack_from('<IBH', data, at + 6)
    listed.add((data[at + 13:at + 13 + n].decode(), crc))
    at += 13 + n
def sanitised(name):
    return ''.join('_' if c in './:\\' else c for c in name)
for info in zipfile.ZipFile(path).infolist():
    n, m = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + n + m
    resume = -1
    jp = os.path.join(folder, sanitised(info.filename) + '.quarnjrn')
    if os.path.exists(jp):
        j = open(jp, 'rb').read()
        expected = None
        if info.compress_type == 8:
            st = open(os.path.join(folder, sanitised(info.filename) + '.quarnzstate'), 'rb').read()
            slot, = struct.unpack_from('<Q', st, 0)
            total_in, = struct.unpack_from('<Q', st, slot + 14)
            expected = (start + total_in) & 0xffffffff
        window = j[max(0, len(j) - 156):]
        p = len(window) - 26
        while p >= 0:
            magic = window[p:p + 6]
            if magic == b'V3L$01' or (magic == b'V3L$02' and p + 30 <= len(window)):
                src, = struct.unpack_from('=q', window, p + 6)
                if expected is None or (src & 0xffffffff) == expected:
                    resume = src
                    break
                p -= 26
                continue
            p -= 1
    print(info.filename, start, start + info.compress_size, int((info.filename, info.CRC) in listed), resume)
)";

// One line of the server's access log. A request without a Range keeps first at -1, and the tests
// use that to leave it out.
struct LoggedRequest {
    int64_t first = -1, last = -1;  // the Range, inclusive; -1 without one
    int status = 0;
    // Counts the body without the response header, so it can be compared directly with lengths of
    // archive ranges.
    int64_t bodyBytes = 0;
    std::string args;
};

// "$http_range $status $body_bytes_sent $args" lines.
std::vector<LoggedRequest> readLog(const std::string& path) {
    std::vector<LoggedRequest> out;
    // nginx logs \"-\" for an empty variable, so the four fields stay in their columns even for a
    // request without a Range or a query.
    for (const std::string& line : Lines(ReadFile(path))) {
        std::istringstream in(line);
        std::string range;
        LoggedRequest r;
        in >> range >> r.status >> r.bodyBytes >> r.args;
        if (range.rfind("bytes=", 0) == 0) {
            // For \"bytes=100-199\" the dash is at index 9: three characters from index 6 give
            // 100, the rest after the dash gives 199. Both ends must be present, because stoll
            // throws on an empty string.
            const size_t dash = range.find('-');
            r.first = std::stoll(range.substr(6, dash - 6));
            r.last = std::stoll(range.substr(dash + 1));
        }
        out.push_back(r);
    }
    return out;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;  // [start, end)

// The requests expected of a run: one per job when unmerged, one per group when merged. Both lists
// ascend by start. An entry with no compressed bytes has no job, but its header offset is still in
// the set.
struct Plan {
    Ranges jobs, groups;
    std::set<int64_t> headers;  // where the local headers start
};

// Runs the planning script and splits its output by the two title lines. Lines before the first
// title are jobs, which is why parsing starts out pointing at that list.
Plan planOf(const std::string& archive) {
    auto r = Quarn::Test::RunPython(kPlan, {archive});
    EXPECT_TRUE(r.ok()) << r.err;
    Plan plan;
    Ranges* into = &plan.jobs;
    bool headers = false;
    for (const std::string& line : Lines(r.out)) {
        if (line == "groups" || line == "headers") {
            // After \"headers\" this still points at the groups, but nothing is added there: the
            // header branch below takes those lines, which hold one number instead of two.
            into = &plan.groups;
            headers = line == "headers";
            continue;
        }
        std::istringstream in(line);
        int64_t s, e;
        in >> s;
        if (headers) {
            plan.headers.insert(s);
            continue;
        }
        in >> e;
        into->emplace_back(s, e);
    }
    return plan;
}

// Whether a request is one of the reads before the data: the one-byte size probe, a read of
// local headers (it starts at one), the central directory's read of the archive's tail.
bool readsNoData(const LoggedRequest& r, int64_t archiveSize, const std::set<int64_t>& headers) {
    // None of these can be mistaken for entry data. Data starts at least 30 bytes after its own
    // local header, and the central directory follows the last entry, so no data range reaches the
    // archive's final byte. In a 1000-byte archive, a request ending at 999 is the tail read.
    return (r.first == 0 && r.last == 0) || r.last == archiveSize - 1 || headers.count(r.first) != 0;
}

// The data requests of a log.
Ranges dataRequests(const std::vector<LoggedRequest>& log, int64_t archiveSize, const std::string& args,
                    const std::set<int64_t>& headers) {
    Ranges out;
    // Filtering by query string lets several runs share one server and one log. The inclusive end
    // becomes exclusive, so 100-199 is stored as [100, 200).
    for (const LoggedRequest& r : log) {
        if (r.first < 0 || r.args != args) continue;
        if (readsNoData(r, archiveSize, headers)) continue;
        out.emplace_back(r.first, r.last + 1);
    }
    // Parallel requests are logged in the order they finish, while the plan is ordered by offset.
    // Duplicates stay in the list, so a range fetched twice makes the comparison fail.
    std::sort(out.begin(), out.end());
    return out;
}

// name -> SHA-256, of every file below the folder.
std::map<std::string, std::string> hashesOf(const std::string& folder) {
    // Null-separated names survive blanks in paths, and -r keeps sha256sum from running when there
    // are no files, so an empty folder gives an empty map.
    auto r = RunShell("cd '" + folder + "' && find . -type f -print0 | xargs -0 -r sha256sum");
    EXPECT_TRUE(r.ok()) << r.err;
    std::map<std::string, std::string> out;
    // A line is 64 hex digits, two separator characters and then \"./\", so the name starts at 68.
    // Dropping the \"./\" gives the same keys as the archive's entry names.
    for (const std::string& line : Lines(r.out)) out[line.substr(68)] = line.substr(0, 64);
    return out;
}

// name -> SHA-256 of unzip -p's output, for every entry that is not a folder.
std::map<std::string, std::string> unzipHashes(const std::string& archive) {
    // Names ending in a slash are folders and are skipped. IFS= and read -r keep blanks and
    // backslashes in a name as they are.
    auto r = RunShell("unzip -Z1 '" + archive + "' | while IFS= read -r n; do case \"$n\" in */) continue;; esac; " +
                      "printf '%s %s\\n' \"$(unzip -p '" + archive +
                      "' \"$n\" | sha256sum | cut -c1-64)\" \"$n\"; done");
    EXPECT_TRUE(r.ok()) << r.err;
    std::map<std::string, std::string> out;
    // The printf above puts one blank after the 64 digits, so here the name starts at 65, unlike
    // in sha256sum's own lines.
    for (const std::string& line : Lines(r.out)) out[line.substr(65)] = line.substr(0, 64);
    return out;
}

// Writes the script next to the archive and runs it with a fixed default seed, so the generator
// starts from the same state each time. A group holds blanks and is therefore quoted to arrive as
// a single argument.
void makeArchive(const std::string& path, const std::vector<std::string>& groups, int seed = 148) {
    const std::string script = path + ".py";
    WriteFile(script, kMakeArchive);
    std::string command = std::string(Quarn::Test::kPython) + " '" + script + "' " + std::to_string(seed);
    for (const std::string& g : groups) command += " '" + g + "'";
    auto r = RunShell(command + " > '" + path + "'");
    ASSERT_TRUE(r.ok()) << r.err;
}

// The url may also be a plain path to a local archive, which the last test uses to do without a
// server. The journals folder carries a run's progress, so passing the same one again continues
// that run.
Quarn::Test::CommandResult dlrun(const std::string& url, const std::string& install, const std::string& journals,
                                 bool merged) {
    std::vector<std::string> argv = {QUARN_DLRUN, url, install, journals};
    if (merged) argv.push_back("merged");
    return RunCommand(argv);
}

// GTEST_SKIP returns from this function and not from the test that called it, so callers have to
// check IsSkipped() themselves straight afterwards.
void requireTools() {
    for (const char* tool : {"nginx", "unzip", "sha256sum", "find"}) {
        if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << "tool required: " << tool;
    }
}

// The log format must keep the field order that readLog parses. The server text is extra
// configuration, used by the kill test to slow down responses.
std::unique_ptr<Quarn::Test::Nginx> serve(const std::string& root, const std::string& server = {}) {
    Quarn::Test::NginxOptions options;
    options.logFormat = "$http_range $status $body_bytes_sent $args";
    options.http = "  default_type application/octet-stream;\n";
    options.server = server;
    return std::make_unique<Quarn::Test::Nginx>(root, options);
}

TEST(DownloadRunOracle, WholeArchiveFromNginxUnmergedAndMergedEqualsUnzip) {
    requireTools();
    if (::testing::Test::IsSkipped()) return;
    TempDir dir("quarn-dlrun");
    const std::string www = dir / "www";
    std::filesystem::create_directories(www);
    const std::string archive = www + "/a.zip";
    // 8 + 8 + 500 + 1 entries give 517 files, but the empty one needs no data, which leaves 516
    // jobs. Sizes reach different grouping limits: a 24 MiB entry alone exceeds the 4194304-byte
    // limit, so the next job opens a new group, while the small files are cut off at 100 per
    // group.
    makeArchive(archive, {"8 25165824 stored stored/", "8 6000000 deflated deflated/", "500 3072 stored small/",
                          "1 0 stored empty"});
    const auto expected = unzipHashes(archive);
    ASSERT_EQ(expected.size(), 517u);
    const Plan plan = planOf(archive);
    ASSERT_EQ(plan.jobs.size(), 516u);
    auto nginx = serve(www);
    ASSERT_NE(nginx->port(), 0);

    for (bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged" : "unmerged");
        const std::string install = dir / "install", journals = dir / "journals";
        // Both folders start empty in each pass. Journals left by the unmerged pass could
        // otherwise let the merged one skip data, and its requests would no longer match the plan.
        std::filesystem::remove_all(install);
        std::filesystem::remove_all(journals);
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(journals);
        // Both passes use the same server and log; this query is what tells their requests apart.
        const std::string run = merged ? "run=merged" : "run=unmerged";
        auto r = dlrun(nginx->url("/a.zip?" + run), install, journals, merged);
        ASSERT_TRUE(r.ok()) << r.out << r.err;
        EXPECT_EQ(hashesOf(install), expected);
        const Ranges requests = dataRequests(
                readLog(nginx->log()), static_cast<int64_t>(std::filesystem::file_size(archive)), run, plan.headers);
        // An exact match, so a missing, repeated or differently split request fails here even when
        // the installed files are right.
        EXPECT_EQ(requests, merged ? plan.groups : plan.jobs);
        std::filesystem::remove_all(install);
    }
    // Makes sure the merged pass tested something: with equal counts, no jobs would have been
    // joined and both passes would expect the same requests.
    EXPECT_LT(plan.groups.size(), plan.jobs.size());
}

// What the journals hold for one entry after the kill. The range is [start, end) in the archive,
// and resume is an absolute archive offset too, not a distance from start.
struct JournalState {
    std::string name;
    int64_t start = 0, end = 0;
    bool listed = false;
    int64_t resume = -1;
};

// Must run while the download is stopped, as the script reads the journal files directly. Fields
// are split at blanks, so entry names must not contain any; results keep the archive's own entry
// order.
std::vector<JournalState> journalStates(const std::string& archive, const std::string& journals) {
    auto r = Quarn::Test::RunPython(kJournals, {archive, journals});
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<JournalState> out;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream in(line);
        JournalState s;
        int listed;
        in >> s.name >> s.start >> s.end >> listed >> s.resume;
        s.listed = listed != 0;
        out.push_back(s);
    }
    return out;
}

// Kills a download, works out from the journals alone which bytes are still missing, then checks
// that a second run fetches exactly those. Finished entries must cause no data request, and an
// unfinished one must continue at its record, or at its start when it has none.
TEST(DownloadRunOracle, KilledDownloadResumesFromItsJournals) {
    requireTools();
    if (::testing::Test::IsSkipped()) return;
    TempDir dir("quarn-dlkill");
    const std::string www = dir / "www";
    std::filesystem::create_directories(www);
    const std::string archive = www + "/a.zip";
    // 384 MiB at 4 x 3 MiB/s: at least 32 s, so a kill after 25 s finds it part-way.
    makeArchive(archive, {"4 50331648 stored stored/", "4 50331648 noise deflated/"});
    const auto expected = unzipHashes(archive);
    auto nginx = serve(www, "    limit_rate 3m;\n");
    ASSERT_NE(nginx->port(), 0);
    const std::string install = dir / "install", journals = dir / "journals";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(journals);

    // The first run, killed part-way: the moment only decides how much the journals hold.
    const std::string url1 = nginx->url("/a.zip?run=1");
    // Spawned directly because the test needs the process id to kill it. The pointers refer to the
    // strings in argv, so that vector must stay unchanged until the spawn; the null pointer ends
    // the list.
    std::vector<std::string> argv = {QUARN_DLRUN, url1, install, journals};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ), 0);
    std::this_thread::sleep_for(std::chrono::seconds(25));
    // SIGKILL cannot be caught, so the run gets no chance to flush or tidy up, and the journals
    // hold just what it had already written.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Waiting until the process is gone keeps it from writing while the journals are read or while
    // the second run uses the same folders.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // kill also succeeds on a child that has exited but was not yet waited for, so the wait status
    // is what shows that the signal ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";

    // Read before the second run starts, because that run uses the same journals and would change
    // what they say about the kill.
    const auto states = journalStates(archive, journals);
    ASSERT_EQ(states.size(), 8u);
    int64_t missing = 0;
    int listed = 0, resumed = 0;
    for (const JournalState& s : states) {
        listed += s.listed;
        resumed += !s.listed && s.resume >= 0;
        // For an entry at [1000, 5000): listed adds nothing, a record at 3000 adds 2000 bytes, and
        // no record adds the full 4000.
        if (!s.listed) missing += s.end - (s.resume >= 0 ? s.resume : s.start);
    }
    std::printf("after the kill: %d listed, %d with a record, %lld bytes missing\n", listed, resumed,
                static_cast<long long>(missing));

    // Same folders but a new query, so the log can tell the runs apart. Resuming must work
    // although the URL differs in that part.
    auto r = dlrun(nginx->url("/a.zip?run=2"), install, journals, false);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(hashesOf(install), expected);

    // The second run's data requests, in the order nginx finished them.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(archive));
    const Plan plan = planOf(archive);
    // Kept in log order, unlike the sorted result of dataRequests, because the check below looks
    // at the first request logged for an entry.
    std::vector<LoggedRequest> second;
    for (const LoggedRequest& q : readLog(nginx->log())) {
        if (q.args != "run=2" || q.first < 0) continue;
        if (readsNoData(q, size, plan.headers)) continue;
        second.push_back(q);
    }
    int64_t body = 0;
    for (const JournalState& s : states) {
        SCOPED_TRACE(s.name);
        std::vector<LoggedRequest> touching;
        for (const LoggedRequest& q : second) {
            // The request's end is inclusive and the entry's is exclusive, hence the two different
            // comparisons. For an entry at [1000, 5000), a request for 3000-4999 touches it and
            // one starting at 5000 does not.
            if (q.first < s.end && q.last >= s.start) touching.push_back(q);
        }
        if (s.listed) {
            EXPECT_TRUE(touching.empty());
            continue;
        }
        // Has to stop the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(touching.empty());
        EXPECT_EQ(touching.front().first, s.resume >= 0 ? s.resume : s.start);
        for (const LoggedRequest& q : touching) body += q.bodyBytes;
    }
    // Equality works in both directions: fewer bytes would mean a gap, more would mean data
    // fetched again. The sum relies on the run being unmerged, as a request spanning two entries
    // would be counted once for each.
    EXPECT_EQ(body, missing);
}

TEST(DownloadRunOracle, EntriesThatLeaveTheInstallFolderFailAndTouchNothingOutside) {
    // nginx is not in this list because the archive is read from disk. The skip sits in the test
    // body itself, so it ends the test without a further check.
    for (const char* tool : {"unzip", "sha256sum", "find"}) {
        if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << "tool required: " << tool;
    }
    TempDir dir("quarn-dlcontain");
    const std::string archive = dir / "a.zip";
    // Two ordinary names surround three that resolve outside the install folder. Each entry's
    // content includes its own name, so a file written under the wrong name has the wrong hash.
    auto made = RunShell(std::string(Quarn::Test::kPython) +
                         " -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.stdout.buffer, 'w')\n"
                         "for n in ['good/1', '../evil', '/abs/x', 'a/../../b', 'good/2']:\n"
                         "    z.writestr(zipfile.ZipInfo(n), b'bytes of ' + n.encode())\nz.close()\" > '" +
                         archive + "'");
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string install = dir / "install", journals = dir / "journals";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(journals);
    // Taken after the two folders are created, so they count as old; the check at the end accepts
    // new paths below them, not the folders themselves.
    const auto before = RunCommand({"find", dir.path()});
    // This entry would land outside the temporary folder, where find does not look. The folder may
    // already exist on the machine, so its earlier state is recorded instead of being assumed
    // absent.
    const bool absBefore = std::filesystem::exists("/abs");

    auto r = dlrun(archive, install, journals, false);
    // The bad entries make the whole run report failure, yet they must not stop the good ones:
    // good/2 comes after them in the archive and is still expected below.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const char* name : {"../evil", "/abs/x", "a/../../b"}) {
        EXPECT_NE(r.err.find(std::string("dlrun: ") + name + " failed"), std::string::npos) << name << r.err;
    }
    const auto hashes = hashesOf(install);
    const auto unzipped = unzipHashes(archive);
    // Exactly two files, so a rejected entry may not turn up inside the install folder under a
    // changed name either.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes.at("good/1"), unzipped.at("good/1"));
    EXPECT_EQ(hashes.at("good/2"), unzipped.at("good/2"));

    const auto after = RunCommand({"find", dir.path()});
    std::set<std::string> old;
    for (const auto& line : Lines(before.out)) old.insert(line);
    // From the install folder, \"../evil\" and \"a/../../b\" lead to evil and b directly in the
    // temporary folder, which this listing covers. The slash after each prefix keeps a sibling
    // such as \"install2\" from passing as the install folder.
    for (const auto& line : Lines(after.out)) {
        if (old.count(line)) continue;
        EXPECT_TRUE(line.rfind(install + "/", 0) == 0 || line.rfind(journals + "/", 0) == 0) << line;
    }
    EXPECT_EQ(std::filesystem::exists("/abs"), absBefore);
}

}  // namespace
