// Whole normal attempts on real folders, through run where they succeed: archives written by zip,
// served by nginx or read as local files, unzip saying what the install folder must hold afterwards.

#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable. The kill test copies it to hand the
// environment on to its child.
extern char** environ;

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::WriteFile;
using test::AttemptController;
using test::UpdateJob;

// The same size and seed always give the same bytes, so tests call it again for the expected
// content instead of keeping a copy. Random data also hardly compresses, which keeps transfer
// sizes predictable.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// Compressible, but not a plain repetition, since each line ends with its own offset. The final
// cut makes the length exact, and a shorter text is always the start of a longer one.
std::string text(size_t n) {
    std::string out;
    while (out.size() < n) out += "the quick brown fox jumps over the lazy dog " + std::to_string(out.size()) + "\n";
    out.resize(n);
    return out;
}

// Writes files below folder, then zips its content into archive: ".bin" entries stored, the
// rest deflated, folder entries included.
void makeTree(const std::string& folder, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& emptyFolders = {}) {
    // Parents are created per file, so names may hold folders. Folders without files have to be
    // listed separately or they would not exist for zip to find.
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
        WriteFile(folder + "/" + name, content);
    }
    for (const auto& name : emptyFolders) std::filesystem::create_directories(folder + "/" + name);
}

// The cd makes entry names relative to the folder. Options passed by a caller replace the default,
// so with "-9" or "-0" the ".bin" rule no longer applies. A failed ASSERT leaves this helper but
// not the test that called it.
void zipTree(const std::string& folder, const std::string& archive, const std::string& options = "-n .bin") {
    auto zipped = RunShell("cd '" + folder + "' && zip -q -r " + options + " '" + archive + "' .");
    ASSERT_TRUE(zipped.ok()) << zipped.err;
}

// The data start of an entry, from its local header.
int64_t dataStart(const std::string& archive, const archive::ZipFileInfo& entry) {
    // The ZIP local header has 30 fixed bytes, then the name and an extra field, whose lengths are
    // little-endian 16-bit values at 26 and 28. For an 8-byte name and 28 extra bytes the data
    // starts at h + 66. The lengths are read from the local header because its extra field may
    // differ in size from the one in the central directory.
    const std::string raw = ReadFile(archive);
    const size_t h = entry.offsetOfLocalHeader;
    // char may be signed, and a length byte of 0x80 or more would then spoil the sum; the cast
    // prevents that.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[h + i]); };
    return static_cast<int64_t>(h + 30 + (byte(26) | byte(27) << 8) + (byte(28) | byte(29) << 8));
}

const archive::ZipFileInfo& entryNamed(const protocol::Params& params, const std::string& name) {
    for (const auto& e : params.archiveEntries) {
        if (e.fileName == name) return e;
    }
    // ADD_FAILURE is allowed in a function that returns a value, unlike ASSERT. The first entry is
    // returned just to have something valid to refer to, so the list must not be empty.
    ADD_FAILURE() << "no entry " << name;
    return params.archiveEntries.front();
}

std::vector<std::string> journalFolderEntries(const std::string& folder) { return test::entriesOf(folder); }

Quarn::Test::NginxOptions rangeLog() {
    Quarn::Test::NginxOptions options;
    // Four fields separated by spaces, in the order servedRequests reads them; change both
    // together. nginx writes "-" for a request without a Range header, so the field is never
    // blank.
    options.logFormat = "$request_uri $http_range $status $body_bytes_sent";
    options.http = "  default_type application/octet-stream;\n";
    return options;
}

// One line of the access log. body counts the bytes sent without headers, which lets tests prove
// how much was really fetched.
struct Served {
    std::string uri;
    std::string range;
    int64_t body = 0;
};

// Keeps the order of the log, so a count taken between two attempts splits the list into the
// requests of each.
std::vector<Served> servedRequests(const Quarn::Test::Nginx& nginx) {
    std::vector<Served> out;
    for (const auto& line : Quarn::Test::Lines(nginx.accessLog())) {
        std::istringstream in(line);
        Served s;
        // Parsed only to step over the field and reach the body size.
        int status = 0;
        in >> s.uri >> s.range >> status >> s.body;
        out.push_back(s);
    }
    return out;
}

