#include <vel/services/featureFlags/FeatureFlags.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

namespace {

namespace flags = vel::services::featureFlags;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

TEST(FeatureFlags, WithoutAStoreDefaultsAnswerAndNothingIsWritten) {
    EXPECT_TRUE(flags::isFeatureEnabled("anything", true));
    EXPECT_FALSE(flags::isFeatureEnabled("anything", false));
    flags::setManualOffline(true);
    EXPECT_FALSE(flags::isManualOffline());
}

TEST(FeatureFlags, ManualOfflineFollowsThePersistenceFlag) {
    vel::foundation::testing::RecordingServices services;
    ConfigSystem& config = Singleton<ConfigSystem>::create();
    config.set("features.connectivity_experience_ux", "1", ConfigScope::Cloud);
    EXPECT_TRUE(flags::isFeatureEnabled("connectivity_experience_ux", false));

    flags::setManualOffline(true);
    EXPECT_TRUE(config.get<bool>("app.manualOffline", false));
    EXPECT_TRUE(config.hasOverride("app.manualOffline"));
    EXPECT_TRUE(flags::isManualOffline());

    // With persistence on, the user key is read, and written into the base layer.
    config.set("features.connectivity_experience_persistence", "true", ConfigScope::Cloud);
    EXPECT_FALSE(flags::isManualOffline());
    flags::setManualOffline(true);
    EXPECT_TRUE(config.get<bool>("user.manualOffline", false));
    EXPECT_FALSE(config.hasOverride("user.manualOffline"));
    EXPECT_TRUE(flags::isManualOffline());

    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "Setting manual offline flag [true]");
    Singleton<ConfigSystem>::destroy();
}

}  // namespace
