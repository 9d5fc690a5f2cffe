// A destager killed at any point leaves the installed client or the new one, never a mix, and a
// second run completes the update.

#include "DestagerFixture.h"

#include <vel/apps/destager/Destaging.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

using destager_test::HookedFilesystem;
using destager_test::HookedLauncher;
using destager_test::Trees;
using vel::apps::DestagingResult;

// One destaging run in a child. With killAt above 0 the child ends itself (SIGKILL) at that call
// of the file system or the launcher; calls (when given) gets how many it made.
int destageInChild(const Trees& trees, int killAt, const std::string& calls = {}) {
    return Quarn::Test::RunInChild([&] {
        Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", trees.dir / "machine"};
        Quarn::Test::ScopedEnv installDir{"QUARN_INSTALL_DIR", trees.install};
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        int count = 0;
        const auto tick = [&] {
            if (++count == killAt) ::raise(SIGKILL);
        };
        HookedFilesystem filesystem([&](const char*, const vel::fs::Path&) -> std::optional<int32_t> {
            tick();
            return std::nullopt;
        });
        vel::foundation::process::setProcessUtilsOsxImpl(
                std::make_shared<HookedLauncher>([&](const std::string&) -> std::optional<std::string> {
                    tick();
                    return std::nullopt;
                }));
        const auto result =
                vel::apps::destager::applyUpdate({}, vel::apps::makeDestagePaths(trees.install, trees.staged));
        if (!calls.empty()) Quarn::Test::WriteFile(calls, std::to_string(count));
        return static_cast<int>(result);
    });
}

TEST(DestagingKill, AtEveryCallOfARunTheInstallHoldsAWholeClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "the swap gives the client to root";
    QUARN_REQUIRE_TOOL("zip");
    int total = 0;
    {
        Trees trees;
        trees.zipStaged();
        const int status = destageInChild(trees, 0, trees.dir / "calls");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        total = std::stoi(Quarn::Test::ReadFile(trees.dir / "calls"));
    }
    ASSERT_GT(total, 10);
    for (int n = 1; n <= total; ++n) {
        Trees trees;
        trees.zipStaged();
        const std::string before = Trees::digests(trees.install);
        const std::string after = Trees::digests(trees.staged);
        const int status = destageInChild(trees, n);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "call " << n << " status " << status;
        const std::string now = Trees::digests(trees.install);
        EXPECT_TRUE(now == before || now == after) << "killed at call " << n << ":\n" << now;
        const int again = destageInChild(trees, 0);
        EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "after call " << n << " status " << again;
        EXPECT_EQ(Trees::digests(trees.install), after) << "after call " << n;
    }
}

TEST(DestagingKill, TheProgramKilledWhileItCopiesLeavesTheInstalledClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "the swap gives the client to root";
    QUARN_REQUIRE_TOOL("zip");
    Trees trees;
    const std::string machine = trees.dir / "machine";
    // 20,000 files make the copy long enough to be caught in it.
    ASSERT_TRUE(Quarn::Test::RunShell("cd '" + trees.staged +
                                      "' && mkdir -p many && cd many && seq 1 20000 | "
                                      "xargs -n 1000 touch && for i in $(seq 1 20000 | head -n 50); do echo $i > $i; "
                                      "done")
                        .ok());
    ASSERT_TRUE(Quarn::Test::RunCommand({"cp", QUARN_DESTAGER, trees.staged + "/QuarnDestager"}).ok());
    trees.zipStaged();
    {
        Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", machine);
        const std::string unit =
                vel::services::platform::ServiceControlManager::getDaemonPlistPath(vel::apps::kBgServiceLabel);
        ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", vel::fs::parentPath(unit)}).ok());
        vel::platform::plist::Dictionary values;
        values["Label"] = std::string(vel::apps::kBgServiceLabel);
        values["Program"] = trees.install + "/QuarnBackgroundService";
        std::string error;
        ASSERT_TRUE(
                vel::platform::launchd::writeJobFile(unit, values, vel::platform::launchd::JobDomain::System, error))
                << error;
    }
    const std::string before = Trees::digests(trees.install);
    const std::string after = Trees::digests(trees.staged);
    const std::string command = "exec env QUARN_MACHINE_ROOT='" + machine + "' QUARN_INSTALL_DIR='" + trees.install +
                                "' HOME='" + trees.dir / "home" + "' ASAN_OPTIONS=detect_leaks=0 '" + trees.staged +
                                "/QuarnDestager' -noclient";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Killed once the copy beside the install location holds some of the many files.
    const auto copying = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(trees.dir / "opt", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("outdatedQuarnDesktop-", 0) == 0 && std::filesystem::exists(entry.path() / "many", error))
                return true;
        }
        return false;
    };
    bool caught = false;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!caught && !ended && std::chrono::steady_clock::now() < end) {
        caught = copying();
        int status = 0;
        ended = !caught && ::waitpid(child, &status, WNOHANG) == child;
        if (!caught && !ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    const std::string now = Trees::digests(trees.install);
    EXPECT_TRUE(now == before || now == after);
    if (!caught) GTEST_SKIP() << "the copy ended before it could be caught";
    EXPECT_EQ(now, before);
    const auto again = Quarn::Test::RunShell(command);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Trees::digests(trees.install), after);
}

}  // namespace
