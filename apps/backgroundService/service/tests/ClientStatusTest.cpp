// The component's client status and elevated launch handlers in this process: file access, the
// service's own stop, the splash and download relays and the store launchers' relaunch.

#include "ComponentHarness.h"
#include "HandlerProbe.h"

#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/backgroundService/ComponentClientStatus.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/platform/AuthRaiser.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
namespace launchd = vel::platform::launchd;
using vel::LogSeverity;

// A link's own access time moves whenever the kernel follows it; the rest may not change.
bool sameStat(const struct stat& a, const struct stat& b) {
    // Looking at one side is enough, because the comparison below also requires equal modes.
    const bool sameAccess =
            S_ISLNK(a.st_mode) || (a.st_atim.tv_sec == b.st_atim.tv_sec && a.st_atim.tv_nsec == b.st_atim.tv_nsec);
    // The change time is compared as well, so a write, a chmod or a new link count shows up even
    // if the size and modification time were put back.
    return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && sameAccess &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Child of FileAccessAsTheUnprivilegedUser: the answer for QUARN_TEST_CHECK_FILE on stdout.
TEST(ClientStatusChild, DISABLED_CheckFile) {
    // Prints 0 or 1, as the stream has no boolalpha. The DISABLED_ prefix keeps it out of ordinary
    // runs; it needs the variable to be set, since getenv returns null otherwise.
    std::cout << "access=" << vel::apps::canReadRegularFile(std::getenv("QUARN_TEST_CHECK_FILE")) << "\n";
}

TEST(ClientStatus, FileAccessIsTrueOnlyForARegularFileAndAnswersAtOnce) {
    ComponentHarness h;
    h.makeComponent();
    HandlerProbe probe;
    probe.note<msg::content::CheckBgsFileAccessCompleted>();
    probe.start();

    const std::string file = h.dir / "readable.txt";
    Quarn::Test::WriteFile(file, "data");
    ASSERT_EQ(::symlink(file.c_str(), (h.dir / "link").c_str()), 0);
    // The target "gone" is not created, so this link leads nowhere.
    ASSERT_EQ(::symlink((h.dir / "gone").c_str(), (h.dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((h.dir / "dir").c_str(), 0755), 0);
    const std::string fifo = h.dir / "fifo";
    // The fifo has neither a reader nor a writer, so a plain blocking open for reading would hang
    // on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    struct Case {
        std::string path;
        bool access;
    };
    const std::vector<Case> cases = {
            {file, true},
            {h.dir / "link", true},  // a link to a regular file
            {h.dir / "missing", false},
            {h.dir / "dangling", false},
            {h.dir / "dir", false},
            {h.dir / "dir/", false},
            {file + "/", false},
            {"", false},
            {"/dev/null", false},
            {fifo, false},  // opened as other files are, it would wait for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        // lstat looks at the link itself and not at its target. It fails for the missing path, for
        // the empty one and for the regular file with a trailing slash; in those cases there is
        // nothing to compare later.
        const bool existed = ::lstat(c.path.c_str(), &before) == 0;
        // Drops the previous case's answer, so that the size of 1 awaited below belongs to this
        // path.
        probe.clear();
        vel::foundation::messaging::Mailbox::broadcast(message(msg::content::CheckBgsFileAccess{c.path}));

        // Should the check block, a writer releases it once the deadline has passed.
        std::mutex mutex;
        std::condition_variable changed;
        bool answered = false;
        std::atomic<bool> released{false};
        // The test's own thread may be the one that blocks inside runUntil, so the deadline has to
        // be kept by another thread.
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, kDeadline, [&] { return answered; })) return;
            released = true;
            // Opening a fifo for writing without blocking fails at once if nobody has it open for
            // reading. If the check is stuck in its open, this succeeds and lets it go on, so the
            // test fails instead of hanging.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
        h.queues.runUntil([&] { return probe.size() == 1; });
        {
            // The flag changes under the lock, so the watchdog cannot test it, miss the
            // notification and then sleep until the deadline.
            std::lock_guard lock(mutex);
            answered = true;
        }
        changed.notify_all();
        // The thread uses this iteration's locals by reference, so it must end before the
        // assertion below can leave the function.
        watchdog.join();
        EXPECT_FALSE(released.load()) << "the check blocked";
        const auto answers = probe.payloads<msg::content::CheckBgsFileAccessCompleted>();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].hasAccess, c.access);

        struct stat after {};
        // The check may neither create a path nor remove one.
        EXPECT_EQ(::lstat(c.path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_TRUE(sameStat(before, after));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "missing"));
    // More severe levels have lower values, so this demands that the checks logged nothing at INFO
    // or above in importance.
    for (const auto& line : h.services.logger.lines()) EXPECT_GT(line.severity, LogSeverity::INFO) << line.message;
}

