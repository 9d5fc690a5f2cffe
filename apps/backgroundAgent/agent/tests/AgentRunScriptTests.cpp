// The README's agent command, scripts/run agent, over this build tree and a run folder of the
// test's own: where its port file is, the file naming the agent, and Ctrl-C ending it cleanly;
// with no display, with one where nothing answers, and (as root) on root's own display, which
// user 65534, who runs the agent, may not use: the agent shows no window and runs on all the same.

#include "AgentProcessSupport.h"

#include <quarn/test/RunFolder.h>
#include <quarn/test/UnservedDisplay.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vel::apps::process_test {
namespace {

// The display given (unset for none); the line the agent says of it, empty for none.
void endsOnCtrlC(const char* display, const std::string& saysOfTheDisplay) {
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("flock");
    if (::geteuid() == 0) QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir dir("quarn-run-agent", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = dir / "run";
    const Quarn::Test::ScopedEnv build("QUARN_RUN_BUILD_DIR", QUARN_BUILD_TREE);
    const Quarn::Test::ScopedEnv folder("QUARN_RUN_DIR", run);
    const Quarn::Test::ScopedEnv given("DISPLAY", display);
    std::unique_ptr<Quarn::Test::ScopedEnv> platform;
    if (display != nullptr) platform = std::make_unique<Quarn::Test::ScopedEnv>("QT_QPA_PLATFORM", nullptr);

    Child script({"timeout", "300", std::string(QUARN_SOURCE_DIR) + "/scripts/run", "agent"}, dir / "script.out");
    ASSERT_GT(script.pid(), 0);
    const std::string marker = "wrote its port file ";
    std::string portFile;
    // Or the script's end, which fails at once.
    ASSERT_TRUE(eventually([&] {
        const std::string said = script.said();
        const size_t at = said.find(marker);
        const size_t end = said.find("; Ctrl-C stops it\n", at);
        if (at == std::string::npos || end == std::string::npos) return script.wait(0s).has_value();
        portFile = said.substr(at + marker.size(), end - at - marker.size());
        return true;
    }));
    ASSERT_FALSE(portFile.empty()) << script.said();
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
    if (saysOfTheDisplay.empty()) {
        EXPECT_EQ(script.said().find("QuarnBackgroundAgent: cannot connect"), std::string::npos) << script.said();
    } else {
        EXPECT_NE(script.said().find("\n" + saysOfTheDisplay + "\n"), std::string::npos) << script.said();
    }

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

#if defined(__SANITIZE_THREAD__)
#define QUARN_SKIP_UNINSTRUMENTED_QT() GTEST_SKIP() << "Qt and QtDBus in the agent are not built for ThreadSanitizer"
#else
#define QUARN_SKIP_UNINSTRUMENTED_QT() \
    do {                               \
    } while (0)
#endif

TEST(AgentRunScript, SaysWhereItsPortFileIsAndEndsOnCtrlC) {
    QUARN_SKIP_UNINSTRUMENTED_QT();
    endsOnCtrlC(nullptr, "");
}

TEST(AgentRunScript, OnADisplayWhereNothingAnswersItRunsOffscreenAndEndsOnCtrlC) {
    QUARN_SKIP_UNINSTRUMENTED_QT();
    const Quarn::Test::UnservedDisplay held(4343);
    ASSERT_FALSE(held.display().empty()) << "no display number could be held";
    const std::string silent = held.display();
    endsOnCtrlC(silent.c_str(), "QuarnBackgroundAgent: cannot connect to the X display [" + silent +
                                        "]; running on Qt's offscreen platform");
}

// As root, on root's own display (xvfb-run's, reached with a key only root may read): the agent
// runs as user 65534, who cannot use it.
TEST(AgentRunScript, AsRootOnRootsOwnDisplayItRunsOffscreenAndEndsOnCtrlC) {
    QUARN_SKIP_UNINSTRUMENTED_QT();
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the caller, on the caller's display";
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    const std::string display = std::getenv("DISPLAY");
    endsOnCtrlC(display.c_str(), "QuarnBackgroundAgent: cannot connect to the X display [" + display +
                                         "]; running on Qt's offscreen platform");
}

}  // namespace
}  // namespace vel::apps::process_test
