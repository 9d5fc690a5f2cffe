/*
 * Tests the names given to staging folders and to outdated client folders, against a fixed clock
 * so that the time stamps are exact. Staging names are built and parsed back, with a table for odd
 * and malformed input; outdated names are checked for their place beside the client folder and for
 * recognition by prefix.
 */
#include <vel/domain/model/installJobs/ClientFolderNames.h>

#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <string>

namespace vel::domain::model {
namespace {

using foundation::file::VersionInfo;
using foundation::testing::FixedClock;

// The clock is registered as the process-wide IClock before each test body and destroyed
// afterwards, so a time changed in one test does not reach the next. Its start value is in
// microseconds, that is 900.9 seconds.
class ClientFolderNames : public ::testing::Test {
protected:
    ~ClientFolderNames() override { foundation::utils::Singleton<IClock>::destroy(); }
    FixedClock& clock = foundation::utils::Singleton<IClock>::createDerived<FixedClock>(900'900'000);
};

TEST_F(ClientFolderNames, StagingNameCarriesWholeSecondsAndParsesBack) {
    const std::string name = makeStagingFolderName(VersionInfo(13, 502, 0, 5781));
    // The fraction is cut, not rounded: 900.9 seconds become 900.
    EXPECT_EQ(name, "13.502.0.5781-900");
    auto parsed = parseStagingFolderName(name);
    ASSERT_TRUE(parsed.isOk());
    const auto value = parsed.unwrapUnchecked();
    EXPECT_EQ(value.version, VersionInfo(13, 502, 0, 5781));
    EXPECT_EQ(value.timestamp, 900);
}

TEST_F(ClientFolderNames, ParseTable) {
    struct Case {
        std::string name;
        int64_t timestamp;  // when it parses
        // An empty text marks a row that must parse; otherwise the whole message has to match.
        std::string error;  // when it does not
    };
    const std::string nines(20, '9');
    // A name without a dash gets timestamp 0. The name is split at the first dash, so "- -3"
    // leaves " -3" and gives -3, and "17x" stops at the x. Twenty nines exceed a 64-bit integer,
    // which separates "out of range" from "invalid argument".
    const Case cases[] = {
            {"13.502.0.5781", 0, ""},
            {"13.502.0.5781-17x", 17, ""},
            {"13.502.0.5781- -3", -3, ""},
            {"13.502.0.5781-", 0,
             "Could not parse timestamp from folder name[13.502.0.5781-], error[invalid argument]"},
            {"13.502.0.5781-x1", 0,
             "Could not parse timestamp from folder name[13.502.0.5781-x1], error[invalid argument]"},
            {"13.502.0.5781-" + nines, 0,
             "Could not parse timestamp from folder name[13.502.0.5781-" + nines + "], error[out of range]"},
            {"13.x.0.5781-900", 0, "Invalid version[13.x.0.5781]"},
            {"-900", 0, "Version string is empty"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; a failed ASSERT ends the test and skips the
        // remaining rows.
        SCOPED_TRACE(c.name);
        auto parsed = parseStagingFolderName(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed.isOk());
            const auto value = parsed.unwrapUnchecked();
            EXPECT_EQ(value.version, VersionInfo(13, 502, 0, 5781));
            EXPECT_EQ(value.timestamp, c.timestamp);
        } else {
            ASSERT_TRUE(parsed.isError());
            EXPECT_EQ(parsed.unwrapErrorUnchecked(), c.error);
        }
    }
}

TEST_F(ClientFolderNames, OutdatedFolderIsASiblingOfTheClient) {
    // A trailing slash must not put the new folder inside the client's own. The stamp here is in
    // full microseconds, unlike the staging name.
    EXPECT_EQ(makeOutdatedClientPath("/a/b/").native(), "/a/outdatedQuarnDesktop-900900000");
    EXPECT_EQ(makeOutdatedClientPath("/a/b").native(), "/a/outdatedQuarnDesktop-900900000");
    clock.time = SystemTimePoint(std::chrono::microseconds(15));
    // A relative path without a parent gives the bare name.
    EXPECT_EQ(makeOutdatedClientPath("b").native(), "outdatedQuarnDesktop-15");
}

TEST_F(ClientFolderNames, OutdatedNamesMatchTheirPrefixIgnoringCase) {
    EXPECT_TRUE(isOutdatedClientFolderName("OUTDATEDQUARNDESKTOP-1"));
    EXPECT_TRUE(isOutdatedClientFolderName("outdatedQuarnDesktop"));
    // Ties maker and matcher together, so changing the prefix in one alone fails here.
    EXPECT_TRUE(isOutdatedClientFolderName(makeOutdatedClientPath("/a/b").filename().native()));
    // The prefix must stand at the start and be complete.
    EXPECT_FALSE(isOutdatedClientFolderName("old-outdatedQuarnDesktop"));
    EXPECT_FALSE(isOutdatedClientFolderName("outdatedQuarn"));
}

}  // namespace
}  // namespace vel::domain::model
