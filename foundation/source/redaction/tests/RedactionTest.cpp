#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::RecordingServices;

constexpr const char kSecret1[] = "s3cr3t";
constexpr const char kSecret2[] = "Hunter2";
constexpr const char kSerial[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// What the log writer does with every line.
std::string logPipeline(std::string_view text) { return obfuscateTokens(text, kSecret1, kSecret2); }

// What the telemetry manager does with every string parameter, here for the user bob.
std::string telemetryPipeline(std::string_view text) {
    std::string result = maskUserProfilePaths(text, buildFormattedUserProfileMasks("/home/bob"), kSerial);
    result = obfuscateTokens(result, kSecret1, kSecret2);
    result = maskTempFolderPaths(result);
    return maskGuiDomainIds(result);
}

struct Case {
    const char* text;
    const char* log;
    const char* telemetry;  // null: as the log pipeline gives it
};

const Case kCases[] = {
        // Clean text passes both unchanged.
        {"plain text 123, /usr/bin/env gui/ x eyJ Bearer", "plain text 123, /usr/bin/env gui/ x eyJ Bearer", nullptr},
        {"", "", nullptr},
        {"Authorization: Bearer abc.DEF-1_2,next", "Authorization: Bearer ####,next", nullptr},
        // Any case of the scheme: lower-case ones carry tokens too.
        {"authorization: bearer abc.def", "authorization: bearer ####", nullptr},
        {"BeArEr x1 and Bearer  y2", "BeArEr #### and Bearer  y2", nullptr},
        {"id=eyJhbGciOi.x-y_z rest", "id=#### rest", nullptr},
        {"prefixeyJabc=1", "prefix####=1", nullptr},
        {"?a=1&Auth_Password=p@ss:w0rd&b=2", "?a=1&Auth_Password=####&b=2", nullptr},
        {"AUTH_PASSWORD=x y AUTH_PASSWORD=z#k [auth_password=q]",
         "AUTH_PASSWORD=#### y AUTH_PASSWORD=####"
         "#k [auth_password=####]",
         nullptr},
        {"AUTH_PASSWORD=", "AUTH_PASSWORD=", nullptr},
        {"key s3cr3ts3cr3t and Hunter2, hunter2", "key ######## and ####, hunter2", nullptr},
        {"/var/folders/xy/abc123/T/file.tmp", "/var/folders/xy/abc123/T/file.tmp", "/var/folders/####/T/file.tmp"},
        {"/var/folders/ab/cd/T/x/T/y z", "/var/folders/ab/cd/T/x/T/y z", "/var/folders/####/T/y z"},
        {"launchctl print gui/501/com.x", "launchctl print gui/501/com.x", "launchctl print gui/####/com.x"},
        {"/home/bob/x /home/bob/y", "/home/bob/x /home/bob/y", "/home/####/x /home/####/y"},
        // Every user's name in a line, in any case.
        {"open /home/alice/a and /HOME/Bob/b", "open /home/alice/a and /HOME/Bob/b",
         "open /home/####/a and /home/####/b"},
        {"/home/bob/x and /home/bobby/y", "/home/bob/x and /home/bobby/y", "/home/####/x and /home/####/y"},
        {"cd /home/bob", "cd /home/bob", "cd /home/####"},
        // No name before the separator or a space: the rest of the line is the name.
        {"/home//x", "/home//x", "/home/####"},
        {"a /home/bob/x\nb\n", "a /home/bob/x\nb\n", "a /home/####/x\nb"},
        {"serial 0F1E2D3C4B5A69788796A5B4C3D2E1F0.", "serial 0F1E2D3C4B5A69788796A5B4C3D2E1F0.", "serial ####."},
};

TEST(Redaction, BothPipelines) {
    for (const Case& c : kCases) {
        EXPECT_EQ(logPipeline(c.text), c.log) << c.text;
        EXPECT_EQ(telemetryPipeline(c.text), c.telemetry != nullptr ? c.telemetry : c.log) << c.text;
    }
}

TEST(Redaction, ProfileMasks) {
    RecordingServices services;
    EXPECT_EQ(buildFormattedUserProfileMasks("/home/bob"),
              (std::vector<ProfilePathMask>{{"/home/", "/home/####", "/"}}));
    EXPECT_EQ(buildFormattedUserProfileMasks("/Users/alice/"),
              (std::vector<ProfilePathMask>{{"/Users/", "/Users/####", "/"}}));
    // root's /root: a mask of "/" would hide the first component of every absolute path.
    EXPECT_TRUE(buildFormattedUserProfileMasks("/root").empty());
    EXPECT_EQ(maskUserProfilePaths("/root/x /usr/y", buildFormattedUserProfileMasks("/root"), ""), "/root/x /usr/y");
    EXPECT_TRUE(services.logger.lines().empty());
    EXPECT_TRUE(buildFormattedUserProfileMasks("").empty());
    ASSERT_EQ(services.logger.lines().size(), 1u);
    EXPECT_EQ(services.logger.lines()[0].severity, vel::LogSeverity::DEBUG);
    EXPECT_EQ(services.logger.lines()[0].message, "Empty user profile, skipping obfuscating.");

    EXPECT_EQ(nameAfterPrefix("x /Users/bob/a b", "/users/", "/"), "bob");
    EXPECT_EQ(nameAfterPrefix("x /Users/bob b/a", "/Users/", "/"), "bob");
    EXPECT_EQ(nameAfterPrefix("x /Users/bob", "/Users/", "/"), "bob");
    EXPECT_EQ(applyProfileMask("open /Users/Alice/a and /users/alice/b", {"/Users/", "/Users/####", "/"}),
              "open /Users/####/a and /Users/####/b");
    EXPECT_EQ(applyProfileMasks("/a/x/1 /b/y/2", {{"/a/", "/a/####", "/"}, {"/b/", "/b/####", "/"}}),
              "/a/####/1 /b/####/2");
}

// The current user's folder and the machine id, as the platform layer gives them.
TEST(Redaction, PlatformProfileAndMachineId) {
    const std::string serial = vel::PlatformUtils::getMachineSerialNumber();
    if (!serial.empty()) {
        EXPECT_EQ(maskUserProfilePaths("id " + toUpper(serial) + " end"), "id #### end");
    }
    const std::string home = vel::PlatformUtils::getUserProfilePath();
    const std::string line = home + "/file";
    const bool masked = !buildFormattedUserProfileMasks(home).empty();
    EXPECT_EQ(maskUserProfilePaths(line) != line, masked) << home;
}

TEST(Redaction, MegabyteLineWithLongTokens) {
    const std::string token(200 * 1024, 'Q');
    std::string line;
    while (line.size() < 400 * 1024) line += "filler text / more; ";
    line += "Bearer " + token + " middle eyJ" + token + " AUTH_PASSWORD=" + token;
    while (line.size() < 1024 * 1024) line += " tail words";
    const std::string result = logPipeline(line);
    EXPECT_EQ(result.find("QQQQ"), std::string::npos);
    EXPECT_NE(result.find("Bearer #### middle #### AUTH_PASSWORD=#### tail"), std::string::npos);
    EXPECT_EQ(result.size(), line.size() - 3 * token.size() - 3 + 3 * 4);
    EXPECT_EQ(telemetryPipeline(line), result);
}

TEST(Redaction, ConcurrentPipelines) {
    std::vector<std::string> log, telemetry;
    for (const Case& c : kCases) {
        log.push_back(logPipeline(c.text));
        telemetry.push_back(telemetryPipeline(c.text));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < std::size(kCases); ++i) {
                    const bool viaLog = (round + t) % 2 == 0;
                    const std::string got = viaLog ? logPipeline(kCases[i].text) : telemetryPipeline(kCases[i].text);
                    if (got != (viaLog ? log[i] : telemetry[i])) ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The step a test makes fail.
std::string gFailingStep;

void failStep(std::string_view step) {
    if (step == gFailingStep) throw std::runtime_error("forced failure");
}

class RedactionFailure : public ::testing::Test {
protected:
    void SetUp() override { detail::setRedactionStepHookForTesting(&failStep); }
    void TearDown() override {
        detail::setRedactionStepHookForTesting(nullptr);
        gFailingStep.clear();
    }
    RecordingServices services;
};

TEST_F(RedactionFailure, SecretStepMasksTheWholeText) {
    for (const char* step : {"secret1", "secret2"}) {
        gFailingStep = step;
        EXPECT_EQ(logPipeline("user s3cr3t and Hunter2 here"), "####") << step;
    }
    EXPECT_TRUE(services.telemetry.events().empty());
}

TEST_F(RedactionFailure, PatternStepMasksTheTextAndReportsWithoutIt) {
    const std::string text = "visible-part Bearer tok3n";
    for (const char* step : {"token", "bearer", "authPassword", "tmpFilePath", "uid"}) {
        gFailingStep = step;
        EXPECT_EQ(telemetryPipeline(text), "####") << step;
    }
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 5u);
    const char* operations[] = {"token", "bearer", "authPassword", "tmpFilePath", "uid"};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].getTaxonomy(), "tkn.obfsct.erro");
        EXPECT_EQ(events[i].getParams(),
                  (nlohmann::json{{"operation", operations[i]}, {"exception", "forced failure"}, {"msg", "####"}}));
    }
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.severity, vel::LogSeverity::ERROR);
        EXPECT_EQ(line.message, "Failed to obfuscate tokens due to exception, Message: ####");
    }
}

TEST_F(RedactionFailure, ReportLineFailingAgainSendsNoFurtherReport) {
    // The log writer redacts the report's own line; that failing too must not recurse.
    services.logger.onLog = [] { (void)obfuscateTokens("x", "", ""); };
    gFailingStep = "token";
    EXPECT_EQ(obfuscateTokens("eyJabc", "", ""), "####");
    EXPECT_EQ(services.telemetry.events().size(), 1u);
    EXPECT_EQ(services.logger.lines().size(), 1u);
    services.logger.onLog = nullptr;
}

}  // namespace
