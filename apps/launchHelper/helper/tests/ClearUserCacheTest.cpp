// The per-user browser cache clearing over a real tree in a home of the test's own: what it
// keeps, what it removes, links that lead out of the cache, and a failing cookie listing.

#include <vel/apps/launchHelper/LaunchHelperComponent.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace vel::apps {
namespace {

namespace stdfs = std::filesystem;

// The files left under a folder, relative to it; links listed as links, never followed.
std::set<std::string> filesUnder(const std::string& folder) {
    std::set<std::string> files;
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(folder, error); !error && it != stdfs::end(it);
         it.increment(error)) {
        if (it->is_symlink() || !it->is_directory()) files.insert(stdfs::relative(it->path(), folder).string());
    }
    return files;
}

class CookieListingFails : public vel::foundation::KorvoUtilsImpl {
public:
    vel::Result<std::vector<std::string>, std::string> getBrowserCookiesPaths() override {
        return vel::makeError(std::string("Failed to check browser cookie directory: denied"));
    }
};

class ClearUserCache : public ::testing::Test {
protected:
    void SetUp() override {
        auto cef = vel::PlatformUtils::getCefPath();
        ASSERT_TRUE(cef.isOk());
        mCef = cef.unwrapUnchecked();
        while (mCef.size() > 1 && mCef.back() == '/') mCef.pop_back();
        ASSERT_EQ(mCef.compare(0, mDir.path().size(), mDir.path()), 0) << mCef;
        for (const char* file : {"2/a/LocalPrefs.json", "2/a/Local State", "2/a/Cache/data_0", "2/a/Default/Cookies",
                                 "2/a/Default/History", "2/a/BrowserCache/Network/Cookies", "2/b/LocalPrefs.json",
                                 "2/b/Preferences", "2/LocalPrefs.json", "GPUCache/index", "Local State"}) {
            const std::string path = mCef + "/" + file;
            stdfs::create_directories(stdfs::path(path).parent_path());
            Quarn::Test::WriteFile(path, file);
        }
        // A link to a folder outside the cache that looks like a profile folder.
        stdfs::create_directories(mDir / "outside");
        Quarn::Test::WriteFile(mDir / "outside/LocalPrefs.json", "outside");
        Quarn::Test::WriteFile(mDir / "outside/other", "outside");
        stdfs::create_directories(mDir / "outside/Default");
        Quarn::Test::WriteFile(mDir / "outside/Default/Cookies", "outside");
        ASSERT_EQ(::symlink((mDir / "outside").c_str(), (mCef + "/2/linked").c_str()), 0);
    }

    Quarn::Test::TempDir mDir{"launch-helper-cache"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / ".local/share"};
    Quarn::Test::ScopedEnv mConfig{"XDG_CONFIG_HOME", mDir / ".config"};
    Quarn::Test::ScopedEnv mCache{"XDG_CACHE_HOME", mDir / ".cache"};
    std::string mCef;
};

TEST_F(ClearUserCache, KeepsExactlyThePreferencesAndCookieStoresOfTheProfileFolders) {
    doClearUserCache();
    EXPECT_EQ(filesUnder(mCef), (std::set<std::string>{"2/a/LocalPrefs.json", "2/a/Local State", "2/a/Default/Cookies",
                                                       "2/a/BrowserCache/Network/Cookies", "2/b/LocalPrefs.json"}));
    // The link went as a link; what it led to is untouched.
    EXPECT_EQ(filesUnder(mDir / "outside"), (std::set<std::string>{"LocalPrefs.json", "other", "Default/Cookies"}));
}

TEST_F(ClearUserCache, WithoutTheCookieListingTheCookieStoresGoToo) {
    const auto failing = std::make_shared<CookieListingFails>();
    vel::PlatformUtils::setKorvoUtilsImpl(failing);
    doClearUserCache();
    vel::PlatformUtils::setKorvoUtilsImpl(nullptr);
    EXPECT_EQ(filesUnder(mCef),
              (std::set<std::string>{"2/a/LocalPrefs.json", "2/a/Local State", "2/b/LocalPrefs.json"}));
    EXPECT_EQ(filesUnder(mDir / "outside").size(), 3u);
}

TEST_F(ClearUserCache, AMissingCacheFolderIsLeftAlone) {
    stdfs::remove_all(mCef);
    doClearUserCache();
    EXPECT_FALSE(stdfs::exists(mCef));
}

}  // namespace
}  // namespace vel::apps
