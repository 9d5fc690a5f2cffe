/*
 * Checks a polling file watcher by changing real files in temporary folders and comparing what its
 * callback delivers with a worked-out list. RecordingWatcher gathers the callbacks as Report
 * values, mostly compared as multisets, so that order does not count but a report made twice does.
 * The change tests share one order: lay out the files, call Start, which fixes the state that
 * later polls compare against, change the files, then poll. inotifywait gives a second opinion on
 * which files changed, and python on the hash values. The FSEntry tests at the end go below the
 * watcher, to its entries, their reference counts and the allocator they come from.
 */
#include <quarn/io/FileChangeNotification.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using Quarn::IO::FileChangeNotification;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// A negative result from the conversion becomes an empty string, so a path that fails to convert
// shows up as a mismatch in the comparison.
std::string Narrow(const wchar_t* text) {
    char buffer[4096];
    int n = Quarn::StdC::Strlcpy(buffer, text, sizeof(buffer));
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// One callback's arguments as a value. The ordering is there for std::multiset and the equality
// for comparing whole containers; both go over the same three fields, so a new field has to join
// both.
struct Report {
    std::string parent;
    std::string name;
    uint32_t flags;
    friend bool operator<(const Report& a, const Report& b) {
        return std::tie(a.parent, a.name, a.flags) < std::tie(b.parent, b.name, b.flags);
    }
    friend bool operator==(const Report& a, const Report& b) {
        return a.parent == b.parent && a.name == b.name && a.flags == b.flags;
    }
    friend std::ostream& operator<<(std::ostream& os, const Report& r) {
        // The parent ends in a slash, so the two strings join into a full path in failure
        // messages.
        return os << r.parent << r.name << " " << r.flags;
    }
};

// A watcher that keeps what it reports, and shows its thread.
class RecordingWatcher : public FileChangeNotification {
public:
    // Directory, options and callback are all set here, before a test calls Start, because the
    // setters for directory and options refuse while the watcher is started. The context carries
    // this object's address to the static Record.
    explicit RecordingWatcher(const std::string& directory, uint32_t options) {
        EXPECT_TRUE(SetDirectory(directory.c_str()));
        EXPECT_TRUE(SetOptions(options));
        SetCallback(&RecordingWatcher::Record, reinterpret_cast<uint64_t>(this));
    }

    // Swaps the list for an empty one under the lock, so a report is handed out once and later
    // calls see only newer ones.
    std::vector<Report> Take() {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(mReports, {});
    }
    // The lock is not held around Poll: Record takes the same non-recursive mutex during the poll
    // and would deadlock.
    std::multiset<Report> PollAll(uint32_t budget = 1000) {
        Poll(budget);
        auto reports = Take();
        return {reports.begin(), reports.end()};
    }
    Quarn::Thread::Thread::Status ThreadStatus() const { return mThread.GetStatus(); }

private:
    // Runs on whichever thread polls: the test's own through PollAll, or the watcher's with
    // kOptionThread. That is why the list is locked even though most tests have one thread.
    static void Record(FileChangeNotification* watcher, const wchar_t* parent, const wchar_t* name, uint32_t flags,
                       uint64_t context) {
        auto* self = reinterpret_cast<RecordingWatcher*>(context);
        EXPECT_EQ(watcher, self);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mReports.push_back({Narrow(parent), Narrow(name), flags});
    }

    std::mutex mMutex;
    std::vector<Report> mReports;
};

// The flag bits as the reports carry them. kAdded also marks a file that has gone, as the expected
// entry for removed.txt shows. Bits combine by or: added, time and size together are 1 + 4 + 16 =
// 21.
constexpr uint32_t kAdded = 1, kTime = 4, kSize = 16;

// Sets the modification time to whole seconds since the epoch. A failing ASSERT leaves only this
// helper, not the calling test, which goes on with the failure recorded.
void SetTime(const std::string& path, int64_t seconds) {
    auto r = Quarn::Test::RunCommand({"touch", "-m", "-d", "@" + std::to_string(seconds), path});
    ASSERT_TRUE(r.ok()) << r.err;
}

// The same changes seen by inotify and by two watchers, one taking subfolders in.
TEST(FileChangeNotification, ReportsWhatInotifySeesWithTheFlagsOfEachChange) {
    QUARN_REQUIRE_TOOL("inotifywait");
    TempDir dir("fcn-oracle");
    // A second watched folder for the script's log, event list and end marker, so that none of
    // these files appears as a change in the tree under test.
    TempDir sentinel("fcn-sentinel");
    const std::string root = dir.path() + "/";
    std::filesystem::create_directory(dir / "sub");
    for (const char* name :
         {"append.txt", "touched.txt", "resized.txt", "removed.txt", "quiet.txt", "sub/deep.txt", "sub/quiet.txt"}) {
        WriteFile(dir / name, "12345");
        // A fixed old time makes the time bit predictable: a later write always moves it, and
        // setting it back to the same second hides the write from everything but the size.
        SetTime(dir / name, 1600000000);
    }

    RecordingWatcher recursive(dir.path(), FileChangeNotification::kOptionRecursive);
    RecordingWatcher flat(dir.path(), 0);
    // Both snapshots have to be complete before the script makes its first change, or that change
    // would already be part of the state compared against.
    ASSERT_TRUE(recursive.Start());
    ASSERT_TRUE(flat.Start());

    // The first loop waits up to 600 x 0.05 = 30 seconds for inotifywait to be watching, as
    // earlier changes would be lost to it. The file "end" is made last, so once its event is in
    // the list, those of the changes before it are too. resized.txt grows from 5 to 7 bytes and
    // gets its old time back, leaving the size bit alone.
    const std::string script = R"(
cd "$1" || exit 2
inotifywait -m -r --format '%w|%f|%e' -o "$2/events" "$1" "$2" 2>"$2/log" & pid=$!
for i in $(seq 600); do grep -q 'Watches established' "$2/log" && break; sleep 0.05; done
printf new > created.txt
printf more >> append.txt
touch -m -d @1700000000 touched.txt
printf 1234567 > resized.txt; touch -m -d @1600000000 resized.txt
rm removed.txt
printf more >> sub/deep.txt
: > "$2/end"
for i in $(seq 600); do grep -q '|end|' "$2/events" && break; sleep 0.05; done
kill $pid; wait $pid
cat "$2/events"
)";
    auto run = Quarn::Test::RunCommand({"sh", "-c", script, "sh", dir.path(), sentinel.path()});
    ASSERT_NE(run.out.find("|end|"), std::string::npos) << run.err;

    // Files inotify names in the watched folder.
    std::set<std::pair<std::string, std::string>> named;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Lines read folder|name|events. Splitting at the first and last bar gives the three
        // parts.
        auto a = line.find('|'), b = line.rfind('|');
        std::string where = line.substr(0, a), name = line.substr(a + 1, b - a - 1), events = line.substr(b + 1);
        // rfind with position 0 tests for a prefix. It drops the sentinel's events, and the second
        // test drops those about folders, since the watcher is expected to report files only.
        if (where.rfind(root, 0) != 0 || events.find("ISDIR") != std::string::npos) continue;
        named.emplace(where, name);
    }

    const std::multiset<Report> expected{
            {root, "created.txt", kAdded}, {root, "append.txt", kTime | kSize},
            {root, "touched.txt", kTime},  {root, "resized.txt", kSize},
            {root, "removed.txt", kAdded}, {root + "sub/", "deep.txt", kTime | kSize},
    };
    // Compared twice: here with the flags, against the list above, and below by name alone,
    // against inotify, whose several events for one file fall together in a set.
    const auto reports = recursive.PollAll();
    EXPECT_EQ(reports, expected);
    std::set<std::pair<std::string, std::string>> reported;
    for (auto& r : reports) reported.emplace(r.parent, r.name);
    EXPECT_EQ(reported, named);

    // Without the recursive option the same changes are expected minus sub/deep.txt.
    std::multiset<Report> expectedFlat;
    for (auto& r : expected)
        if (r.parent == root) expectedFlat.insert(r);
    EXPECT_EQ(flat.PollAll(), expectedFlat);

    // Nothing twice; a reported file keeps the bits it has had.
    EXPECT_TRUE(recursive.PollAll().empty());
    WriteFile(dir / "created.txt", "a longer text");
    SetTime(dir / "created.txt", 1500000000);
    // The file grew from 3 to 13 bytes and its time changed, so time and size join the added bit
    // from its first report: 1 | 4 | 16.
    EXPECT_EQ(recursive.PollAll(), (std::multiset<Report>{{root, "created.txt", kAdded | kTime | kSize}}));
    EXPECT_TRUE(recursive.PollAll().empty());
}

