/*
 * Checks which files may switch developer mode on, by planting files of several owners and modes
 * and comparing the verdict with a table. The same table is checked twice, once as root and once
 * as user 65534, for whom this test program runs itself again with a filter and passes the folder
 * in an environment variable. Planting needs root, so an ordinary run skips. Both runs go through
 * expectVerdicts, which checks the file test as well as the global flag that is settled from it.
 */
#include <vel/apps/appCore/AppCore.h>
#include <vel/config/DeveloperMode.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vel::apps::AppCore;
using vel::apps::isTrustedDeveloperConfigFile;

// The expected rule: the owner is root or the user who asks, and neither group nor others may
// write. So 0644 owned by 65534 passes for that user but not for root.
struct Planted {
    const char* name;
    uid_t owner;  // 0: root
    mode_t mode;
    bool trustedByRoot;
    bool trustedByNobody;  // user 65534
};

// Files owned by root, by user 65534 and by another user, some writable by others.
const Planted kPlanted[] = {
        {"root-owned", 0, 0644, true, true},        {"root-owned-group-writable", 0, 0664, false, false},
        {"nobody-owned", 65534, 0644, false, true}, {"nobody-owned-world-writable", 65534, 0646, false, false},
        {"other-owned", 1234, 0600, false, false},
};

void plant(const std::string& dir) {
    for (const Planted& p : kPlanted) {
        const std::string path = dir + "/" + p.name;
        Quarn::Test::WriteFile(path, "dev = 1\n");
        ASSERT_EQ(::chown(path.c_str(), p.owner, p.owner), 0) << path;
        // Sets the mode outright, because the one a new file gets depends on the umask.
        ASSERT_EQ(::chmod(path.c_str(), p.mode), 0) << path;
    }
    // The target is trusted for both users, so a refusal can only come from the link itself.
    std::filesystem::create_symlink(dir + "/root-owned", dir + "/link-to-root-owned");
    std::filesystem::create_directory(dir + "/folder");
}

void expectVerdicts(const std::string& dir, bool asNobody) {
    for (const Planted& p : kPlanted) {
        const bool expected = asNobody ? p.trustedByNobody : p.trustedByRoot;
        EXPECT_EQ(isTrustedDeveloperConfigFile(dir + "/" + p.name), expected) << p.name;
        // The flag is global and is settled again for each file, so a trusted one must not leave
        // it on for the next.
        AppCore::settleDeveloperMode(dir + "/" + p.name);
        EXPECT_EQ(vel::gDeveloperMode.load(), expected) << p.name;
    }
    for (const char* name : {"link-to-root-owned", "folder", "missing"}) {
        EXPECT_FALSE(isTrustedDeveloperConfigFile(dir + "/" + name)) << name;
    }
    AppCore::settleDeveloperMode("");
    EXPECT_FALSE(vel::gDeveloperMode.load());
}

TEST(DeveloperMode, OnlyATrustedFileTurnsItOn) {
    EXPECT_FALSE(vel::gDeveloperMode.load());
    if (getuid() != 0) {
        GTEST_SKIP() << "planting files of other owners needs root";
    }
    Quarn::Test::TempDir dir;
    plant(dir.path());
    expectVerdicts(dir.path(), false);
}

// Runs only as the child of the test below, as user 65534.
TEST(DeveloperMode, ChildAsNobody) {
    const char* dir = std::getenv("VEL_TEST_DEVELOPER_DIR");
    if (dir == nullptr) {
        GTEST_SKIP() << "run by TheSameVerdictsForAnUnprivilegedUser";
    }
    ASSERT_EQ(geteuid(), 65534u);
    expectVerdicts(dir, true);
}

TEST(DeveloperMode, TheSameVerdictsForAnUnprivilegedUser) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Quarn::Test::TempDir dir;
    // The other user has to enter the folder and look at its files.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    plant(dir.path());
    const Quarn::Test::CommandResult result =
            nobody.Run({"env", "VEL_TEST_DEVELOPER_DIR=" + dir.path(), nobody.program(),
                        "--gtest_filter=DeveloperMode.ChildAsNobody"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A skipped child also exits with 0; the text proves that it really ran its checks.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
