/*
 * Runs the background agent controller inside the test process against a real child process. SetUp
 * lays out the folders, writes the stub, fills the singletons and builds the two queues;
 * makeController creates the object under test, and each tick runs what was queued for it and
 * calls its update on the test's thread. Work for the other queue runs on Worker's thread. The
 * helpers read the common log back, so a test can check both the calls and their order. TearDown
 * takes things apart only when SetUp got to its end.
 */
#pragma once

// The per-user agent's world for the controller's tests: a temporary machine root and install
// folder, the stand-in agent as <install>/QuarnBackgroundAgent, a recording systemctl stub in the
// tool table that starts the stand-in as the console user (setpriv) and stops it, the console
// user through the platform layer's override, and the controller's queue run by the test itself.
// "global-compute" has one worker thread of the fixture. One log holds, in order, the stub's
// calls ("systemctl <argv as JSON>"), the stand-in's receipts ("agent received <type> <hex>") and
// what the test adds.

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/serviceControllers/BackgroundAgentController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>
#include <vel/platform/launchd/Tools.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"
#include "MessageProbe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps::test {

using vel::foundation::messaging::MessagePtr;
using vel::foundation::messaging::detail::ConcreteMessage;
using vel::foundation::utils::Singleton;

// Upper bound of each polling loop below, counted per process in stopAgents. The loops end as soon
// as their condition holds, so a passing check does not wait this long.
inline constexpr auto kDeadline = std::chrono::seconds(60);
// Serves twice: as the user the console stub reports and as the uid under which the systemctl stub
// starts the agent. The two agree until a test writes out/agent-uid or calls console->set.
inline constexpr uint32_t kConsoleUid = 65534;

// The console user the platform layer reports; an error when uid is empty.
class ConsoleUserStub : public vel::foundation::KorvoUtilsOsxImpl {
public:
    // The mutex lets a test change the console user through set() while another thread asks for
    // it.
    vel::Result<uint32_t, std::string> getConsoleUserId() override {
        std::lock_guard lock(mMutex);
        if (!uid) return vel::makeError(std::string("Failed to retrieve user info"));
        return vel::makeOk(*uid);
    }
    vel::Result<std::string, std::string> getConsoleUserName() override {
        std::lock_guard lock(mMutex);
        if (!uid) return vel::makeError(std::string("Failed to retrieve user info"));
        return vel::makeOk(name);
    }
    std::string getUserApplicationSupportPath() override {
        std::lock_guard lock(mMutex);
        return userSupport;
    }
    // An empty id stands for nobody at the console: both user getters then return the error,
    // whatever the name.
    void set(std::optional<uint32_t> id, std::string userName) {
        std::lock_guard lock(mMutex);
        uid = id;
        name = std::move(userName);
    }

    // SetUp assigns this before it hands the stub to the platform layer, since a plain write here
    // does not take the mutex.
    std::string userSupport;

private:
    std::mutex mMutex;
    std::optional<uint32_t> uid;
    std::string name;
};

// Records each ShowErrorDialog and VerifyDetectedBundles as "<short name> <payload hex>", on the
// broadcasting thread.
class Probe : public MessageProbe {
public:
    Probe()
        : MessageProbe([](MessageProbe& probe) {
              probe.record<vel::domain::messages::ui::ShowErrorDialog>("ShowErrorDialog");
              probe.record<vel::domain::messages::content::VerifyDetectedBundles>("VerifyDetectedBundles");
          }) {}
};