// With no budget each poll examines one entry, so a walk spans many polls.
TEST(FileChangeNotification, ResumedWalksReportEveryChangeOnce) {
    TempDir dir("fcn-resume");
    std::vector<std::string> files;
    for (const char* d : {"", "a/", "b/", "c/", "a/x/", "b/y/", "a/x/z/"}) {
        std::filesystem::create_directories(dir / d);
        for (int i = 0; i < 4; ++i) files.push_back(std::string(d) + "f" + std::to_string(i));
    }
    for (auto& f : files) {
        WriteFile(dir / f, "1");
        SetTime(dir / f, 1600000000);
    }
    RecordingWatcher watcher(dir.path(), FileChangeNotification::kOptionRecursive);
    ASSERT_TRUE(watcher.Start());

    std::multiset<Report> expected;
    // For a name without a slash, rfind gives npos and npos + 1 wraps to 0, so the parent is the
    // root itself and nameOf returns the whole name.
    auto parentOf = [&](const std::string& f) { return dir.path() + "/" + f.substr(0, f.rfind('/') + 1); };
    auto nameOf = [](const std::string& f) { return f.substr(f.rfind('/') + 1); };
    // Of the 28 files, indexes 0, 3, ... 27 change size, with the time put back so that only kSize
    // is due: 10 reports.
    for (size_t i = 0; i < files.size(); i += 3) {
        WriteFile(dir / files[i], "12");
        SetTime(dir / files[i], 1600000000);
        expected.insert({parentOf(files[i]), nameOf(files[i]), kSize});
    }
    // Picks 1, 6, 11, 16, 21 and 26, then skips 6 and 21 as multiples of 3. Four files go, so no
    // file is both resized and removed.
    for (size_t i = 1; i < files.size(); i += 5) {
        if (i % 3 == 0) continue;  // changed above
        std::filesystem::remove(dir / files[i]);
        expected.insert({parentOf(files[i]), nameOf(files[i]), kAdded});
    }
    for (const char* f : {"new", "a/new", "a/x/z/new", "c/new"}) {
        WriteFile(dir / f, "n");
        expected.insert({parentOf(f), nameOf(f), kAdded});
    }

    std::multiset<Report> reports;
    // The tree holds at most 38 entries below the root, so 400 polls of one entry each leave room
    // for about ten walks. Changes in any folder are reached, and one reported again by a later
    // walk would spoil the multiset.
    for (int i = 0; i < 400; ++i)
        for (auto& r : watcher.PollAll(0)) reports.insert(r);
    EXPECT_EQ(reports, expected);
}

