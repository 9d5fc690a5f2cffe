/*
 * Runs the splash artwork cache's functions against real files and checks both what they return
 * and what they leave on disk. The fixture points XDG_DATA_HOME at a temporary directory of its
 * own, so the cache folder the tests inspect lies beneath it. Expected file names come from the
 * external sha256sum command, not from the cache's own code, so a change in naming shows up as a
 * failure. Several tests write, age or block files behind the cache's back to reach states that
 * store alone would not produce.
 */
#include <vel/apps/launchHelper/SplashArtworkCache.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace art = vel::apps::splashArtwork;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::AnyCatalogId;

// sha256sum decides what an id's file name is.
std::string sha256sum(const std::string& text) {
    // The text goes in on standard input. The output is 64 hex digits followed by a file name
    // marker, and the cut at 64 leaves the bare digest.
    const auto result = Quarn::Test::RunCommand({"sha256sum"}, text);
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out.substr(0, 64);
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Directory iteration has no promised order, so the names are sorted. An expected list must pass
// through sorted too, because the order of the digests in it is not evident from the ids.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return sorted(std::move(names));
}

// A view, not a copy: the pointer holds only while the string lives unchanged. A temporary such as
// bytesOf("NEW") lasts until the end of the full expression, which covers the call it is passed
// to.
const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

class SplashArtworkCache : public ::testing::Test {
protected:
    std::string folder() const { return mData.path() + "/Quarnworks/Quarn Desktop/SplashArtwork"; }

    // Uses EXPECT, since gtest's fatal ASSERT macros need a function returning void. After a
    // failed store the test goes on with an empty path.
    std::string storeOk(const std::string& id, const std::vector<std::string>& aliases, int32_t kind,
                        const std::string& extension, const std::string& bytes) {
        auto stored = art::store(id, aliases, kind, extension, bytesOf(bytes), bytes.size());
        EXPECT_TRUE(stored.isOk()) << (stored.isError() ? stored.peekErrorUnchecked() : "");
        return stored.isOk() ? stored.unwrapUnchecked() : std::string();
    }

    // Must stay declared before mDataHome, whose initializer calls mData.path(). Members are
    // destroyed in reverse, so the environment guard goes before the directory.
    Quarn::Test::TempDir mData{"splash-artwork"};
    Quarn::Test::ScopedEnv mDataHome{"XDG_DATA_HOME", mData.path()};
};

TEST_F(SplashArtworkCache, NamesAreTheSha256OfTheIdsAndAliasesHoldTheKey) {
    const std::string key = sha256sum("Origin.OFR.50.0001");
    const std::string path = storeOk("Origin.OFR.50.0001", {"alias-one", ""}, art::kKeyArt, ".jpg", "JPEGDATA");

    EXPECT_EQ(path, folder() + "/" + key + "-hero.jpg");
    EXPECT_EQ(ReadFile(path), "JPEGDATA");
    // The canonical id gets its alias too; an empty alias id is skipped.
    EXPECT_EQ(folderEntries(folder()), sorted({key + ".alias", sha256sum("alias-one") + ".alias", key + "-hero.jpg"}));
    // The alias file holds the 64 digits alone, with no newline after them.
    EXPECT_EQ(ReadFile(folder() + "/" + key + ".alias"), key);
    EXPECT_EQ(ReadFile(folder() + "/" + sha256sum("alias-one") + ".alias"), key);

    // Found under the canonical id, through the alias, and under an id's own hash without one.
    EXPECT_EQ(art::find("Origin.OFR.50.0001", art::kKeyArt), path);
    EXPECT_EQ(art::find("alias-one", art::kKeyArt), path);
    // The alias leads to the right key, but only key art was stored: each kind is looked up
    // separately.
    EXPECT_EQ(art::find("alias-one", art::kLogo), "");
    EXPECT_EQ(art::find("", art::kKeyArt), "");
    const std::string logo = storeOk("no-alias-file", {}, art::kLogo, ".png", "PNG");
    // With the alias file gone, only the id's own hash can lead find to the logo.
    std::filesystem::remove(folder() + "/" + sha256sum("no-alias-file") + ".alias");
    EXPECT_EQ(art::find("no-alias-file", art::kLogo), logo);
    EXPECT_EQ(logo, folder() + "/" + sha256sum("no-alias-file") + "-logo.png");
}

