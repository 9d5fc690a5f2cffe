#pragma once

// What the install-state tests share: a game bundle that a registry key resolves to, and the
// process configuration.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vel::components::contentInstall::test {

inline constexpr const char* kGameKey = "bundle.id.game";

// <root>/opt/Game.app registered under kGameKey, with HOME and the machine root pointed into
// temporary folders while the object lives.
class GameBundle {
public:
    GameBundle() {
        const char* home = std::getenv("HOME");
        mOldHome = home != nullptr ? home : "";
        mHadDataHome = std::getenv("XDG_DATA_HOME") != nullptr;
        if (mHadDataHome) mOldDataHome = std::getenv("XDG_DATA_HOME");
        ::setenv("HOME", mHome.path().c_str(), 1);
        ::setenv("QUARN_MACHINE_ROOT", mRoot.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        bundle = mRoot / "opt/Game.app";
        std::filesystem::create_directories(bundle + "/Contents");
        EXPECT_EQ(vel::platform::registerBundle(bundle, kGameKey), 0);
    }
    ~GameBundle() {
        ::setenv("HOME", mOldHome.c_str(), 1);
        ::unsetenv("QUARN_MACHINE_ROOT");
        if (mHadDataHome) ::setenv("XDG_DATA_HOME", mOldDataHome.c_str(), 1);
    }
    GameBundle(const GameBundle&) = delete;
    GameBundle& operator=(const GameBundle&) = delete;

    std::string bundle;

private:
    Quarn::Test::TempDir mHome{"home"};
    Quarn::Test::TempDir mRoot{"root"};
    std::string mOldHome;
    std::string mOldDataHome;
    bool mHadDataHome = false;
};

// A fresh configuration store as the process instance while the object lives.
struct ProcessConfig {
    ProcessConfig() : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()) {}
    ~ProcessConfig() { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }
    void set(const std::string& key, const std::string& value) {
        config.set(key, value, vel::config::ConfigScope::App);
    }

    vel::config::ConfigSystem& config;
};

}  // namespace vel::components::contentInstall::test
