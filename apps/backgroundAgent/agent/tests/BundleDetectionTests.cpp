// Bundle detection over a registry of the test's own: what the install check finds is reported,
// a named path is registered only inside the install folder, and every refusal says why.

#include <vel/apps/backgroundAgent/BundleDetection.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps::test {
namespace {

namespace content = vel::domain::messages::content;
using vel::LogSeverity;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::BGSBundleInfo;
using vel::domain::model::content::DetectedBundle;
using vel::foundation::utils::Singleton;

class BundleDetection : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<vel::config::ConfigSystem>::create();
        games = vel::PlatformUtils::getDefaultGamesPath();
        while (games.size() > 1 && games.back() == '/') games.pop_back();
        ASSERT_EQ(games.rfind(dir.path() + "/", 0), 0u) << games;
        std::filesystem::create_directories(games);
        std::filesystem::create_directories(dir / "elsewhere");
    }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }

    // A bundle folder whose Info.plist names the identifier.
    static std::string bundle(const std::string& path, const std::string& identifier) {
        std::filesystem::create_directories(path + "/Contents");
        Quarn::Test::WriteFile(path + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>" +
                                       identifier + "</string></dict></plist>\n");
        return path;
    }
    static BGSBundleInfo entry(const std::string& software, const std::string& key, const std::string& path) {
        return {SoftwareId(software), RegistryFilePath(key, "Contents"), path};
    }
    static std::vector<std::pair<std::string, std::string>> registry() {
        return vel::platform::readBundleRegistry(vel::platform::bundleRegistryPath());
    }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines())
            if (line.severity == LogSeverity::ERROR) found.push_back(line.message);
        return found;
    }

    Quarn::Test::TempDir dir{"agent-bundles"};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", dir / "machine"};
    Quarn::Test::ScopedEnv home{"HOME", dir / "home"};
    Quarn::Test::ScopedEnv dataHome{"XDG_DATA_HOME", dir / "home/.local/share"};
    Quarn::Test::ScopedEnv configHome{"XDG_CONFIG_HOME", dir / "home/.config"};
    vel::foundation::testing::RecordingServices services;
    std::string games;
};