TEST(ClientStatus, FileAccessAsTheUnprivilegedUserIsFalseForRootsPrivateFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file is root's and the check runs as 65534";
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // The folder is opened to everyone with 0755, so the mode of each file alone decides who can
    // read it.
    Quarn::Test::TempDir dir("quarn-bgs-access", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string secret = dir / "private.txt";
    const std::string open = dir / "public.txt";
    Quarn::Test::WriteFile(secret, "root only");
    Quarn::Test::WriteFile(open, "anyone");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    for (const auto& [path, expected] : {std::pair{secret, "access=0\n"}, std::pair{open, "access=1\n"}}) {
        SCOPED_TRACE(path);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // Root reads a file whatever its mode, so the check has to run in another process under
        // the other user. The filter picks the disabled child test, which runs only with the flag
        // beside it.
        const auto run = nobody.Run({"env", "QUARN_TEST_CHECK_FILE=" + path, nobody.program(),
                                     "--gtest_also_run_disabled_tests", "--gtest_filter=ClientStatusChild.*"});
        // Searched for within the output, because gtest prints its own lines around the answer.
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out << run.err;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The access time is part of the comparison, so an answer gained by reading the file's
        // content could show here.
        EXPECT_TRUE(sameStat(before, after));
    }
}

// The machine's service-manager folder and a systemctl that records its calls.
class ServiceManagerRig {
public:
    // Points the process-wide tool table at two scripts in the harness folder, so no real
    // systemctl or pkexec is run. The destructor resets the table.
    explicit ServiceManagerRig(ComponentHarness& h) : mDir(h.dir) {
        Singleton<vel::services::platform::AuthRaiser>::create();
        std::filesystem::create_directories(h.dir / "tools");
        // Writes each argument followed by a space, then a newline. A call with "stop" and "x" is
        // logged as "stop x " with the trailing space, which expected lines must include.
        writeTool("systemctl", "printf '%s ' \"$@\" >> " + launchd::shellQuote(h.dir / "calls.log") + "\necho >> " +
                                       launchd::shellQuote(h.dir / "calls.log") + "\n");
        // Runs the given command directly as the current user, with no prompt.
        writeTool("pkexec", "exec \"$@\"\n");
        launchd::ToolTable table;
        table.systemctl = h.dir / "tools/systemctl";
        table.pkexec = h.dir / "tools/pkexec";
        launchd::setTools(table);
    }
    ~ServiceManagerRig() {
        launchd::resetTools();
        Singleton<vel::services::platform::AuthRaiser>::destroy();
    }
    // The service's job, whose program is the one given.
    void installJob(const std::string& program) const {
        // The path comes from ServiceControlManager itself, so the unit is put where the service
        // code will look for it.
        const std::string unit =
                vel::services::platform::ServiceControlManager::getDaemonPlistPath(vel::apps::kBackgroundServiceLabel);
        std::filesystem::create_directories(std::filesystem::path(unit).parent_path());
        Quarn::Test::WriteFile(unit, "[Unit]\nDescription=com.quarn.app.backgroundservice\n[Service]\nExecStart=" +
                                             launchd::systemdQuote(program) + "\n");
    }
    // One entry for each systemctl call since the rig was made; the log is not cleared between the
    // steps of a test.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(Quarn::Test::ReadFile(mDir / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void writeTool(const std::string& name, const std::string& body) const {
        Quarn::Test::WriteFile(mDir / "tools" + "/" + name, "#!/bin/sh\n" + body);
        ::chmod((mDir / "tools" + "/" + name).c_str(), 0755);
    }
    // A reference to the harness's folder, so the harness must be declared before the rig and
    // outlive it.
    const Quarn::Test::TempDir& mDir;
};