TEST_F(SplashArtworkCache, StoreRefusesBadInputWithoutWriting) {
    struct Case {
        std::string id;
        std::string extension;
        std::string bytes;
        std::string error;
    };
    // The extension must match exactly, dot and lower case included.
    const std::vector<Case> cases = {
            {"", ".jpg", "x", "Splash artwork requires a canonical ID and non-empty image data"},
            {"game", ".jpg", "", "Splash artwork requires a canonical ID and non-empty image data"},
            {"game", ".PNG", "x", "Unsupported splash artwork extension [.PNG]"},
            {"game", ".Jpg", "x", "Unsupported splash artwork extension [.Jpg]"},
            {"game", ".jpeg", "x", "Unsupported splash artwork extension [.jpeg]"},
            {"game", "jpg", "x", "Unsupported splash artwork extension [jpg]"},
    };
    for (const auto& c : cases) {
        // An alias is passed as well, so that a refused store could be caught leaving an alias
        // file behind.
        auto stored = art::store(c.id, {"alias"}, art::kKeyArt, c.extension, bytesOf(c.bytes), c.bytes.size());
        ASSERT_TRUE(stored.isError()) << c.extension;
        EXPECT_EQ(stored.peekErrorUnchecked(), c.error);
    }
    // Look-ups never make the folder; refused stores did not either.
    EXPECT_EQ(art::resolve({AnyCatalogId("game")}).keyArtPath, "");
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SplashArtworkCache, OneExtensionPerKindAndJpgIsPreferred) {
    const std::string jpg = storeOk("game", {}, art::kKeyArt, ".jpg", "J");
    // The new image has another file name, so nothing overwrites the .jpg: store has to remove it.
    const std::string png = storeOk("game", {}, art::kKeyArt, ".png", "P");
    EXPECT_FALSE(std::filesystem::exists(jpg));
    EXPECT_EQ(art::find("game", art::kKeyArt), png);

    // With both present (a writer of another version, say) find takes the .jpg.
    WriteFile(jpg, "J2");
    EXPECT_EQ(art::find("game", art::kKeyArt), jpg);
    // Storing .jpg again removes the .png.
    storeOk("game", {}, art::kKeyArt, ".jpg", "J3");
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_EQ(ReadFile(jpg), "J3");
}

TEST_F(SplashArtworkCache, ResolveTakesEachImageFromTheFirstIdThatHasIt) {
    const std::string firstLogo = storeOk("first", {}, art::kLogo, ".png", "L1");
    const std::string secondHero = storeOk("second", {}, art::kKeyArt, ".jpg", "H2");
    storeOk("third", {}, art::kKeyArt, ".jpg", "H3");
    storeOk("third", {}, art::kLogo, ".jpg", "L3");

    // "missing" has nothing, "first" only a logo and "second" only key art, so the two paths come
    // from different ids. "third" has both but comes too late for either.
    const auto paths = art::resolve(
            {AnyCatalogId("missing"), AnyCatalogId("first"), AnyCatalogId("second"), AnyCatalogId("third")});
    EXPECT_EQ(paths.keyArtPath, secondHero);
    EXPECT_EQ(paths.logoPath, firstLogo);
    const auto none = art::resolve({});
    EXPECT_EQ(none.keyArtPath, "");
    EXPECT_EQ(none.logoPath, "");
}

TEST_F(SplashArtworkCache, AnAliasThatIsNotAKeyCountsAsAbsent) {
    // Planted aliases that would lead out of the folder or to another game's files.
    const std::string own = storeOk("game", {}, art::kKeyArt, ".jpg", "OWN");
    // The target of the first planted alias. From the cache folder, "../../../x" climbs past
    // SplashArtwork, Quarn Desktop and Quarnworks to mData, and the "-hero.jpg" suffix completes
    // this name.
    WriteFile(mData / "x-hero.jpg", "OUTSIDE");
    const std::string other = storeOk("other", {}, art::kKeyArt, ".jpg", "OTHER");
    const std::string aliasFile = folder() + "/" + sha256sum("game") + ".alias";
    // Besides the two paths, the contents are near misses of a real key: one digit short (63), one
    // character too long (a newline), and in capitals. Only 64 lower-case hex digits count.
    for (const std::string& content : {std::string("../../../x"), std::string("../../etc/x"),
                                       sha256sum("other").substr(0, 63), sha256sum("other") + "\n", [] {
                                           std::string upper = sha256sum("other");
                                           std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                                           return upper;
                                       }()}) {
        WriteFile(aliasFile, content);
        // The fallback is the id's own hash, so a bad alias costs nothing when the image is stored
        // under that id.
        EXPECT_EQ(art::find("game", art::kKeyArt), own) << content;
    }
    // A well-formed key is followed.
    WriteFile(aliasFile, sha256sum("other"));
    // "game" still has its own image here, so this also shows that a valid alias goes before the
    // id's own hash.
    EXPECT_EQ(art::find("game", art::kKeyArt), other);
}

