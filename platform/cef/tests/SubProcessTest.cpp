/*
 * Starts the installed CEF helper program as a renderer in a child process and expects it to end
 * by itself with status 0.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(CefSubProcess, ExistsInTheInstallFolderAndExitsCleanly) {
    const std::string path = std::string(QUARN_BIN_DIR) + "/QuarnCefSubProcess";
    ASSERT_EQ(access(path.c_str(), X_OK), 0) << path;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(path.c_str(), path.c_str(), "--type=renderer", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
