#pragma once

// What the content model's tests share: entitlements built field by field, the process
// configuration and clock, and a game bundle that a registry key resolves to.

#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace contenttest {

using vel::domain::model::OfferId;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::EntitlementRef;

inline constexpr int64_t kNow = 2'000'000'000;  // seconds

// An active, released grant from the client's own store.
inline EntitlementRef makeEntitlement(uint64_t entId, const std::string& offerId,
                                      const std::function<void(Entitlement&)>& change = {}) {
    auto e = std::make_shared<Entitlement>();
    e->catalogIds.offerId = OfferId(offerId);
    e->ostrelEntitlement.offerId = OfferId(offerId);
    e->ostrelEntitlement.entId = entId;
    e->ostrelEntitlement.status = 1;
    e->catalogDef.releaseDate = {true, static_cast<uint64_t>(kNow - 1000)};
    if (change) change(*e);
    return e;
}

// The process configuration and a clock standing at kNow for the life of the object.
struct ProcessServices {
    ProcessServices()
        : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()),
          clock(vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(
                  kNow * 1'000'000)) {}
    ~ProcessServices() {
        vel::foundation::utils::Singleton<vel::IClock>::destroy();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
    void set(const std::string& key, const std::string& value) {
        config.set(key, value, vel::config::ConfigScope::App);
    }
    void setNow(int64_t seconds) { clock.time = vel::SystemTimePoint(std::chrono::seconds(seconds)); }

    vel::config::ConfigSystem& config;
    vel::foundation::testing::FixedClock& clock;
};

// <root>/Applications/Game.app registered under "bundle.id.game", with HOME and the machine root
// pointed into temporary folders while the object lives.
class GameBundle {
public:
    GameBundle() {
        mOldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        mHadDataHome = std::getenv("XDG_DATA_HOME") != nullptr;
        if (mHadDataHome) mOldDataHome = std::getenv("XDG_DATA_HOME");
        ::setenv("HOME", mHome.path().c_str(), 1);
        ::setenv("QUARN_MACHINE_ROOT", mRoot.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        bundle = mRoot / "Applications/Game.app";
        std::filesystem::create_directories(bundle + "/Contents");
        Quarn::Test::WriteFile(bundle + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>bundle.id.game</string></dict></plist>\n");
        EXPECT_EQ(vel::platform::registerBundle(bundle, "bundle.id.game"), 0);
    }
    ~GameBundle() {
        ::setenv("HOME", mOldHome.c_str(), 1);
        ::unsetenv("QUARN_MACHINE_ROOT");
        if (mHadDataHome) ::setenv("XDG_DATA_HOME", mOldDataHome.c_str(), 1);
    }
    GameBundle(const GameBundle&) = delete;
    GameBundle& operator=(const GameBundle&) = delete;

    const std::string& root() const { return mRoot.path(); }

    std::string bundle;

private:
    Quarn::Test::TempDir mHome;
    Quarn::Test::TempDir mRoot;
    std::string mOldHome;
    std::string mOldDataHome;
    bool mHadDataHome = false;
};

}  // namespace contenttest