TEST_F(SplashArtworkCache, FreshnessFollowsTheFileClockAndTouch) {
    // Nothing is cached yet, and an absent image is never fresh.
    EXPECT_FALSE(art::isFresh("game", art::kKeyArt, 3600));
    const std::string path = storeOk("game", {}, art::kKeyArt, ".jpg", "J");
    EXPECT_TRUE(art::isFresh("game", art::kKeyArt, 3600));
    // The largest limit must not wrap to a negative or small age when it meets the file clock's
    // signed durations.
    EXPECT_TRUE(art::isFresh("game", art::kKeyArt, UINT64_MAX));

    // The limits are in seconds: an age of 48 hours lies beyond 3600 but within 72 * 3600 =
    // 259200.
    const auto old = std::filesystem::last_write_time(path) - std::chrono::hours(48);
    std::filesystem::last_write_time(path, old);
    EXPECT_FALSE(art::isFresh("game", art::kKeyArt, 3600));
    EXPECT_TRUE(art::isFresh("game", art::kKeyArt, 72 * 3600));

    art::touch("game", art::kKeyArt);
    // Compares with an hour's slack instead of expecting an exact time: touch has to make up more
    // than 47 of the 48 hours.
    EXPECT_GT(std::filesystem::last_write_time(path), old + std::chrono::hours(47));
    EXPECT_TRUE(art::isFresh("game", art::kKeyArt, 3600));
    art::touch("nothing-cached", art::kKeyArt);  // no file made
    EXPECT_EQ(art::find("nothing-cached", art::kKeyArt), "");
}

TEST_F(SplashArtworkCache, WriteFailuresAreReportedAndLeaveTheOldFile) {
    // The name built below mirrors the one writeCacheFile uses, target path, process id and
    // ".tmp", and has to change along with it.
    const std::string path = storeOk("game", {}, art::kKeyArt, ".jpg", "OLD");
    // A folder in the temporary file's place: it cannot be opened for writing.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    std::filesystem::create_directory(temporary);
    auto written = art::writeCacheFile(path, bytesOf("NEW"), 3);
    ASSERT_TRUE(written.isError());
    // rfind with position 0 matches only at the start, so this is a prefix test. The error number
    // after it is left open.
    EXPECT_EQ(written.peekErrorUnchecked().rfind("Unable to open temporary cache file [" + temporary + "], errorCode=[",
                                                 0),
              0u)
            << written.peekErrorUnchecked();
    EXPECT_EQ(ReadFile(path), "OLD");
    // The folder has to go, or it would block the next write as well.
    std::filesystem::remove(temporary);

    // A stale temporary file of an earlier failed write is replaced, not appended to.
    WriteFile(temporary, "STALE-AND-LONGER");
    // The stale text has 16 characters against the 3 of "NEW", so leftover bytes would show in the
    // content.
    ASSERT_TRUE(art::writeCacheFile(path, bytesOf("NEW"), 3).isOk());
    EXPECT_EQ(ReadFile(path), "NEW");
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // An alias that cannot be published ends store with the alias's id; the image stays.
    const std::string aliasFile = folder() + "/" + sha256sum("blocked") + ".alias";
    // A file cannot be renamed onto a folder, and the entry inside keeps a plain remove from
    // clearing the way.
    std::filesystem::create_directories(aliasFile + "/inside");
    const std::string image = "IMG";
    auto stored = art::store("game", {"blocked"}, art::kKeyArt, ".jpg", bytesOf(image), image.size());
    ASSERT_TRUE(stored.isError());
    EXPECT_EQ(stored.peekErrorUnchecked().rfind("Unable to write splash artwork alias [blocked]: Unable to publish "
                                                "cache file [" +
                                                        aliasFile + "], errorCode=[",
                                                0),
              0u)
            << stored.peekErrorUnchecked();
    // "IMG" instead of "NEW" shows that store writes the image before its aliases and does not
    // take it back when an alias fails.
    EXPECT_EQ(ReadFile(path), "IMG");
}

TEST_F(SplashArtworkCache, TwoProcessesWritingOneTargetLeaveOneWholeFile) {
    // The two contents differ in letter and in length, 262144 and 102407 bytes, so a mixed or cut
    // file equals neither.
    const std::string first(256 * 1024, 'A');
    const std::string second(100 * 1024 + 7, 'B');
    std::vector<pid_t> children;
    for (const std::string* bytes : {&first, &second}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child counts failures and reports them through its exit status, as gtest results
            // recorded in it would not reach the parent. Leaving by _exit skips destructors, so
            // the child does not remove the temporary directory that the parent still checks.
            int failures = 0;
            for (int i = 0; i < 200; ++i) {
                auto stored = art::store("shared-game", {"shared-alias"}, art::kKeyArt, ".jpg", bytesOf(*bytes),
                                         bytes->size());
                if (stored.isError()) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal fails here too, not just one with a non-zero exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::string key = sha256sum("shared-game");
    // Exactly three names: no temporary file of either process may be left over.
    EXPECT_EQ(folderEntries(folder()),
              sorted({key + ".alias", sha256sum("shared-alias") + ".alias", key + "-hero.jpg"}));
    const std::string content = ReadFile(folder() + "/" + key + "-hero.jpg");
    // Either writer may finish last, so both contents are accepted. A failure prints the size, not
    // the whole content.
    EXPECT_TRUE(content == first || content == second) << content.size();
    EXPECT_EQ(ReadFile(folder() + "/" + sha256sum("shared-alias") + ".alias"), key);
}

}  // namespace
