/*
 * Checks how version numbers are read from plain strings, long build names and bundle folders, how
 * they are ordered, and how a replaceable implementation answers file queries. The parsing and
 * ordering tests run over tables of cases, and the two text() helpers turn a version or a Result
 * into one string, so a row can hold either a value or an error. The log and assert recorders are
 * cleared before each row, which ties every recorded entry to the row being checked. The last two
 * tests install an implementation through setImpl, which affects later static calls, so they
 * depend on it ceasing to answer once its owner drops it.
 */
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using vel::foundation::file::VersionInfo;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

namespace {

std::string text(const VersionInfo& v) { return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev); }

// Tests isOk first because the unchecked unwraps need the matching state. The "error: " prefix
// keeps a failure apart from a version in the expected strings.
std::string text(vel::Result<VersionInfo, std::string> result) {
    return result.isOk() ? text(result.unwrapUnchecked()) : "error: " + result.unwrapErrorUnchecked();
}

}  // namespace

TEST(VersionInfo, FromStringIsLenientAndLogsFailures) {
    struct Case {
        const char* text;
        const char* version;
        bool logged;
    } cases[] = {
            {"1.2", "1.2.0.0", false},
            {"1.2.3.4", "1.2.3.4", false},
            {"1.2.3.4.5", "1.2.3.4", false},
            {"1.2.3.4.x", "1.2.3.4", false},
            {"1.2.", "1.2.0.0", false},
            {" 5.6", "5.6.0.0", false},
            {"+7.-8", "7.-8.0.0", false},
            {"3abc.4", "3.4.0.0", false},
            {"2147483647.-2147483648", "2147483647.-2147483648.0.0", false},
            {"", "0.0.0.0", false},
            {"1..2", "0.0.0.0", true},
            {"a.b", "0.0.0.0", true},
            {".", "0.0.0.0", true},
            {"1.2.x", "0.0.0.0", true},
            {"99999999999.1", "0.0.0.0", true},
            {"1.2147483648", "0.0.0.0", true},
    };
    RecordingServices services;
    for (const Case& c : cases) {
        services.logger.clear();
        EXPECT_EQ(text(VersionInfo::fromString(c.text)), c.version) << c.text;
        const auto lines = services.logger.lines();
        // ASSERT leaves the test on a wrong count, so lines[0] below is read only when an entry
        // exists.
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.text;
        if (c.logged) {
            EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
            EXPECT_EQ(lines[0].message, std::string("Failed to parse version info ") + c.text);
        }
    }
}

// Unlike fromString, the whole text must be used up: a fifth field, a trailing dot or a trailing
// blank is an error, though blanks before a number pass. Fields are signed 32-bit, so 2147483647
// fits and 2147483648 does not.
TEST(VersionInfo, ParseIsStrict) {
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
            {"", "error: Version string is empty"},
            {"7", "7.0.0.0"},
            {"1.2.3.4", "1.2.3.4"},
            {" 1. 2", "1.2.0.0"},
            {"-1.+2", "-1.2.0.0"},
            {"2147483647.-2147483648", "2147483647.-2147483648.0.0"},
            {"1.", "error: Invalid version[1.]"},
            {"1.2.3.4.5", "error: Invalid version[1.2.3.4.5]"},
            {"1.2a", "error: Invalid version[1.2a]"},
            {"a", "error: Invalid version[a]"},
            {"1 ", "error: Invalid version[1 ]"},
            {"99999999999.1", "error: Invalid version[99999999999.1]"},
            {"1.2147483648", "error: Invalid version[1.2147483648]"},
            {"1.-2147483649", "error: Invalid version[1.-2147483649]"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(VersionInfo::parse(c.text)), c.result) << c.text;
}

// Three dotted numbers, a dash, a fourth number, a dash and a hexadecimal tail in either case. A
// name of the wrong shape is a plain error. The row with 99999999999 has the right shape but
// overflows on conversion, and only that path also raises an assert report.
TEST(VersionInfo, LongVersionNames) {
    struct Case {
        const char* text;
        const char* result;
        bool asserts;
    } cases[] = {
            {"1.2.3-4-abcdef", "1.2.3.4", false},
            {"10.5.30-987-A1b2C3", "10.5.30.987", false},
            {"1.2.3-4-xyz", "error: Invalid long version name[1.2.3-4-xyz]", false},
            {"1.2.3.4", "error: Invalid long version name[1.2.3.4]", false},
            {"1.2.3-4-ab ", "error: Invalid long version name[1.2.3-4-ab ]", false},
            {"x1.2.3-4-ab", "error: Invalid long version name[x1.2.3-4-ab]", false},
            {"1.2.99999999999-4-ab", "error: Invalid long version name[1.2.99999999999-4-ab]", true},
    };
    AssertRecorder asserts;
    for (const Case& c : cases) {
        asserts.clear();
        EXPECT_EQ(text(VersionInfo::fromLongVersionName(c.text)), c.result) << c.text;
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), c.asserts ? 1u : 0u) << c.text;
        if (c.asserts) {
            EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Error);
            EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
            EXPECT_EQ(reports[0].function, "fromLongVersionName");
            EXPECT_EQ(reports[0].message, "Exception hit while parsing version");
        }
    }
    // A name many megabytes long is matched without deep recursion.
    const std::string longName = "1.2.3-4-" + std::string(8 << 20, 'a');
    EXPECT_EQ(text(VersionInfo::fromLongVersionName(longName)), "1.2.3.4");
}