TEST(ClientStatus, ShutdownOfTheJobQueuesItsOwnStopOrFindsItStopped) {
    ComponentHarness h;
    h.makeComponent();
    ServiceManagerRig rig(h);
    const std::string label = vel::apps::kBackgroundServiceLabel;

    // The job's program is this process: the stop of itself is queued, not waited for.
    rig.installJob(Quarn::Test::SelfPath());
    // True when the line was logged exactly once since the last clear; a repeated line makes it
    // false again.
    const auto stopLine = [&](const std::string& state) {
        return h.logged(LogSeverity::INFO, "ProcessLauncher: [" + label + "] " + state) == 1;
    };
    vel::foundation::messaging::Mailbox::broadcast(message(msg::application::ShutdownBgs{}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.queues.runUntil([&] { return stopLine("is running, trying to stop it"); }));
    // Runs what is still queued after the line appeared, so that a second call or line would be
    // caught by the checks below.
    h.queues.runAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
    // With --no-block systemctl returns once the stop is queued. Without it the process would wait
    // for its own end. The "--" keeps the unit name from being read as an option.
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"stop --no-block -- com.quarn.app.backgroundservice.service "}));
    EXPECT_EQ(h.logged(LogSeverity::INFO, "ProcessLauncher: [" + label + "] is running, trying to stop it"), 1u);

    // A job whose program does not run: only the line.
    rig.installJob(h.dir / "QuarnBackgroundService");
    // Cleared so that stopLine counts this request's lines alone.
    h.services.logger.clear();
    vel::foundation::messaging::Mailbox::broadcast(message(msg::application::ShutdownBgs{}));
    EXPECT_TRUE(h.queues.runUntil([&] { return stopLine("was already stopped"); }));
    h.queues.runAll();
    // Still the one call from the first half: a stopped job causes no further systemctl call.
    EXPECT_EQ(rig.calls().size(), 1u);
    std::vector<std::string> lines;
    for (const auto& line : h.services.logger.lines())
        if (line.severity <= LogSeverity::INFO) lines.push_back(line.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"ProcessLauncher: [" + label + "] was already stopped"}));
}

TEST(ClientStatus, SplashRequestsComeBackAsTheirChanges) {
    ComponentHarness h;
    h.makeComponent();
    HandlerProbe probe;
    probe.note<msg::ui::ChangeSplashVisibility>();
    probe.note<msg::ui::SplashArtworkUpdated>();
    probe.start();
    // The three values differ from each other, so a field that is lost or mixed up on the way
    // fails the comparison below.
    const msg::ui::ChangeSplashVisibility change{msg::ui::ChangeSplashVisibility::Reason{6},
                                                 msg::ui::ChangeSplashVisibility::Type{7}, 4321};
    vel::foundation::messaging::Mailbox::broadcast(message(msg::ui::RequestChangeSplashVisibility{change}));
    vel::foundation::messaging::Mailbox::broadcast(
            message(msg::ui::RequestSplashArtworkUpdate{{"/art/key.png", "/art/logo.png"}}));
    // Waits for both answers together; they are then compared by type, so their order does not
    // matter.
    h.queues.runUntil([&] { return probe.size() == 2; });
    EXPECT_EQ(probe.payloads<msg::ui::ChangeSplashVisibility>(), std::vector<msg::ui::ChangeSplashVisibility>{change});
    EXPECT_EQ(probe.payloads<msg::ui::SplashArtworkUpdated>(),
              (std::vector<msg::ui::SplashArtworkUpdated>{{"/art/key.png", "/art/logo.png"}}));
}

