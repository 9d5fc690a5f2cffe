/*
 * Runs the registry through a first registration, a replacement and refused input, in a temporary
 * folder named by environment variables. Each step builds on the entries left by the one before.
 */
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

// Points the registry at a temporary folder for the test's life.
struct RegistryHome {
    Quarn::Test::TempDir dir;
    // Sets both variables, because root and other users get their registry path from different
    // places.
    RegistryHome() {
        ::setenv("QUARN_MACHINE_ROOT", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    }
    ~RegistryHome() {
        ::unsetenv("QUARN_MACHINE_ROOT");
        ::unsetenv("XDG_DATA_HOME");
    }
};

TEST(BundleRegistry, RegisteringAgainReplacesTheLine) {
    RegistryHome home;
    const std::string path = vel::platform::bundleRegistryPath();
    EXPECT_EQ(path,
              ::geteuid() == 0 ? home.dir / "LaunchServices/registry" : home.dir / "quarn/LaunchServices/registry");
    // Nothing has been written yet: a missing file reads as no entries.
    EXPECT_TRUE(vel::platform::readBundleRegistry(path).empty());
    ASSERT_EQ(vel::platform::registerBundle("/opt/A.app", "com.example.a"), 0);
    ASSERT_EQ(vel::platform::registerBundle("/opt/B.app", "com.example.b"), 0);
    ASSERT_EQ(vel::platform::registerBundle("/opt/A.app", "com.example.a2"), 0);
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // A.app went in first but was registered again last, so it now follows B.app with its new
    // identifier.
    EXPECT_EQ(vel::platform::readBundleRegistry(path),
              (Entries{{"com.example.b", "/opt/B.app"}, {"com.example.a2", "/opt/A.app"}}));
    for (const auto& [bundle, id] : std::vector<std::pair<std::string, std::string>>{
                 {"", "x"}, {"/opt/C.app", ""}, {"/opt/C\n.app", "x"}, {"/opt/C.app", "a\tb"}})
        EXPECT_EQ(vel::platform::registerBundle(bundle, id), EINVAL);
    // The refused calls left the two entries alone.
    EXPECT_EQ(vel::platform::readBundleRegistry(path).size(), 2u);
    // No temporary file stays behind.
    const auto listing = Quarn::Test::RunShell("ls -A '" + path.substr(0, path.rfind('/')) + "'");
    // ls -A also lists dot files, so a leftover ".registry." file would show.
    EXPECT_EQ(listing.out, "registry\n");
}

}  // namespace
