#include <vel/domain/model/ownership/InstallOwner.h>

#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vel::domain::model::ownership;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::LogSeverity;
using vel::foundation::testing::RecordingServices;

std::vector<std::string> errorLines(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::ERROR) lines.push_back(line.message);
    }
    return lines;
}

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

struct MarkerCase {
    const char* name;
    std::optional<std::string> storeFile;  // the text of "QuarnStore.ini", none: no file
    bool steamFile;
    PlatformType owner;
    // Other entries to create: a trailing '/' makes a folder.
    std::vector<std::string> extra = {};
};

TEST(InstallOwner, MarkersDecideTheOwner) {
    const std::vector<MarkerCase> cases = {
            {"no markers", std::nullopt, false, PlatformType::Quarn},
            {"epic belongs to the client", "StoreName=EPIC\n", false, PlatformType::Quarn},
            {"ambrel over a vdf", "StoreName=ambrel\n", true, PlatformType::Quarn},
            {"trimmed key and value", " StoreName = Steam \n", false, PlatformType::Steam},
            {"xbox over a vdf", "StoreName=xbox\n", true, PlatformType::Microsoft},
            {"xbox among other lines", "# StoreName=steam\nVersion=3\r\nStoreName=XBox\n", false,
             PlatformType::Microsoft},
            {"key in another case falls back", "storename=xbox\n", true, PlatformType::Steam},
            {"key in another case, no vdf", "storename=xbox\n", false, PlatformType::Quarn},
            {"unknown store beside a vdf", "StoreName=Gog\n", true, PlatformType::Steam},
            {"unknown store alone", "StoreName=Gog\n", false, PlatformType::Quarn},
            {"empty store name", "StoreName=\n", true, PlatformType::Steam},
            {"commented store name", "#StoreName=xbox\n", true, PlatformType::Steam},
            {"empty store file", "", false, PlatformType::Quarn},
            {"vdf alone", std::nullopt, true, PlatformType::Steam},
            {"marker names are case-sensitive",
             std::nullopt,
             false,
             PlatformType::Quarn,
             {"quarnstore.ini", "InstallScript.vdf"}},
            {"folders are not markers",
             std::nullopt,
             false,
             PlatformType::Quarn,
             {"QuarnStore.ini/", "installScript.vdf/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.storeFile) WriteFile(dir / "QuarnStore.ini", *c.storeFile);
        if (c.steamFile) WriteFile(dir / "installScript.vdf", "\"installscript\"\n{\n}\n");
        for (const auto& entry : c.extra) {
            if (entry.back() == '/') {
                makeDir(dir / entry.substr(0, entry.size() - 1));
            } else {
                WriteFile(dir / entry, "StoreName=xbox\n");
            }
        }
        RecordingServices services;
        EXPECT_EQ(detectInstallOwner(dir.path()), c.owner);
        EXPECT_TRUE(errorLines(services).empty());
    }
}

TEST(InstallOwner, PathsThatNameNoFolderGiveNull) {
    TempDir dir;
    WriteFile(dir / "file", "StoreName=steam\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"", "Cannot detect install owner without a valid install path []"},
            {dir / "file", "Could not access game install directory [" + (dir / "file") + "]"},
            {dir / "missing", "Could not access game install directory [" + (dir / "missing") + "]"},
    };
    for (const auto& [path, line] : cases) {
        SCOPED_TRACE(path);
        RecordingServices services;
        EXPECT_EQ(detectInstallOwner(path), PlatformType::Null);
        EXPECT_EQ(errorLines(services), std::vector<std::string>{line});
    }
}

constexpr const char* kChildVariable = "QUARN_INSTALL_OWNER_PATH";

// The body of the child UnreadableStoreFileAsAnotherUser starts: detects the owner of the folder
// the variable names and prints it with the error lines logged meanwhile.
class InstallOwnerChild : public ::testing::Test {
public:
    void TestBody() override {
        RecordingServices services;
        const PlatformType owner = detectInstallOwner(std::getenv(kChildVariable));
        std::cout << "owner=" << toString(owner) << "\n";
        for (const auto& line : errorLines(services)) std::cout << "error=" << line << "\n";
    }
};

// Registered only in the child, so the test list never shows it.
[[maybe_unused]] const bool kChildRegistered = [] {
    if (std::getenv(kChildVariable) == nullptr) return false;
    ::testing::RegisterTest("InstallOwnerChild", "DetectAndPrint", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new InstallOwnerChild; });
    return true;
}();

// A store file the user cannot read is logged and the detection goes on with the Steam marker.
TEST(InstallOwner, UnreadableStoreFileAsAnotherUser) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string install = dir / "Game";
    makeDir(install);
    const std::string storeFile = install + "/QuarnStore.ini";
    WriteFile(storeFile, "StoreName=xbox\n");
    ASSERT_EQ(::chown(storeFile.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(storeFile.c_str(), 0600), 0);
    WriteFile(install + "/installScript.vdf", "");
    ASSERT_EQ(::chmod((install + "/installScript.vdf").c_str(), 0644), 0);

    // Readable, the store file decides.
    EXPECT_EQ(detectInstallOwner(install), PlatformType::Microsoft);

    const auto result = nobody.Run({"env", std::string(kChildVariable) + "=" + install, nobody.program(),
                                    "--gtest_filter=InstallOwnerChild.*"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\nowner=STEAM\n"), std::string::npos) << result.out;
    const std::string error = "\nerror=Unable to open file: [" + storeFile + "] ! ";
    EXPECT_NE(result.out.find(error), std::string::npos) << result.out;
}

TEST(InstallOwner, ExpectedOwnersAndMatches) {
    using P = PlatformType;
    const auto outside = static_cast<P>(9);
    const std::vector<P> owners = {P::Null, P::Quarn, P::Steam, P::Epic, P::Microsoft, P::Luna, outside};
    struct Row {
        P platform;
        P expected;
        // Whether each owner above (in that order) suits the platform.
        std::vector<bool> matches;
    };
    const std::vector<Row> rows = {
            //                 owner: NULL   QUARN  STEAM  EPIC   MSFT   LUNA   9
            {P::Null, P::Null, {true, false, false, false, false, false, false}},
            {P::Quarn, P::Quarn, {false, true, false, false, true, false, false}},
            {P::Steam, P::Steam, {false, false, true, false, false, false, false}},
            {P::Epic, P::Quarn, {false, true, false, false, false, false, false}},
            {P::Microsoft, P::Quarn, {false, true, false, false, true, false, false}},
            {P::Luna, P::Quarn, {false, true, false, false, false, false, false}},
            {outside, P::Null, {true, false, false, false, false, false, false}},
            {static_cast<P>(-1), P::Null, {true, false, false, false, false, false, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.platform));
        EXPECT_EQ(expectedInstallOwner(row.platform), row.expected);
        for (size_t i = 0; i < owners.size(); ++i) {
            EXPECT_EQ(ownerMatchesPlatform(owners[i], row.platform), row.matches[i])
                    << "owner " << static_cast<int>(owners[i]);
        }
    }
}

}  // namespace
