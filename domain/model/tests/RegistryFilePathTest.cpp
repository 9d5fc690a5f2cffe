#include <vel/domain/model/RegistryFilePath.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using vel::domain::model::RegistryFilePath;
using vel::foundation::testing::AssertRecorder;

namespace {

template <class T>
std::string textOf(vel::Result<T, std::string> result) {
    if (result.isError()) return "error: " + result.unwrapErrorUnchecked();
    if constexpr (std::is_same_v<T, bool>) {
        return result.unwrapUnchecked() ? "true" : "false";
    } else {
        return result.unwrapUnchecked();
    }
}

}  // namespace

TEST(RegistryFilePath, ParsesTheTextForm) {
    struct Case {
        const char* text;
        const char* key;
        const char* subFolder;
        bool wellFormed;
        const char* asText;
    } cases[] = {
            {"[bundle.id.game]Contents/Data", "bundle.id.game", "Contents/Data", true, "[bundle.id.game]Contents/Data"},
            {"[bundle.id.game]/Contents", "bundle.id.game", "Contents", true, "[bundle.id.game]Contents"},
            {"[bundle.id.game]\\/\\Data", "bundle.id.game", "Data", true, "[bundle.id.game]Data"},
            {"[]", "", "", true, "[]"},
            {"", "", "", true, "[]"},
            {"[]Data", "", "Data", false, "[]Data"},
            {"[bundle.id.game]", "bundle.id.game", "", false, "[bundle.id.game]"},
            {"[bundle.id.game]/", "bundle.id.game", "", false, "[bundle.id.game]"},
            {"no brackets", "", " brackets", false, "[] brackets"},
            {"[id]../../etc", "id", "../../etc", false, "[id]../../etc"},
            {"[id]a/../../etc", "id", "a/../../etc", false, "[id]a/../../etc"},
            {"[id]a\\..\\b", "id", "a\\..\\b", false, "[id]a\\..\\b"},
            {"[id]..", "id", "..", false, "[id].."},
            {"[id]a..b/...", "id", "a..b/...", true, "[id]a..b/..."},
    };
    AssertRecorder asserts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        asserts.clear();
        EXPECT_EQ(RegistryFilePath::isValidText(c.text), c.wellFormed);
        const RegistryFilePath path(c.text);
        EXPECT_EQ(path.registryKey(), c.key);
        EXPECT_EQ(path.subFolder(), c.subFolder);
        EXPECT_EQ(path.toString(), c.asText);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), c.wellFormed ? 0u : 1u);
        if (!c.wellFormed) {
            EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
            EXPECT_EQ(reports[0].condition, "empty() || valid()");
            EXPECT_EQ(reports[0].function, "RegistryFilePath");
            EXPECT_EQ(reports[0].message, std::string("Unable to parse registry file path from [") + c.text + "]");
        }
    }

    asserts.clear();
    const RegistryFilePath fromParts("bundle.id.game", "\\\\/Data");
    EXPECT_EQ(fromParts.subFolder(), "Data");
    EXPECT_TRUE(fromParts.valid());
    EXPECT_EQ(fromParts, RegistryFilePath("[bundle.id.game]Data"));
    EXPECT_NE(fromParts, RegistryFilePath("[bundle.id.Game]Data"));
    EXPECT_TRUE(asserts.reports().empty());
    const RegistryFilePath keyOnly("bundle.id.game", "/");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message,
              "Unable to parse registry file path from registryKey[bundle.id.game], subFolder[/]");
    EXPECT_FALSE(keyOnly.valid());
}

TEST(RegistryFilePath, ResolvesThroughTheBundleLookup) {
    TempDir home;
    TempDir root;
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
    const bool hadDataHome = std::getenv("XDG_DATA_HOME") != nullptr;
    const std::string oldDataHome = hadDataHome ? std::getenv("XDG_DATA_HOME") : "";
    ::unsetenv("XDG_DATA_HOME");
    const std::string bundle = root / "Applications/Game.app";
    std::filesystem::create_directories(bundle + "/Contents/Data");
    const auto written = RunPython(R"(
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"CFBundleIdentifier": "bundle.id.game"}, f)
)",
                                   {bundle + "/Contents/Info.plist"});
    ASSERT_TRUE(written.ok()) << written.err;
    ASSERT_EQ(vel::platform::registerBundle(bundle, "bundle.id.game"), 0);
    // A file beside the bundle that a climbing sub-path would reach.
    Quarn::Test::WriteFile(root / "Applications/secret", "x");

    AssertRecorder asserts;
    const RegistryFilePath game("[bundle.id.game]Contents/Data");
    EXPECT_EQ(textOf(game.resolveKey()), bundle + "/");
    EXPECT_EQ(textOf(game.toPath()), bundle + "/Contents/Data");
    EXPECT_EQ(textOf(game.makePath("/Contents//Info.plist")), bundle + "/Contents/Info.plist");
    EXPECT_EQ(textOf(game.makePath("")), "error: Cannot make path with empty subpath");
    EXPECT_TRUE(game.exists());
    EXPECT_FALSE(RegistryFilePath("[bundle.id.game]Contents/Missing").exists());
    EXPECT_EQ(textOf(game.existsInBase(root.path())), "false");
    EXPECT_EQ(textOf(game.existsInBase(bundle)), "true");
    EXPECT_EQ(game.toPathFromBase("/base/"), "/base/Contents/Data");
    EXPECT_EQ(textOf(RegistryFilePath().existsInBase("")), "error: Could not make path []");
    EXPECT_EQ(textOf(RegistryFilePath("id", std::string(300, 'x')).existsInBase(root.path())),
              "error: Failed to check existence err=[36]");

    // An unknown key's error comes through unchanged; makePath's empty check needs no key.
    const RegistryFilePath unknown("[bundle.id.other]Contents");
    const std::string unknownError = "error: unable to locate bundle with id=[bundle.id.other]";
    EXPECT_EQ(textOf(unknown.resolveKey()), unknownError);
    EXPECT_EQ(textOf(unknown.toPath()), unknownError);
    EXPECT_EQ(textOf(unknown.makePath("x")), unknownError);
    EXPECT_EQ(textOf(unknown.makePath("")), "error: Cannot make path with empty subpath");
    EXPECT_FALSE(unknown.exists());
    EXPECT_TRUE(asserts.reports().empty());

    // Sub-paths that climb out of the bundle are refused by every join.
    const RegistryFilePath climbing("[bundle.id.game]../secret");
    EXPECT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(textOf(climbing.toPath()), "error: Sub-path [../secret] leaves its folder");
    EXPECT_FALSE(climbing.exists());
    EXPECT_EQ(textOf(climbing.existsInBase(bundle)), "error: Sub-path [../secret] leaves its folder");
    EXPECT_EQ(climbing.toPathFromBase(bundle), "");
    EXPECT_EQ(textOf(game.makePath("Contents/../../secret")),
              "error: Sub-path [Contents/../../secret] leaves its folder");
    EXPECT_EQ(textOf(game.makePath("../../etc")), "error: Sub-path [../../etc] leaves its folder");

    ::setenv("HOME", oldHome.c_str(), 1);
    ::unsetenv("QUARN_MACHINE_ROOT");
    if (hadDataHome) ::setenv("XDG_DATA_HOME", oldDataHome.c_str(), 1);
}
