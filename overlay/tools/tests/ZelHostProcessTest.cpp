// The tests' line-driven process: nothing it started runs on after it, and a process that holds
// its output past its end fails the test.

#include "ZelHostSupport.h"

#include <gtest/gtest-spi.h>

namespace ZelHostTest {
namespace {

// Whether the process is gone (or ended, waiting to be reaped).
bool Gone(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat = Quarn::Test::wholeFile(file);
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0 || stat.compare(paren, 4, ") X ") == 0;
}

pid_t PidIn(Process& process) {
    const auto line = process.waitFor("^[0-9]+$");
    return line ? pid_t(std::stol(*line)) : 0;
}

// A helper that left the program's session still holds its output: the test fails naming it, and
// it is ended.
TEST(ZelHostProcess, AHelperHoldingTheOutputAfterTheEndFailsTheTestAndIsEnded) {
    pid_t helper = 0;
    const auto leak = [&] {
        Process process({"/bin/sh", "-c", "setsid sh -c 'echo $$; exec sleep 300' & sleep 0.2"});
        helper = PidIn(process);
    };
    EXPECT_NONFATAL_FAILURE(leak(), "sleep 300");
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(Quarn::Test::WaitUntil([&] { return Gone(helper); })) << "the helper lives on";
}

// A kept program's end asks its keeper to end, which ends what left the program's session.
TEST(ZelHostProcess, AKeptProgramTakesWhatItStartedWithIt) {
    pid_t helper = 0;
    {
        Process process(Quarn::Test::KeptCommand(
                {"/bin/sh", "-c", "setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $!; sleep 300"}));
        helper = PidIn(process);
        ASSERT_GT(helper, 0);
    }
    EXPECT_TRUE(Gone(helper)) << "a process the kept program started outlived it";
}

}  // namespace
}  // namespace ZelHostTest
