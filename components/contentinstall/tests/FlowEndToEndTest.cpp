// Whole runs of the flow on its thread with the real steps: nginx serves archives that zip made
// from a tree written here, the GraphQL stand-in answers the download URL query, and a work queue
// of the test is the owner. unzip and diff say what the install folder must hold.

#include "GraphQLStandIn.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/ModifyContentProgressThrottle.h>
#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/services/downloader/DownloadWorker.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::WriteFile;
using test::listZip;
using test::ZipMember;
using vel::domain::model::download::ModifyContentFlowStep;

constexpr const char* kJit = "JitUrlRequest";
// Only bounds a hang. The slowed downloads take seconds by design: 1,500,000 bytes at 200k a
// second are about seven seconds over one connection.
constexpr auto kDeadline = std::chrono::seconds(180);

// Random bytes hardly compress, so an entry made of them keeps its size in the archive. The fixed
// seed gives the same bytes on every run, and another seed gives other content of the same size.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Binding to port 0 lets the system pick a free port, and getsockname tells which. The socket
    // never listens, so connections to the port are refused. The result is 0 if either call fails.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Keeps all that a run needs in one temporary folder: served is what nginx hands out, cache holds
// the flow's job data, install the result. A test makes the archive, starts nginx, sets the route
// and then runs. That order matters, because the answer holds nginx's address and the archive's
// size.
class FlowEndToEnd : public contentlibrary_test::StandInFixture {
protected:
    void SetUp() override {
        StandInFixture::SetUp();
        stdfs::create_directories(dir / "served");
        params.offerId = "O";
        params.locale = "en_US";
        params.installDataPath = dir / "cache";
        params.installPath = dir / "install";
        params.maxRetryCount = 6;
        flow = std::make_unique<ModifyContentFlow>();
        // Called on the callback queue's thread, which plays the flow's owner, while the test
        // waits on its own; hence the mutex and the condition variable.
        flow->completed.add(
                callbackQueue(), lifetime,
                [this] {
                    std::lock_guard lock(mMutex);
                    ++mCompleted;
                    // Once false it stays false, so a single call on a wrong thread is still seen
                    // after later runs.
                    mCompletedOnOwner &= std::this_thread::get_id() == callbackThread();
                    mCompletion.notify_all();
                },
                VEL_SOURCE_LOCATION);
        flow->setAuthToken(vel::domain::model::auth::AccessToken("T"));
    }
    void TearDown() override {
        // A test that failed half way may leave the flow running. It is cancelled, waited for and
        // reset before it is destroyed, and all that before the base fixture, whose queue it
        // reports to, is taken down.
        if (flow && flow->isStarted()) {
            flow->stop(false);
            flow->waitForCompletion();
            flow->reset();
        }
        flow.reset();
        StandInFixture::TearDown();
    }