TEST(ClientStatus, DownloadStatesReachTheClientsWholeAndInOrderAndNothingInTheService) {
    ComponentHarness h;
    h.makeComponent();
    h.makeFront();
    HandlerProbe probe;
    // This probe listens inside the service process for the type meant for clients. It must stay
    // empty to the end of the test.
    probe.note<msg::download::ClientDownloadStateUpdate>();
    probe.start();

    std::mutex mutex;
    std::vector<msg::download::ClientDownloadStateUpdate> received;
    vel::services::ipc::IpcClient client(vel::apps::getPipeIpcEndpoint("bgs"), "some-client",
                                         {typeName<msg::download::ClientDownloadStateUpdate>()},
                                         vel::foundation::messaging::getMessageRegistryBinary());
    client.messageReceived.addListener({[&](const MessagePtr& m) {
                                            if (const auto* u = m->get<msg::download::ClientDownloadStateUpdate>()) {
                                                // The callback may run on a thread other than the
                                                // test's, so both sides take the lock around
                                                // received.
                                                std::lock_guard lock(mutex);
                                                received.push_back(*u);
                                            }
                                        },
                                        vel::foundation::Event<const MessagePtr&>::nextId(),
                                        {}});
    ASSERT_TRUE(client.connect(kDeadline).isOk());
    // Waits until the client's subscription is known, since an update sent earlier might find no
    // receiver.
    ASSERT_TRUE(h.queues.runUntil([&] { return !client.querySubscriptions().empty(); }));

    using State = vel::domain::model::download::DownloadStateUpdate;
    const auto at = vel::SystemTimePoint(std::chrono::seconds(1767000000));
    msg::download::DownloadStateUpdate update;
    // o1 appears twice, with states 3 and 4, and the last entry has no time. The client form keeps
    // the id and state and drops slug and time: o1/3, o2/4, o1/4, with nothing merged or
    // reordered.
    update.downloadStateupdates = {State{vel::domain::model::OfferId("o1"), vel::domain::model::Slug("s1"), 3, at},
                                   State{vel::domain::model::OfferId("o2"), vel::domain::model::Slug("s2"), 4, at},
                                   State{vel::domain::model::OfferId("o1"), vel::domain::model::Slug("s1"), 4, {}}};
    vel::foundation::messaging::Mailbox::broadcast(message(update));
    // An update without entries must still arrive, as a message with an empty list.
    vel::foundation::messaging::Mailbox::broadcast(message(msg::download::DownloadStateUpdate{}));
    EXPECT_TRUE(h.queues.runUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 2u);
        using Client = vel::domain::model::download::ClientDownloadState;
        EXPECT_EQ(received[0].downloadStateUpdates, (std::vector<Client>{{vel::domain::model::OfferId("o1"), 3},
                                                                         {vel::domain::model::OfferId("o2"), 4},
                                                                         {vel::domain::model::OfferId("o1"), 4}}));
        EXPECT_TRUE(received[1].downloadStateUpdates.empty());
    }
    // Checked after both messages reached the client, so the relay has already had its chance to
    // broadcast locally by mistake.
    EXPECT_EQ(probe.size(), 0u);
    client.disconnect();
    h.queues.runAll();
}

// A copy of sleep under a helper's name, not our child.
pid_t startCopy(const std::string& folder, const std::string& name, bool asNobody) {
    // Compared below with the /proc exe link, which holds the resolved path, so the folder must be
    // given without symbolic links.
    const std::string path = folder + "/" + name;
    // Copied once for each folder and name. Later calls reuse the file, as writing to a program
    // that is still running would fail.
    if (::access(path.c_str(), X_OK) != 0) {
        Quarn::Test::WriteFile(path, Quarn::Test::ReadFile("/bin/sleep"));
        ::chmod(path.c_str(), 0755);
    }
    // The shell starts its arguments in the background, prints their pid and exits, so the helper
    // is reparented and this process need not reap it. The redirections keep the helper from
    // holding the output pipe open, which would make the command seem unfinished.
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!"};
    // setpriv replaces itself with the copy, so the printed pid remains the helper's pid.
    if (asNobody)
        argv.insert(argv.end(), {Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), {path, "300"});
    const auto result = Quarn::Test::RunCommand(argv);
    if (!result.ok()) return -1;
    // stol stops at the newline after the number.
    const pid_t pid = static_cast<pid_t>(std::stol(result.out));
    // Right after the fork the pid still shows the shell or setpriv as its program. A request sent
    // then could miss the helper, so this waits until the exe link names the copy. After the
    // deadline the pid is returned all the same.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        // With an error code a vanished process gives an empty path instead of an exception.
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() == path) break;
        std::this_thread::sleep_for(20ms);
    }
    return pid;
}

// False for a process that is gone, whose stat file reads as empty, and for a zombie, which has
// ended but is not yet reaped.
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain one, so the last is taken. In
    // "812 (sleep) S 1" it is at index 10 and the state letter at 12.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Polls until the process has ended; false if it still runs at the deadline.
