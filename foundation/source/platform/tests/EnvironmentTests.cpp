#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

extern char** environ;

namespace {

using vel::foundation::EnvironmentMap;
using vel::foundation::testing::RecordingServices;

std::string block(std::initializer_list<const char*> entries) {
    std::string text;
    for (const char* entry : entries) text.append(entry).push_back('\0');
    text.push_back('\0');
    return text;
}

bool logged(const RecordingServices& services, const std::string& message) {
    for (const auto& line : services.logger.lines())
        if (line.message == message && line.severity == vel::LogSeverity::ERROR) return true;
    return false;
}

TEST(EnvironmentBlock, ParsesEntriesAsATable) {
    struct Case {
        std::string block;
        bool ok;
        EnvironmentMap map;
        const char* log;
    };
    const Case cases[] = {
            {std::string(1, '\0'), true, {}, nullptr},
            {block({"A==1", "==x", "=C:=C:\\x", "A2="}),
             true,
             {{"A", "=1"}, {"=", "x"}, {"=C:", "C:\\x"}, {"A2", ""}},
             nullptr},
            {block({"A=1", "B"}), false, {{"A", "1"}}, "Cannot get current environment: unexpected format"},
            {block({"A=1", "="}), false, {{"A", "1"}}, "Cannot get current environment: unexpected format"},
            {block({"A=1", "A=2"}), false, {{"A", "1"}}, "get current environment: duplicate key A"},
    };
    for (const Case& c : cases) {
        RecordingServices services;
        EnvironmentMap map{{"stale", "1"}};
        EXPECT_EQ(vel::foundation::parseEnvironment(c.block.data(), map), c.ok) << c.block;
        EXPECT_EQ(map, c.map) << c.block;
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(services, c.log)) << c.log;
        }
    }
}

TEST(EnvironmentBlock, NullBlockKeepsTheMapAndSerialisingSorts) {
    RecordingServices services;
    EnvironmentMap map{{"kept", "1"}};
    EXPECT_FALSE(vel::foundation::parseEnvironment(nullptr, map));
    EXPECT_EQ(map, (EnvironmentMap{{"kept", "1"}}));
    EXPECT_TRUE(logged(services, "Cannot get current environment: GetEnvironmentStringsW failed"));

    const std::string unsorted = block({"b=1", "a=2"});
    ASSERT_TRUE(vel::foundation::parseEnvironment(unsorted.data(), map));
    std::string out;
    ASSERT_TRUE(vel::foundation::serializeEnvironment(map, out));
    EXPECT_EQ(out, block({"a=2", "b=1"}));
    EXPECT_EQ(vel::foundation::environmentToList(map), (std::vector<std::string>{"a=2", "b=1"}));
    ASSERT_TRUE(vel::foundation::serializeEnvironment({}, out));
    EXPECT_EQ(out, std::string(1, '\0'));
}

TEST(EnvironmentBlock, ParseKeyAtTheEndAsserts) {
    vel::foundation::testing::AssertRecorder asserts;
    const char empty[] = "";
    vel::foundation::EnvironmentParser<char> parser(empty);
    std::string key;
    EXPECT_FALSE(parser.parseKey(key));
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "hasMore()");
    EXPECT_EQ(asserts.reports()[0].message, "There are no more keys to parse");
}

TEST(EnvironmentVariables, ProcessBlockAndCurrentMap) {
    ASSERT_TRUE(vel::foundation::setEnvironmentVariable("QUARN_ENV_T1", "a=b"));
    char* raw = vel::foundation::getEnvironmentBlock();
    ASSERT_NE(raw, nullptr);
    size_t entries = 0;
    bool found = false;
    for (const char* p = raw; *p != 0; p += std::strlen(p) + 1, ++entries)
        found |= std::string(p) == "QUARN_ENV_T1=a=b";
    vel::foundation::freeEnvironmentBlock(raw);
    EXPECT_TRUE(found);
    size_t environCount = 0;
    for (char** e = environ; *e != nullptr; ++e) ++environCount;
    EXPECT_EQ(entries, environCount);

    EnvironmentMap map;
    ASSERT_TRUE(vel::foundation::parseCurrentEnvironment(map));
    EXPECT_EQ(map["QUARN_ENV_T1"], "a=b");

    ASSERT_TRUE(vel::foundation::setEnvironmentVariable("QUARN_ENV_T1", nullptr));
    EXPECT_EQ(std::getenv("QUARN_ENV_T1"), nullptr);
    EXPECT_FALSE(vel::foundation::setEnvironmentVariable(nullptr, "x"));

    char* out = nullptr;
    EXPECT_FALSE(vel::foundation::getEnvironmentBlockIfNeeded(out, ""));
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(vel::foundation::getEnvironmentBlockIfNeeded(out, "user"));
    ASSERT_NE(out, nullptr);
    vel::foundation::freeEnvironmentBlock(out);
}

TEST(EnvironmentVariables, LengthLimitsAndBuffers) {
    ::setenv("QUARN_ENV_ABC", "abc", 1);
    ::setenv("QUARN_ENV_ABCD", "abcd", 1);
    auto fits = vel::foundation::getEnvironmentVariable("QUARN_ENV_ABC", 3);
    ASSERT_TRUE(fits.isOk());
    EXPECT_EQ(fits.unwrapUnchecked(), std::optional<std::string>("abc"));
    auto cut = vel::foundation::getEnvironmentVariable("QUARN_ENV_ABCD", 3);
    ASSERT_TRUE(cut.isError());
    EXPECT_EQ(cut.unwrapErrorUnchecked(),
              "Insufficient buffer space for environment variable[QUARN_ENV_ABCD]: allowed[4], required[5]");
    auto missing = vel::foundation::getEnvironmentVariable("QUARN_ENV_MISSING", 3);
    ASSERT_TRUE(missing.isOk());
    EXPECT_FALSE(missing.unwrapUnchecked().has_value());

    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vel::foundation::getEnvironmentVariableInto("QUARN_ENV_ABCD", buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
    EXPECT_EQ(vel::foundation::getEnvironmentVariableInto("QUARN_ENV_ABC", buffer, sizeof buffer), 4u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(vel::foundation::getEnvironmentVariableInto("QUARN_ENV_MISSING", buffer, sizeof buffer), 0u);
    EXPECT_EQ(vel::foundation::getEnvironmentVariableInto(nullptr, buffer, sizeof buffer), 0u);
}

TEST(EnvironmentVariables, SnapshotLookupIgnoresCaseAndMergeOverwrites) {
    vel::foundation::setEnvironmentSnapshot({{"EMPTY", ""}, {"PATH", "/bin"}});
    auto path = vel::foundation::getEnvironmentPathVariable("Path");
    ASSERT_TRUE(path.isOk());
    EXPECT_EQ(path.unwrapUnchecked(), "/bin");
    EXPECT_EQ(vel::foundation::getEnvironmentPathVariable("empty").unwrapErrorUnchecked(),
              "retrieve variable[empty] path, error - empty value");
    EXPECT_EQ(vel::foundation::getEnvironmentPathVariable("NONE").unwrapErrorUnchecked(),
              "retrieve variable[NONE] path, error - no such variable in the environment");
    EnvironmentMap map{{"PATH", "/usr/bin"}, {"X", "1"}};
    vel::foundation::mergeEnvironmentSnapshot(map);
    EXPECT_EQ(map, (EnvironmentMap{{"EMPTY", ""}, {"PATH", "/bin"}, {"X", "1"}}));
    vel::foundation::setEnvironmentSnapshot({});
}

}  // namespace