    // The tree, zipped into served/content.zip; ".bin" entries stored.
    void makeArchive(size_t big = 300000, unsigned seed = 1) {
        const std::string tree = dir / "tree";
        // The mix is deliberate: game.bin is stored because of its ending, the other entries may
        // be deflated, and one lies two folders deep. The size of game.bin decides how long a
        // slowed download lasts.
        const std::map<std::string, std::string> files = {
                {"installerdata.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n"
                 "  <gameVersion useGameVersion=\"1\">3.1.4.1</gameVersion>\n</contentManifest>\n"},
                {"game.bin", randomBytes(big, seed)},
                {"docs/readme.txt", std::string(50000, 'r')},
                {"docs/deep/notes.txt", randomBytes(20000, 2)}};
        for (const auto& [path, content] : files) {
            stdfs::create_directories(stdfs::path(tree + "/" + path).parent_path());
            WriteFile(tree + "/" + path, content);
        }
        // Run from inside the tree so that entry names are relative to it. zip updates an archive
        // that already exists, so a test that wants a different one has to delete the old file
        // first.
        const auto zipped = RunShell("cd " + test::quoted(tree) + " && zip -q -r -n .bin " +
                                     test::quoted(dir / "served/content.zip") + " .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }
    // The extra text goes into nginx's server block. Tests use it for limit_rate, which keeps a
    // download going long enough to be stopped in the middle.
    void serve(const std::string& extraServer = {}) {
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        options.server = extraServer;
        // bytesSent and sentRanges read these fields by position, so the order here and the
        // parsing there have to change together. For a request without a range nginx writes a
        // dash.
        options.logFormat = "$http_range $status $body_bytes_sent $args";
        nginx = std::make_unique<Quarn::Test::Nginx>(dir / "served", options);
        ASSERT_NE(nginx->port(), 0);
    }
    std::string jitAnswer(const std::string& url) const {
        // The size is read from disk at the time of the call, so the archive to be served must
        // already be in place, and the route has to be set again when it is replaced.
        return R"({"data":{"jitUrl":{"url":")" + url + R"(","archiveSize":)" +
               std::to_string(stdfs::file_size(dir / "served/content.zip")) + "}}}";
    }

    // Starts with RUN and waits for completed on the owner's queue; the result is collected.
    ModifyContentFlowResult runToCompletion(const std::function<void()>& whileRunning = {}) {
        // A test may run the flow more than once. Comparing with the count from before the start
        // keeps the second wait from ending at once on the first run's completion.
        int before = 0;
        {
            std::lock_guard lock(mMutex);
            before = mCompleted;
        }
        flow->start(params, AsyncCommand::RUN, callbackQueue());
        // Runs on the test's thread while the flow works. If completed arrives meanwhile nothing
        // is lost, since the count is looked at before any waiting.
        if (whileRunning) whileRunning();
        std::unique_lock lock(mMutex);
        if (!mCompletion.wait_for(lock, kDeadline, [&] { return mCompleted > before; })) {
            ADD_FAILURE() << "completed never reached the owner";
            // An empty result is not valid, so outcomeAs gives nullptr for it without adding a
            // second failure.
            return {};
        }
        EXPECT_TRUE(mCompletedOnOwner);
        // Let go before calling back into the flow, so that its owner's callback is never held up
        // by this thread.
        lock.unlock();
        auto result = flow->collectResult();
        return result;
    }
    // Bytes above zero, not just the step, so that a stop after this call finds a download with
    // data behind it.
    bool waitForDownloadBytes() const {
        return contentlibrary_test::waitUntil(
                [&] {
                    const auto progress = flow->getProgress();
                    return progress.step == ModifyContentFlowStep::Downloading && progress.done > 0;
                },
                kDeadline);
    }
    // unzip is the independent judge of what the archive holds. diff -r also reports files found
    // on one side only, so a leftover staged file fails the check just as a missing one does. The
    // reference folder is cleared first, which lets a test call this repeatedly.
    void expectInstalledAsUnzipped() {
        const std::string ref = dir / "ref";
        stdfs::remove_all(ref);
        const auto unzipped = RunCommand({"unzip", "-q", "-d", ref, dir / "served/content.zip"});
        ASSERT_TRUE(unzipped.ok()) << unzipped.err;
        const auto diff = RunCommand({"diff", "-r", ref, params.installPath});
        EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    }

    // The rows that run as root and again as another user.
    void aFreshInstallFinishesWithTheArchivesTree();
    void aPausedInstallFinishesAfterAStartAgain();

    // Declared before nginx and the flow, so it is destroyed after both, and neither loses its
    // folder while still alive.
    Quarn::Test::TempDir dir{"quarn-flow-e2e"};
    std::unique_ptr<Quarn::Test::Nginx> nginx;
    ModifyContentFlowParams params;
    vel::foundation::Lifetime lifetime;
    std::unique_ptr<ModifyContentFlow> flow;

private:
    std::mutex mMutex;
    std::condition_variable mCompletion;
    int mCompleted = 0;             // guarded by mMutex
    bool mCompletedOnOwner = true;  // guarded by mMutex
};

// The pointer leads into the result that was passed in, so the result has to be kept in a variable
// for as long as the pointer is used. Errors and other outcomes are reported as failures here; the
// caller only has to check for nullptr.
template <class T>
const T* outcomeAs(const ModifyContentFlowResult& result) {
    if (!result.valid()) return nullptr;
    if (!result.isOk()) {
        ADD_FAILURE() << "error: " << toString(result.peekErrorUnchecked());
        return nullptr;
    }
    const T* outcome = std::get_if<T>(&result.peekUnchecked());
    if (outcome == nullptr) ADD_FAILURE() << "another outcome: " << result.peekUnchecked().index();
    return outcome;
}

void FlowEndToEnd::aFreshInstallFinishesWithTheArchivesTree() {
    makeArchive();
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    // One start and no error show that no retry was needed, which a comparison of the trees alone
    // could not tell.
    EXPECT_EQ(finished->metrics.counters.startCount, 1u);
    EXPECT_EQ(finished->metrics.counters.errorCount, 0u);
    expectInstalledAsUnzipped();
    const auto sent = standIn.requests(kJit);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer T");
    EXPECT_TRUE(flow->takeWarnings().empty());
    flow->reset();
}

void FlowEndToEnd::aPausedInstallFinishesAfterAStartAgain() {
    makeArchive(1500000);
    // Slow enough for the pause to land inside the download of the 1.5 MB entry.
    serve("    limit_rate 200k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto first = runToCompletion([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        // true asks for a pause that keeps the data for a later start; the cancel test passes
        // false and finds both folders gone.
        flow->stop(true);
    });
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(first);
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->metrics.counters.pauseCount, 1u);
    flow->reset();

    const auto second = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(second);
    ASSERT_NE(finished, nullptr);
    // The counters belong to one run: the pause of the first is not carried into the second.
    EXPECT_EQ(finished->metrics.counters.pauseCount, 0u);
    expectInstalledAsUnzipped();
    flow->reset();
}

