// The local side of a sync: content keys and snapshot ids against python's hashlib, the file
// selection with its links, path variables both ways, and the sync counter.

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cloudsync/LocalState.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

std::set<std::string> sorted(const std::unordered_set<std::string>& paths) { return {paths.begin(), paths.end()}; }

class LocalStateTest : public ::testing::Test {
protected:
    // The criteria without platform folders: tests fill the rules directly.
    static SaveFileCriteria criteria() {
        SaveFileCriteria made("<saveFileCriteria/>", "", nullptr);
        made.pathSubstituter = PathSubstituter(std::vector<PathVariable>{});
        return made;
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    std::vector<std::string> events(const std::string& taxonomy) const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams().dump());
        }
        return found;
    }
    size_t logged(vel::LogSeverity severity) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity;
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-cloudsync-local"};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", dir.path()};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

// python's view of a set of files: "md5 of the sorted raw digests, base64" and each file's key.
std::string pythonSnapshot(const std::vector<std::string>& files) {
    std::vector<std::string> args = files;
    const auto result = Quarn::Test::RunPython(R"PY(
import base64, hashlib, os, sys
digests = sorted(hashlib.md5(open(p, 'rb').read()).digest() for p in sys.argv[1:])
print(base64.b64encode(hashlib.md5(b''.join(digests)).digest()).decode())
for p in sys.argv[1:]:
    data = open(p, 'rb').read()
    print('%d-%s %s' % (len(data), hashlib.md5(data).hexdigest(), base64.b64encode(hashlib.md5(data).digest()).decode()))
)PY",
                                               args);
    EXPECT_TRUE(result.ok()) << result.err;
    return result.out;
}