TEST(FileChangeNotification, NewFileIsFoundByThePollThatReachesTheEndOfItsFolder) {
    TempDir dir("fcn-end");
    constexpr int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("f" + std::to_string(i)), "1");
    RecordingWatcher watcher(dir.path(), 0);
    ASSERT_TRUE(watcher.Start());
    WriteFile(dir / "new", "n");
    // The snapshot has six children, so the sixth poll ends the folder and finds "new". In the
    // second cycle there are seven, and the sixth poll finds nothing.
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int i = 1; i < kFiles; ++i) EXPECT_TRUE(watcher.PollAll(0).empty()) << "poll " << i;
        auto last = watcher.PollAll(0);
        if (cycle == 0) EXPECT_EQ(last, (std::multiset<Report>{{dir.path() + "/", "new", kAdded}}));
        else EXPECT_TRUE(last.empty());  // the folder has one child more now: that poll is not its end
    }
}

// Chain(2) is "d1/d2/" and Chain(0) is empty, which stands for the watched folder itself.
std::string Chain(int levels) {
    std::string path;
    for (int i = 1; i <= levels; ++i) path += "d" + std::to_string(i) + "/";
    return path;
}

// Paths are assembled from 32 levels at most: the watched folder and 31 below it.
TEST(FileChangeNotification, FilesBelowThirtyOneLevelsAreLeftOut) {
    TempDir dir("fcn-deep");
    std::filesystem::create_directories(dir / Chain(40));
    for (int k = 0; k <= 40; ++k) WriteFile(dir / (Chain(k) + "f"), "1");
    RecordingWatcher watcher(dir.path(), FileChangeNotification::kOptionRecursive);
    ASSERT_TRUE(watcher.Start());
    for (int k = 0; k <= 40; ++k) WriteFile(dir / (Chain(k) + "f"), "22");
    // With the root and the file counted as levels, a file in Chain(30) sits at 1 + 30 + 1 = 32
    // and is still reported; one in Chain(31) would be at 33 and is left out.
    WriteFile(dir / (Chain(30) + "new"), "n");
    WriteFile(dir / (Chain(31) + "new"), "n");

    std::multiset<Report> expected;
    for (int k = 0; k <= 30; ++k) expected.insert({dir.path() + "/" + Chain(k), "f", kSize});
    expected.insert({dir.path() + "/" + Chain(30), "new", kAdded});
    std::multiset<Report> reports;
    // Three polls into one multiset: a change reported by more than one of them would fail the
    // comparison.
    for (int i = 0; i < 3; ++i)
        for (Report r : watcher.PollAll()) {
            // The times are not put back here, so whether the rewrite falls in a later second than
            // the first write is chance. Only the other bits are compared.
            r.flags &= ~kTime;  // the second may or may not have turned
            reports.insert(r);
        }
    EXPECT_EQ(reports, expected);
}