TEST_F(FlowEndToEnd, AFreshInstallFinishesWithTheArchivesTree) { aFreshInstallFinishesWithTheArchivesTree(); }

TEST_F(FlowEndToEnd, APausedInstallFinishesAfterAStartAgain) { aPausedInstallFinishesAfterAStartAgain(); }

TEST_F(FlowEndToEnd, AnUnreachableCdnIsRetriedOnAnother) {
    makeArchive();
    serve();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/content.zip";
    // The answers are used in order, so the first request gets the dead address and the second the
    // working one.
    standIn.setRoute(kJit, {{200, jitAnswer(unreachable)}, {200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    // One start for the refused connection and one for the run that finished; the failure in
    // between is left as a single warning, not as the outcome.
    EXPECT_EQ(finished->metrics.counters.startCount, 2u);
    expectInstalledAsUnzipped();
    EXPECT_EQ(flow->takeWarnings().size(), 1u);
    const auto sent = standIn.requests(kJit);
    ASSERT_EQ(sent.size(), 2u);
    const auto variables = [](const auto& request) { return nlohmann::json::parse(request.body)["variables"]; };
    // The first request leaves the choice of CDN open. The override appears only after the
    // failure, so the retry does not simply ask the same question again.
    EXPECT_FALSE(variables(sent[0]).contains("cdnOverride")) << sent[0].body;
    EXPECT_EQ(variables(sent[1]).value("cdnOverride", ""), "akamai") << sent[1].body;
    flow->reset();
}

// Six retries are allowed here, yet only one request may be made, because the token that was
// turned down has not changed since. Neither an archive nor nginx is needed, as the flow ends at
// the query.
TEST_F(FlowEndToEnd, AnUnauthenticatedAnswerIsNotRetriedWithTheSameToken) {
    standIn.setRoute(kJit, {{200, R"({"errors":[{"extensions":{"code":"unauthenticated"}}]})"}});
    const auto result = runToCompletion();
    ASSERT_TRUE(result.valid() && result.isError());
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::Unauthenticated));
    EXPECT_EQ(error.metrics.counters.errorCount, 1u);
    EXPECT_EQ(standIn.requests(kJit).size(), 1u);
    EXPECT_EQ(
            logLines(vel::LogSeverity::WARN, "Stop retrying the Unauthenticated error using not updated token").size(),
            1u);
    flow->reset();
}

// The cancel waits for the first bytes, so that the flow has something to clean up. Both folders
// were absent before the run, and both have to be gone after it.
TEST_F(FlowEndToEnd, ACancelledFreshInstallLeavesNeitherFolder) {
    makeArchive(1500000);
    serve("    limit_rate 200k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        flow->stop(false);
    });
    ASSERT_NE(outcomeAs<ModifyContentFlowCanceled>(result), nullptr);
    EXPECT_FALSE(stdfs::exists(params.installPath));
    EXPECT_FALSE(stdfs::exists(params.installDataPath));
    flow->reset();
}

TEST_F(FlowEndToEnd, AStaleJournalOfAFreshStartIsReportedAndRemoved) {
    makeArchive();
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    stdfs::create_directories(params.installDataPath);
    WriteFile(params.installDataPath + "/job.quarnjrn", "left by an earlier run");
    // A fresh start and a journal in the cache contradict each other. The flow has to report the
    // file and remove it, and still finish the install.
    params.isFreshStart = true;
    const auto result = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(result), nullptr);
    const auto warnings = flow->takeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Journal files exist before fresh Install start");
    EXPECT_EQ(warnings[0].extraContext, "job.quarnjrn");
    EXPECT_FALSE(stdfs::exists(params.installDataPath + "/job.quarnjrn"));
    expectInstalledAsUnzipped();
    flow->reset();
}

// Used both as the marker in the environment and as the gtest filter, so it has to match the suite
// and test name below exactly.
constexpr const char* kAsNobody = "FlowEndToEnd.AsAnotherUser";

// As root: the same binary again as nobody, which then runs the rows itself in folders of its own.
TEST_F(FlowEndToEnd, AsAnotherUser) {
    // Reached in the rerun, and also when an ordinary user starts the tests; then no second
    // process is needed and both rows run here.
    if (::geteuid() != 0) {
        {
            SCOPED_TRACE("fresh install");
            aFreshInstallFinishesWithTheArchivesTree();
        }
        SCOPED_TRACE("paused, then started again");
        // The second row has to start from nothing: zip would add to the old archive, and a
        // finished install would leave the flow little to download.
        stdfs::remove_all(dir / "served");
        stdfs::remove_all(params.installPath);
        stdfs::remove_all(params.installDataPath);
        stdfs::create_directories(dir / "served");
        nginx.reset();
        aPausedInstallFinishesAfterAStartAgain();
        return;
    }
    const char* rerun = std::getenv("QUARN_TEST_RERUN");
    // Only root gets here. With the marker already set, the change of user did not work, and going
    // on would start one rerun after another without end.
    ASSERT_FALSE(rerun != nullptr && std::string(rerun) == kAsNobody);
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // TMPDIR is set because the value inherited from root may name a folder in which the other
    // user cannot create anything.
    const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kAsNobody), "TMPDIR=/tmp",
                                    nobody.program(), fmt::format("--gtest_filter={}", kAsNobody)});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // The exit code alone is not enough: a filter that matches no test, or a test that was
    // skipped, also ends with success.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