// Resolved with no path: reported. A path and no resolution: registered. Both or neither:
// skipped. One answer in request order, an empty one for an empty request.
TEST_F(BundleDetection, EachEntryIsReportedRegisteredOrSkippedInOrder) {
    const std::string found = bundle(games + "/Found.app", "com.found");
    ASSERT_EQ(vel::platform::registerBundle(found, "com.found"), 0);
    const std::string named = bundle(games + "/Named.app", "com.named");
    const std::string resolved =
            vel::domain::model::RegistryFilePath("com.found", "Contents").resolveKey().unwrapUnchecked();

    content::DetectBundles request;
    request.bundles = {entry("S1", "com.found", ""), entry("S2", "com.named", named), entry("S3", "com.found", named),
                       entry("S4", "com.none", ""), entry("S5", "com.found", "")};
    const auto answer = detectBundles(request);
    EXPECT_EQ(answer.detectedBundles,
              (std::vector<DetectedBundle>{{SoftwareId("S1"), resolved}, {SoftwareId("S5"), resolved}}));
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Detected bundle software=[S1]. " + resolved), 1u);
    EXPECT_EQ(logged(LogSeverity::INFO,
                     "Detected bundle [" + named + "] for softwareId=[S2]. Registering with launch services."),
              1u);
    EXPECT_EQ(logged(LogSeverity::INFO, "Succesfully registered softwareId=[S2] with launch services."), 1u);
    EXPECT_TRUE(errors().empty());
    const auto registered = registry();
    EXPECT_EQ(registered,
              (std::vector<std::pair<std::string, std::string>>{{"com.found", found}, {"com.named", named}}));
    // Nothing was said of the skipped ones (their ids in brackets: the temporary folder's
    // random name may hold the letters).
    for (const auto& line : services.logger.lines()) {
        EXPECT_EQ(line.message.find("[S3]"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("[S4]"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(detectBundles({}).detectedBundles.empty());
}

// A named path the install check did not find is outside input: each of these is refused with
// its reason, and the registry stays as it was.
TEST_F(BundleDetection, APathOutsideTheInstallFolderOrNotTheEntrysBundleIsRefused) {
    const std::string good = bundle(games + "/Good.app", "com.good");
    const std::string outside = bundle(dir / "elsewhere/Out.app", "com.out");
    std::filesystem::create_symlink(outside, games + "/Linked.app");
    std::filesystem::create_symlink(dir / "elsewhere", games + "/linkdir");
    bundle(dir / "elsewhere/Deep.app", "com.deep");
    const std::string inner = bundle(games + "/Inner.app", "com.inner");
    std::filesystem::create_symlink(inner, games + "/InnerLink.app");
    Quarn::Test::WriteFile(games + "/File.app", "not a folder");
    struct Row {
        std::string path;
        std::string key;
        std::string reason;
    };
    const Row rows[] = {
            {outside, "com.out", "Bundle path [" + outside + "] is outside the install folder [" + games + "]"},
            {games + "/Linked.app", "com.out", "Bundle path [" + games + "/Linked.app] is outside the install folder"},
            {games + "/linkdir/Deep.app", "com.deep",
             "Bundle path [" + games + "/linkdir/Deep.app] is outside the install folder"},
            // A link that stays inside is refused all the same.
            {games + "/InnerLink.app", "com.inner",
             "Bundle path [" + games + "/InnerLink.app] passes through the link [" + games + "/InnerLink.app]"},
            {games + "/../elsewhere/Out.app", "com.out", "Bundle path [" + games + "/../elsewhere/Out.app] is outside"},
            {"Quarn Games/Good.app", "com.good", "Bundle path [Quarn Games/Good.app] is not absolute"},
            {good, "com.other", "Bundle [" + good + "] is identified as [com.good], not [com.other]"},
            {games + "/Missing.app", "com.missing", "Bundle path does not exists [" + games + "/Missing.app]"},
            {games + "/File.app", "com.file", "Bundle path [" + games + "/File.app] is no folder"},
    };
    for (const auto& row : rows) {
        services.logger.clear();
        content::DetectBundles request;
        request.bundles = {entry("SW", row.key, row.path)};
        EXPECT_TRUE(detectBundles(request).detectedBundles.empty());
        const auto lines = errors();
        ASSERT_EQ(lines.size(), 1u) << row.path;
        const std::string prefix = "Could not register bundle for softwareId=[SW]. ";
        EXPECT_EQ(lines[0].rfind(prefix + row.reason, 0), 0u) << lines[0];
        EXPECT_EQ(logged(LogSeverity::INFO, "Succesfully registered softwareId=[SW] with launch services."), 0u);
    }
    EXPECT_TRUE(registry().empty());
}

// "machine.downloadInPlaceDir" names the install folder in place of the games folder.
TEST_F(BundleDetection, TheConfiguredInstallFolderReplacesTheGamesFolder) {
    const std::string other = dir / "library";
    std::filesystem::create_directories(other);
    Singleton<vel::config::ConfigSystem>::getMutable().set("machine.downloadInPlaceDir", other + "/",
                                                           vel::config::ConfigScope::Machine);
    EXPECT_EQ(bundleInstallRoot(), other);
    const std::string there = bundle(other + "/There.app", "com.there");
    const std::string games_ = bundle(games + "/Games.app", "com.games");
    content::DetectBundles request;
    request.bundles = {entry("A", "com.there", there), entry("B", "com.games", games_)};
    EXPECT_TRUE(detectBundles(request).detectedBundles.empty());
    EXPECT_EQ(registry(), (std::vector<std::pair<std::string, std::string>>{{"com.there", there}}));
    EXPECT_EQ(errors().size(), 1u);
}

}  // namespace
}  // namespace vel::apps::test
