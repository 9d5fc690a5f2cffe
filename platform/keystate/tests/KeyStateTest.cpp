#include <vel/platform/KeyState.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::platform::isKeyPressed;
using vel::platform::toVirtualKey;

TEST(KeyState, VirtualKeysOfTheLockKeys) {
    AssertRecorder asserts;
    EXPECT_EQ(toVirtualKey(0), std::optional<uint16_t>(0x39));
    EXPECT_EQ(toVirtualKey(1), std::nullopt);
    EXPECT_TRUE(asserts.reports().empty());
    for (const int invalid : {2, -1}) {
        asserts.clear();
        EXPECT_EQ(toVirtualKey(invalid), std::nullopt);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << invalid;
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].message, "Invalid key value [" + std::to_string(invalid) + "]");
    }
}

TEST(KeyState, NothingIsOnWithoutADisplay) {
    if (!Quarn::Test::InRerun()) {
        QUARN_RERUN_THROUGH({"env", "-u", "DISPLAY"});
        return;
    }
    EXPECT_FALSE(isKeyPressed(0));
    EXPECT_FALSE(isKeyPressed(1));
}

TEST(KeyState, CapsLockFollowsTheServersIndicator) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    EXPECT_FALSE(isKeyPressed(0));
    ASSERT_TRUE(Quarn::Test::RunCommand({"xdotool", "key", "Caps_Lock"}).ok());
    EXPECT_TRUE(isKeyPressed(0));
    EXPECT_FALSE(isKeyPressed(1)) << "Num Lock has no key";
    ASSERT_TRUE(Quarn::Test::RunCommand({"xdotool", "key", "Caps_Lock"}).ok());
    EXPECT_FALSE(isKeyPressed(0));
}

}  // namespace