// --- what an archive may not do ---

// Hand-made archives, each with one entry the flow must refuse: "bomb.bin" declares 1,000 bytes
// and inflates to 200 MiB, "lied.bin" says 40,000 bytes in its local header and 300,000 in the
// directory, "lnk" is a symbolic link that a later entry goes through. Written by python's
// zipfile, then edited where zipfile would not write such a thing.
constexpr const char* kRefusedArchives = R"PY(
import struct, sys, zipfile
manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
            '  <gameVersion useGameVersion="1">1.0.0.0</gameVersion>\n</contentManifest>\n')
def central(raw, name):
    at, = struct.unpack_from('<I', raw, raw.rindex(b'PK\x05\x06') + 16)
    while True:
        n, m, k = struct.unpack_from('<HHH', raw, at + 28)
        if raw[at + 46:at + 46 + n] == name.encode():
            return at
        at += 46 + n + m + k
def write(path, entries):
    with zipfile.ZipFile(path, 'w') as z:
        z.writestr('installerdata.xml', manifest)
        for info, data in entries:
            z.writestr(info, data)
kind, path = sys.argv[1], sys.argv[2]
if kind == 'bomb':
    info = zipfile.ZipInfo('bomb.bin')
    info.compress_type = zipfile.ZIP_DEFLATED
    write(path, [(info, bytes(200 << 20)), (zipfile.ZipInfo('after.txt'), b'after')])
    raw = bytearray(open(path, 'rb').read())
    header = zipfile.ZipFile(path).getinfo('bomb.bin').header_offset
    struct.pack_into('<I', raw, header + 22, 1000)
    struct.pack_into('<I', raw, central(bytes(raw), 'bomb.bin') + 24, 1000)
    open(path, 'wb').write(raw)
elif kind == 'lied':
    write(path, [(zipfile.ZipInfo('lied.bin'), bytes(300000))])
    raw = bytearray(open(path, 'rb').read())
    header = zipfile.ZipFile(path).getinfo('lied.bin').header_offset
    struct.pack_into('<I', raw, header + 22, 40000)
    open(path, 'wb').write(raw)
else:
    link = zipfile.ZipInfo('lnk')
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    write(path, [(link, b'elsewhere'), (zipfile.ZipInfo('lnk/inside.txt'), b'through the link')])
)PY";

// Every path below the folder, as find prints it.
std::set<std::string> treeBelow(const std::string& folder) {
    const auto found = RunCommand({"find", folder});
    std::set<std::string> out;
    for (const std::string& line : Quarn::Test::Lines(found.out)) out.insert(line);
    return out;
}

// The bytes of the regular files below the folder.
std::vector<std::string> stagedBelow(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    // Picks out entries by the staged marker in their names. The error_code overloads let the walk
    // end quietly when the folder is missing or vanishes on the way, so the result is then empty
    // rather than an exception.
    for (stdfs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().find("_DiP_Staged") != std::string::npos) out.push_back(it->path());
    }
    return out;
}