// An entry whose path does not fit the path buffer is left out rather than examined under a cut
// path: cut, it would name a neighbour.
TEST(FileChangeNotification, PathsThatDoNotFitAreLeftOut) {
    TempDir dir("fcn-long");
    std::string folder = dir.path() + "/";
    while (folder.size() < 1000) {
        // Keeps one unit back for the slash, so the length lands on 1000 exactly: from 900, n is
        // 99 and the slash makes 1000. Components stay at 200 or less, under the usual limit of
        // 255 for one name.
        size_t n = std::min<size_t>(200, 1000 - folder.size() - 1);
        folder += std::string(n, 'a') + "/";
    }
    ASSERT_EQ(folder.size(), 1000u);
    std::filesystem::create_directories(folder);
    // longName cut to 23 units is exactly cutName. Examined under the cut path, the unchanged long
    // file would seem to have cutName's new size and be reported.
    const std::string shortName = "s", longName(40, 'x'), cutName(23, 'x');  // 1000 + 23 = 1023 units
    for (auto* name : {&shortName, &longName, &cutName}) WriteFile(folder + *name, "1");

    RecordingWatcher watcher(dir.path(), FileChangeNotification::kOptionRecursive);
    ASSERT_TRUE(watcher.Start());
    WriteFile(folder + cutName, "22");
    WriteFile(folder + shortName, "22");
    WriteFile(folder + "y" + longName, "new");  // does not fit either
    std::multiset<Report> reports;
    for (Report r : watcher.PollAll()) {
        r.flags &= ~kTime;
        reports.insert(r);
    }
    EXPECT_EQ(reports, (std::multiset<Report>{{folder, cutName, kSize}, {folder, shortName, kSize}}));
}

// Tries the condition about every 20 ms and gives up after 60 seconds, so a thread that never
// reports fails the test instead of hanging it. The condition is tried at least once.
template <typename F>
bool Eventually(F condition) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(FileChangeNotification, PollingThreadRunsOnlyWithItsOption) {
    TempDir dir("fcn-thread");
    {
        RecordingWatcher threaded(dir.path(), FileChangeNotification::kOptionThread);
        EXPECT_EQ(threaded.GetOptions(), 4u);
        ASSERT_TRUE(threaded.Start());
        EXPECT_NE(threaded.ThreadStatus(), Quarn::Thread::Thread::kStatusEnded);
        WriteFile(dir / "seen", "1");
        std::vector<Report> reports;
        ASSERT_TRUE(Eventually([&] {
            // Take empties the watcher's list, so what it returns is added to a local one that
            // survives between tries.
            for (auto& r : threaded.Take()) reports.push_back(r);
            return !reports.empty();
        }));
        EXPECT_EQ(reports, (std::vector<Report>{{dir.path() + "/", "seen", kAdded}}));
        EXPECT_TRUE(threaded.Stop());
        EXPECT_FALSE(threaded.IsStarted());
        // Read right after Stop without waiting, so Stop must not return before the thread has
        // ended.
        EXPECT_EQ(threaded.ThreadStatus(), Quarn::Thread::Thread::kStatusEnded);

        // Stopped at once, before the new thread may have begun to run: it still ends.
        ASSERT_TRUE(threaded.Start());
        EXPECT_TRUE(threaded.Stop());
        EXPECT_EQ(threaded.ThreadStatus(), Quarn::Thread::Thread::kStatusEnded);
    }
    {
        RecordingWatcher polled(dir.path(), 0);
        ASSERT_TRUE(polled.Start());
        EXPECT_EQ(polled.ThreadStatus(), Quarn::Thread::Thread::kStatusNone);
        WriteFile(dir / "later", "1");
        // Without the thread option nothing is reported on its own; the file shows up only once
        // Poll is called.
        EXPECT_TRUE(polled.Take().empty());
        EXPECT_EQ(polled.PollAll(), (std::multiset<Report>{{dir.path() + "/", "later", kAdded}}));
    }
}