// "global-compute": one thread that runs what is pushed, in order.
class Worker {
public:
    Worker() : mThread([this] { loop(); }) {}
    // Work already queued is still done: mStop ends the loop only once mItems is empty, so with
    // three items left all three run before join returns.
    ~Worker() {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    void push(vel::foundation::WorkItem&& item) {
        {
            std::lock_guard lock(mMutex);
            mItems.push_back(std::move(item));
            ++mPushed;
        }
        mChanged.notify_all();
    }
    // Counts what was ever pushed and does not fall when items finish, so two readings tell
    // whether work was handed over in between.
    size_t pushed() const {
        std::lock_guard lock(mMutex);
        return mPushed;
    }
    // Nothing waits and nothing runs.
    bool idle() const {
        std::lock_guard lock(mMutex);
        return mItems.empty() && !mRunning;
    }

private:
    void loop() {
        std::unique_lock lock(mMutex);
        while (true) {
            // The predicate covers spurious wake-ups and a notify sent before the wait began.
            mChanged.wait(lock, [&] { return mStop || !mItems.empty(); });
            // An empty queue gets past the wait only when mStop is set.
            if (mItems.empty()) return;
            auto item = std::move(mItems.front());
            mItems.pop_front();
            // Set under the same lock that took the item out, so idle() cannot see an empty queue
            // and miss the item about to run.
            mRunning = true;
            // Released while the item runs, so the item may itself push to this queue; push takes
            // the same non-recursive mutex.
            lock.unlock();
            item.execute();
            lock.lock();
            mRunning = false;
        }
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<vel::foundation::WorkItem> mItems;  // guarded by mMutex
    size_t mPushed = 0;                            // guarded by mMutex
    bool mStop = false;                            // guarded by mMutex
    bool mRunning = false;                         // guarded by mMutex
    // Declared last: the thread starts in the constructor and uses the members above at once, so
    // they must be built before it.
    std::thread mThread;
};

// The process clock is a FixedClock while this lives.
struct ScopedFixedClock {
    ScopedFixedClock()
        : clock(Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(1'800'000'000'000'000)) {}
    ~ScopedFixedClock() { Singleton<vel::IClock>::destroy(); }
    ScopedFixedClock(const ScopedFixedClock&) = delete;
    ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;
    vel::foundation::testing::FixedClock& clock;
};

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Changing the uid with setpriv needs root. A skipped test leaves mReady false, so
        // TearDown returns at once.
        if (::geteuid() != 0) GTEST_SKIP() << "the stand-in agent runs as another user (setpriv)";
        QUARN_REQUIRE_TOOL("setpriv");
        QUARN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(certificates.ok);
        ::chmod(certificates.dir.path().c_str(), 0755);
        // The agent reads ca.pem, server.key and server.pem under its own uid, so others need read
        // permission on them.
        for (const char* file : {"ca.pem", "client.key", "client.pem", "server.pem", "server.key"}) {
            ::chmod((certificates.dir / file).c_str(), 0644);
        }
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", install, shared, out, bin, support}).ok());
        // mkdir obeys the umask, so the modes are set explicitly: the agent's user needs search
        // permission on each folder down to its files.
        for (const std::string& folder :
             {install, machine, machine + "/var", machine + "/var/lib", bin, support, dir / "machine/etc"}) {
            ::chmod(folder.c_str(), 0755);
        }
        // Writable for everyone with the sticky bit: the agent's user can create files here but
        // not remove those of another user.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
        Quarn::Test::WriteFile(log, "");
        ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
        // A copy, not a link: the stub takes the start as done when /proc/<pid>/exe equals this
        // path, and for a link that would show the target.
        ASSERT_TRUE(Quarn::Test::RunCommand({"cp", STAND_IN_AGENT, agentPath()}).ok());
        ASSERT_EQ(::chmod(agentPath().c_str(), 0755), 0);

        ::setenv("QUARN_MACHINE_ROOT", machine.c_str(), 1);
        ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);
        // The agent's port file lies in a sticky folder of the shared one, which the agent makes.
        portFile = vel::apps::agentPortFilePath();
        const std::string portFolder = portFile.substr(0, portFile.rfind('/'));
        // Keeps the loop below from changing the modes of folders outside the shared one: it
        // climbs until it meets shared, which it does only from somewhere beneath it.
        ASSERT_EQ(portFolder.rfind(shared + "/", 0), 0u) << portFolder;
        ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", portFolder}).ok());
        // Opens each level between the two: for shared/a/b it sets shared/a/b, then shared/a, and
        // stops at shared, which has its mode already.
        for (std::string folder = portFolder; folder != shared; folder = folder.substr(0, folder.rfind('/'))) {
            ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        }
        // Needs portFile, which is written into the stub's settings.
        writeStub();
        vel::platform::launchd::ToolTable tools;
        tools.systemctl = bin + "/systemctl";
        vel::platform::launchd::setTools(tools);
        console->userSupport = support;
        console->set(kConsoleUid, vel::platform::userNameOf(kConsoleUid));
        vel::PlatformUtils::setKorvoUtilsOsxImpl(console);

        auto& config = Singleton<vel::config::ConfigSystem>::create();
        config.set(kIpcServerCertificateFileSetting, certificates.path("ca.pem"), vel::config::ConfigScope::App);
        config.set(kIpcClientKeyFileSetting, certificates.path("client.key"), vel::config::ConfigScope::App);
        config.set(kIpcClientCertificateFileSetting, certificates.path("client.pem"), vel::config::ConfigScope::App);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        std::vector<vel::foundation::WorkQueueParams> queues;
        // Only stores the item. Nothing runs until tick() takes it, which puts the controller's
        // tasks on the test's thread at moments the test chooses.
        queues.emplace_back("kernel0", [this](vel::foundation::WorkItem&& item) {
            std::lock_guard lock(mMutex);
            mKernelItems.push_back(std::move(item));
        });
        queues.emplace_back("global-compute",
                            [this](vel::foundation::WorkItem&& item) { worker->push(std::move(item)); });
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(queues));
        // Set last, as the sign for TearDown that there is a complete setup to undo.
        mReady = true;
    }

