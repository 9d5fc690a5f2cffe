#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/platform/MacUtilsImpl.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The user database as getent reads it: name:password:uid:gid:gecos:home:shell.
std::vector<std::string> passwdEntry(const std::string& name) {
    const auto entry = Quarn::Test::RunCommand({"getent", "passwd", name});
    std::vector<std::string> fields;
    if (!entry.ok()) return fields;
    std::string line = entry.out.substr(0, entry.out.find('\n'));
    size_t start = 0;
    for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(line.substr(start, colon - start));
    fields.push_back(line.substr(start));
    return fields;
}

TEST(UserEnvironment, LoginEnvironmentFromTheUserDatabase) {
    QUARN_REQUIRE_TOOL("getent");
    for (const std::string name : {"root", "nobody"}) {
        const auto fields = passwdEntry(name);
        ASSERT_EQ(fields.size(), 7u) << name;
        auto block = vel::PlatformUtils::getUserEnvironment(name);
        ASSERT_TRUE(block.isOk()) << block.peekErrorUnchecked();
        vel::foundation::EnvironmentMap map;
        ASSERT_TRUE(vel::foundation::parseEnvironment(block.unwrapUnchecked().data(), map));
        const vel::foundation::EnvironmentMap expected = {{"HOME", fields[5]},
                                                          {"LOGNAME", name},
                                                          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                          {"SHELL", fields[6]},
                                                          {"USER", name}};
        EXPECT_EQ(map, expected) << name;
    }
}

TEST(UserEnvironment, UnknownAndEmptyNames) {
    auto empty = vel::PlatformUtils::getUserEnvironment("");
    ASSERT_TRUE(empty.isError());
    EXPECT_EQ(empty.peekErrorUnchecked(), "invalid user name");
    auto unknown = vel::PlatformUtils::getUserEnvironment("no-such-user-here");
    ASSERT_TRUE(unknown.isError());
    EXPECT_EQ(unknown.peekErrorUnchecked(), "create environment block, error: [no such user]");
}

}  // namespace
