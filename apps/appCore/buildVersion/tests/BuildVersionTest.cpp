#include <vel/apps/BuildVersion.h>

#include <gtest/gtest.h>

#include <regex>

TEST(BuildVersion, IsVersionBuildAndRevision) {
    EXPECT_TRUE(std::regex_match(vel::apps::getBuildVersionString(),
                                 std::regex(R"([0-9]+\.[0-9]+\.[0-9]+-[0-9]+-([0-9a-f]+|unknown))")))
            << vel::apps::getBuildVersionString();
}