bool waitGone(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (runs(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ClientStatus, RelaunchEndsTheSuitesHelperOnlyAndReportsTheStartItCannotMake) {
    using vel::domain::model::ownership::RequestSource;
    QUARN_REQUIRE_NO_OWN_PROGRAM_NAMED("QuarnSteamLauncher");
    QUARN_REQUIRE_NO_OWN_PROGRAM_NAMED("QuarnEgsLauncher");
    ComponentHarness h;
    h.makeComponent();
    const std::string install = h.dir / "bin";
    const std::string outside = h.dir / "elsewhere";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    const char* saved = std::getenv("QUARN_INSTALL_DIR");
    // Copied at once, because the setenv below may invalidate the pointer. After that, saved
    // serves only to tell whether the variable was set.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);
    // The second helper runs as user 65534, which takes root and setpriv. Without them theirs
    // stays 0 and its checks are skipped.
    const bool asRoot = ::geteuid() == 0 && !Quarn::Test::FindTool("setpriv").empty();

    struct Case {
        RequestSource source;
        const char* helper;     // started before, in and outside the install folder
        const char* ended;      // the helper the request ends, or null
        std::string errorLine;  // empty: none
    };
    // The first two sources end their helper and then log a failed start. XboxLauncher logs the
    // request and ends nothing, and Client is turned down with an error. The last two use a helper
    // as well, to show that it is left running.
    const std::vector<Case> cases = {
            {RequestSource::SteamLauncher, "QuarnSteamLauncher", "QuarnSteamLauncher",
             "Failed to start elevated SteamLauncher"},
            {RequestSource::EgsLauncher, "QuarnEgsLauncher", "QuarnEgsLauncher",
             "Failed to start elevated EgsLauncher"},
            {RequestSource::XboxLauncher, "QuarnSteamLauncher", nullptr, ""},
            {RequestSource::Client, "QuarnSteamLauncher", nullptr,
             "Elevated request is not from a recognized external launcher [Client]"},
    };
    std::vector<pid_t> started;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.source));
        h.services.logger.clear();
        const pid_t ours = startCopy(install, c.helper, false);
        ASSERT_GT(ours, 0);
        started.push_back(ours);
        // As root a bare name would reach every user's program of that name.
        const pid_t theirs = asRoot ? startCopy(outside, c.helper, true) : 0;
        if (theirs > 0) started.push_back(theirs);

        vel::foundation::messaging::Mailbox::broadcast(
                message(msg::gls::RequestExternalLauncherElevatedRelaunch{"-run 1234567", c.source}));
        // The line that marks the request as handled: the error where one is expected, as it
        // follows the INFO line, otherwise the INFO line itself.
        const std::string lastLine =
                c.errorLine.empty()
                        ? "Received request to relaunch External Launcher elevated. commandLine[-run 1234567]"
                        : c.errorLine;
        EXPECT_TRUE(h.queues.runUntil(
                [&] { return h.logged(c.errorLine.empty() ? LogSeverity::INFO : LogSeverity::ERROR, lastLine) == 1; }));
        // An ended helper may take a moment to disappear, so that is waited for; one that should
        // survive is looked at once the last line is there.
        if (c.ended != nullptr) {
            EXPECT_TRUE(waitGone(ours));
        } else {
            EXPECT_TRUE(runs(ours));
        }
        if (theirs > 0) {
            EXPECT_TRUE(runs(theirs));
        }

        std::vector<std::pair<LogSeverity, std::string>> lines;
        for (const auto& line : h.services.logger.lines())
            if (line.severity <= LogSeverity::INFO) lines.emplace_back(line.severity, line.message);
        std::vector<std::pair<LogSeverity, std::string>> expected = {
                {LogSeverity::INFO,
                 "Received request to relaunch External Launcher elevated. commandLine[-run 1234567]"}};
        if (!c.errorLine.empty()) expected.emplace_back(LogSeverity::ERROR, c.errorLine);
        // Compares the full list in order, so an extra line at INFO or more severe fails as well.
        EXPECT_EQ(lines, expected);
        // Nothing came up again under the name.
        if (c.ended != nullptr) {
            // Entries that are no process, or have no readable exe link, give an error and an
            // empty path, which cannot equal the helper's.
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                std::error_code error;
                EXPECT_NE(std::filesystem::read_symlink(entry.path() / "exe", error).string(),
                          install + "/" + c.helper);
            }
        }
        // Ends the helpers that survived; for one already gone the signal has no effect.
        for (pid_t pid : started) ::kill(pid, SIGKILL);
        // Waiting here keeps a dying helper out of the next case, which may use the same name and
        // path.
        for (pid_t pid : started) waitGone(pid);
        started.clear();
    }
    // A variable that was not set before is removed again, since leaving it empty would not be the
    // same state.
    if (saved != nullptr) ::setenv("QUARN_INSTALL_DIR", previous.c_str(), 1);
    else ::unsetenv("QUARN_INSTALL_DIR");
}

}  // namespace