class NormalAttempt : public ::testing::Test {
protected:
    // Must stay ahead of the two paths below: members are initialised in declaration order, and
    // both are built from job.dir.
    UpdateJob job;
    std::string content = job.dir / "content";
    std::string archive = job.dir / "served/content.zip";

    void SetUp() override { std::filesystem::create_directories(job.dir / "served"); }

    // Uses unzip as the independent judge of what the install folder should hold. It reads the
    // archive as it is at the time of the call, so a test that damages the file cannot use this
    // afterwards.
    void expectInstalledAsUnzipped() {
        const std::string expected = job.dir / "expected";
        auto unzipped = RunCommand({"unzip", "-q", archive, "-d", expected});
        ASSERT_TRUE(unzipped.ok()) << unzipped.err;
        // The listings are compared first, as EXPECT_EQ names the entries that differ; the tree
        // comparison then only says yes or no.
        EXPECT_EQ(test::entriesOf(job.install), test::entriesOf(expected));
        EXPECT_TRUE(test::treeOf(job.install) == test::treeOf(expected));
    }
};

TEST_F(NormalAttempt, FreshInstallFromNginxMatchesUnzip) {
    // Set up before anything is fetched and kept until the test ends, so it outlives the
    // controller that uses it.
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    makeTree(content,
             {{"game.bin", randomBytes(300000, 1)},
              {"docs/readme.txt", text(200000)},
              {"data/levels/one.dat", text(70000) + randomBytes(50000, 2)},
              {"empty.txt", ""}},
             {"saves/"});
    // With the default options the archive mixes a stored entry, deflated ones, an empty file and
    // a folder without files, so one install passes through each of these cases.
    zipTree(content, archive);
    Quarn::Test::Nginx nginx(job.dir / "served", rangeLog());
    ASSERT_NE(nginx.port(), 0);
    // Comes after the zip step, because the job takes its list of entries from the finished
    // archive.
    job.useArchive(archive, 0);

    auto controller = job.controller();
    auto r = controller->run({nginx.url("/content.zip"), "", "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    expectInstalledAsUnzipped();

    // Only the main CRC map stays, with every required entry's CRC.
    EXPECT_EQ(journalFolderEntries(job.journals), std::vector<std::string>{"map.quarncrc"});
    std::map<std::string, uint32_t> map;
    ASSERT_TRUE(ListJournal::loadCrcMap(job.journals, map).isOk());
    std::map<std::string, uint32_t> expected;
    // Taken from the archive's own directory, so the CRCs expected in the map do not come from the
    // code under test.
    for (const auto& e : job.params.archiveEntries) expected[e.fileName] = e.crc32;
    EXPECT_EQ(map, expected);
    const auto timers = job.record.timers();
    ASSERT_FALSE(timers.empty());
    // The last timer belongs to the cleanup, so the attempt went through all its steps, and its
    // count equals the number of entries.
    EXPECT_EQ(timers.back().phase, DownloadStep::Cleanup);
    EXPECT_EQ(timers.back().processed, static_cast<int64_t>(job.params.archiveEntries.size()));
    EXPECT_TRUE(job.record.warnings().empty());
}

TEST_F(NormalAttempt, AFlippedByteFailsVerificationAndDropsTheStageJournals) {
    // The same damage is tried with both kinds of job, which must end in the same state.
    for (const uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        // A job per pass instead of the fixture's, so the second kind does not find files or
        // journals of the first.
        UpdateJob run;
        const std::string tree = run.dir / "content";
        const std::string zip = run.dir / "content.zip";
        makeTree(tree, {{"game.bin", randomBytes(100000, 3)}, {"other.txt", text(50000)}});
        zipTree(tree, zip);
        run.useArchive(zip, kind);
        const std::string good = ReadFile(zip);
        std::string bad = good;
        // game.bin is stored, not deflated, so one changed byte in the archive is one changed byte
        // in the file. The download itself then runs through without a decompression error, and
        // only the CRC check can notice. The archive's size stays the same.
        bad[static_cast<size_t>(dataStart(zip, entryNamed(run.params, "game.bin")) + 5000)] ^= 0x20;
        WriteFile(zip, bad);

        // runAttempt gives the error of a single attempt directly, and on success the bare status,
        // where run wraps it in a structure.
        auto r = run.controller()->runAttempt({zip, "", "", "", ""});
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::VerificationFailure);
        EXPECT_EQ(r.peekErrorUnchecked().errorDetails, "Could not verify files");
        EXPECT_NE(r.peekErrorUnchecked().extraContext.find("corrupted="), std::string::npos)
                << r.peekErrorUnchecked().extraContext;
        // These journals describe work that the failed check has made doubtful. They must go, so
        // that the next attempt works out anew what to fetch, while the journal of calculated CRCs
        // may stay.
        for (const char* gone : {"patchDiffs", "localPatch", "remotePatch", "download"}) {
            EXPECT_FALSE(run.journalExists(gone)) << gone;
        }
        EXPECT_TRUE(run.journalExists("crcCalcs"));
        EXPECT_TRUE(run.journalExists(""));
        std::vector<DownloadError> failures;
        // Filtered by type, since other warnings may have been recorded; exactly one verification
        // failure is expected, for the damaged file.
        for (const auto& w : run.record.warnings()) {
            if (w.type == DownloadErrorCode::VerificationFailure) failures.push_back(w);
        }
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].extraContext, "game.bin");
        EXPECT_EQ(failures[0].errorDetails, "File game.bin did not crc verify");
        // The bad staged copy goes together with its job journal. If they stayed, the next attempt
        // could take the damaged bytes for finished work.
        EXPECT_FALSE(std::filesystem::exists(run.install + "/game.bin_DiP_Staged"));
        EXPECT_FALSE(StandardJobJournal::exists(run.journals, "game.bin_DiP_Staged"));
        // The good file waits, staged and journalled, for the next attempt.
        EXPECT_EQ(ReadFile(run.install + "/other.txt_DiP_Staged"), text(50000));

        // The next attempt fetches only what is missing and completes.
        WriteFile(zip, good);
        // A new controller on the same folders, so what it knows of the first attempt comes from
        // disk.
        auto again = run.controller()->runAttempt({zip, "", "", "", ""});
        ASSERT_TRUE(again.isOk()) << again.peekErrorUnchecked().errorDetails;
        EXPECT_EQ(again.peekUnchecked(), protocol::Success::Completed);
        EXPECT_EQ(run.file("game.bin"), randomBytes(100000, 3));
        EXPECT_EQ(run.file("other.txt"), text(50000));
    }
}

