#pragma once

// The agent's test bench: a temporary machine root and install folder, the stand-ins of the seven
// programs the agent starts (each records its user id and arguments), the IPC secrets, the client
// program placed as <install>/QuarnBackgroundService, and an agent component on a kernel of its
// own with a Qt application that records each quit request.

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/backgroundAgent/BackgroundAgentComponent.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/component/KernelController.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Login.h>

#include "IpcTestCertificates.h"
#include "PortTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps::test {

using namespace std::chrono_literals;
using vel::foundation::utils::Singleton;

// Bounds a hang only.
inline constexpr auto kDeadline = Quarn::Test::kEventWait;

template <class Predicate>
bool waitUntil(Predicate done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The wait for the first client as the test sets it; every read counted, so a test can see that
// the kernel ticked.
class SetTimer : public vel::foundation::SimpleTimer {
public:
    void start() override { mRunning = true; }
    void stop() override { mRunning = false; }
    bool isRunning() const override { return mRunning; }
    std::chrono::nanoseconds elapsed() const override {
        ++mReads;
        return std::chrono::nanoseconds(mElapsed.load());
    }
    void set(std::chrono::nanoseconds value) { mElapsed = value.count(); }
    // Returns once the kernel read the timer twice more: at least one whole tick saw the value.
    bool ticked() const {
        const uint64_t from = mReads.load();
        return waitUntil([&] { return mReads.load() >= from + 2 || !mRunning.load(); });
    }

private:
    std::atomic<bool> mRunning{false};
    std::atomic<int64_t> mElapsed{0};
    mutable std::atomic<uint64_t> mReads{0};
};

// Counts the queued calls that reach the application object: the agent's quit requests.
class QuitRecorder : public QObject {
public:
    QuitRecorder() { QCoreApplication::instance()->installEventFilter(this); }
    ~QuitRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++mCount;
        return false;
    }
    // What arrived so far, after delivering what is posted.
    int count() {
        QCoreApplication::processEvents();
        return mCount;
    }
    bool waitFor(int n) {
        QTimer wake;
        wake.start(50);
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (mCount < n && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return mCount >= n;
    }

private:
    int mCount = 0;
};

// The programs the agent starts, by application kind.
inline const std::vector<std::string> kPrograms = {"QuarnLaunchHelper", "QuarnLauncher", "QuarnDesktop",
                                                   "QuarnUpdater",      "Link2Quarn",    "QuarnSteamLauncher",
                                                   "QuarnEgsLauncher"};

class Bench {
public:
    Bench() {
        ::chmod(dir.path().c_str(), 0755);
        for (const std::string& folder : {install, out, home}) std::filesystem::create_directories(folder);
        ::chmod(install.c_str(), 0755);
        ::chmod(out.c_str(), 0777);
        std::filesystem::copy_file(AGENT_TEST_CLIENT, service);
        for (const auto& name : kPrograms) writeStub(install + "/" + name);
        // The certificates and the client program's secrets reach the console user too.
        ::chmod(certificates.dir.path().c_str(), 0755);
        for (const char* name : {"ca.pem", "client.key", "client.pem"}) ::chmod(certificates.path(name).c_str(), 0644);
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0600);
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        const auto app = vel::config::ConfigScope::App;
        config.set(kPipeIpcKeyFileSetting, dir / "ipc.key", app);
        config.set(kIpcServerCertificateFileSetting, certificates.path("server.pem"), app);
        config.set(kIpcServerKeyFileSetting, certificates.path("server.key"), app);
        config.set(kIpcClientCertificateFileSetting, certificates.path("ca.pem"), app);
    }
    ~Bench() {
        vel::apps::setConsoleSessionSource({});
        Singleton<vel::config::ConfigSystem>::destroy();
    }
    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

    // The folder of the port file, made as the shared folder is: sticky and writable by all.
    void makeSharedFolder() {
        const std::string folder = std::filesystem::path(agentPortFilePath()).parent_path();
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 01777);
    }

    // A stub that writes its user id and json.dumps of its arguments into out/<name>, whole.
    void writeStub(const std::string& path) {
        const std::string name = std::filesystem::path(path).filename();
        Quarn::Test::WriteFile(path, std::string("#!") + Quarn::Test::kPython +
                                             "\nimport json, os, sys\n"
                                             "tmp = os.path.join('" +
                                             out + "', '" + name +
                                             ".tmp')\n"
                                             "with open(tmp, 'w') as f:\n"
                                             "    f.write(str(os.getuid()) + ' ' + json.dumps(sys.argv[1:]))\n"
                                             "os.rename(tmp, os.path.join('" +
                                             out + "', '" + name + "'))\n");
        ::chmod(path.c_str(), 0755);
    }
    // What the stub of the program recorded, once it is there; "" when it never ran.
    std::string record(const std::string& program) const {
        const std::string path = out + "/" + program;
        if (!waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; })) return {};
        return Quarn::Test::ReadFile(path);
    }
    bool started(const std::string& program) const { return ::access((out + "/" + program).c_str(), F_OK) == 0; }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    size_t loggedPrefix(vel::LogSeverity severity, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == severity && line.message.rfind(prefix, 0) == 0;
        return n;
    }

    // The client program on the TCP road under a name; from another path or as the console user
    // when asked.
    std::unique_ptr<PortTest::Peer> client(int port, const std::string& name, const std::string& program = {},
                                           bool asNobody = false) const {
        std::vector<std::string> argv;
        if (asNobody) argv = {Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string& arg :
             {program.empty() ? service : program, std::string("port"), std::to_string(port),
              certificates.path("ca.pem"), certificates.path("client.key"), certificates.path("client.pem"), name})
            argv.push_back(arg);
        return std::make_unique<PortTest::Peer>(argv);
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    Quarn::Test::TempDir dir{"agent"};
    std::string install = dir / "install";
    std::string out = dir / "out";
    std::string home = dir / "home";
    std::string service = install + "/QuarnBackgroundService";
    Quarn::Test::ScopedEnv installDir{"QUARN_INSTALL_DIR", install};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", dir / "machine"};
    Quarn::Test::ScopedEnv homeDir{"HOME", home};
    Quarn::Test::ScopedEnv dataHome{"XDG_DATA_HOME", home + "/.local/share"};
    vel::services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
};