TEST(VersionInfo, Ordering) {
    struct Case {
        VersionInfo a;
        VersionInfo b;
        bool atLeast;
    } cases[] = {
            {{1, 2, 3, 4}, {1, 2, 3, 4}, true}, {{1, 2, 3, 4}, {1, 2, 4, 0}, false},
            {{2, 0, 0, 0}, {1, 9, 9, 9}, true}, {{-1, 0, 0, 0}, {0, 0, 0, 0}, false},
            {{1, 2, 3, 5}, {1, 2, 3, 4}, true}, {{1, 2, 3, 3}, {1, 2, 3, 4}, false},
            {{1, 3, 0, 0}, {1, 2, 9, 9}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.a >= c.b, c.atLeast) << text(c.a) << " >= " << text(c.b);
    EXPECT_EQ(VersionInfo(1, 2, 3, 4), VersionInfo(1, 2, 3, 4));
    EXPECT_FALSE(VersionInfo(1, 2, 3, 4) == VersionInfo(1, 2, 3, 5));
}

TEST(VersionInfo, FromFileReadsTheBundlesInfoPlist) {
    TempDir dir;
    const std::string bundle = dir / "X.app";
    std::filesystem::create_directories(bundle + "/Contents");
    const auto written = RunPython(R"(
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"CFBundleVersion": "4.3.2.1", "CFBundleIdentifier": "com.example.x"}, f, fmt=plistlib.FMT_XML)
)",
                                   {bundle + "/Contents/Info.plist"});
    ASSERT_TRUE(written.ok()) << written.err;
    // The same bundle is queried as a string and as a Path with a trailing '/'; both must find
    // Contents/Info.plist.
    EXPECT_EQ(text(VersionInfo::fromFile(bundle)), "4.3.2.1");
    EXPECT_EQ(text(VersionInfo::fromFile(vel::fs::Path(bundle + "/"))), "4.3.2.1");
    // The parent folder has no Contents/Info.plist of its own, so the answer is all zeros instead
    // of an error.
    EXPECT_EQ(text(VersionInfo::fromFile(dir.path())), "0.0.0.0");
    EXPECT_EQ(text(VersionInfo::fromBinary(bundle)), "0.0.0.0");
}

TEST(VersionInfo, SetImplAnswersWhileItLives) {
    struct Fixed : VersionInfo::Impl {
        VersionInfo fromBinary(const std::string&) override { return {9, 9, 9, 9}; }
        VersionInfo fromFile(const std::string& path) override { return {path == "/b" ? 1 : 2, 0, 0, 0}; }
    };
    auto impl = std::make_shared<Fixed>();
    VersionInfo::setImpl(impl);
    EXPECT_EQ(text(VersionInfo::fromFile("/b")), "1.0.0.0");
    EXPECT_EQ(text(VersionInfo::fromFile(vel::fs::Path("/c"))), "2.0.0.0");
    EXPECT_EQ(text(VersionInfo::fromBinary("/b")), "9.9.9.9");
    // The test held the last owning reference, so dropping it makes the static calls return to
    // their own lookup, which finds nothing and gives zeros. setImpl therefore must not keep the
    // object alive.
    impl.reset();
    EXPECT_EQ(text(VersionInfo::fromBinary("/b")), "0.0.0.0");
    EXPECT_EQ(text(VersionInfo::fromFile("/nonexistent")), "0.0.0.0");
}

TEST(VersionInfo, SetImplWhileOtherThreadsRead) {
    struct Fixed : VersionInfo::Impl {
        VersionInfo fromFile(const std::string&) override { return {7, 0, 0, 0}; }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> odd{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const VersionInfo v = VersionInfo::fromFile("/nowhere");
                // A reader may hit a moment between two implementations and get 0, or a live one
                // and get 7; anything else counts as a torn or stale answer.
                if (v.major != 7 && v.major != 0) ++odd;
            }
        });
    for (int i = 0; i < 200; ++i) {
        auto impl = std::make_shared<Fixed>();
        VersionInfo::setImpl(impl);
        // This thread still owns impl, so 7 is the only right answer here. EXPECT lets the test
        // run on to the joins after a failure; leaving early would destroy joinable threads, which
        // terminates the process.
        EXPECT_EQ(VersionInfo::fromFile("/nowhere").major, 7);
    }
    // Must be set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(odd, 0);
}
