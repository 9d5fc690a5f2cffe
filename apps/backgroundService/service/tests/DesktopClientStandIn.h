#pragma once

// The desktop client of a running service's tests: quarn-ipc as "QuarnDesktop" in an install
// folder of the test's own, which the service is started with (QUARN_INSTALL_DIR). The service
// admits a peer that claims a suite program's name only when it is that program in its install
// folder, and lets root's peers pass unchecked; so under a root test the stand-in runs as user
// 65534, as a root service's desktop client runs as the console user, and every user's run meets
// the same check.

#include "ServiceFolders.h"

#include <quarn/test/TestKit.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace componenttest {

class DesktopClientStandIn {
public:
    static constexpr unsigned kRootTestUser = 65534;

    // Made in folder (one every user may enter) from quarn-ipc; pipeKey is the service's key.
    DesktopClientStandIn(const std::string& folder, const std::string& ipcTool, const std::string& pipeKey) {
        const std::string install = folder + "/install";
        std::filesystem::create_directories(install);
        ::chmod(install.c_str(), 0755);
        const std::string program = install + "/QuarnDesktop";
        linkOrCopy(ipcTool, program);
        if (::geteuid() != 0) {
            mInstallFolder = install;
            mProgram = program;
            mKey = pipeKey;
            return;
        }
        // Placed where that user may run it; the service's install folder is where it lies.
        mUser.emplace(program, kRootTestUser, kRootTestUser);
        if (!mUser->reason().empty()) return;
        mProgram = mUser->program();
        mInstallFolder = std::filesystem::path(mProgram).parent_path();
        mHome = folder + "/desktop-home";
        std::filesystem::create_directories(mHome);
        mKey = mHome + "/ipc.key";
        std::filesystem::copy_file(pipeKey, mKey, std::filesystem::copy_options::overwrite_existing);
        ::chmod(mKey.c_str(), 0600);
        ::chmod(mHome.c_str(), 0700);
        if (::chown(mKey.c_str(), kRootTestUser, kRootTestUser) != 0 ||
            ::chown(mHome.c_str(), kRootTestUser, kRootTestUser) != 0)
            mReason = "cannot give " + mHome + " to user " + std::to_string(kRootTestUser);
    }

    // Empty when it can run here, else why not (QUARN_REQUIRE_ANOTHER_USER's reason).
    const std::string& reason() const { return mUser && !mUser->reason().empty() ? mUser->reason() : mReason; }
    // The folder to start the service with, the stand-in's own.
    const std::string& installFolder() const { return mInstallFolder; }

    // The stand-in registered as "QuarnDesktop" on the pipe, then the arguments.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> line;
        if (mUser)
            line = {"env", "HOME=" + mHome, "XDG_CONFIG_HOME=" + mHome + "/.config",
                    "XDG_DATA_HOME=" + mHome + "/.local/share", "XDG_CACHE_HOME=" + mHome + "/.cache"};
        line.insert(line.end(), {mProgram, "--name", "QuarnDesktop", "--pipe-key", mKey});
        line.insert(line.end(), arguments.begin(), arguments.end());
        return mUser ? mUser->Command(line) : line;
    }

private:
    std::optional<Quarn::Test::AnotherUser> mUser;  // under a root test
    std::string mReason;
    std::string mInstallFolder;
    std::string mProgram;
    std::string mHome;
    std::string mKey;
};

}  // namespace componenttest
