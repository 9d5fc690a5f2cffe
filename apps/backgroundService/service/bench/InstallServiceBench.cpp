// Installs through a running QuarnBackgroundService, as the install walkthrough of the README
// does them, beside curl -o then unzip -q of the same archive from the same nginx, in turns, two
// rows in one run: 10,000 small deflated entries, and four large stored ones. Each service turn
// starts a service with a machine root and a home of its own, signs the desktop client in and
// times the install request to its InstallCompleted; the installed tree is then compared with
// the peer's. Medians of the turns and their ratio ("vs_curl_unzip": the peer's time over the
// service's; above 1 the service is faster). Nothing is gated.

#include "DesktopClientStandIn.h"
#include "InstallBackends.h"
#include "ServiceFolders.h"
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Each benchmark writes its archive once with a Python script, puts it behind a local nginx, then
// takes turns between a service install and a curl and unzip of the same URL. ServiceTurn holds
// the state of one turn: its constructor writes the key and the settings, start() has to succeed
// before install() is called, and its destructor ends both child processes. The client's output
// file links the processes: the turn reads there that the sign-in worked and that the install is
// complete. A step that fails ends the row with SkipWithError, so that no median is taken over
// fewer turns.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// An odd count, so that median() has a true middle: of 3 sorted values it takes index 1.
constexpr int kTurns = 3;
// The limit of a single waitFor(), not of a turn. One turn can wait three times in a row: for the
// port file, for the sign-in and for the completed install.
constexpr auto kDeadline = 600s;

// Python source, not the XML itself: two adjacent quoted literals, which Python joins into the
// second argument of writestr(). The doubled backslash leaves a \n escape for Python to turn into
// the line break.
constexpr const char* kManifest =
        "'<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<contentManifest>\\n'"
        "'  <gameVersion useGameVersion=\"1\">3.1.4.1</gameVersion>\\n</contentManifest>\\n'";

// The install check names game.bin. Mixed sizes from a few bytes to 64 KiB, deflated.
const std::string kManySmall = std::string(R"(
import random, sys, zipfile
rnd = random.Random(176)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(2000)]
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('installerdata.xml', )") +
                               kManifest + R"()
    z.writestr('game.bin', rnd.randbytes(1000))
    for i in range(10000):
        n = rnd.choice([rnd.randint(1, 512), rnd.randint(512, 8192), rnd.randint(8192, 65536)])
        if i % 3 == 0:
            data = rnd.randbytes(n)
        else:
            data = b' '.join(rnd.choices(words, k=n // 5 + 1))[:n]
        z.writestr('data/%03d/f%d.dat' % (i % 100, i), data)
)";

// Four stored entries of 50 MiB that do not compress.
const std::string kFewLarge = std::string(R"(
import random, sys, zipfile
rnd = random.Random(177)
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_STORED) as z:
    z.writestr('installerdata.xml', )") +
                              kManifest + R"()
    z.writestr('game.bin', rnd.randbytes(1000))
    for i in range(4):
        z.writestr('data/large%d.bin' % i, rnd.randbytes(50 << 20))
)";