TEST_F(FlowEndToEnd, AnArchiveThatBreaksItsOwnRecordsIsRefusedNamingTheEntry) {
    struct Row {
        const char* kind;
        const char* named;   // the text the error names the entry with
        // Compared with the largest size seen during the run, not the size at its end, since the
        // staged files are expected to be gone by then. For the bomb it is 1000 + 262144 + 4096 =
        // 267240 bytes, against the 200 MiB its data would inflate to.
        uint64_t mostBytes;  // what the install folder may hold at any time
    };
    // The bomb stops at its declared size, with one inflate buffer to spare at most; the other
    // staged file has the size its directory record gives.
    const Row rows[] = {
            {"bomb", "The data of [bomb.bin_DiP_Staged] goes on past its declared size of 1000 bytes",
             1000 + (256 << 10) + 4096},
            {"lied",
             "Refused the archive entry [lied.bin]: its local header does not match its central directory record: "
             "the uncompressed size is 40000 in the local header and 300000 in the central directory",
             300000 + 4096},
            {"link", "Refused the archive entry [lnk]: it is a symbolic link, which is not installed", 4096},
    };
    // nginx serves the folder and not one fixed file, so a single server is enough while each row
    // replaces content.zip under the same address.
    serve();
    // One attempt: the refusals are the same every time.
    params.maxRetryCount = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // Without this, a row could find staged files or journals of the row before it.
        stdfs::remove_all(params.installPath);
        stdfs::remove_all(params.installDataPath);
        const auto made = Quarn::Test::RunPython(kRefusedArchives, {row.kind, dir / "served/content.zip"});
        ASSERT_TRUE(made.ok()) << made.err;
        standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
        // Taken once the archive is made and before the flow starts. Whatever is new after the run
        // has to lie in the install or cache folder, which shows that no entry wrote elsewhere.
        const auto before = treeBelow(dir.path());

        // The install folder is watched while the attempt runs: the bomb must never fill it.
        std::atomic<bool> running{true};
        std::atomic<uint64_t> largest{0};
        std::thread watch([&] {
            while (running.load()) {
                // This thread is the only one that writes the value, so loading and storing it in
                // two steps loses nothing.
                largest = std::max<uint64_t>(largest.load(), Quarn::Test::BytesBelow(params.installPath));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto result = runToCompletion();
        // The watcher is stopped and joined before the first ASSERT, which may return from the
        // test: destroying a thread that is still joinable would end the whole process.
        running = false;
        watch.join();

        ASSERT_TRUE(result.valid());
        ASSERT_TRUE(result.isError()) << "the flow did not fail";
        const auto& error = result.peekErrorUnchecked();
        EXPECT_EQ(error.category, InstallFlowErrorCategory::Download);
        EXPECT_EQ(error.errorCode, static_cast<uint32_t>(DownloadErrorCode::DataExpectation));
        EXPECT_EQ(error.message, row.named);
        EXPECT_LE(largest.load(), row.mostBytes);
        EXPECT_TRUE(stagedBelow(params.installPath).empty());
        for (const std::string& path : treeBelow(dir.path())) {
            if (before.count(path) != 0) continue;
            EXPECT_TRUE(path.rfind(params.installPath, 0) == 0 || path.rfind(params.installDataPath, 0) == 0) << path;
        }
        // Matters for the link row, whose second entry is named as a path through lnk; had the
        // link been made, that entry would have been written behind it.
        EXPECT_FALSE(stdfs::exists(params.installPath + "/lnk/inside.txt"));
        flow->takeWarnings();
        flow->reset();
    }
}

// --- a CDN that goes away, a changed archive, bytes fetched, progress ---

// Four stored entries of 12.5 MB.
constexpr const char* kFourEntries = R"PY(
import random, sys, zipfile
rnd = random.Random(269)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('installerdata.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
               '  <gameVersion useGameVersion="1">2.6.9.0</gameVersion>\n</contentManifest>\n')
    for i in range(4):
        z.writestr('data/%d.bin' % i, rnd.randbytes(12500000))
)PY";

// The body bytes of every request in an access log of "$http_range $status $body_bytes_sent".
int64_t bytesSent(const std::string& log) {
    int64_t sent = 0;
    for (const std::string& line : Quarn::Test::Lines(log)) {
        std::istringstream in(line);
        std::string range;
        int status = 0;
        int64_t body = 0;
        // A dash in place of a range still reads as a word, so requests without one are counted as
        // well. The line "bytes=0-99 206 100" adds 100; a line that does not parse adds nothing.
        if (in >> range >> status >> body) sent += body;
    }
    return sent;
}

// The CDN goes away once a third of the archive is out: the job ends with a network error and
// keeps what it wrote; with the CDN back, the run after it fetches only the rest.
TEST_F(FlowEndToEnd, ACdnStoppedMidDownloadKeepsItsStagedFilesAndTheResumeFetchesTheRest) {
    const auto made = Quarn::Test::RunPython(kFourEntries, {dir / "served/content.zip"});
    ASSERT_TRUE(made.ok()) << made.err;
    const auto archive = static_cast<int64_t>(stdfs::file_size(dir / "served/content.zip"));
    // Slows the 50 MB download enough for nginx to be stopped when a third has arrived.
    serve("    limit_rate 4m;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    // Few retries, because none can succeed with the server gone and the run should end soon.
    params.maxRetryCount = 2;
    const auto result = runToCompletion([&] {
        EXPECT_TRUE(contentlibrary_test::waitUntil(
                [&] {
                    const auto progress = flow->getProgress();
                    // Multiplying avoids a rounded division. The check that total is above zero is
                    // needed, since before the size is known 0 * 3 >= 0 would already hold.
                    return progress.step == ModifyContentFlowStep::Downloading && progress.total > 0 &&
                           progress.done * 3 >= progress.total;
                },
                kDeadline));
        // Destroying the object takes the server away in the middle of its transfers; the rest of
        // this run goes without it.
        nginx.reset();
    });
    ASSERT_TRUE(result.valid());
    ASSERT_TRUE(result.isError());
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Download) << toString(error);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(DownloadErrorCode::Network)) << toString(error);
    EXPECT_EQ(error.step, ModifyContentFlowStep::Downloading);
    // Unlike after a cancel, what was written stays; the second half of the test depends on it.
    EXPECT_FALSE(stagedBelow(params.installPath).empty());
    // The retry could not reach the archive either: that is a warning, not the outcome.
    EXPECT_GE(error.metrics.counters.startCount, 2u);
    bool retryFailed = false;
    for (const auto& warning : flow->takeWarnings()) {
        retryFailed |= warning.category == InstallFlowErrorCategory::Prepare &&
                       warning.errorCode == static_cast<uint32_t>(PrepareErrorCode::NetworkError);
    }
    EXPECT_TRUE(retryFailed);
    flow->reset();

    // A new server may get another port, so the route is set again. The bytes counted below come
    // from this server's log, that is, from the resumed run alone.
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto resumed = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(resumed), nullptr);
    expectInstalledAsUnzipped();
    const int64_t sent = bytesSent(nginx->accessLog());
    std::printf("after the resume: %lld bytes of an archive of %lld (%.2fx)\n", static_cast<long long>(sent),
                static_cast<long long>(archive), static_cast<double>(sent) / static_cast<double>(archive));
    // At most 80 percent of the archive. With a third already on disk about 67 percent is left,
    // which leaves a margin for data that was lost on its way or has to be read again; a download
    // from the start would come to 100.
    EXPECT_LE(sent * 10, archive * 8);
    flow->takeWarnings();
    flow->reset();
}

