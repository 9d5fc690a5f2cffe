// The agent and the real background service as processes on the gRPC road, the agent as the
// console user (65534, named through "qa.consoleUserId") and the service as root, both from a
// copy of the install folder that user can enter: the service connects, hands on its clients'
// launch and bundle requests only from the console user, and its end ends the agent.

#include "AgentProcessSupport.h"
#include "IpcTestCertificates.h"

#include <vel/config/DeveloperMode.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vel::apps::process_test {
namespace {

// Runs the agent and the service as two child processes out of one copied install folder and
// judges them by what they leave behind: port files, logs, exit codes and the record of a stub
// updater. The certificates, the install folder and the override file are made before either
// process starts. The agent comes first, then the service, then the requests sent through
// quarn-ipc, which need the port the service published. The command prefixes here, put before a
// program by joined(), decide which user it runs as. At the end the service alone is signalled,
// and the agent has to follow.
const std::vector<std::string> kAsConsoleUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
// Uid 65533 is neither root nor the uid set as qa.consoleUserId, so what it sends has to be
// dropped. Changing uid and gid alone would leave root's supplementary groups in place;
// --clear-groups removes them.
const std::vector<std::string> kAsOtherUser = {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"};

// The head is a copy, so the shared prefixes stay as they are: the four words of kAsConsoleUser
// and a one-word command give a new list of five.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Matches do not overlap, because the search goes on behind the whole match: "aa" is found twice
// in "aaaa". The part must not be empty, or the search would never move forward.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(AgentWithService, TheServiceReachesTheAgentForTheConsoleUserAlone) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the agent and the service are not built for ThreadSanitizer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root and the agent as another user (setpriv)";
    if (!vel::isConfigurableBuild) {
        GTEST_SKIP() << "a release build's service does not take this test's pipe key from its override file";
    }
    QUARN_REQUIRE_TOOL("setpriv");
    QUARN_REQUIRE_TOOL("openssl");
    Machine machine;
    vel::services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    ASSERT_TRUE(certificates.ok);
    ::chmod(certificates.dir.path().c_str(), 0755);
    // Each side trusts the chain file the other presents: leaf and authority in one file.
    const std::string serverChain = machine.dir / "server-chain.pem";
    const std::string clientChain = machine.dir / "client-chain.pem";
    Quarn::Test::WriteFile(serverChain, Quarn::Test::ReadFile(certificates.path("server.pem")) +
                                                Quarn::Test::ReadFile(certificates.path("ca.pem")));
    Quarn::Test::WriteFile(clientChain, Quarn::Test::ReadFile(certificates.path("client.pem")) +
                                                Quarn::Test::ReadFile(certificates.path("ca.pem")));
    // Root wrote these files, but the agent reads its settings' files as 65534 and quarn-ipc opens
    // the client key as 65534 or 65533, so even the keys are made readable by all. They serve this
    // test only.
    for (const std::string& file :
         {serverChain, clientChain, certificates.path("server.key"), certificates.path("client.key"),
          certificates.path("client.pem"), certificates.path("ca.pem")})
        ::chmod(file.c_str(), 0644);

    // The install folder: the two programs, quarn-ipc, and a stub updater that records each run.
    const std::string install = machine.dir / "install";
    const std::string out = machine.dir / "out";
    std::filesystem::create_directories(install);
    // The stub updater runs as the console user and creates its log in this folder, which is why
    // it is opened to all below, while the install folder stays writable by root alone.
    std::filesystem::create_directories(out);
    ::chmod(install.c_str(), 0755);
    ::chmod(out.c_str(), 0777);
    for (const std::string& program :
         {std::string(QUARN_BACKGROUND_AGENT), std::string(QUARN_BACKGROUND_SERVICE), std::string(QUARN_IPC_TOOL)}) {
        // The copy keeps the permission bits, so the programs stay executable without a chmod of
        // their own.
        std::filesystem::copy_file(program, install + "/" + std::filesystem::path(program).filename().string());
    }
    // The stub appends one line for each run, so a second start would show as a second line. A
    // line holds the uid, the arguments and whether QT_QPA_PLATFORM was set, as in [65534, [],
    // false].
    Quarn::Test::WriteFile(install + "/QuarnUpdater", std::string("#!") + Quarn::Test::kPython +
                                                              "\nimport json, os, sys\n"
                                                              "with open(os.path.join('" +
                                                              out +
                                                              "', 'QuarnUpdater.log'), 'a') as f:\n"
                                                              "    f.write(json.dumps([os.getuid(), sys.argv[1:], "
                                                              "'QT_QPA_PLATFORM' in os.environ]) + '\\n')\n");
    ::chmod((install + "/QuarnUpdater").c_str(), 0755);
    ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);