// The agent component on a kernel "kernel0" of its own, pre-initialised and started; a Qt
// application records its quit requests.
class RunningAgent {
public:
    RunningAgent() {
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::initWorkQueueSystem({{"kernel0", {}}, {"main", {}}});
        auto timer = std::make_unique<SetTimer>();
        mTimer = timer.get();
        auto kernel = mController.createKernel("kernel0", 30.0).lock();
        component = kernel->createComponent<BackgroundAgentComponent>(std::move(timer));
        mController.preInit();
        mController.start();
    }
    ~RunningAgent() { stop(); }
    // Ends the kernel: its hooks up to post-termination.
    void stop() {
        if (mStopped) return;
        mStopped = true;
        mController.term();
        component.reset();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
    }
    SetTimer& timer() { return *mTimer; }
    // The port the agent published.
    int port() const {
        const std::string text = Quarn::Test::ReadFile(agentPortFilePath());
        const std::string key = std::string(kAgentPortKey) + "=";
        return text.rfind(key, 0) == 0 ? std::atoi(text.c_str() + key.size()) : 0;
    }

    std::shared_ptr<BackgroundAgentComponent> component;

private:
    vel::foundation::core::KernelController mController;
    SetTimer* mTimer = nullptr;
    bool mStopped = false;
};

// The process's Qt application.
class QtApp {
public:
    QtApp() : mApp(mArgc, mArgv) {}

private:
    Quarn::Test::ScopedEnv mPlatform{"QT_QPA_PLATFORM", "offscreen"};
    int mArgc = 1;
    char mName[16] = "agent_tests";
    char* mArgv[2] = {mName, nullptr};
    QCoreApplication mApp;
};

}  // namespace vel::apps::test
