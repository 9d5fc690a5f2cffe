// The bucket, the version overrides, the signature enforcement, the number parser and the
// key/value form of the update information.

#include "UpdaterSigningKey.h"

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/updater/UpdaterUtils.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

namespace update = vel::domain::messages::update;
using vel::config::ConfigScope;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;
using namespace vel::services::updater;

// Gives each test a fresh ConfigSystem, so settings from one test cannot reach the next. The two
// recorders are members, so they exist before SetUp runs and outlive TearDown, which covers
// creating and destroying the ConfigSystem.
class UpdaterUtils : public ::testing::Test {
protected:
    void SetUp() override { Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }
    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    // Counts the recorded lines whose severity and whole message both match; a line that merely
    // contains the text adds 0. Tests compare the result with 1u to prove that a message was
    // logged exactly once.
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

// Runs one table through both modes of parseNumber: strict must use up the whole text, while
// lenient accepts a number followed by other characters.
TEST_F(UpdaterUtils, ParseNumberStrictAndLenient) {
    struct Row {
        const char* text;
        // An empty optional means that an error is expected in that mode, not a value of 0.
        std::optional<int64_t> strict;
        std::optional<int64_t> lenient;
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Covers both ends of int64_t and the first value beyond each. The zero-padded 42 has more
    // digits than the maximum, so overflow cannot be judged by text length. A leading plus or
    // space fails even in lenient mode, since no number starts at the first character.
    const Row rows[] = {
            {"-9223372036854775808", kMin, kMin},
            {"9223372036854775807", kMax, kMax},
            {"9223372036854775808", std::nullopt, std::nullopt},
            {"-9223372036854775809", std::nullopt, std::nullopt},
            {"00000000000000000000000000042", 42, 42},
            {"007", 7, 7},
            {"-0", 0, 0},
            {"-", std::nullopt, std::nullopt},
            {"", std::nullopt, std::nullopt},
            {"+1", std::nullopt, std::nullopt},
            {" 1", std::nullopt, std::nullopt},
            {"12abc", std::nullopt, 12},
            {"-12 ", std::nullopt, -12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        for (const bool strict : {true, false}) {
            auto got = parseNumber(row.text, strict);
            const auto& want = strict ? row.strict : row.lenient;
            if (want.has_value()) {
                // Stops the test on an unexpected error, because the next line reads the value
                // without checking it.
                ASSERT_TRUE(got.isOk()) << got.peekErrorUnchecked();
                EXPECT_EQ(got.peekUnchecked(), *want);
            } else {
                ASSERT_TRUE(got.isError());
                // The message is the same in both modes and quotes the input unchanged, so the
                // empty text gives "Failed to parse " with its trailing space.
                EXPECT_EQ(got.peekErrorUnchecked(), std::string("Failed to parse ") + row.text);
            }
        }
    }
    // Three outcomes to keep apart: "12abc" is read leniently as 12, a key that is present but
    // unreadable gives 0, and only an absent key gives the caller's default of 5.
    const vel::KVPs pairs{{"n", "12abc"}, {"bad", "x"}};
    EXPECT_EQ(getKvpInteger(pairs, "n", 5), 12);
    EXPECT_EQ(getKvpInteger(pairs, "bad", 5), 0);
    EXPECT_EQ(getKvpInteger(pairs, "absent", 5), 5);
}

TEST_F(UpdaterUtils, BucketWithItsFallbackAndOverrides) {
    // Must store the machine's bucket under the config key as text and log it once; the fixture's
    // config starts without any bucket set by this test.
    initializeUpdateBucket();
    const std::string machine = std::to_string(vel::services::systemInfo::getMachineBucket());
    EXPECT_EQ(config().get<std::string>("machine.updateBucket", ""), machine);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Generated bucket value : " + machine), 1u);

    struct Row {
        const char* name;
        const char* stored;             // "machine.updateBucket"
        // Optional, because an override set to an empty text differs from no override: with "37"
        // stored, a configurable build answers "" for the first and "0" for the second.
        std::optional<const char*> qa;  // "qa.updateBucket"
        const char* configurable;       // the answer in a configurable build
        const char* release;            // and in a release build
    };
    // A configurable build answers with the override or else "0", even when "37" is stored. A
    // release build ignores the override and answers with the stored bucket, or "1" when there is
    // none.
    const Row rows[] = {
            {"missing: the fallback", "", std::nullopt, "0", "1"},
            {"stored", "37", std::nullopt, "0", "37"},
            {"override", "37", "55", "55", "37"},
            {"empty override wins", "37", "", "", "37"},
            {"override without a stored bucket", "", "5", "5", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row with a new config, otherwise the "55" override of the third row would
        // still be set for rows that leave a key out.
        Singleton<vel::config::ConfigSystem>::destroy();
        Singleton<vel::config::ConfigSystem>::create();
        // An empty stored column leaves the key unset instead of writing an empty text.
        if (*row.stored != '\0') config().set("machine.updateBucket", row.stored, ConfigScope::Machine);
        if (row.qa) config().set("qa.updateBucket", *row.qa, ConfigScope::App);
        // The recorder keeps counting across rows, so the check below uses the difference from
        // this count.
        const size_t before = asserts.count("Update bucket was not properly initialized, falling back to default [1]");
        EXPECT_EQ(retrieveUpdateBucket(), vel::isConfigurableBuild ? row.configurable : row.release);
        // The assertion depends on the stored bucket alone: the last row expects one even though a
        // configurable build answers "5" from its override.
        EXPECT_EQ(asserts.count("Update bucket was not properly initialized, falling back to default [1]") - before,
                  *row.stored == '\0' ? 1u : 0u);
    }
}

TEST_F(UpdaterUtils, StartingVersionOverrides) {
    struct Row {
        const char* forVersion;
        const char* reported;
        VersionInfo actual;
        VersionInfo configurable;
    };
    const Row rows[] = {
            {"5.2.0.100", "5.1.0.1", {5, 2, 0, 100}, {5, 1, 0, 1}},
            {"5.2.0.100", "5.1.0.1", {5, 2, 0, 101}, {5, 2, 0, 101}},
            {"", "5.1.0.1", {1, 2, 3, 4}, {5, 1, 0, 1}},
            {"", "5.1.0.1", {9, 9, 9, 9}, {5, 1, 0, 1}},
            {"5.2.0.100", "", {5, 2, 0, 100}, {5, 2, 0, 100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.forVersion) + " " + row.reported);
        // Both keys are written for every row, so no value is left over and the config need not be
        // recreated as in the bucket test.
        config().set("qa.versionToOverride", row.forVersion, ConfigScope::App);
        config().set("qa.currentVersion", row.reported, ConfigScope::App);
        EXPECT_EQ(applyStartingVersionOverrides(row.actual), vel::isConfigurableBuild ? row.configurable : row.actual);
    }
    if (vel::isConfigurableBuild) {
        // Exactly one line is expected, since only the first row overrides 5.2.0.100. The third
        // and fourth rows start from other versions, and the last one has nothing to report.
        EXPECT_EQ(logged(vel::LogSeverity::INFO,
                         "Updater using dev override for client version. Actual version[5.2.0.100], reported version "
                         "from override[5.1.0.1]"),
                  1u);
    }
}

TEST_F(UpdaterUtils, SignatureEnforcementAndAttemptCount) {
    struct Row {
        std::optional<bool> enforce;
        std::optional<bool> skip;
        bool configurable;
    };
    // In a configurable build the signature is enforced unless the first setting is false or the
    // second is true; with neither set it is enforced. The row with both true shows that skipping
    // wins. A release build must answer true for all rows.
    const Row rows[] = {
            {std::nullopt, std::nullopt, true}, {false, false, false}, {true, true, false},
            {std::nullopt, true, false},        {true, false, true},
    };
    for (const Row& row : rows) {
        // Recreated so that an unset optional really means a missing key: the fourth row must not
        // see the enforce value written by the third.
        Singleton<vel::config::ConfigSystem>::destroy();
        Singleton<vel::config::ConfigSystem>::create();
        if (row.enforce) config().set("updater.enforceRovanSignature", *row.enforce, ConfigScope::App);
        if (row.skip) config().set("qa.skipRovanSignatureFailure", *row.skip, ConfigScope::App);
        EXPECT_EQ(isRovanSignatureEnforced(), vel::isConfigurableBuild ? row.configurable : true);
    }

    // Runs on the config left by the last row, where the counter has not been written, so two
    // calls take it from nothing to 2.
    incrementUpdateAttemptCount();
    incrementUpdateAttemptCount();
    EXPECT_EQ(config().get<int32_t>("machine.updateAttemptCount", 0), 2);

    // A missing id yields an empty text and an error in the log, not a failure. This has to be
    // checked before the key is set below.
    EXPECT_EQ(getUpdateCorrelationId(), "");
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "[machine.telemetry.updateCorrelationId] is missing from ini file"), 1u);
    config().set("machine.telemetry.updateCorrelationId", "5d2c", ConfigScope::Machine);
    EXPECT_EQ(getUpdateCorrelationId(), "5d2c");
}

TEST_F(UpdaterUtils, UpdateSignatureAgainstOpenssl) {
    // The fixture makes only the ConfigSystem, so this test creates the ResourceManager itself and
    // destroys it at the end.
    auto& resources = Singleton<vel::foundation::ResourceManager>::create();
    const std::string url = "https://cdn.example.test/client/5.0.0.0.zip";
    updater_test::SigningKey key;
    const std::string good = key.sign(url);
    // Verified before the key is installed, so that a correct signature still fails and the error
    // names the absent resource.
    auto missing = verifyUpdateSignature(url, good);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "Resource :/publicKeys/clientUpdate.pub not found");

    key.install();
    EXPECT_TRUE(verifyUpdateSignature(url, good).isOk());
    EXPECT_TRUE(verifyUpdateSignature(url, key.sign(url, true)).isOk());
    // The signature covers the whole URL: one added character makes the same signature fail.
    EXPECT_TRUE(verifyUpdateSignature(url + "x", good).isError());
    auto notBase64 = verifyUpdateSignature(url, "***");
    ASSERT_TRUE(notBase64.isError());
    // Searches for part of the message, since only the base64 complaint matters here and not the
    // text around it.
    EXPECT_NE(notBase64.peekErrorUnchecked().find("Invalid base64 character"), std::string::npos);

    // Puts two bytes that are no key under the key's resource name. The signature that passed
    // above must now fail while the key is loaded, with a different error from the missing
    // resource.
    resources.addResource(kUpdateSignatureKeyResource, std::vector<uint8_t>{'n', 'o'});
    auto badKey = verifyUpdateSignature(url, good);
    ASSERT_TRUE(badKey.isError());
    EXPECT_EQ(badKey.peekErrorUnchecked(), "Failed to load verification key");
    Singleton<vel::foundation::ResourceManager>::destroy();
}

// The complete, valid update from which the tests below start. Both times carry a fraction of a
// second, so a conversion that keeps whole seconds only becomes visible in the results.
NewUpdateInfo minimumInfo() {
    NewUpdateInfo info;
    info.version = VersionInfo(5, 0, 0, 0);
    info.downloadUrl = "https://cdn.example.test/5.zip";
    info.signatureUrl = "https://cdn.example.test/5.zip.sig";
    info.installerUrl = "https://cdn.example.test/installer";
    info.updateType = update::UpdateType::Minimum;
    info.activationTime = vel::SystemTimePoint(std::chrono::microseconds(1'700'000'000'250'000));
    info.receivedTime = vel::SystemTimePoint(std::chrono::microseconds(1'700'000'100'999'999));
    info.hash = "aGFzaA==";
    return info;
}

TEST_F(UpdaterUtils, UpdateInfoKeyValueFormAndComparison) {
    const NewUpdateInfo info = minimumInfo();
    const vel::KVPs pairs = toKVPs(info);
    // All eight fields are set here, and each gives one pair.
    EXPECT_EQ(pairs.pairs.size(), 8u);
    EXPECT_EQ(pairs.get("updateType", ""), "minimum");
    EXPECT_EQ(pairs.get("version", ""), "5.0.0.0");
    EXPECT_EQ(pairs.get("activationTime", ""), "1700000000");
    // Seconds are cut off, not rounded: 1700000100.999999 is written as 1700000100.
    EXPECT_EQ(pairs.get("receivedTime", ""), "1700000100");
    auto back = newUpdateInfoFromKVPs(pairs);
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    // The round trip loses the fractions, so the comparison needs a copy with both times cut to
    // whole seconds.
    NewUpdateInfo expected = info;
    expected.activationTime = vel::SystemTimePoint(std::chrono::seconds(1'700'000'000));
    expected.receivedTime = vel::SystemTimePoint(std::chrono::seconds(1'700'000'100));
    EXPECT_TRUE(back.peekUnchecked().isSameAs(expected, 0));
    EXPECT_EQ(back.peekUnchecked().receivedTime, expected.receivedTime);
    EXPECT_FALSE(back.peekUnchecked().isSameAs(info, 0) && back.peekUnchecked().activationTime == info.activationTime);

    // Unset fields are left out, so a default object shrinks from eight pairs to one.
    EXPECT_EQ(toKVPs(NewUpdateInfo()).pairs.size(), 1u);

    NewUpdateInfo later = info;
    // The difference in received time counts in whole seconds: 10800.999999 s is still within a
    // tolerance of 10800, in either direction, while 10801 s is not.
    later.receivedTime = info.receivedTime + std::chrono::microseconds(10'800'999'999);
    EXPECT_TRUE(later.isSameAs(info, 10800));
    EXPECT_TRUE(info.isSameAs(later, 10800));
    later.receivedTime = info.receivedTime + std::chrono::seconds(10801);
    EXPECT_FALSE(later.isSameAs(info, 10800));
    // Restores the received time first, so that the hash is the only difference and no tolerance
    // can hide it.
    later = info;
    later.hash = "other";
    EXPECT_FALSE(later.isSameAs(info, 10800));

    struct Row {
        vel::KVPs pairs;
        const char* error;
    };
    // Each row gives the exact error. A missing type is reported like an empty one, and the
    // literal "unknown" is refused too, so that type cannot be read back from pairs.
    const Row rows[] = {
            {{}, "Empty KVP"},
            {{{"version", "5.0.0.0"}}, "Unknown update type value []"},
            {{{"updateType", "unknown"}, {"version", "5.0.0.0"}}, "Unknown update type value [unknown]"},
            {{{"updateType", "none"}}, "Version string is empty"},
            {{{"updateType", "none"}, {"version", "5.x"}}, "Invalid version[5.x]"},
    };
    for (const Row& row : rows) {
        auto got = newUpdateInfoFromKVPs(row.pairs);
        ASSERT_TRUE(got.isError()) << row.error;
        EXPECT_EQ(got.peekErrorUnchecked(), row.error);
    }
    // The type is accepted with a capital letter although toKVPs writes "minimum" in lower case,
    // and a two-part version is enough. An unreadable received time does not fail the call; it
    // leaves the default time point.
    auto sparse = newUpdateInfoFromKVPs({{"updateType", "Recommended"}, {"version", "1.0"}, {"receivedTime", "x"}});
    ASSERT_TRUE(sparse.isOk());
    EXPECT_EQ(sparse.peekUnchecked().updateType, update::UpdateType::Recommended);
    EXPECT_EQ(sparse.peekUnchecked().receivedTime, vel::SystemTimePoint());
}

TEST_F(UpdaterUtils, UpdateInfoValidity) {
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(NewUpdateInfo&);
        bool valid;
    };
    // Each row changes one aspect of the valid baseline. The activation time is required for
    // Minimum but not for Recommended, and the installer URL is optional. With type None the texts
    // may all be empty, but in no row is an update valid without a version or received time.
    const Row rows[] = {
            {"whole minimum", [](NewUpdateInfo&) {}, true},
            {"no installer needed", [](NewUpdateInfo& i) { i.installerUrl.clear(); }, true},
            {"minimum without activation", [](NewUpdateInfo& i) { i.activationTime = {}; }, false},
            {"recommended without activation",
             [](NewUpdateInfo& i) {
                 i.updateType = update::UpdateType::Recommended;
                 i.activationTime = {};
             },
             true},
            {"no hash", [](NewUpdateInfo& i) { i.hash.clear(); }, false},
            {"no signature url", [](NewUpdateInfo& i) { i.signatureUrl.clear(); }, false},
            {"no download url", [](NewUpdateInfo& i) { i.downloadUrl.clear(); }, false},
            {"none needs no texts",
             [](NewUpdateInfo& i) {
                 // The values are positional, so they must follow the member order of
                 // NewUpdateInfo. The new object is complete before it is assigned, so reading the
                 // old version and received time from i is fine.
                 i = NewUpdateInfo{i.version, "", "", "", update::UpdateType::None, {}, i.receivedTime, ""};
             },
             true},
            {"unknown type", [](NewUpdateInfo& i) { i.updateType = update::UpdateType::Unknown; }, false},
            {"no version", [](NewUpdateInfo& i) { i.version = {}; }, false},
            {"never received", [](NewUpdateInfo& i) { i.receivedTime = {}; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewUpdateInfo info = minimumInfo();
        row.change(info);
        EXPECT_EQ(info.isValid(), row.valid);
        // Valid and having an update are different: the None row is valid yet has no update, and
        // an invalid row never has one.
        EXPECT_EQ(info.hasUpdate(), row.valid && info.updateType != update::UpdateType::None);
    }
}

}  // namespace