// The condition is tested before the clock, so one that already holds returns without a sleep, and
// one that comes true during the last sleep still counts. It runs on the calling thread, about
// every 2 ms plus its own run time, which is also how coarse the install time is.
bool waitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Starts args[0] with its output in two files and returns without waiting; -1 when it could not be
// started. posix_spawn() does not search PATH, so args[0] has to be a path, and args must not be
// empty. A child that did start has to be given to stop(), which reaps it.
pid_t spawn(std::vector<std::string> args, const std::string& out, const std::string& err) {
    std::vector<char*> argv;
    // argv points into the strings of args, which is taken by value for that: posix_spawn() wants
    // writable pointers, and args must not change from here on.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions are carried out in the child, so the benchmark's own standard output and error
    // stay as they are.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // The result is an error number, and pid has no defined value after a failure; -1 is what
    // stop() and the callers take as no process.
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits after the signal, so that the child is gone and reaped on return. The pid becomes -1,
// which makes a second call do nothing.
void stop(pid_t& pid, int signal) {
    // kill() gives -1 and 0 a meaning of their own, many processes at once, so neither may reach
    // it.
    if (pid <= 0) return;
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// One service on a machine of its own with the desktop client signed in, for one turn.
class ServiceTurn {
public:
    // Puts in place what the service reads at its start: the folders, the key file and the
    // settings. No process is started before start().
    explicit ServiceTurn(const std::string& settings) {
        ::chmod(dir.path().c_str(), 0755);
        mFolders.emplace(dir.path(), "");
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        // The folder has to exist before the file is written. The part before the last slash is
        // taken: /a/b/override.cfg gives /a/b.
        std::filesystem::create_directories(file.substr(0, file.rfind('/')));
        // The service gets the same key file as the desktop client below and the tool in
        // install(). The benchmark's own settings follow on the next lines.
        Quarn::Test::WriteFile(file, "app.ipc.pipeKeyFile=" + (dir / "ipc.key") + "\n" + settings);
        ::chmod(file.c_str(), 0644);
        mDesktop.emplace(dir.path(), QUARN_IPC_TOOL, dir / "ipc.key");
    }
    // Runs before the members are destroyed, so both processes have ended when their folders go.
    // The client is asked to end first; the service is killed, which spares the turn its teardown.
    ~ServiceTurn() {
        stop(mClient, SIGTERM);
        stop(mService, SIGKILL);
    }

    // Up once its port file names it and the client heard the game's record.
    bool start() {
        if (!mDesktop->reason().empty()) return false;
        {
            // Needed only while spawn() runs: the child gets a copy of environ, and the
            // benchmark's own environment is not changed for longer than that.
            const Quarn::Test::ScopedEnv install("QUARN_INSTALL_DIR", mDesktop->installFolder());
            mService = spawn({QUARN_BACKGROUND_SERVICE, "--runasexe"}, dir / "stdout.txt", dir / "stderr.txt");
        }
        if (mService <= 0) return false;
        const std::string portFile = vel::PlatformUtils::getCommonAppPath(nullptr, "backgroundservice.ini", false);
        // The line break is part of the search, so that pid 123 is not found in a line for 1234. A
        // port file that names another process does not count either.
        if (!waitFor([&] {
                return Quarn::Test::ReadFile(portFile).find("BackgroundServicePid=" + std::to_string(mService) +
                                                            "\n") != std::string::npos;
            }))
            return false;
        // One client sends the sign-in and keeps listening for the rest of the turn. It subscribes
        // to the completion message here, before the request is made, so that a fast install
        // cannot be missed.
        mClient = spawn(
                mDesktop->command({"--subscribe", install_test::kCompleted, "--subscribe", install_test::kUpdated,
                                   "--subscribe", install_test::kContent, "--timeout", "900000", "--wait",
                                   "vel::domain::messages::application::ShutdownClient", "--send",
                                   "vel::domain::messages::auth::AccountAuthUpdate", install_test::signInUpdate()}),
                clientOut(), dir / "client-err.txt");
        // Two things must hold: the output lists the game, and one of the updates carries its
        // record. The updates are not parsed before the listing is there.
        return mClient > 0 && waitFor([&] {
                   if (!install_test::listsTheGame(clientOut())) return false;
                   for (const auto& update : install_test::messagesOf(clientOut(), install_test::kUpdated))
                       if (install_test::gameRecord(update)) return true;
                   return false;
               });
    }

    // From the request to the InstallCompleted the client hears; none when it never came.
    std::optional<double> install(const std::string& gamesFolder) {
        // Taken before the tool is started, so the start of that process and its connection are
        // part of the service's time.
        const auto started = std::chrono::steady_clock::now();
        const auto sent = Quarn::Test::RunCommand({QUARN_IPC_TOOL, "--name", "some-tool", "--pipe-key", dir / "ipc.key",
                                                   "--timeout", "30000", "--send",
                                                   "vel::domain::messages::content::InstallContentRequestMsg",
                                                   install_test::installRequest(gamesFolder)});
        // A request that was not sent cannot complete, so the long wait is skipped.
        if (sent.status != 0) return std::nullopt;
        // Polled on the file's size: the output is only parsed once it has grown.
        std::uintmax_t seen = 0;
        const bool done = waitFor([&] {
            std::error_code error;
            const auto size = std::filesystem::file_size(clientOut(), error);
            // A file that cannot be measured counts as not ready instead of throwing, thanks to
            // the error code. With seen at 0 an empty file is not parsed either.
            if (error || size == seen) return false;
            seen = size;
            // A completion anywhere in the output ends the wait, so install() can be used once for
            // a ServiceTurn: a second call would find the message of the first.
            return !install_test::messagesOf(clientOut(), install_test::kCompleted).empty();
        });
        if (!done) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    pid_t pid() const { return mService; }
    std::string clientOut() const { return dir / "client.txt"; }

    // Declared first and so destroyed last, after the members that were given its path.
    Quarn::Test::TempDir dir{"quarn-bgs-bench", "/tmp"};

private:
    // Optional, because this and mDesktop are built in the constructor's body, after the folder's
    // mode is set.
    std::optional<componenttest::ServiceFolders> mFolders;
    std::optional<componenttest::DesktopClientStandIn> mDesktop;
    pid_t mService = -1;
    pid_t mClient = -1;
};

// Sorts a copy, so the caller keeps the order of the turns. The list must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The archive and the servers are made once, outside the measured loop, and serve both sides in
// all turns.
void installAgainstCurlAndUnzip(benchmark::State& state, const std::string& script) {
    install_test::InstallBackends backends;
    std::filesystem::create_directories(backends.folders / "served");
    if (!Quarn::Test::RunPython(script, {backends.archive()}).ok()) {
        state.SkipWithError("python3 could not write the archive");
        return;
    }
    backends.serve();
    if (backends.graphql.port() == 0 || !backends.nginx || backends.nginx->port() == 0) {
        state.SkipWithError("the GraphQL stand-in or nginx did not start");
        return;
    }
    const std::string peer = backends.folders / "peer";
    const std::string url = backends.nginx->url("/content.zip");
    for (auto _ : state) {
        std::vector<double> service, curlUnzip;
        for (int turn = 0; turn < kTurns; ++turn) {
            // The games folder starts empty in each turn; files left by the turn before would
            // change both the work timed and the comparison.
            std::filesystem::remove_all(backends.gamesFolder());
            std::filesystem::create_directories(backends.gamesFolder());
            std::optional<double> took;
            {
                // The inner scope ends the service and its client before curl and unzip are timed,
                // so that they do not compete for the processor or the disk.
                ServiceTurn running(backends.settings());
                if (!running.start()) {
                    state.SkipWithError(("the service did not start or sign in: " +
                                         Quarn::Test::ReadFile(running.dir / "stderr.txt"))
                                                .c_str());
                    return;
                }
                took = running.install(backends.gamesFolder());
                if (!took) {
                    state.SkipWithError(
                            ("the install did not complete: " + Quarn::Test::ReadFile(running.clientOut())).c_str());
                    return;
                }
            }
            service.push_back(*took);

            std::filesystem::remove_all(peer);
            std::filesystem::create_directories(peer);
            // Started after the old tree is removed, so that the clean-up is not counted against
            // the peer.
            const auto started = std::chrono::steady_clock::now();
            const bool fetched =
                    Quarn::Test::RunCommand({"curl", "-s", "-o", peer + "/content.zip", url}).ok() &&
                    Quarn::Test::RunCommand({"unzip", "-q", "-o", peer + "/content.zip", "-d", peer + "/tree"}).ok();
            curlUnzip.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            if (!fetched) {
                state.SkipWithError("curl or unzip failed");
                return;
            }
            // Compared after both times are taken, so it adds to neither. A fast install with a
            // missing or different file fails the row.
            if (!Quarn::Test::RunCommand({"diff", "-r", "-q", peer + "/tree", backends.gameFolder()}).ok()) {
                state.SkipWithError("the service's tree differs from unzip's");
                return;
            }
            std::fprintf(stderr, "turn %d: service %.3f s, curl+unzip %.3f s\n", turn, service.back(),
                         curlUnzip.back());
        }
        // UseManualTime() reports this value in place of the loop's own time, which would also
        // hold the peer's turns and the comparison.
        state.SetIterationTime(median(service));
        state.counters["service_s"] = median(service);
        state.counters["curl_unzip_s"] = median(curlUnzip);
        // The ratio of the two medians, not the median of the ratios: 3.0 s for the peer and 1.5 s
        // for the service give 2.0.
        state.counters["vs_curl_unzip"] = median(curlUnzip) / median(service);
    }
}

void BM_ServiceManySmallFiles(benchmark::State& state) { installAgainstCurlAndUnzip(state, kManySmall); }
void BM_ServiceFewLargeFiles(benchmark::State& state) { installAgainstCurlAndUnzip(state, kFewLarge); }

// One iteration, because the turns are inside it; left to itself the library chooses the number of
// iterations.
BENCHMARK(BM_ServiceManySmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceFewLargeFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
