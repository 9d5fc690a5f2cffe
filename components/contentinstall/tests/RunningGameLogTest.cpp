// The running-game line: real processes run from copies of sleep in a folder of the test, the
// clock is the test's, and every check in between is silent.

#include <vel/components/contentInstall/RunningGameLog.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using namespace std::chrono_literals;

class StepClock : public vel::IClockSource {
public:
    vel::SystemTimePoint systemNow() const override { return {}; }
    vel::SteadyTimePoint steadyNow() const override { return now; }

    vel::SteadyTimePoint now{std::chrono::hours(1000)};
};

class RunningGames : public ::testing::Test {
protected:
    ~RunningGames() override { stopAll(); }

    // A copy of sleep run from the folder, up once its image is the copy.
    pid_t run(const std::string& folder, const std::string& name = "game") {
        std::filesystem::create_directories(folder);
        const std::string copy = folder + "/" + name;
        std::filesystem::copy_file(Quarn::Test::FindTool("sleep"), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(copy.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        mChildren.push_back(child);
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::error_code error;
        while (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) != copy &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return child;
    }
    void stop(pid_t child) {
        if (child <= 0) return;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::erase(mChildren, child);
    }
    void stopAll() {
        while (!mChildren.empty()) stop(mChildren.back());
    }
    size_t lines(const std::string& path) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == vel::LogSeverity::WARN &&
                 line.message == "Game process still running: [" + path + "]";
        return n;
    }
    size_t allLines() const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.message.rfind("Game process still running: [", 0) == 0;
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir games{"running-games"};
    StepClock clock;
    RunningGameLog log{clock};

private:
    std::vector<pid_t> mChildren;
};

TEST_F(RunningGames, OneLineWhenAProcessIsFirstSeenThenOneAMinuteWhileItRuns) {
    const std::string folder = games / "Foo";
    run(folder);
    run(folder + "Bar");  // shares the prefix only: never found, never logged
    for (int check = 0; check < 300; ++check) {
        EXPECT_EQ(log.find(folder).size(), 1u);
        clock.now += 100ms;  // thirty seconds of checks, ten a second
    }
    EXPECT_EQ(lines(folder + "/game"), 1u);
    clock.now += 29s;
    EXPECT_EQ(log.find(folder).size(), 1u);
    EXPECT_EQ(lines(folder + "/game"), 1u);
    clock.now += 1s;  // a minute since the line
    EXPECT_EQ(log.find(folder).size(), 1u);
    EXPECT_EQ(lines(folder + "/game"), 2u);
    EXPECT_EQ(log.find(folder).size(), 1u);
    EXPECT_EQ(allLines(), 2u);
}

TEST_F(RunningGames, AChangeIsLoggedAtOnce) {
    const std::string folder = games / "Foo";
    const pid_t first = run(folder);
    EXPECT_EQ(log.find(folder).size(), 1u);
    // A second process below the folder: its own line, none again for the first.
    const pid_t helper = run(folder + "/bin", "helper");
    EXPECT_EQ(log.find(folder).size(), 2u);
    EXPECT_EQ(lines(folder + "/game"), 1u);
    EXPECT_EQ(lines(folder + "/bin/helper"), 1u);
    // Stopped, then started again within the minute: a new process, a new line.
    stop(first);
    EXPECT_EQ(log.find(folder).size(), 1u);
    EXPECT_EQ(lines(folder + "/game"), 1u);
    run(folder);
    EXPECT_EQ(log.find(folder).size(), 2u);
    EXPECT_EQ(lines(folder + "/game"), 2u);
    // All gone, then the game back: the state changed twice, one line for its return.
    stop(helper);
    stopAll();
    EXPECT_TRUE(log.find(folder).empty());
    run(folder);
    EXPECT_EQ(log.find(folder).size(), 1u);
    EXPECT_EQ(lines(folder + "/game"), 3u);
    EXPECT_EQ(lines(folder + "/bin/helper"), 1u);
}

}  // namespace
}  // namespace vel::components::contentInstall