// An archive that changed at the CDN since its download began starts again from its first byte:
// the staged files of the older one are not resumed.
TEST_F(FlowEndToEnd, AnArchiveChangedAtTheCdnIsNotResumedFromTheOlderOnesFiles) {
    makeArchive(1500000);
    serve("    limit_rate 200k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto first = runToCompletion([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        flow->stop(true);
    });
    ASSERT_NE(outcomeAs<ModifyContentFlowPaused>(first), nullptr);
    flow->reset();
    // Makes sure of the premise: with no staged files there would be nothing to resume by mistake,
    // and the test would prove nothing.
    ASSERT_FALSE(stagedBelow(params.installPath).empty());

    // Another game.bin of another size, the same names.
    stdfs::remove(dir / "served/content.zip");
    makeArchive(1200000, 7);
    nginx.reset();
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto second = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(second);
    ASSERT_NE(finished, nullptr);
    // Resumed from the older archive's bytes, it would have failed its check once.
    EXPECT_EQ(finished->metrics.counters.startCount, 1u);
    expectInstalledAsUnzipped();
    flow->takeWarnings();
    flow->reset();
}

// Many small entries beside a few large ones, as a game's archive: the central directory, the
// local headers and the entries come in ranges that together ask for about the archive once.
constexpr const char* kManyEntries = R"PY(
import random, sys, zipfile
rnd = random.Random(325)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(3, 9))) for _ in range(500)]
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('installerdata.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
               '  <gameVersion useGameVersion="1">3.2.5.0</gameVersion>\n</contentManifest>\n')
    for i in range(324):
        if i % 60 == 7:
            z.writestr('big/%03d.pak' % i, rnd.randbytes(rnd.randint(1 << 20, 3 << 20)))
        elif i % 3 == 0:
            z.writestr('raw/%03d.bin' % i, rnd.randbytes(rnd.randint(100, 90000)))
        else:
            text = b' '.join(rnd.choice(words) for _ in range(rnd.randint(50, 30000)))
            z.writestr('text/%03d.txt' % i, text, compress_type=zipfile.ZIP_DEFLATED)
)PY";

TEST_F(FlowEndToEnd, APlainInstallFetchesTheArchiveAboutOnce) {
    const auto made = Quarn::Test::RunPython(kManyEntries, {dir / "served/content.zip"});
    ASSERT_TRUE(made.ok()) << made.err;
    // The script writes 324 entries in its loop and installerdata.xml before them.
    ASSERT_EQ(listZip(dir / "served/content.zip").members.size(), 325u);
    const auto archive = static_cast<int64_t>(stdfs::file_size(dir / "served/content.zip"));
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(result), nullptr);
    expectInstalledAsUnzipped();
    const std::string log = nginx->accessLog();
    const int64_t sent = bytesSent(log);
    std::printf("a plain install: %lld bytes in %zu requests for an archive of %lld (%.3fx)\n",
                static_cast<long long>(sent), Quarn::Test::Lines(log).size(), static_cast<long long>(archive),
                static_cast<double>(sent) / static_cast<double>(archive));
    // In whole numbers, no more than 1.02 times the archive: one of 10,000,000 bytes may cost
    // 10,200,000.
    EXPECT_LE(sent * 100, archive * 102);
    flow->takeWarnings();
    flow->reset();
}

