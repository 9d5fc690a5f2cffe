#include <quarn/test/Rerun.h>
#include <quarn/test/RunningChild.h>

#include <cstdlib>
#include <filesystem>

namespace Quarn::Test {
namespace {

constexpr const char kMarker[] = "QUARN_TEST_RERUN";

std::string CurrentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool InRerun() {
    const char* marker = std::getenv(kMarker);
    return marker != nullptr && marker == CurrentTestName();
}

// Kept: what the wrapper started (xvfb-run's Xvfb) goes with the copy, also where the wrapper
// ended without its clean-up.
CommandResult RerunCurrentTest(const std::vector<std::string>& wrapper) {
    const std::string name = CurrentTestName();
    std::vector<std::string> argv{"env", std::string(kMarker) + "=" + name};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + name);
    return RunCommand(KeptCommand(argv));
}

}  // namespace Quarn::Test
