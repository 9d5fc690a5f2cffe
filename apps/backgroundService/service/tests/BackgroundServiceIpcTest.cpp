// The service's IPC front in a running service: a copy of this binary as QuarnBackgroundService in
// an install folder of its own runs the service with a probe component (BackgroundServiceIpcChild.
// DISABLED_Serve), configured through the developer override file of its machine root, and
// quarn-ipc talks to it.

#include <vel/apps/backgroundService/AppMain.h>
#include <vel/apps/backgroundService/BackgroundServiceComponent.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/backgroundService/ServiceKernel.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"
#include "ServiceFolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to the spawned programs, so variables that this process sets beforehand reach them too.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Invite = vel::domain::messages::gls::PlatformGameInviteAccepted;
using InviteMessage = vel::foundation::messaging::detail::ConcreteMessage<Invite>;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

// The tool takes message types by their qualified name; deriving it from the type keeps the test's
// strings in step with the code.
std::string inviteName() { return std::string(vel::foundation::utils::qualifiedTypeName<Invite>()); }

// Notes every invite the service receives in the file QUARN_TEST_PROBE_FILE names, and sends an
// "echo" back to the IPC clients through the service's front.
class EchoProbe : public vel::foundation::core::AppComponentBase {
public:
    explicit EchoProbe(vel::foundation::WorkQueueHandle queue) : AppComponentBase("EchoProbe", queue) {
        mMailbox.subscribe(InviteMessage::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [](const vel::foundation::messaging::MessagePtr& message) {
                                       const Invite* invite = message->get<Invite>();
                                       if (invite == nullptr) return;
                                       // Opened in append mode and closed again for each invite,
                                       // so every line is on disk as soon as this statement ends
                                       // and the test can poll for it. The variable must be set in
                                       // the service's environment; ServiceRoot does that before
                                       // the spawn.
                                       std::ofstream(std::getenv("QUARN_TEST_PROBE_FILE"), std::ios::app)
                                               << invite->payload << "\n";
                                       // The answer's payload is "echoed", so it would stop here
                                       // if it ever came back to the probe, and no loop can arise.
                                       if (invite->payload != "echo") return;
                                       if (auto component = vel::apps::getServiceComponent()) {
                                           // The 7 and true differ from the 9 and false the tool
                                           // sends, which lets the test tell the service's answer
                                           // from the client's own invite coming back.
                                           component->ipcServer()->broadcastToClients(std::make_shared<InviteMessage>(
                                                   Invite{invite->platformType, "echoed", 7, true}));
                                       }
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }
};

// Not a test of its own but the body of the child process. The DISABLED_ prefix keeps it out of
// ordinary runs; ServiceRoot::start selects it by filter and allows disabled tests.
TEST(BackgroundServiceIpcChild, DISABLED_Serve) {
    // Set before AppMain because the hook is only looked at while the kernel is being created.
    vel::apps::setServiceKernelExtension(
            [](const std::shared_ptr<vel::foundation::core::Kernel>& kernel) { kernel->createComponent<EchoProbe>(); });
    // argv needs writable characters, so the arguments live in strings that outlast the call.
    std::string name = "QuarnBackgroundService";
    std::string option = "--runasexe";
    char* argv[] = {name.data(), option.data(), nullptr};
    EXPECT_EQ(vel::apps::AppMain(2, argv), 0);
    vel::apps::setServiceKernelExtension({});
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A machine root, a home and an install folder of one service, all under a folder every user
// may enter; the variables point this process (and so quarn-ipc) at them.
class ServiceRoot {
public:
    // The folders come first, because the copied binary and the key file go into them. The probe
    // variable is set in this process and inherited by the service, and explicit chmods make the
    // modes independent of the umask.
    ServiceRoot() {
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "home");
        ::chmod((dir / "bin").c_str(), 0755);
        // The service is this same test binary under the service's name, so start() can pick the
        // child's body with a gtest filter.
        componenttest::linkOrCopy(Quarn::Test::SelfPath(), service);
        ::chmod(service.c_str(), 0755);
        mFolders.emplace(dir.path(), dir / "bin", std::initializer_list<const char*>{"QUARN_TEST_PROBE_FILE"});
        ::setenv("QUARN_TEST_PROBE_FILE", probeFile.c_str(), 1);
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        // Read by the tool run as another user too.
        ::chmod((dir / "ipc.key").c_str(), 0644);
    }
    ~ServiceRoot() {
        // Cleans up after a test that ended early. The guard matters: kill with pid -1 would
        // signal every process this user may signal.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    // The developer configuration file: owned by this user, writable by nobody else.
    void writeOverrideFile(const std::string& text) const {
        // The path is asked of the same helper library the service uses, so the file lands where
        // the service will look for it.
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        ASSERT_FALSE(file.empty());
        std::filesystem::create_directories(file.substr(0, file.rfind('/')));
        Quarn::Test::WriteFile(file, text);
        // Fixes the mode whatever the umask was. A failed ASSERT leaves only this method, not the
        // test that called it.
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }

    void start() {
        const std::string out = dir / "stdout.txt";
        const std::string err = dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC empties both files at each start, so err() shows only the latest run, unlike the
        // service's log, which continues across runs.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> arguments = {service, "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=BackgroundServiceIpcChild.DISABLED_Serve"};
        std::vector<char*> argv;
        // argv points into the strings of arguments, so that vector must not be changed between
        // here and the spawn.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, service.c_str(), &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    pid_t pid() const { return mPid; }

    // The published port file, once it names this service.
    std::string waitForPortFile() const {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        const std::string file = portFile();
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = Quarn::Test::ReadFile(file);
            // Looking for the pid keeps a file left by an earlier run from being taken for this
            // one's. The newline belongs to the match: without it, pid 12 would also be found in
            // "BackgroundServicePid=123".
            if (text.find("BackgroundServicePid=" + std::to_string(mPid) + "\n") != std::string::npos) return text;
            int status = 0;
            // A service that ended early is reported at once instead of after the deadline. The
            // text holds neither of the file's keys, so the callers' searches fail and print it;
            // the number is the raw wait status, 256 for exit code 1.
            if (::waitpid(mPid, &status, WNOHANG) == mPid) return "ended " + std::to_string(status);
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    static std::string portFile() {
        return vel::PlatformUtils::getCommonAppPath(nullptr, "backgroundservice.ini", false);
    }

    // SIGTERM, then the wait status (none past the deadline).
    std::optional<int> stop() {
        ::kill(mPid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                // The process has been reaped and its number may be reused, so the destructor must
                // not signal it any more.
                mPid = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string log() const {
        // Found by its name anywhere below the root, so the tests don't depend on the log's
        // folder. The result is empty while the file doesn't exist yet, which lets a test poll
        // this method.
        for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(dir.path())) {
            if (std::filesystem::path(file.path).filename() == "QuarnBackgroundService.log")
                return Quarn::Test::ReadFile(file.path);
        }
        return {};
    }
    std::string err() const { return Quarn::Test::ReadFile(dir / "stderr.txt"); }

    // Declared before the paths built from it, and destroyed after them and mFolders. The base
    // must stay short: the service's socket lies below it at machine/tmp/com.quarn.bgs.sock, and a
    // Linux socket address holds a path of at most 108 bytes.
    Quarn::Test::TempDir dir{"quarn-bgs-ipc", "/tmp"};
    const std::string service = dir / "bin/QuarnBackgroundService";
    const std::string probeFile = dir / "probe.txt";

private:
    pid_t mPid = -1;
    std::optional<componenttest::ServiceFolders> mFolders;
};

// The loopback addresses and ports the process listens on, from ss.
std::vector<std::pair<std::string, int>> listening(pid_t pid) {
    std::vector<std::pair<std::string, int>> found;
    // Listening TCP sockets only, with numeric addresses, the owning process and no header line.
    const auto ss = Quarn::Test::RunCommand({"ss", "-ltnpH"});
    const std::regex line(R"(\s(\S+):(\d+)\s+\S+\s+users:\(.*pid=)" + std::to_string(pid) + R"(,)");
    for (const auto& text : Quarn::Test::Lines(ss.out)) {
        std::smatch match;
        if (std::regex_search(text, match, line)) found.emplace_back(match[1], std::stoi(match[2]));
    }
    return found;
}

// Gives each test fresh certificates and a root of its own, but doesn't start the service: the
// tests write the override file first, because its settings choose the road.
class BackgroundServiceIpc : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // A skip in SetUp keeps the test body from running at all.
        GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the front's own tests "
                        "cover both roads in process";
#endif
        QUARN_REQUIRE_TOOL("openssl");
        QUARN_REQUIRE_TOOL("ss");
        ASSERT_TRUE(certificates.ok);
        ::chmod(certificates.dir.path().c_str(), 0755);
        // These must be readable for the tool when it runs as another user. The server's private
        // key is not in the list and keeps the mode it was made with.
        for (const char* file : {"ca.pem", "client.key", "client.pem", "server.pem"}) {
            ::chmod((certificates.dir / file).c_str(), 0644);
        }
    }
    std::string settings(const std::string& more) const {
        // Names the files of both roads every time, so that the tests differ only in what they
        // pass as more.
        return "app.ipc.pipeKeyFile=" + (root.dir / "ipc.key") +
               "\napp.ipc.serverCertificateFile=" + certificates.path("server.pem") +
               "\napp.ipc.serverKeyFile=" + certificates.path("server.key") +
               "\napp.ipc.clientCertificateFile=" + certificates.path("ca.pem") + "\n" + more;
    }
    std::vector<std::string> roadArgs(bool pipe) const {
        // The pipe road needs just the shared key file. The TCP road needs the authority to check
        // the server against, and a certificate and key with which the client proves itself.
        if (pipe) return {"--pipe-key", root.dir / "ipc.key"};
        return {"--ca",   certificates.path("ca.pem"),    "--key", certificates.path("client.key"),
                "--cert", certificates.path("client.pem")};
    }

    vel::services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    ServiceRoot root;
};

TEST_F(BackgroundServiceIpc, AnInvalidPortGivesTheAssertionAndASystemChosenPortAndThePipeNumberThePipe) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "a release build never reads \"qa.usePipeIpcBackend\"";
    // A port the system chooses, after the assertion.
    root.writeOverrideFile(settings("qa.usePipeIpcBackend=0\napp.bgsIpcPort=abc\n"));
    root.start();
    std::string file = root.waitForPortFile();
    std::smatch match;
    // Also fails when the service ended early or never wrote the file; the streamed text then
    // shows which.
    ASSERT_TRUE(std::regex_search(file, match, std::regex("BackgroundServicePort=(\\d+)\n"))) << file << root.err();
    const int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    const auto sockets = listening(root.pid());
    ASSERT_FALSE(sockets.empty());
    // Every listener has to be on loopback, in any of the three spellings ss may print, and on the
    // very port the file announced.
    for (const auto& [address, listened] : sockets) {
        EXPECT_TRUE(address == "127.0.0.1" || address == "[::1]" || address == "[::ffff:127.0.0.1]") << address;
        EXPECT_EQ(listened, port);
    }
    auto status = root.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
    const std::string log = root.log();
    // The report may be logged more than once per run, so the exact number is kept for comparison
    // with the total after the second run.
    const size_t reported =
            count(log, "Failed to determine configured BGS IPC target, error: [invalid port value [abc]]");
    EXPECT_GE(reported, 1u) << log;
    EXPECT_NE(log.find("kUnconditionalAssert"), std::string::npos);
    // Checked only after stop() has reaped the process, when its own cleanup is complete.
    EXPECT_FALSE(std::filesystem::exists(ServiceRoot::portFile()));

    // The pipe's number is the pipe, with the switch off.
    root.writeOverrideFile(settings("qa.usePipeIpcBackend=0\napp.bgsIpcPort=2147483648\n"));
    root.start();
    file = root.waitForPortFile();
    // 2147483648 is above 65535 and so can't be a TCP port; in this setting it selects the pipe.
    // The checks that follow confirm it from outside: no TCP listener, and a socket file in the
    // machine root.
    EXPECT_NE(file.find("BackgroundServicePort=2147483648\n"), std::string::npos) << file << root.err();
    EXPECT_TRUE(listening(root.pid()).empty());
    struct stat info {};
    EXPECT_EQ(::stat((root.dir / "machine/tmp/com.quarn.bgs.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    status = root.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
    // The log goes on from the first run: nothing more of the kind.
    EXPECT_EQ(count(root.log(), "Failed to determine configured BGS IPC target"), reported);
}

TEST_F(BackgroundServiceIpc, ThePortFileHoldsExactlyThePortAndThePidAndGoesAtTheEnd) {
    QUARN_REQUIRE_TOOL("od");
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "port");
        if (!pipe && !vel::isConfigurableBuild) continue;
        // No port configured on the port road: the system chooses one.
        root.writeOverrideFile(settings(pipe ? "" : "qa.usePipeIpcBackend=0\n"));
        root.start();
        const std::string file = root.waitForPortFile();
        ASSERT_NE(file.find("BackgroundServicePid="), std::string::npos) << file << root.err();
        // The value expected on the pipe road; on the port road it is replaced by the port ss
        // reports, so the file is compared with the actual socket and not with itself.
        std::string port = "2147483648";
        if (!pipe) {
            const auto sockets = listening(root.pid());
            ASSERT_FALSE(sockets.empty());
            port = std::to_string(sockets.front().second);
            EXPECT_NE(port, "0");
        }
        const std::string expected = root.dir / "expected.ini";
        Quarn::Test::WriteFile(expected, "BackgroundServicePort=" + port +
                                                 "\nBackgroundServicePid=" + std::to_string(root.pid()) + "\n");
        // od prints every byte, so a missing newline, a carriage return or an extra line shows up
        // as a difference and is readable in the failure text.
        const auto ours = Quarn::Test::RunCommand({"od", "-c", ServiceRoot::portFile()});
        const auto theirs = Quarn::Test::RunCommand({"od", "-c", expected});
        ASSERT_TRUE(ours.ok()) << ours.err;
        EXPECT_EQ(ours.out, theirs.out);
        struct stat info {};
        // lstat and not stat, so a link in the file's place would not pass as a regular file.
        ASSERT_EQ(::lstat(ServiceRoot::portFile().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
        // either.
        EXPECT_EQ(info.st_mode & 07777, 0644u);

        const auto status = root.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
        EXPECT_FALSE(std::filesystem::exists(ServiceRoot::portFile()));
    }
}

// A folder in the file's place fails every write. Without the stop at the end, the retry task
// would hold the exit for up to a minute and write the file once the folder had been removed.
TEST_F(BackgroundServiceIpc, AnEndWhileThePortFileIsRetriedIsPromptAndLeavesNoFile) {
    const std::string file = ServiceRoot::portFile();
    ASSERT_FALSE(file.empty());
    // Made before the start, so that the very first write already fails.
    std::filesystem::create_directories(file);
    root.writeOverrideFile(settings(""));
    root.start();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (root.log().find("Failed to write IPC port, retrying...") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    // The loop above also ends at the deadline, so the log is read once more to tell the two cases
    // apart.
    ASSERT_NE(root.log().find("Failed to write IPC port, retrying..."), std::string::npos) << root.err();
    // Into the two-second waits.
    std::this_thread::sleep_for(1500ms);

    const auto signalled = std::chrono::steady_clock::now();
    const auto status = root.stop();
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
    // The rounds left would take some 50 s more; this bound only leaves room for a loaded machine.
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Asks for a regular file instead of mere existence, because the folder made above may still
    // be there.
    EXPECT_FALSE(std::filesystem::is_regular_file(file));
    const std::string log = root.log();
    // Neither outcome of the retries may be in the log: the end has to interrupt them, not wait
    // for a success or for the last round.
    EXPECT_EQ(log.find("Successfully wrote IPC port file"), std::string::npos) << log;
    EXPECT_EQ(log.find("giving up"), std::string::npos);
}

TEST_F(BackgroundServiceIpc, QuarnIpcTalksToTheServiceOnEachRoad) {
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "port");
        // A release build never reads "qa." keys: a developer machine is on the pipe.
        if (!pipe && !vel::isConfigurableBuild) continue;
        // Developer mode picks the pipe; the switch off gives the port road.
        root.writeOverrideFile(settings(pipe ? "" : "qa.usePipeIpcBackend=0\n"));
        // The probe appends, so a file left from the pipe round would make the port round read
        // "echo\necho\n" and fail the exact comparison below.
        std::filesystem::remove(root.probeFile);
        root.start();
        const std::string file = root.waitForPortFile();
        ASSERT_NE(file.find("BackgroundServicePid="), std::string::npos) << file << root.err();
        // Compares two truths: the pipe round must show the pipe's number, and the port round must
        // not.
        EXPECT_EQ(file.find("BackgroundServicePort=2147483648\n") != std::string::npos, pipe) << file;

        // One run subscribes to the invite, sends one with payload "echo" and waits for an invite
        // to arrive. It may end on the relayed copy of its own message or on the probe's answer.
        std::vector<std::string> argv = {
                QUARN_IPC_TOOL, "--name",
                "some-tool",    "--subscribe",
                inviteName(),   "--send",
                inviteName(),   R"({"platformType":1,"payload":"echo","fromUserId":9,"initial":false})",
                "--wait",       inviteName(),
                "--timeout",    "30000"};
        for (auto& arg : roadArgs(pipe)) argv.push_back(arg);
        const auto run = Quarn::Test::RunCommand(argv);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto out = Quarn::Test::Lines(run.out);
        // The registration comes first and the messages start at the third line; the wait
        // guarantees at least one of them. With both the relayed and the echoed invite there are
        // four lines.
        ASSERT_GE(out.size(), 3u) << run.out << run.err;
        ASSERT_LE(out.size(), 4u) << run.out << run.err;
        EXPECT_EQ(out[0], R"({"event":"registered","client":"some-tool","subscriptions":[")" + inviteName() + R"("]})");
        // The invite is on the relay list too: the client's own invite may come back before the reply.
        const std::string echoed =
                R"({"event":"message","type":")" + inviteName() +
                R"(","message":{"platformType":1,"payload":"echoed","fromUserId":7,"initial":true}})";
        const std::string relayed =
                R"({"event":"message","type":")" + inviteName() +
                R"(","message":{"platformType":1,"payload":"echo","fromUserId":9,"initial":false}})";
        for (size_t i = 2; i < out.size(); ++i) {
            EXPECT_TRUE(out[i] == echoed || out[i] == relayed) << out[i];
        }
        if (out.size() == 4) {
            // Two messages must be one of each kind, not the same one delivered twice.
            EXPECT_NE(out[2], out[3]);
        }
        // The tool may end on its own invite relayed, before the service's probe has noted it.
        EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return Quarn::Test::ReadFile(root.probeFile) == "echo\n"; }))
                << Quarn::Test::ReadFile(root.probeFile);

        // A copy outside the install folder, as another user, may not claim the desktop's name.
        if (::geteuid() == 0) {
            Quarn::Test::AnotherUser nobody(QUARN_IPC_TOOL);
            // A reason means that no other user could be set up here; this part is then left out
            // without failing the test.
            if (nobody.reason().empty()) {
                std::vector<std::string> command = {nobody.program(), "--name",    "QuarnDesktop", "--subscribe",
                                                    inviteName(),     "--timeout", "5000"};
                for (auto& arg : roadArgs(pipe)) command.push_back(arg);
                const auto refused = nobody.Run(command);
                // The tool must fail and its first line must name the refusal. Taking the front
                // only when there are lines keeps an empty output from being undefined behaviour.
                EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
                // The pipe refuses the subscription itself; the port road the registration.
                EXPECT_EQ(Quarn::Test::Lines(refused.out).empty() ? std::string()
                                                                  : Quarn::Test::Lines(refused.out).front(),
                          pipe ? R"({"event":"connectFailed","error":"ConnectErrorFailedToSubscribe"})"
                               : R"({"event":"registrationFailed","client":"QuarnDesktop","subscriptions":[]})")
                        << refused.out << refused.err;
            }
        }
        const auto status = root.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
    }
}