    // A bundle under the games folder for the registration.
    std::string games = vel::PlatformUtils::getDefaultGamesPath();
    while (games.size() > 1 && games.back() == '/') games.pop_back();
    std::filesystem::create_directories(games + "/S.app/Contents");
    Quarn::Test::WriteFile(games + "/S.app/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>com.s</string></dict></plist>\n");
    // Root made this tree, and the agent has to read the bundle as 65534. The capital X adds
    // search permission to folders without making a plain file such as Info.plist executable.
    ASSERT_TRUE(Quarn::Test::RunCommand({"chmod", "-R", "a+rX", machine.dir / "machine/opt"}).ok());

    // The agent shuts down when no client has come within app.waitForConnectionSeconds; 120 leaves
    // the service time to start and connect, which it does only after the agent published its
    // port.
    machine.writeOverride(
            "qa.usePipeIpcBackend=false\nqa.consoleUserId=65534\napp.waitForConnectionSeconds=120\n"
            "app.ipc.serverCertificateFile=" +
            serverChain + "\napp.ipc.serverKeyFile=" + certificates.path("server.key") +
            "\napp.ipc.clientCertificateFile=" + clientChain +
            "\napp.ipc.clientKeyFile=" + certificates.path("client.key") + "\n");
    ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", machine.dir / "home"}).ok());

    // setpriv replaces itself with the program it runs, so agent.pid() is the agent's own process
    // id and can be compared with the one in the port file.
    Child agent(joined(kAsConsoleUser, {install + "/QuarnBackgroundAgent"}), machine.dir / "agent.out");
    ASSERT_GT(agent.pid(), 0);
    const std::string agentPortFile = machine.portFile();
    ASSERT_TRUE(eventually([&] {
        // The newline belongs to the search: without it pid 12 would also match a line that names
        // pid 123.
        return Quarn::Test::ReadFile(agentPortFile).find("BackgroundAgentPid=" + std::to_string(agent.pid()) + "\n") !=
               std::string::npos;
    })) << agent.said()
        << machine.log();

