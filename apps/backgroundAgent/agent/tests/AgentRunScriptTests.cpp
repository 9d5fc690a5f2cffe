// The README's agent command, scripts/run agent, over this build tree and a run folder of the
// test's own: where its port file is, the file naming the agent, and Ctrl-C ending it cleanly.

#include "AgentProcessSupport.h"

#include <quarn/test/RunFolder.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vel::apps::process_test {
namespace {

TEST(AgentRunScript, SaysWhereItsPortFileIsAndEndsOnCtrlC) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the agent are not built for ThreadSanitizer";
#endif
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("flock");
    if (::geteuid() == 0) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run-agent", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);

    Child script({"timeout", "300", std::string(QUARN_SOURCE_DIR) + "/scripts/run", "agent"}, dir / "script.out");
    ASSERT_GT(script.pid(), 0);
    const std::string marker = "wrote its port file ";
    std::string portFile;
    ASSERT_TRUE(eventually([&] {
        const std::string said = script.said();
        const size_t at = said.find(marker);
        const size_t end = said.find("; Ctrl-C stops it\n", at);
        if (at == std::string::npos || end == std::string::npos) return false;
        portFile = said.substr(at + marker.size(), end - at - marker.size());
        return true;
    })) << script.said();
    // Where 65534 cannot reach the build, the run folder moved; it goes at the end.
    const std::string runIn = portFile.substr(0, portFile.find("/machine/"));
    const Quarn::Test::RemoveMovedRunFolder removeMoved(runIn, run);
    const std::string pid = Quarn::Test::Lines(Quarn::Test::ReadFile(runIn + "/agent.pid")).at(0);
    EXPECT_NE(script.said().find("(pid " + pid + ")"), std::string::npos) << script.said();
    EXPECT_NE(Quarn::Test::ReadFile(portFile).find("\nBackgroundAgentPid=" + pid + "\n"), std::string::npos)
            << Quarn::Test::ReadFile(portFile);
    EXPECT_NE(script.said().find("logs in " + runIn + "/home/.local/share/Quarnworks/Quarn app/Logs"),
              std::string::npos)
            << script.said();

    // Ctrl-C reaches the script, which hands it on.
    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    const auto status = script.wait();
    ASSERT_TRUE(status) << "no end after SIGINT";
    EXPECT_EQ(exitCode(*status), 0) << script.said();
    EXPECT_FALSE(std::filesystem::exists(portFile));
    EXPECT_FALSE(std::filesystem::exists(runIn + "/agent.pid"));
    const std::string log =
            Quarn::Test::ReadFile(runIn + "/home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundAgent.log");
    EXPECT_NE(log.find("\tClosing app\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vel::apps::process_test