// What the content-install component sends its clients, made from the flow's progress as it
// changes: while the archive downloads, the byte counts grow against the archive's total.
TEST_F(FlowEndToEnd, TheProgressOfADownloadCarriesGrowingByteCounts) {
    makeArchive(3000000);
    serve("    limit_rate 400k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    ModifyContentProgressThrottle throttle(vel::IClockSource::platform());
    // Filled on the queue's thread and read on the test's, with no lock. The empty task further
    // down is what makes that reading possible.
    std::vector<vel::domain::messages::download::ModifyContentProgress> sent;  // callback queue only
    flow->progressChanged.add(
            callbackQueue(), lifetime,
            [&] {
                const auto progress = flow->getProgress();
                if (auto message = throttle.publish(vel::domain::model::OfferId("O"), vel::domain::model::Slug("s"),
                                                    progress.step, static_cast<uint64_t>(progress.done),
                                                    static_cast<uint64_t>(progress.total), false)) {
                    sent.push_back(*message);
                }
            },
            VEL_SOURCE_LOCATION);
    const auto result = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(result), nullptr);
    // Once this empty task has run on the callback queue, the progress callbacks queued before it
    // have run too, and sent no longer changes under the checks below.
    ASSERT_TRUE(runOn(callbackQueue(), [] {}));

    // Progress is expected to count the compressed data of the entries: neither the size of the
    // archive file, which includes headers, nor the unpacked size.
    uint64_t total = 0;
    for (const auto& member : listZip(dir / "served/content.zip").members) total += member.compressedSize;
    std::vector<vel::domain::messages::download::ModifyContentProgress> downloading;
    for (const auto& message : sent) {
        if (message.step == ModifyContentFlowStep::Downloading) downloading.push_back(message);
    }
    // Three messages at least, so that the first, the second and the next to last exist and the
    // next to last is not the first.
    ASSERT_GE(downloading.size(), 3u);
    for (size_t i = 0; i < downloading.size(); ++i) {
        EXPECT_EQ(downloading[i].denominator, total);
        if (i > 0) {
            // Equal counts are allowed from one message to the next; a drop is not.
            EXPECT_GE(downloading[i].numerator, downloading[i - 1].numerator);
        }
    }
    // Measured at the next to last message, so that a single jump at the very end cannot pass for
    // growth.
    EXPECT_GT(downloading[downloading.size() - 2].numerator, downloading.front().numerator);
    // Looked at on the second message, because a rate takes two readings.
    EXPECT_GT(downloading[1].bandwidthBps, 0.0f);
    flow->reset();
}

// --- resume after a crash ---

// Four stored entries of 16 MiB and four deflated ones of 32 MiB that shrink to about half.
constexpr const char* kLargeEntries = R"PY(
import random, sys, zipfile
rnd = random.Random(238)
half = bytes(ord('a') + (b & 15) for b in range(256))
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('installerdata.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<contentManifest>\n'
               '  <gameVersion useGameVersion="1">2.0.0.0</gameVersion>\n</contentManifest>\n')
    for i in range(4):
        z.writestr('stored/%d.bin' % i, rnd.randbytes(16 << 20))
        z.writestr('deflated/%d.dat' % i, rnd.randbytes(32 << 20).translate(half),
                   compress_type=zipfile.ZIP_DEFLATED)
)PY";

// Handed to the child as its filter, so it has to stay equal to the name of the test below. The
// DISABLED_ prefix keeps that test out of ordinary runs.
constexpr const char* kKilledChild = "FlowEndToEnd.DISABLED_AnInstallThatIsKilled";

// The first run, in a child the test kills: the whole install, at 4 MiB/s a connection.
TEST_F(FlowEndToEnd, DISABLED_AnInstallThatIsKilled) {
    // The parent passes the address and its own folder through the environment; started without
    // them, the test fails here.
    const char* url = std::getenv("QUARN_TEST_KILLED_URL");
    const char* root = std::getenv("QUARN_TEST_KILLED_ROOT");
    ASSERT_TRUE(url != nullptr && root != nullptr);
    standIn.setRoute(
            kJit, {{200, R"({"data":{"jitUrl":{"url":")" + std::string(url) + R"(","archiveSize":)" +
                                 std::to_string(stdfs::file_size(std::string(root) + "/served/content.zip")) + "}}}"}});
    // The parent's folders, not the child's: the parent watches the journals in the cache and
    // later resumes from what the child left in both.
    params.installDataPath = std::string(root) + "/cache";
    params.installPath = std::string(root) + "/install";
    (void)runToCompletion();
}

struct LoggedRange {
    int64_t first = 0;
    int64_t end = 0;  // past the last byte sent
    // The query of the request, "run=1" or "run=2", which tells the killed run from the one after
    // it in the shared log.
    std::string args;
};

// "$http_range $status $body_bytes_sent $args" lines with a range: the bytes each request got.
std::vector<LoggedRange> sentRanges(const std::string& log) {
    std::vector<LoggedRange> out;
    for (const std::string& line : Quarn::Test::Lines(log)) {
        std::istringstream in(line);
        std::string range, args;
        int status = 0;
        int64_t sent = 0;
        in >> range >> status >> sent >> args;
        if (range.rfind("bytes=", 0) != 0) continue;
        // For "bytes=100-299" the dash is at 9, so three characters from 6 on give 100. The end is
        // worked out from the bytes sent and not from the 299 asked for, since a transfer cut off
        // by the kill stops short of it.
        const int64_t first = std::stoll(range.substr(6, range.find('-') - 6));
        out.push_back({first, first + sent, args});
    }
    return out;
}