std::string describe(const FilesMap& map) {
    std::vector<std::string> lines;
    for (const auto& [key, file] : map) {
        for (size_t i = 0; i < file.localPaths.size(); ++i) lines.push_back(key + " " + file.md5);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST_F(LocalStateTest, TheSnapshotIdAndTheKeysMatchPython) {
    WriteFile(path("a.sav"), "hello");
    WriteFile(path("b.sav"), std::string("\x80\x00\xff world", 9));
    WriteFile(path("c.sav"), "hello");
    for (int i = 0; i < 6; ++i)
        WriteFile(path("n" + std::to_string(i)), std::string(1 + i, static_cast<char>(0x7f + i)));
    std::vector<std::string> files = {path("a.sav"), path("b.sav"), path("c.sav")};
    for (int i = 0; i < 6; ++i) files.push_back(path("n" + std::to_string(i)));

    const FilesMap map = buildFilesMap({files.begin(), files.end()});
    const File& hello = map.at("5-5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(hello.href, "content/5-5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(hello.localPaths.size(), 2u);
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(hello.localPaths[0].lastModified, static_cast<int64_t>(info.st_mtime));
    EXPECT_EQ(hello.localPaths[0].created, static_cast<int64_t>(info.st_ctime));

    const std::string python = pythonSnapshot(files);
    const std::string id = calculateSnapshotId(map).get();
    EXPECT_EQ(python.substr(0, python.find('\n')), id);
    std::vector<std::string> pythonKeys = Quarn::Test::Lines(python.substr(python.find('\n') + 1));
    std::sort(pythonKeys.begin(), pythonKeys.end());
    std::string expected;
    for (const auto& line : pythonKeys) expected += line + "\n";
    EXPECT_EQ(describe(map), expected);

    // Renamed: the same id. One byte flipped: another one.
    std::filesystem::rename(files[1], path("renamed"));
    files[1] = path("renamed");
    EXPECT_EQ(calculateSnapshotId(buildFilesMap({files.begin(), files.end()})).get(), id);
    WriteFile(path("renamed"), std::string("\x80\x00\xfe world", 9));
    EXPECT_NE(calculateSnapshotId(buildFilesMap({files.begin(), files.end()})).get(), id);

    EXPECT_EQ(calculateSnapshotId({}).get(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    FilesMap broken = map;
    broken["x"] = File{1, "content/x", "not*base64", {{"p", 0, 0}}};
    EXPECT_EQ(calculateSnapshotId(broken).get(), id) << "an md5 that is not base64 is left out";
    EXPECT_EQ(logged(vel::LogSeverity::ERROR), 1u);
}

TEST_F(LocalStateTest, TheSelectionTakesRegularFilesTheRulesNameAndNoLinks) {
    const std::string saves = path("saves/");
    std::filesystem::create_directories(saves + "sub");
    std::filesystem::create_directories(path("elsewhere"));
    WriteFile(saves + "slot1.sav", "1");
    WriteFile(saves + "Slot2.SAV", "2");
    WriteFile(saves + "slot3.tmp", "3");
    WriteFile(saves + "skip.sav", "4");
    WriteFile(saves + "notes.txt", "5");
    WriteFile(saves + "sub/deep.sav", "6");
    WriteFile(path("elsewhere/outside.sav"), "7");
    WriteFile(path("secret"), "root only");
    ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("secret"), saves + "link.sav");
    std::filesystem::create_directory_symlink(path("elsewhere"), saves + "linked");
    std::filesystem::create_directory_symlink(saves, path("savesLink"));

    for (const std::string& root : {saves, path("savesLink/")}) {
        SCOPED_TRACE(root);
        SaveFileCriteria rules = criteria();
        rules.rootFolders = {root};
        rules.includeRules = {{root, root + "*.SAV"}, {root, root + "notes.doc"}};
        rules.excludeRules = {{root, "*/SKIP*"}};
        rules.ignoredExtensions = {".tmp", ".sav2"};
        EXPECT_EQ(sorted(findFilesToSync(rules, true)),
                  (std::set<std::string>{root + "Slot2.SAV", root + "slot1.sav", root + "sub/deep.sav"}));
        EXPECT_EQ(sorted(findFilesToSync(rules, false)),
                  (std::set<std::string>{root + "Slot2.SAV", root + "slot1.sav"}));

        // A whole-folder rule and an ignored extension; the extension is compared with case.
        rules.includeRules = {{root, "*"}};
        rules.excludeRules = {};
        rules.ignoredExtensions = {".tmp", ".SAV"};
        EXPECT_EQ(sorted(findFilesToSync(rules, true)),
                  (std::set<std::string>{root + "notes.txt", root + "skip.sav", root + "slot1.sav",
                                         root + "sub/deep.sav"}));
    }
    SaveFileCriteria missing = criteria();
    missing.rootFolders = {path("absent/")};
    missing.includeRules = {{path("absent/"), "*"}};
    EXPECT_TRUE(findFilesToSync(missing, true).empty());
    EXPECT_TRUE(findFilesToSync(criteria(), true).empty());
}

// Run by the next test as the user 65534: the keys of the files of CLOUDSYNC_KEYS_OF.
TEST_F(LocalStateTest, DISABLED_PrintKeysOfTheFolder) {
    const char* folder = std::getenv("CLOUDSYNC_KEYS_OF");
    ASSERT_NE(folder, nullptr);
    const std::string base(folder);
    for (const auto& [key, file] : buildFilesMap({base + "/open.sav", base + "/private.sav", base + "/gone.sav"})) {
        std::printf("KEY %s %s\n", key.c_str(), file.localPaths.at(0).path.c_str());
    }
}

TEST_F(LocalStateTest, AFileTheUserCannotReadGetsAKeyWithoutDigestAndAVanishedOneSizeMinusOne) {
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    WriteFile(path("open.sav"), "12345678");
    WriteFile(path("private.sav"), "123456789");
    ASSERT_EQ(::chmod(path("open.sav").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(path("private.sav").c_str(), 0600), 0);
    const auto run =
            nobody.Run({"env", "CLOUDSYNC_KEYS_OF=" + dir.path(), nobody.program(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=LocalStateTest.DISABLED_PrintKeysOfTheFolder"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("KEY 8-25d55ad283aa400af464c76d713c07ad " + path("open.sav") + "\n"), std::string::npos)
            << run.out;
    EXPECT_NE(run.out.find("KEY 9- " + path("private.sav") + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("KEY 18446744073709551615- " + path("gone.sav") + "\n"), std::string::npos) << run.out;
}

TEST_F(LocalStateTest, PathVariablesExpandAndShrinkInsideTheirFolders) {
    const std::string home = path("home/");
    const PathSubstituter substituter(
            std::vector<PathVariable>{{"%Home%", home}, {"%InstallDir%", home + "Games/One/"}, {"%Library%", ""}});
    EXPECT_EQ(substituter.variables().front().name, "%InstallDir%");
    struct Case {
        std::string variablePath;
        std::string expanded;  // empty: refused
    };
    const std::vector<Case> cases = {
            {"%Home%/Documents/Game/", home + "Documents/Game/"},
            {"%home%/Documents/Game/", home + "Documents/Game/"},
            {"%Home%", home},
            {"%Home%/a/../b.sav", home + "b.sav"},
            {"%InstallDir%/save.dat", home + "Games/One/save.dat"},
            {"%Home%/../../etc/x", ""},
            {"%Home%/..", ""},
            {"%Home%/a/../..", ""},
            {"%InstallDir%/../Two/x", ""},
            {"%Home%x/a", ""},
            {"%Library%/Game/save.dat", ""},
            {"%Unknown%/a", ""},
            {"/etc/passwd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variablePath);
        const auto expanded = substituter.expand(c.variablePath);
        if (c.expanded.empty()) {
            ASSERT_FALSE(expanded.isOk()) << expanded.peekUnchecked();
            EXPECT_EQ(expanded.peekErrorUnchecked(),
                      "Failed to expand path variable in the given path: " + c.variablePath);
        } else {
            ASSERT_TRUE(expanded.isOk()) << expanded.peekErrorUnchecked();
            EXPECT_EQ(expanded.peekUnchecked(), c.expanded);
        }
    }

    File file{3,
              "content/3-x",
              "",
              {{home + "Games/One/save.dat", 1, 2}, {home + "notes/a.txt", 3, 4}, {"/etc/x", 5, 6}}};
    const File original = file;
    convertFilePaths(file, substituter, PathConversion::Shrink);
    EXPECT_EQ(file.localPaths[0], (LocalPath{"%InstallDir%/save.dat", 1, 2}));
    EXPECT_EQ(file.localPaths[1], (LocalPath{"%Home%/notes/a.txt", 3, 4}));
    EXPECT_EQ(file.localPaths[2], original.localPaths[2]);
    EXPECT_EQ(
            events("game.cloud.warn"),
            std::vector<std::string>{
                    R"({"estr":"failed to shrink path","extra_ctx":"error:[Failed to replace given path with path variable: /etc/x] path:[/etc/x]"})"});
    file.localPaths.pop_back();
    convertFilePaths(file, substituter, PathConversion::Expand);
    EXPECT_EQ(file.localPaths, (std::vector<LocalPath>{original.localPaths[0], original.localPaths[1]}));
    EXPECT_EQ(logged(vel::LogSeverity::WARN), 1u);

    File remote{3, "content/3-x", "", {{"%Home%/../../etc/x", 0, 0}}};
    convertFilePaths(remote, substituter, PathConversion::Expand);
    EXPECT_EQ(remote.localPaths[0].path, "%Home%/../../etc/x");
    EXPECT_EQ(logged(vel::LogSeverity::WARN), 2u);
    EXPECT_EQ(events("game.cloud.warn").size(), 2u);
    EXPECT_EQ(
            events("game.cloud.warn").back(),
            R"({"estr":"failed to expand remote path","extra_ctx":"error:[Failed to expand path variable in the given path: %Home%/../../etc/x] path:[%Home%/../../etc/x]"})");
}

class ConsoleUser65534 : public vel::foundation::KorvoUtilsOsxImpl {
public:
    vel::Result<uint32_t, std::string> getConsoleUserId() override { return vel::makeOk(uint32_t{65534}); }
};

TEST_F(LocalStateTest, ARootServiceNamesTheConsoleUsersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a root service takes the console user's folders";
    const passwd* account = ::getpwuid(65534);
    ASSERT_NE(account, nullptr);
    std::string home = account->pw_dir;
    if (home.back() != '/') home += '/';
    const auto consoleUser = std::make_shared<ConsoleUser65534>();
    vel::PlatformUtils::setKorvoUtilsOsxImpl(consoleUser);
    const SaveFileCriteria made("<saveFileCriteria/>", "/games/one/", nullptr);
    vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
    std::map<std::string, std::string> found;
    for (const auto& variable : made.pathSubstituter.variables()) found[variable.name] = variable.path;
    EXPECT_EQ(found["%Home%"], home);
    EXPECT_EQ(found["%ApplicationSupport%"], home + ".local/share/");
    EXPECT_EQ(found["%Library%"], home + ".config/");
    EXPECT_EQ(found["%InstallDir%"], "/games/one/");
    EXPECT_EQ(found["%Applications%"].rfind(dir.path(), 0), 0u) << found["%Applications%"];
    EXPECT_EQ(found.size(), 5u);
}

TEST_F(LocalStateTest, TheSyncCounterReadsLenientlyAndNeverFollowsALink) {
    struct Case {
        std::string content;
        int32_t count;
        std::string incremented;
    };
    const std::vector<Case> cases = {
            {"12abc", 12, "13"},
            {"-3\n9", -3, "-2"},
            {"7", 7, "8"},
            {"x1", 0, "1"},
            {"\n5", 0, "1"},
            {"99999999999", 0, "1"},
            {"2147483647", 2147483647, "2147483648"},
    };
    const std::string counter = getSyncCountPath(dir.path() + "/", CloudId("MT_MP"), UserIdStr("1000"));
    EXPECT_EQ(counter, path("MT_MP-1000.syncount"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(counter, c.content);
        EXPECT_EQ(readSyncCount(counter), c.count);
        incrementSyncCount(counter);
        EXPECT_EQ(ReadFile(counter), c.incremented);
    }
    std::filesystem::remove(counter);
    EXPECT_EQ(readSyncCount(counter), 0);
    incrementSyncCount(counter);
    EXPECT_EQ(ReadFile(counter), "1");
    removeLocalFile(counter);
    EXPECT_FALSE(std::filesystem::exists(counter));

    WriteFile(path("root-owned"), "41");
    ASSERT_EQ(::chmod(path("root-owned").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("root-owned"), counter);
    EXPECT_EQ(readSyncCount(counter), 0);
    incrementSyncCount(counter);
    EXPECT_EQ(ReadFile(path("root-owned")), "41");
    EXPECT_FALSE(std::filesystem::is_symlink(counter));
    EXPECT_EQ(ReadFile(counter), "1");

    std::filesystem::remove(counter);
    ASSERT_EQ(::mkfifo(counter.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return readSyncCount(counter); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a FIFO must not hang the read";
    EXPECT_EQ(read.get(), 0);
}

TEST_F(LocalStateTest, FileIdsStateFileNamesAndTheNewestTime) {
    EXPECT_EQ(createFileId("content/9-abc"), "9-abc");
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(createFileId("blobs/0123456"), "23456");
    EXPECT_EQ(createFileId("x"), "");
    ASSERT_EQ(asserts.reports().size(), 2u);
    EXPECT_EQ(asserts.reports()[0].condition, "foundation::startsWith(remoteHref, kPrefix)");
    EXPECT_EQ(asserts.reports()[0].function, "createFileId");
    EXPECT_EQ(asserts.count("Format for remoteHref must be 'content/size-<hex representation of file md5>'"), 2u);

    EXPECT_EQ(getLastSyncPath("/f/cloudsync/", CloudId("MT_MP")), "/f/cloudsync/MT_MP.lastsync");
    EXPECT_EQ(getBackupPath("/f/cloudsync", CloudId("MT_MP")), "/f/cloudsync/MT_MP.back");

    LocalState state;
    EXPECT_EQ(newestLastModified(state), 0u);
    state.filesMap["a"] = File{1, "", "", {{"p", 9, 5}, {"q", 0, 40}}};
    state.filesMap["b"] = File{1, "", "", {{"r", 0, 30}}};
    EXPECT_EQ(newestLastModified(state), 40u);
    EXPECT_TRUE(hasExcludedExtension({".tmp"}, "/a/b.c/save.tmp"));
    EXPECT_FALSE(hasExcludedExtension({".tmp"}, "/a/b.tmp/save"));
    EXPECT_TRUE(hasExcludedExtension({""}, "/a/b.tmp/save"));
}

}  // namespace
