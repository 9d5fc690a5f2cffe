#include <vel/foundation/utilities/EnumNames.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

using vel::foundation::Environment;

TEST(EnumNames, EnvironmentTextsRoundTripAndUnknownTextsWarn) {
    vel::foundation::testing::AssertRecorder asserts;
    for (const Environment e : {Environment::Production, Environment::Preview, Environment::Integration,
                                Environment::Dev, Environment::Load}) {
        EXPECT_EQ(vel::foundation::parseEnvironment(vel::foundation::toString(e)), e);
    }
    EXPECT_EQ(vel::foundation::toString(Environment::Load), "load");
    EXPECT_EQ(vel::foundation::parseEnvironment(""), Environment::Production);
    EXPECT_TRUE(asserts.reports().empty());

    EXPECT_EQ(vel::foundation::parseEnvironment("Production"), Environment::Production);
    EXPECT_EQ(vel::foundation::toString(static_cast<Environment>(9)), "production");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Warning);
    EXPECT_EQ(reports[0].message, "Unknown environment value [Production]");
    EXPECT_EQ(reports[1].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[1].message, "Invalid Environment value [9]");
}