// The bytes of [start, end) that a request of each run carried.
int64_t sentTwice(const std::vector<LoggedRange>& ranges, int64_t start, int64_t end) {
    std::vector<std::pair<int64_t, int64_t>> first, second;
    for (const LoggedRange& r : ranges) {
        // Each range is cut down to the entry first, so a request that spans several entries
        // counts for this one only with its share.
        const int64_t from = std::max(r.first, start), to = std::min(r.end, end);
        if (from >= to) continue;
        (r.args == "run=1" ? first : second).emplace_back(from, to);
    }
    int64_t twice = 0;
    // Each run's own requests do not overlap, so pairwise overlaps add up.
    for (const auto& [a, b] : first) {
        // The overlap of two half-open ranges: [0, 100) and [60, 200) give min(100, 200) - max(0,
        // 60) = 40. Ranges that do not meet give a negative number, which counts as 0.
        for (const auto& [c, d] : second) twice += std::max<int64_t>(0, std::min(b, d) - std::max(a, c));
    }
    return twice;
}

// The child is killed once an entry's journal holds two records, 8 MiB into it; the run after
// it fetches again at most one journal interval of every entry, and installs the tree unzip
// makes.
TEST_F(FlowEndToEnd, AKilledInstallFetchesAgainAtMostOneJournalIntervalOfEachEntry) {
    const auto made = Quarn::Test::RunPython(kLargeEntries, {dir / "served/content.zip"});
    ASSERT_TRUE(made.ok()) << made.err;
    // Only requests with run=1 are slowed, so the child can be caught in the middle while the run
    // after it goes at full speed.
    serve("    if ($arg_run = 1) { set $limit_rate 4m; }\n");
    {
        // The child lives as long as this block and no other statement stops it, so it gets no
        // request to pause and no chance to tidy up.
        Quarn::Test::RunningChild child({"/usr/bin/env", "QUARN_TEST_KILLED_URL=" + nginx->url("/content.zip?run=1"),
                                         "QUARN_TEST_KILLED_ROOT=" + dir.path(), Quarn::Test::SelfPath(),
                                         "--gtest_also_run_disabled_tests",
                                         std::string("--gtest_filter=") + kKilledChild});
        const auto midEntry = [&] {
            for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(params.installDataPath, false)) {
                // Judged from outside by the journal's size alone, as the child is still writing
                // the file: twice kRecordSize means two whole records.
                if (stdfs::path(file.path).extension() == ".quarnjrn" &&
                    file.size >= 2 * vel::services::downloader::StandardJobJournal::kRecordSize) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(contentlibrary_test::waitUntil(midEntry, kDeadline));
        int status = 0;
        // With WNOHANG the answer is 0 while the child still runs. A child that had finished would
        // leave nothing to resume.
        ASSERT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0) << "the first run ended before it was killed";
    }
    // Without any logged range of the killed run every overlap would be 0, and the limits below
    // would hold without testing anything.
    const size_t firstRun = sentRanges(nginx->accessLog()).size();
    ASSERT_GT(firstRun, 0u);

    // The same nginx goes on, so the requests of both runs end up in one log; only the query
    // differs.
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip?run=2"))}});
    const auto result = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(result), nullptr);
    expectInstalledAsUnzipped();

    // What nginx had sent to the killed run may still have been on its way: a socket's and a
    // stream's buffers.
    constexpr int64_t kInFlight = 1 << 20;
    const auto ranges = sentRanges(nginx->accessLog());
    bool resumedInside = false;
    int64_t most = 0, all = 0;
    for (const ZipMember& member : listZip(dir / "served/content.zip").members) {
        SCOPED_TRACE(member.name);
        // The member's data offset counts from the start of the archive, as the logged ranges do,
        // so the two can be compared directly.
        const auto start = static_cast<int64_t>(member.data);
        const auto end = start + static_cast<int64_t>(member.compressedSize);
        const int64_t twice = sentTwice(ranges, start, end);
        most = std::max(most, twice);
        all += twice;
        // The limit applies to each entry by itself: what lies before its last journal record need
        // not come again, and what came after it is at most one interval plus the data in flight.
        EXPECT_LE(twice, vel::services::downloader::DownloadWorker::CurrentWork::kJournalInterval + kInFlight);
        for (const LoggedRange& r : ranges) {
            // A request of the second run that begins strictly inside an entry's data shows a
            // resume; one that begins exactly at its start could just as well be a fresh download.
            resumedInside |= r.args == "run=2" && r.first > start && r.first < end;
        }
    }
    EXPECT_TRUE(resumedInside) << "no entry was resumed inside its data";
    std::printf("fetched again: %lld bytes in all, at most %lld of one entry\n", static_cast<long long>(all),
                static_cast<long long>(most));
    flow->reset();
}

}  // namespace
}  // namespace vel::components::contentInstall
