#include <vel/foundation/platform/PlatformUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// Sets a variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (mOld) {
            ::setenv(mName, mOld->c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    const char* mName;
    std::optional<std::string> mOld;
};

void makeBundle(const std::string& path, const std::string& id, const char* format) {
    std::filesystem::create_directories(path + "/Contents");
    const auto result = RunPython(R"(
import plistlib, sys
fmt = plistlib.FMT_XML if sys.argv[3] == "xml" else plistlib.FMT_BINARY
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"CFBundleIdentifier": sys.argv[2], "CFBundleVersion": "1.0"}, f, fmt=fmt)
)",
                                  {path + "/Contents/Info.plist", id, format});
    ASSERT_TRUE(result.ok()) << result.err;
}

}  // namespace

TEST(PlatformApplications, FindsBundlesByIdentifierInTheApplicationsFolders) {
    TempDir home;
    TempDir root;
    ScopedEnv homeVariable("HOME", home.path());
    ScopedEnv rootVariable("QUARN_MACHINE_ROOT", root.path());
    const std::string user = home / "Applications";
    const std::string machine = root / "Applications";
    makeBundle(user + "/Game.app", "com.example.game", "binary");
    makeBundle(user + "/Old.Trash.app", "com.example.old", "xml");
    makeBundle(machine + "/Game Copy.app", "com.example.game", "xml");
    makeBundle(machine + "/Tool.app", "com.example.tool", "xml");
    makeBundle(machine + "/Old.app", "com.example.old", "binary");
    std::filesystem::create_directories(machine + "/Empty.app/Contents");
    std::filesystem::create_directories(machine + "/Broken.app/Contents");
    WriteFile(machine + "/Broken.app/Contents/Info.plist", "not a list");
    WriteFile(machine + "/file.app", "x");

    struct Case {
        const char* id;
        std::string found;
    } cases[] = {
            {"com.example.game", user + "/Game.app"},  // the user's folder comes first
            {"com.example.tool", machine + "/Tool.app"},
            {"com.example.old", machine + "/Old.app"},  // the ".Trash" one is passed over
            {"com.example.GAME", ""},
            {"", ""},
    };
    for (const Case& c : cases) {
        const auto found = vel::PlatformUtils::findAppByBundleId(c.id);
        if (c.found.empty()) {
            ASSERT_TRUE(found.isError()) << c.id;
            EXPECT_EQ(found.peekErrorUnchecked(), std::string("unable to locate bundle with id=[") + c.id + "]");
        } else {
            ASSERT_TRUE(found.isOk()) << c.id;
            EXPECT_EQ(found.peekUnchecked(), c.found);
        }
    }

    // Without the user's folders the machine's still answer.
    std::filesystem::remove_all(user);
    EXPECT_EQ(vel::PlatformUtils::findAppByBundleId("com.example.game").unwrapUnchecked(), machine + "/Game Copy.app");
}