// Version 1 installed; version 2's content archive and a sync archive of the changed file with its
// block signature. The changed file is rebuilt from its installed copy and the few new blocks.
TEST_F(NormalAttempt, UpdateRebuildsAChangedFileFromItsNewBlocksOnly) {
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    const std::string v1 = randomBytes(400000, 4);
    std::string v2 = v1;
    for (size_t at : {100000u, 300000u}) {
        // Inverting the bits guarantees that every one of these bytes changes, which a random
        // replacement would not. In all 200 of 400000 bytes differ, in two separate places.
        for (size_t i = 0; i < 100; ++i) v2[at + i] = static_cast<char>(~v2[at + i]);
    }
    // The installed state covers four fates: a file to rebuild, one to leave alone, one to delete,
    // and one that must vanish with its folder.
    job.write("changed.dat", v1);
    job.write("same.txt", text(30000));
    job.write("gone.txt", "removed by the update");
    job.write("olddir/inner/x.txt", "removed with its folder");

    makeTree(content, {{"changed.dat", v2}, {"same.txt", text(30000)}, {"added/new.bin", randomBytes(60000, 5)}});
    // Without "-n .bin" everything is compressed, new.bin included, although random bytes gain
    // nothing from it.
    zipTree(content, archive, "-9");
    const std::string sync = job.dir / "sync";
    makeTree(sync, {{"changed.dat", v2}});
    // The signature is made from version 2 and written beside the file inside the sync folder, so
    // the zip step below packs both. It has to run before that step.
    auto signed_ = RunCommand({Quarn::Test::kPython, std::string(PATCH_TOOLS_DIR) + "/mkdiff.py", sync + "/changed.dat",
                               sync + "/changed.dat.quarnPatchDiff", "4096", "versioned"});
    ASSERT_TRUE(signed_.ok()) << signed_.err;
    const std::string syncArchive = job.dir / "served/sync.zip";
    // Stored without compression, so a range of the file is also a range of the archive and single
    // blocks can be fetched.
    zipTree(sync, syncArchive, "-0");

    job.useArchive(archive, 1);
    int64_t syncSize = 0;
    job.params.syncFiles = test::readDirectory(syncArchive, syncSize);
    job.params.deleteList = {"gone.txt", "olddir"};
    Quarn::Test::Nginx nginx(job.dir / "served", rangeLog());
    ASSERT_NE(nginx.port(), 0);

    // The first address is the content archive and the second the sync archive; the other three
    // are unused here.
    auto r = job.controller()->run({nginx.url("/content.zip"), nginx.url("/sync.zip"), "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails << " " << r.peekErrorUnchecked().extraContext;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    EXPECT_EQ(test::entriesOf(job.install), test::entriesOf(content));
    EXPECT_TRUE(test::treeOf(job.install) == test::treeOf(content));

    // The sync archive gave the diff, the local headers and the changed blocks only.
    int64_t fromSync = 0;
    int64_t fromContent = 0;
    for (const auto& s : servedRequests(nginx)) {
        (s.uri == "/sync.zip" ? fromSync : fromContent) += s.body;
    }
    // At least the 200 changed bytes must have come from there, so 0 would mean that the file was
    // rebuilt some other way.
    EXPECT_GT(fromSync, 200);
    // A tenth of the file's 400000 bytes: the bound can hold only if most of it came from the
    // installed copy.
    EXPECT_LT(fromSync, 40000) << nginx.accessLog();
    // The new file came whole from the content archive; the changed one did not.
    EXPECT_LT(fromContent, 60000 + 100000) << nginx.accessLog();
}

TEST_F(NormalAttempt, APauseDuringTheDownloadReturnsPausedAndTheNextAttemptResumes) {
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    makeTree(content, {{"one.bin", randomBytes(1500000, 6)}, {"two.bin", randomBytes(1500000, 7)}});
    zipTree(content, archive);
    Quarn::Test::Nginx nginx(job.dir / "served", rangeLog());
    ASSERT_NE(nginx.port(), 0);
    job.useArchive(archive, 0);
    // The two files hold 3000000 bytes, about five seconds at this rate, which leaves time to
    // pause in the middle.
    job.control.maxSourceRateBps.store(600000);

    std::optional<Result<protocol::DownloadSuccess, DownloadError>> first;
    auto controller = job.controller();
    // The attempt blocks its own thread while this one plays the part of the user. first is
    // written there and must not be read before the join.
    std::thread attempt([&] { first.emplace(controller->run({nginx.url("/content.zip"), "", "", "", ""})); });
    const bool midway = test::waitUntil(
            [&] {
                // Waits for reported progress rather than a fixed time, so the pause falls inside
                // the download on slow machines too.
                for (const auto& p : job.record.progress()) {
                    if (p.step == DownloadStep::Downloading && p.bytesDone >= 600000) return true;
                }
                return false;
            },
            std::chrono::seconds(120));
    // The command is stored before the notification, so whoever wakes up sees it. Both happen even
    // if midway is false, because otherwise the join could wait for the entire download.
    job.control.command.store(protocol::Control::kPause);
    job.control.onCommandChanged.notify();
    // Has to come before the first ASSERT: leaving the test with a thread still joinable would end
    // the whole process.
    attempt.join();
    ASSERT_TRUE(midway);
    ASSERT_TRUE(first && first->isOk());
    // A pause is a form of success and not an error, so callers have to look at the status.
    EXPECT_EQ(first->peekUnchecked().status, protocol::Success::Paused);
    EXPECT_EQ(job.record.timers().back().phase, DownloadStep::Downloading);
    // These journals are what the second attempt resumes from, so a pause must keep them, unlike a
    // completed run, which leaves only the CRC map.
    EXPECT_TRUE(job.journalExists("download"));
    EXPECT_TRUE(job.journalExists("remotePatch"));
    // Marks the boundary in the log: requests from this index on belong to the second attempt.
    const size_t firstRequests = servedRequests(nginx).size();

    // The control object is shared by both attempts and still holds the pause, which would stop
    // the new one as well.
    job.control.command.store(protocol::Control::kRun);
    job.control.maxSourceRateBps.store(0);
    auto r = job.controller()->run({nginx.url("/content.zip"), "", "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    expectInstalledAsUnzipped();

    // The second attempt asked only for what the first had not written.
    const auto requests = servedRequests(nginx);
    int64_t second = 0;
    bool resumedInside = false;
    const int64_t starts[] = {dataStart(archive, entryNamed(job.params, "one.bin")),
                              dataStart(archive, entryNamed(job.params, "two.bin"))};
    for (size_t i = firstRequests; i < requests.size(); ++i) {
        second += requests[i].body;
        int64_t from = -1;
        // Leaves out requests without a range, where nginx logged "-", and responses of four bytes
        // or fewer.
        if (std::sscanf(requests[i].range.c_str(), "bytes=%ld-", &from) == 1 && requests[i].body > 4) {
            // A range that begins exactly where an entry's data begins is a fetch from scratch.
            // Only a start beyond the first entry's data start, and not at the second's, counts as
            // going on inside a file.
            resumedInside |= from > starts[0] && from != starts[1];
        }
    }
    EXPECT_TRUE(resumedInside) << nginx.accessLog();
    // The first attempt had reported at least 600000 bytes, so the second has to stay below
    // 2400000.
    EXPECT_LT(second, 3000000 - 600000) << nginx.accessLog();
}

// One throttled fresh install of QUARN_TEST_ATTEMPT_ARCHIVE (served at QUARN_TEST_ATTEMPT_URL) into
// the folders below QUARN_TEST_ATTEMPT_ROOT, for a parent that kills it part-way.
TEST(NormalAttemptChild, DISABLED_ThrottledFreshInstall) {
    const char* root = std::getenv("QUARN_TEST_ATTEMPT_ROOT");
    const char* url = std::getenv("QUARN_TEST_ATTEMPT_URL");
    const char* archive = std::getenv("QUARN_TEST_ATTEMPT_ARCHIVE");
    ASSERT_TRUE(root && url && archive);
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    protocol::Params params;
    int64_t size = 0;
    params.archiveEntries = test::readDirectory(archive, size);
    params.currentDiskSize = size;
    // Every entry is marked as required and to be downloaded, as for an install into an empty
    // folder.
    for (size_t i = 0; i < params.archiveEntries.size(); ++i) {
        DownloadArchiveFile f;
        f.index = i;
        f.required = true;
        f.downloadCandidate = true;
        params.archiveFiles.push_back(f);
    }
    // Both folders must match those of the parent's job, because the parent later resumes from
    // what this process leaves in them.
    params.installFolder = std::string(root) + "/install";
    params.journalFolder = std::string(root) + "/journals";
    protocol::Control control;
    protocol::Monitor monitor;
    // At this rate the 10485760 bytes of big.bin take some 26 seconds, so the parent has time to
    // kill the process midway.
    control.maxSourceRateBps.store(400000);
    AttemptController controller(params, control, monitor);
    (void)controller.run({url, "", "", "", ""});
}

TEST_F(NormalAttempt, AKilledAttemptResumesFromItsJournals) {
    test::HttpClientScope http;
    ASSERT_TRUE(http.ok());
    makeTree(content, {{"big.bin", randomBytes(10 << 20, 13)}, {"small.txt", text(20000)}});
    zipTree(content, archive);
    Quarn::Test::Nginx nginx(job.dir / "served", rangeLog());
    ASSERT_NE(nginx.port(), 0);
    job.useArchive(archive, 0);

    // The test binary starts itself with a filter that selects just the one disabled test.
    const std::vector<std::string> argv = {Quarn::Test::SelfPath(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=NormalAttemptChild.DISABLED_ThrottledFreshInstall"};
    std::vector<std::string> env = {"QUARN_TEST_ATTEMPT_ROOT=" + job.dir.path(),
                                    "QUARN_TEST_ATTEMPT_URL=" + nginx.url("/content.zip"),
                                    "QUARN_TEST_ATTEMPT_ARCHIVE=" + archive};
    // The child gets the whole environment of the parent in addition to the three variables.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    // The pointer arrays refer to the strings in argv and env, so neither vector may change from
    // here until the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // posix_spawn finds the end of both arrays by their null pointer.
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number directly and does not set errno, hence the comparison with 0.
    ASSERT_EQ(::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()), 0);
    // Killed once the big file's job journal holds a record to resume from.
    const std::string record = job.journals + "/big_bin_DiP_Staged.quarnjrn";
    const bool saved = test::waitUntil(
            [&] {
                // For a missing file file_size returns the largest value of its type, which would
                // pass the size check. The error flag therefore has to be tested too, and after
                // the call that sets it.
                std::error_code error;
                return std::filesystem::file_size(record, error) >= StandardJobJournal::kRecordSize && !error;
            },
            std::chrono::seconds(240));
    // Sent before saved is checked, so that a timeout does not leave the child running in folders
    // about to be deleted.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Besides collecting the status, this makes sure that the child is really gone before the
    // second run opens the same journals.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(saved);
    // Without this check a child that finished early would make the resume below meaningless.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
    ASSERT_TRUE(nginx.accessLog().find("/content.zip") != std::string::npos);
    const size_t before = servedRequests(nginx).size();

    // Runs in this process and without a rate limit. No memory is shared with the killed run, so
    // all it can continue from is on disk.
    auto r = job.controller()->run({nginx.url("/content.zip"), "", "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    expectInstalledAsUnzipped();
    const int64_t bigStart = dataStart(archive, entryNamed(job.params, "big.bin"));
    const auto requests = servedRequests(nginx);
    bool resumed = false;
    for (size_t i = before; i < requests.size(); ++i) {
        long from = -1;
        if (std::sscanf(requests[i].range.c_str(), "bytes=%ld-", &from) == 1 && requests[i].body > 4) {
            resumed |= from > bigStart;
        }
    }
    EXPECT_TRUE(resumed) << nginx.accessLog();
}

TEST_F(NormalAttempt, ACancelBeforeTheStartCleansUpAndDoesNothingElse) {
    makeTree(content, {{"game.bin", randomBytes(1000, 8)}});
    zipTree(content, archive);
    job.useArchive(archive, 1);
    // Stands for the remains of an earlier attempt, together with the journal created below;
    // without them there would be nothing to clean up.
    job.write("game.bin_DiP_Staged", "half");
    { ListJournal stale(job.journals, "download"); }
    // Stored before run is called, so the attempt finds the cancel at its very start.
    job.control.command.store(protocol::Control::kCancel);

    auto r = job.controller()->run({archive, "", "", "", ""});
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Cancelled);
    // The staged file is gone and nothing was installed. The journal folder is empty too, without
    // even the CRC map that a completed run leaves.
    EXPECT_TRUE(test::entriesOf(job.install).empty());
    EXPECT_TRUE(test::entriesOf(job.journals).empty());
}

TEST_F(NormalAttempt, AKindTwoJobWhoseFilesAllVerifyDownloadsNothing) {
    makeTree(content, {{"game.bin", randomBytes(5000, 9)}, {"readme.txt", text(4000)}});
    zipTree(content, archive);
    job.useArchive(archive, 2);
    // Same size and seed as in the archive, so the installed files already have the right CRCs.
    job.write("game.bin", randomBytes(5000, 9));
    job.write("readme.txt", text(4000));

    // The archive is not there: nothing may be read from it.
    auto r = job.controller()->run({job.dir / "nowhere.zip", "", "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Completed);
    // The map is written even though nothing was downloaded, so the next job finds the same state
    // as after a full install.
    EXPECT_EQ(journalFolderEntries(job.journals), std::vector<std::string>{"map.quarncrc"});
    // The download phase is skipped entirely, not entered with an empty list.
    for (const auto& t : job.record.timers()) EXPECT_NE(t.phase, DownloadStep::Downloading);
}

TEST_F(NormalAttempt, AnotherDiskToComeStopsAfterTheDownloadsAsPaused) {
    makeTree(content, {{"game.bin", randomBytes(5000, 10)}});
    zipTree(content, archive);
    job.useArchive(archive, 0);
    // The current disk is 0, so a maximum of 1 says that one more is to follow.
    job.params.maxDiskNum = 1;
    // This disk ends 3000 bytes into the entry, which goes on on the next.
    const int64_t diskEnd = dataStart(archive, job.params.archiveEntries[0]) + 3000;
    // Cut only after useArchive has read the entries: the ZIP directory lies at the end of the
    // file and is lost here.
    WriteFile(archive, ReadFile(archive).substr(0, static_cast<size_t>(diskEnd)));
    // Tells the job where this disk ends, so stopping there is expected; without it the missing
    // bytes would be a read error.
    job.params.currentDiskSize = diskEnd;

    auto r = job.controller()->run({archive, "", "", "", ""});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked().status, protocol::Success::Paused);
    // This disk's part is staged, nothing destaged.
    EXPECT_EQ(ReadFile(job.install + "/game.bin_DiP_Staged").substr(0, 3000) == randomBytes(5000, 10).substr(0, 3000),
              true);
    // Moving the file to its final name has to wait until the last disk has delivered the rest.
    EXPECT_FALSE(std::filesystem::exists(job.install + "/game.bin"));
    bool logged = false;
    // The status alone looks like a pause by the user, so the log line is what proves the reason.
    for (const auto& line : job.services.logger.lines()) {
        logged |= line.message ==
                  "Downloader completed, awaiting for the next disk, => pause here. (currentDiskInfo.diskNum=0 != "
                  "maxDiskNum=1";
    }
    EXPECT_TRUE(logged);
}

TEST_F(NormalAttempt, AFailedWholeFileDownloadNamesItsZipRecord) {
    makeTree(content, {{"game.bin", randomBytes(50000, 11)}});
    zipTree(content, archive);
    job.useArchive(archive, 1);
    // The data ends early: the read fails inside the entry.
    const std::string raw = ReadFile(archive);
    // Leaves 1000 of the entry's 50000 bytes. Unlike in the test with two disks, the job's disk
    // size is not adjusted, so the early end is a failure.
    WriteFile(archive, raw.substr(0, static_cast<size_t>(dataStart(archive, job.params.archiveEntries[0]) + 1000)));

    auto r = job.controller()->runAttempt({archive, "", "", "", ""});
    ASSERT_TRUE(r.isError());
    // rfind with position 0 compares just the start of the text. Method 0 is ZIP's "stored", as
    // expected for a ".bin" entry.
    EXPECT_EQ(r.peekErrorUnchecked().zipFileInfo.rfind("fileName=[game.bin] compressionMethod=[0]", 0), 0u)
            << r.peekErrorUnchecked().zipFileInfo;
}

TEST_F(NormalAttempt, AnUnreachableDeviceFailsBeforeTheWorkSets) {
    makeTree(content, {{"game.bin", randomBytes(5000, 12)}});
    zipTree(content, archive);
    job.useArchive(archive, 1);
    // Replaces only the volume and leaves the install folder valid, so the failure can come from
    // the device alone.
    job.params.volumeInfo = domain::model::VolumeInfo("no-such-device", "no-such-volume", job.dir / "nowhere");

    auto r = job.controller()->runAttempt({archive, "", "", "", ""});
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::DeviceNotFound);
    EXPECT_EQ(r.peekErrorUnchecked().externalCode, 6);
    // Only the start is compared, which leaves the wording of the system's own error text open.
    EXPECT_EQ(r.peekErrorUnchecked().errorDetails.rfind(
                      "Could not preallocate folder=[" + job.install + "] errorCode=[6] error[", 0),
              0u);
    // The failure comes before any file is prepared, so there is no staged file to clean up or
    // resume.
    EXPECT_FALSE(std::filesystem::exists(job.install + "/game.bin_DiP_Staged"));
}

}  // namespace
}  // namespace vel::services::downloader
