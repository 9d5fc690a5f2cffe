// The service raises its soft descriptor limit to the hard limit at start, so that a flood of
// local connections meets the largest table it may have. Run in a child process: the test
// binary's own limits are never changed.

#include <vel/apps/backgroundService/IpcServerBackgroundService.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 128) ::_exit(2);
        limit.rlim_cur = 64;  // a plain user's soft limit is 1,024; lower still here
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        const uint64_t raised = vel::apps::raiseDescriptorSoftLimit();
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        ::_exit(raised == after.rlim_cur && after.rlim_cur == after.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the hard descriptor limit is below 128";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