    Child service({install + "/QuarnBackgroundService", "--runasexe"}, machine.dir / "service.out");
    ASSERT_GT(service.pid(), 0);
    const std::string servicePortFile = bgsPortFilePath();
    int servicePort = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string text = Quarn::Test::ReadFile(servicePortFile);
        if (text.find("BackgroundServicePid=" + std::to_string(service.pid()) + "\n") == std::string::npos)
            return false;
        // 22 is the length of "BackgroundServicePort=", so atoi starts at the first digit and
        // stops at the line's end. A result of 0 keeps the wait going.
        servicePort = std::atoi(text.c_str() + text.find("BackgroundServicePort=") + 22);
        return servicePort > 0;
    })) << service.said()
        << machine.log("QuarnBackgroundService.log");
    // The service's controller retries its set-up, so a missed loopback peer only delays this.
    ASSERT_TRUE(eventually([&] {
        return machine.log().find("QuarnBackgroundService connection changed: true") != std::string::npos;
    })) << machine.log()
        << machine.log("QuarnBackgroundService.log");

    // Returns once the tool has ended. Status 0 does not mean that the service accepted the
    // request: the calls below expect it for the dropped sender as well, so acceptance is read
    // from the logs and the updater's record.
    const auto ipc = [&](const std::vector<std::string>& as, const std::string& type, const std::string& json) {
        return Quarn::Test::RunCommand(joined(
                as, {install + "/quarn-ipc", "--port", std::to_string(servicePort), "--ca", certificates.path("ca.pem"),
                     "--key", certificates.path("client.key"), "--cert", certificates.path("client.pem"), "--name",
                     "some-tool", "--timeout", "30000", "--send", type, json}));
    };
    const std::string launch = "vel::domain::messages::application::LaunchAppInfo";
    const std::string unknown = "Dropped [" + launch + "] from IPC client of uid [unknown]";
    // The loopback peer check sometimes finds no /proc/net/tcp entry: the client is then unknown
    // and dropped, and another try is made.
    const std::string updaterLog = out + "/QuarnUpdater.log";
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(updaterLog); ++attempt) {
        // Counted before sending, so that a drop from an earlier try does not end this try's wait.
        // With one such line already logged, missed is 1, and the wait ends at the second line or
        // when the updater's log appears.
        const size_t missed = count(machine.log("QuarnBackgroundService.log"), unknown);
        const auto sent = ipc(kAsConsoleUser, launch, R"({"appId":3,"cmdArgs":[]})");
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        (void)eventually([&] {
            return std::filesystem::exists(updaterLog) ||
                   count(machine.log("QuarnBackgroundService.log"), unknown) > missed;
        });
    }
    ASSERT_TRUE(std::filesystem::exists(updaterLog)) << machine.log("QuarnBackgroundService.log") << machine.log();
    // The uid shows that the program was started as the console user, not as root like the
    // service. The whole file is compared, so this also says that there was one start.
    EXPECT_EQ(Quarn::Test::ReadFile(updaterLog), "[65534, [], false]\n");

    // Another user's client: dropped by the service, nothing started.
    const std::string dropped = "Dropped [" + launch + "] from IPC client of uid [65533]: not the agent's user";
    for (int attempt = 0; attempt < 3 && count(machine.log("QuarnBackgroundService.log"), dropped) == 0; ++attempt) {
        const auto sent = ipc(kAsOtherUser, launch, R"({"appId":3,"cmdArgs":[]})");
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        (void)eventually([&] {
            const std::string log = machine.log("QuarnBackgroundService.log");
            return count(log, dropped) > 0 || count(log, unknown) > 0;
        });
    }
    EXPECT_EQ(count(machine.log("QuarnBackgroundService.log"), dropped), 1u)
            << machine.log("QuarnBackgroundService.log");

    // The console user's bundle under the games folder is registered by the agent.
    const std::string registered = "Succesfully registered softwareId=[s] with launch services.";
    const std::string detect = "vel::domain::messages::content::DetectBundles";
    // The request describes the bundle made above: com.s is the CFBundleIdentifier in its
    // Info.plist and Contents the folder holding that file, so change them together. The games
    // path lost its trailing slashes there, hence the single slash before S.app.
    const std::string request =
            R"({"bundles":[{"softwareId":"s","installCheck":{"mRegistryKey":"com.s","mSubfolder":"Contents"},)"
            R"("bundlePath":")" +
            games + R"(/S.app"}]})";
    for (int attempt = 0; attempt < 3 && machine.log().find(registered) == std::string::npos; ++attempt) {
        // This prefix leaves out the uid and the reason, so a drop of this message type on any
        // ground ends the wait and lets the next try begin.
        const size_t missed = count(machine.log("QuarnBackgroundService.log"), "Dropped [" + detect + "]");
        const auto sent = ipc(kAsConsoleUser, detect, request);
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
        (void)eventually([&] {
            return machine.log().find(registered) != std::string::npos ||
                   count(machine.log("QuarnBackgroundService.log"), "Dropped [" + detect + "]") > missed;
        });
    }
    EXPECT_NE(machine.log().find(registered), std::string::npos) << machine.log();
    // Still the one start.
    EXPECT_EQ(Quarn::Test::ReadFile(updaterLog), "[65534, [], false]\n");

    // The signal goes to the service alone. The agent gets none, so its end further down can only
    // be its answer to the lost connection.
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    const auto serviceStatus = service.wait();
    ASSERT_TRUE(serviceStatus);
    EXPECT_EQ(exitCode(*serviceStatus), 0) << service.said();
    // The log and the port file are looked at after this wait, because the agent may still be
    // writing the one and removing the other until its process is gone.
    const auto agentStatus = agent.wait();
    ASSERT_TRUE(agentStatus) << "the agent did not end with the service";
    EXPECT_EQ(exitCode(*agentStatus), 0) << agent.said();
    EXPECT_NE(machine.log().find("disconnected, shutting down"), std::string::npos) << machine.log();
    EXPECT_FALSE(std::filesystem::exists(agentPortFile));
}

}  // namespace
}  // namespace vel::apps::process_test