TEST(FileChangeNotification, SettingsAreRefusedWhileStarted) {
    TempDir dir("fcn-settings");
    FileChangeNotification watcher(nullptr);
    // Setting a folder that does not exist succeeds. It is Start that fails, and it leaves the
    // watcher stopped, so the settings can still be changed below.
    EXPECT_TRUE(watcher.SetDirectory((dir.path() + "/missing").c_str()));
    EXPECT_TRUE(watcher.SetOptions(0));
    EXPECT_FALSE(watcher.Start());
    EXPECT_FALSE(watcher.IsStarted());

    EXPECT_TRUE(watcher.SetDirectory((dir.path() + "/").c_str()));
    EXPECT_EQ(Narrow(watcher.GetDirectory()), dir.path() + "/");
    ASSERT_TRUE(watcher.Start());
    // Starting again while started counts as success, whereas the setters below refuse and keep
    // the old value.
    EXPECT_TRUE(watcher.Start());
    EXPECT_FALSE(watcher.SetDirectory(dir.path().c_str()));
    EXPECT_FALSE(watcher.SetDirectory(L"/tmp"));
    EXPECT_FALSE(watcher.SetOptions(1));
    EXPECT_FALSE(watcher.SetChangeFilter(7));
    EXPECT_EQ(watcher.GetChangeFilter(), 0u);
    EXPECT_TRUE(watcher.Stop());
    EXPECT_TRUE(watcher.SetChangeFilter(7));
    EXPECT_EQ(watcher.GetChangeFilter(), 7u);

    // A path that does not fit is refused, not cut.
    EXPECT_FALSE(watcher.SetDirectory(std::string(1100, 'a').c_str()));
    // The watcher is stopped by now, so the length is the only ground for refusal, for narrow and
    // wide text alike.
    EXPECT_FALSE(watcher.SetDirectory(std::wstring(1100, L'a').c_str()));
}

}  // namespace