// The library's catalog as the desktop client asks for it: the entries saved on the machine come
// back as one compact document.
TEST_F(BackgroundServiceIpc, TheCatalogRequestIsAnsweredWithTheSavedEntries) {
    // Two entries with different offers, so the answer shows that the whole store comes back and
    // not just one item.
    vel::domain::model::catalog::CatalogEntries saved;
    for (const char* id : {"OF-7", "OF-9"}) {
        vel::domain::model::catalog::CatalogEntry entry;
        entry.catalogIds.offerId = vel::domain::model::OfferId(id);
        entry.catalogIds.slug = vel::domain::model::Slug(std::string("slug-") + id);
        saved.emplace(vel::domain::model::OfferId(id), entry);
    }
    vel::services::localStorage::SerializationConfigBase config;
    config.category = "CATS2";
    config.userId = vel::services::localStorage::UserId("allUsersGenericId");
    // Saved by the test process itself before the service starts, so the service finds the entries
    // already in its storage. This works because both processes are pointed at the same machine
    // root.
    ASSERT_TRUE(vel::services::localStorage::resolveAndSaveUserDataStorage(
                        config, nlohmann::json::parse(vel::domain::serialize::content::serializeCatalogEntries(saved)),
                        true)
                        .isOk());

    root.writeOverrideFile(settings(""));
    root.start();
    ASSERT_NE(root.waitForPortFile().find("BackgroundServicePid="), std::string::npos) << root.err();
    const std::string request = "vel::domain::messages::content::GetCatalogStoreReq";
    const std::string answer = "vel::domain::messages::content::CatalogUpdated";
    // Subscribing and sending in the same run means that the answer cannot arrive before anyone
    // listens for it. The request carries no fields, hence "{}".
    std::vector<std::string> argv = {QUARN_IPC_TOOL, "--name", "some-tool", "--subscribe", answer,      "--send",
                                     request,        "{}",     "--wait",    answer,        "--timeout", "30000"};
    // The override file adds no switch here, so the service is on the pipe, as developer mode
    // picks it.
    for (auto& arg : roadArgs(true)) argv.push_back(arg);
    const auto run = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // python's json reads the tool's line, then the document the message carries.
    const auto read = Quarn::Test::RunPython(
            "import json, sys\n"
            "for line in sys.stdin:\n"
            "    event = json.loads(line)\n"
            "    if event.get('event') == 'message':\n"
            "        text = event['message']['serializedContent']\n"
            "        document = json.loads(text)\n"
            "        print(sorted(document['data']), document['schema'], text == json.dumps(document, "
            "separators=(',', ':'), sort_keys=True, ensure_ascii=False))\n",
            {}, run.out);
    EXPECT_TRUE(read.ok()) << read.err;
    // The output holds the two offer ids, the schema, and whether the carried text equals Python's
    // own dump without spaces and with sorted keys. True therefore means that the document is
    // compact and its keys are in order.
    EXPECT_EQ(read.out, "['OF-7', 'OF-9'] {'version': 10} True\n") << run.out;
    const auto status = root.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
}