    void TearDown() override {
        if (!mReady) return;
        // The controller goes first, while the queues and the worker it uses are still there. The
        // stored items are dropped only after the worker has been joined, since work it runs may
        // still push to "kernel0", and the queue system ends after both.
        controller.reset();
        stopAgents();
        worker.reset();
        {
            std::lock_guard lock(mMutex);
            mKernelItems.clear();
        }
        vel::foundation::termWorkQueueSystem();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
        vel::platform::launchd::resetTools();
        ::unsetenv("QUARN_INSTALL_DIR");
        ::unsetenv("QUARN_MACHINE_ROOT");
    }

    std::string agentPath() const { return install + "/QuarnBackgroundAgent"; }

    // SetUp does not call this, so a test can start an agent or change the console user before the
    // controller exists.
    void makeController() {
        controller = std::make_unique<BackgroundAgentController>(vel::foundation::WorkQueueHandle("kernel0"),
                                                                 std::chrono::nanoseconds(0));
    }

    // The controller's queue, then its tick.
    void tick() {
        std::deque<vel::foundation::WorkItem> now;
        {
            std::lock_guard lock(mMutex);
            // The items are taken out in one go and run without the lock, because an item that
            // pushes to "kernel0" needs it. What they push waits for the next tick: with A and B
            // queued and A pushing C, this tick runs A and B, the next one C.
            now.swap(mKernelItems);
        }
        for (auto& item : now) item.execute();
        if (controller) controller->update();
    }
    size_t queuedOnController() {
        std::lock_guard lock(mMutex);
        return mKernelItems.size();
    }
    // The condition is tested before the first tick, so one that already holds runs nothing. It is
    // called between ticks on the test's thread, never while a controller task runs there.
    bool tickUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Reads the file anew at each call, because other processes append to it.
    std::vector<std::string> logLines() const { return Quarn::Test::Lines(Quarn::Test::ReadFile(log)); }
    // The stub's calls, each its argv.
    std::vector<std::vector<std::string>> stubCalls() const {
        std::vector<std::vector<std::string>> calls;
        for (const std::string& line : logLines()) {
            if (line.rfind("systemctl ", 0) == 0) {
                // 10 is the length of "systemctl ". The rest is a JSON array, which keeps an
                // argument with blanks or quotes in one piece.
                calls.push_back(nlohmann::json::parse(line.substr(10)).get<std::vector<std::string>>());
            }
        }
        return calls;
    }
    // Each call's verb (the word after the two user options).
    std::vector<std::string> stubVerbs() const {
        std::vector<std::string> verbs;
        // A call of fewer than three words gives an empty string, so the result matches
        // stubCalls() index by index.
        for (const auto& call : stubCalls()) verbs.push_back(call.size() > 2 ? call[2] : "");
        return verbs;
    }
    std::vector<std::string> received() const {
        std::vector<std::string> found;
        for (const std::string& line : logLines()) {
            // 15 is the length of "agent received ", so "agent received T 0a" gives "T 0a".
            if (line.rfind("agent received ", 0) == 0) found.push_back(line.substr(15));
        }
        return found;
    }
    void note(const std::string& line) const {
        // O_APPEND puts each write at the current end, so the lines of test, stub and agent do not
        // overwrite each other. There is no O_CREAT: the file must exist, which SetUp sees to.
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string text = line + "\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    // The stand-in started here as uid, without the stub; its pid.
    pid_t startAgentAs(uint32_t uid) {
        // Everything the child needs is made before the fork.
        const std::string reuid = "--reuid=" + std::to_string(uid), regid = "--regid=" + std::to_string(uid);
        const std::string agent = agentPath();
        const std::string ca = certificates.path("ca.pem"), key = certificates.path("server.key"),
                          cert = certificates.path("server.pem");
        // The worker thread may hold the allocator's lock at this moment, and the child would
        // inherit it locked for good; that is why the strings are built above. The child leaves
        // with _exit when the exec fails, so it does not run the test process's exit handlers.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", agent.c_str(), log.c_str(),
                     portFile.c_str(), ca.c_str(), key.c_str(), cert.c_str(), nullptr);
            ::_exit(127);
        }
        // setpriv replaces itself with the agent and does not fork, so this pid becomes the
        // agent's. The return does not mean that the agent is up; waitForLog can tell that by a
        // line it writes.
        mStarted.push_back(pid);
        return pid;
    }
    // Compares whole lines and does not tick: tasks queued for the controller stay where they are
    // meanwhile, so a line that depends on them needs tickUntil.
    bool waitForLog(const std::string& line) const {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& l : logLines())
                if (l == line) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The process log, for failure messages.
    std::string logText() const {
        std::string text;
        for (const auto& line : services.logger.lines()) text += line.function + ": " + line.message + "\n";
        return text;
    }
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        // Severity and the complete message must both match; each line adds 1 or 0.
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    std::vector<vel::foundation::TelemetryEvent> sent(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events())
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        return found;
    }

    // Until the controller holds a connected client.
    void connectAgent() {
        makeController();
        // A failed ASSERT returns from this helper only. The test body goes on unless it checks
        // HasFatalFailure().
        ASSERT_TRUE(tickUntil([&] { return controller->isAgentConnected(); }))
                << Quarn::Test::ReadFile(log) << logText();
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    vel::services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    // The paths below are built from dir in their initializers, so dir must stay declared above
    // them.
    Quarn::Test::TempDir dir{"quarn-agent", "/tmp"};
    const std::string install = dir / "install";
    const std::string machine = dir / "machine";
    const std::string shared = dir / "machine/var/lib/shared";
    const std::string out = dir / "out";
    const std::string log = dir / "out/log";
    const std::string bin = dir / "bin";
    const std::string support = dir / "support";
    std::string portFile;
    // The platform layer is given this same object, so a test can change the console user while
    // the controller is running.
    std::shared_ptr<ConsoleUserStub> console = std::make_shared<ConsoleUserStub>();
    std::unique_ptr<Worker> worker = std::make_unique<Worker>();
    std::unique_ptr<BackgroundAgentController> controller;

private:
    // Debian's python3: logs its argv, then does the verb. "start" runs the stand-in as the uid in
    // out/agent-uid (the console user's by default) and returns once its process is the agent's;
    // out/fail-start makes it fail. "stop" ends the stand-in it started and waits for it.
    void writeStub() {
        const nlohmann::json settings = {{"log", log},
                                         {"out", out},
                                         {"agent", agentPath()},
                                         {"args",
                                          {log, portFile, certificates.path("ca.pem"), certificates.path("server.key"),
                                           certificates.path("server.pem")}},
                                         {"uid", kConsoleUid}};
        // The verb is the first argument that does not begin with "-". Verbs other than "start"
        // and "stop", and a "stop" without a pid file, are logged and succeed. "start" waits, for
        // at most 30 s, until setpriv has become the agent, so the pid file then names a process
        // that already has the agent's executable and uid.
        Quarn::Test::WriteFile(bin + "/systemctl", std::string("#!") + Quarn::Test::kPython + R"PY(
import json, os, signal, subprocess, sys, time
S = json.loads(r'''@SETTINGS@''')
def line(text):
    fd = os.open(S["log"], os.O_WRONLY | os.O_APPEND)
    os.write(fd, (text + "\n").encode())
    os.close(fd)
line("systemctl " + json.dumps(sys.argv[1:]))
words = [a for a in sys.argv[1:] if not a.startswith("-")]
verb = words[0] if words else ""
pidfile = os.path.join(S["out"], "stub.pid")
def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False
def wait(condition):
    end = time.monotonic() + 30
    while not condition() and time.monotonic() < end:
        time.sleep(0.02)
if verb == "stop" and os.path.exists(pidfile):
    pid = int(open(pidfile).read())
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass
    wait(lambda: not alive(pid))
    os.unlink(pidfile)
elif verb == "start":
    if os.path.exists(os.path.join(S["out"], "fail-start")):
        print("Job for the unit failed.")
        sys.exit(1)
    uid = S["uid"]
    if os.path.exists(os.path.join(S["out"], "agent-uid")):
        uid = int(open(os.path.join(S["out"], "agent-uid")).read())
    p = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", S["agent"]] + S["args"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    with open(pidfile, "w") as f:
        f.write(str(p.pid))
    def running():
        try:
            return os.readlink("/proc/%d/exe" % p.pid) == S["agent"]
        except OSError:
            return False
    wait(running)
)PY");
        std::string text = Quarn::Test::ReadFile(bin + "/systemctl");
        // 10 is the length of "@SETTINGS@". The JSON lands in a raw Python string, so its
        // backslash escapes reach json.loads unchanged.
        text.replace(text.find("@SETTINGS@"), 10, settings.dump());
        Quarn::Test::WriteFile(bin + "/systemctl", text);
        ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
    }

    // A process that ended counts as gone also while nobody reaped it.
    static bool alive(pid_t pid) {
        const std::string stat = Quarn::Test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may contain ") " itself, so the last one
        // counts: in "42 (a) b) Z 1" the state two characters on is Z, a process that has ended.
        // Only numbers follow the state.
        const size_t end = stat.rfind(") ");
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }
    void stopAgents() {
        const std::string pidfile = out + "/stub.pid";
        // The stub deletes its pid file on "stop", so the file is there only for an agent that was
        // started through the stub and not stopped.
        if (::access(pidfile.c_str(), F_OK) == 0) mStarted.push_back(std::stoi(Quarn::Test::ReadFile(pidfile)));
        for (const pid_t pid : mStarted) {
            ::kill(pid, SIGTERM);
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            while (std::chrono::steady_clock::now() < end) {
                // waitpid reaps the agents forked by startAgentAs. One started by the stub is not
                // a child of this process, so the call fails for it, and alive() decides in both
                // cases.
                int status = 0;
                ::waitpid(pid, &status, WNOHANG);
                if (!alive(pid)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::mutex mMutex;
    std::deque<vel::foundation::WorkItem> mKernelItems;  // guarded by mMutex
    // Used on the test's thread only, hence without the mutex.
    std::vector<pid_t> mStarted;
    bool mReady = false;
};

}  // namespace vel::apps::test