namespace {

using Quarn::IO::FSEntry;
using Quarn::IO::FSEntryHash;

// The child set's hash, against the same sum worked out by python.
TEST(FSEntry, NamesHashOverTheirLowSixteenBits) {
    // With 32-bit wchar_t, U+1F600 counts as 0xF600, while U+10000 has zero low bits and ends the
    // hash, so that name hashes like "ab". The empty name gives the start value, and 300 letters
    // make the product wrap at 64 bits.
    const std::vector<std::wstring> names{L"",
                                          L"a",
                                          L"file.txt",
                                          std::wstring(L"\U0001F600x"),
                                          std::wstring(L"ab\U00010000cd"),
                                          std::wstring(300, L'z')};
    std::string script =
            "import sys\nfor line in sys.stdin.read().split():\n"
            "    h = 2166136261\n"
            "    for c in (int(x) for x in line.split(',')[1:]):\n"
            "        if c & 0xFFFF == 0: break\n"
            "        h = ((h * 16777619) ^ (c & 0xFFFF)) % 2**64\n"
            "    print(h)\n";
    std::string input;
    for (auto& name : names) {
        input += ".";  // keeps an empty name on its own line
        // Characters travel as decimal numbers, so no text encoding comes between the two sides.
        // The script drops the leading dot with [1:].
        for (wchar_t c : name) input += "," + std::to_string(uint32_t(c));
        input += "\n";
    }
    auto result = Quarn::Test::RunPython(script, {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream expected(result.out);
    for (auto& name : names) {
        FSEntry entry;
        entry.SetName(name.data(), name.data() + name.size());
        uint64_t want = 0;
        expected >> want;
        EXPECT_EQ(FSEntryHash()(&entry), want) << name.size();
    }
}

// The set's key is the pair of mpParent and name. An entry starts with a count of 0, and a
// successful insert raises it to 1; a refused one leaves the count alone, so the caller still has
// to dispose of the entry.
TEST(FSEntry, ChildSetHoldsOneReferencePerParentAndName) {
    Quarn::Test::TestAllocator allocator;
    {
        FSEntry parent(&allocator), other(&allocator);
        auto make = [&](FSEntry* in, const wchar_t* name) {
            FSEntry* e = FSEntry::Create(&allocator);
            e->SetName(name, name + wcslen(name));
            e->mpParent = in;
            return e;
        };
        FSEntry* a = make(&parent, L"a-name-longer-than-thirty-one-characters");
        FSEntry* same = make(&parent, L"a-name-longer-than-thirty-one-characters");
        FSEntry* elsewhere = make(&other, L"a-name-longer-than-thirty-one-characters");
        EXPECT_TRUE(parent.InsertChild(a));
        EXPECT_FALSE(parent.InsertChild(same));
        EXPECT_TRUE(parent.InsertChild(elsewhere));  // another parent: another key
        EXPECT_EQ(a->mnRefCount, 1);
        EXPECT_EQ(same->mnRefCount, 0);
        same->Release();  // from 0: destroyed
        // Still 3 with one of the three entries destroyed: the figure counts allocations made, not
        // those still held.
        EXPECT_EQ(allocator.AllocationsTagged("QuarnIO/QuarnFileChangeNotification/FSEntry"), 3);
        for (int i = 0; i < 40; ++i) {
            std::wstring name = L"n" + std::to_wstring(i);
            EXPECT_TRUE(parent.InsertChild(make(&parent, name.c_str())));
        }
        // 42 is a, elsewhere and the 40 made in the loop; the refused duplicate is not among them.
        EXPECT_EQ(parent.mChildren.size(), 42u);
        EXPECT_GE(parent.mChildren.bucket_count(), 42u);  // load at most 1
    }
    // Checked outside the block, once both parents are destroyed and the set has dropped its
    // references.
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(FSEntry, WatcherTakesItsMemoryFromItsAllocator) {
    TempDir dir("fcn-alloc");
    std::filesystem::create_directory(dir / "sub");
    for (const char* f : {"a", "sub/b", "sub/c"}) WriteFile(dir / f, "1");
    Quarn::Test::TestAllocator allocator;
    {
        FileChangeNotification watcher(&allocator);
        ASSERT_TRUE(watcher.SetDirectory(dir.path().c_str()));
        ASSERT_TRUE(watcher.SetOptions(FileChangeNotification::kOptionRecursive));
        ASSERT_TRUE(watcher.Start());
        // The four are a, sub, sub/b and sub/c. The watched folder's own entry is not counted
        // under this tag.
        EXPECT_EQ(allocator.AllocationsTagged("QuarnIO/QuarnFileChangeNotification/FSEntry"), 4);
        std::filesystem::remove(dir / "sub/b");
        watcher.Poll(1000);
        EXPECT_TRUE(watcher.Stop());
        ASSERT_TRUE(watcher.Start());  // a new snapshot in place of the old

        // Ignored while started; afterwards everything moves to the new allocator.
        Quarn::Test::TestAllocator second;
        watcher.SetAllocator(&second);
        EXPECT_EQ(second.Allocations(), 0);
        EXPECT_TRUE(watcher.Stop());
        watcher.SetAllocator(&second);
        EXPECT_EQ(allocator.Outstanding(), 0);
        ASSERT_TRUE(watcher.Start());
        // One fewer than before, as sub/b was removed above: a, sub and sub/c.
        EXPECT_EQ(second.AllocationsTagged("QuarnIO/QuarnFileChangeNotification/FSEntry"), 3);
        WriteFile(dir / "sub/b", "1");
        watcher.Poll(1000);
        watcher.Stop();
        // Needed before the block ends: second is declared after the watcher and so is destroyed
        // first, and the watcher must hold nothing from it by then.
        watcher.SetAllocator(&allocator);
        EXPECT_EQ(second.Outstanding(), 0);
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
}

}  // namespace