// A quarn-ipc run in the background as a user; its stdout in a file.
class ToolRun {
public:
    // Starts the tool and returns without waiting for it, so several listeners can run side by
    // side. Its stdout goes to out and its stderr to the same name with ".err".
    ToolRun(const Quarn::Test::AnotherUser& user, const std::vector<std::string>& args, const std::string& out)
        : mOut(out) {
        std::vector<std::string> command = {user.program()};
        command.insert(command.end(), args.begin(), args.end());
        // Command turns the tool's arguments into the line that runs them as that user; only its
        // result is spawned.
        std::vector<std::string> arguments = user.Command(command);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The variant that searches PATH, so the first word of the command may be a bare program
        // name.
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ToolRun() {
        // After a successful wait() mPid is -1 and nothing is left to do; otherwise the tool is
        // killed and reaped, so no listener outlives its test.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool waitFor(const std::string& text) const {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            // Looks in both streams, and reads the files again on each round because the tool is
            // still writing to them.
            if (said().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit status, none past the deadline.
    std::optional<int> wait() {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                // A tool ended by a signal has no exit status and gives -1, which can't be
                // confused with a real one (0 to 255).
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::string said() const { return Quarn::Test::ReadFile(mOut) + Quarn::Test::ReadFile(mOut + ".err"); }

private:
    std::string mOut;
    pid_t mPid = -1;
};

// The splash and launch messages a client sends come back to that user's clients alone.
TEST_F(BackgroundServiceIpc, SplashAndLaunchMessagesFromAClientReachOnlyItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the clients run as 65534 and 65533";
    Quarn::Test::AnotherUser nobody(QUARN_IPC_TOOL);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Quarn::Test::AnotherUser other(QUARN_IPC_TOOL, 65533, 65533);
    QUARN_REQUIRE_ANOTHER_USER(other);
    root.writeOverrideFile(settings(""));
    root.start();
    // The test is about the pipe road, so it stops here if the service came up on a port or not at
    // all.
    ASSERT_NE(root.waitForPortFile().find("BackgroundServicePort=2147483648\n"), std::string::npos) << root.err();

    const std::string ui = "vel::domain::messages::ui::";
    const std::string change = ui + "ChangeSplashVisibility";
    const std::string showing = ui + "SplashErrorDialogShowing";
    const std::string progress = "vel::domain::messages::gls::GameLaunchProgressUpdate";
    const std::string marker = ui + "CheckAuthViewVisibility";
    // Both listeners use the same subscriptions, so a difference in what they receive comes from
    // their user alone. The marker is subscribed to as well, since it is what --wait ends on.
    std::vector<std::string> listen = {"--subscribe", change,
                                       "--subscribe", ui + "SplashArtworkUpdated",
                                       "--subscribe", ui + "ShowSplashErrorDialog",
                                       "--subscribe", progress,
                                       "--subscribe", showing,
                                       "--subscribe", ui + "SplashErrorDialogButtonPressed",
                                       "--subscribe", marker,
                                       "--wait",      marker,
                                       "--timeout",   "60000",
                                       "--pipe-key",  root.dir / "ipc.key"};
    // The client's name also names its output file, so the two listeners need different names.
    const auto listener = [&](const Quarn::Test::AnotherUser& user, const std::string& name) {
        std::vector<std::string> args = {"--name", name};
        args.insert(args.end(), listen.begin(), listen.end());
        return std::make_unique<ToolRun>(user, args, root.dir / (name + ".out"));
    };
    auto sameUser = listener(nobody, "tool-b");
    auto otherUser = listener(other, "tool-d");
    // Both listeners must be registered before anything is sent; a message sent earlier could miss
    // them.
    for (auto* run : {sameUser.get(), otherUser.get()})
        ASSERT_TRUE(run->waitFor(R"({"event":"registered")")) << run->said() << root.log();

    const auto send = [&](const Quarn::Test::AnotherUser& user, const std::string& name, const std::string& type,
                          const std::string& json) {
        // Runs to its end before returning, so the messages leave in the order the calls are
        // written in, which the end marks depend on.
        const auto run =
                user.Run({user.program(), "--name", name, "--send", type, json, "--pipe-key", root.dir / "ipc.key"});
        EXPECT_EQ(run.status, 0) << type << run.out << run.err;
    };
    const auto sendThree = [&](const Quarn::Test::AnotherUser& user, const std::string& name) {
        // The client sends the request, and the listeners are to see a different type,
        // ChangeSplashVisibility, holding just the inner "change" object.
        send(user, name, ui + "RequestChangeSplashVisibility",
             R"({"change":{"reason":1,"type":0,"antiCheatProcessId":0}})");
        send(user, name, showing, R"({"dialogId":7})");
        send(user, name, progress, R"({"statusText":"launching","progress":0.5})");
    };
    // 65534's three, then 65533's with its end mark, then 65534's end mark: each listener ends on
    // its own user's mark, after what the other user sent before it.
    sendThree(nobody, "tool-a");
    sendThree(other, "tool-c");
    send(other, "tool-c", marker, "{}");
    send(nobody, "tool-a", marker, "{}");
    for (auto* run : {sameUser.get(), otherUser.get()}) {
        EXPECT_EQ(run->wait(), 0) << run->said();
        const std::string said = run->said();
        // Both users send the same three messages, so one leaking across would make the count 2,
        // and one not delivered would make it 0.
        EXPECT_EQ(count(said, R"("type":")" + change + R"(","message":{"reason":1,"type":0,"antiCheatProcessId":0})"),
                  1u)
                << said;
        EXPECT_EQ(count(said, R"("type":")" + showing + R"(","message":{"dialogId":7})"), 1u) << said;
        // Compared by type alone, without the body, so the way the progress number is printed
        // doesn't matter.
        EXPECT_EQ(count(said, R"("type":")" + progress + "\""), 1u) << said;
        EXPECT_EQ(count(said, R"("type":")" + marker + "\""), 1u) << said;
    }
    const auto status = root.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << root.err();
}

}  // namespace
