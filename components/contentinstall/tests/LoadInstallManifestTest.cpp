#include "FinalizeTestSupport.h"

#include <vel/components/contentInstall/steps/LoadInstallManifest.h>
#include <vel/fs/Filesystem.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::components::contentInstall {
namespace {

namespace step = LoadInstallManifest;
using vel::domain::model::download::ModifyContentFlowStep;

constexpr uid_t kNobody = 65534;

// Counts what reaches the disk through the process file system.
class CountingFilesystem : public vel::fs::Filesystem {
public:
    Result<std::unique_ptr<vel::fs::IFileStream>, int32_t> openFile(const vel::fs::Path& path, vel::fs::Access access,
                                                                    vel::fs::CreateDisposition disposition,
                                                                    vel::fs::Sharing sharing) override {
        ++calls;
        return Filesystem::openFile(path, access, disposition, sharing);
    }
    Result<bool, int32_t> remove(const vel::fs::Path& path) override {
        ++calls;
        return Filesystem::remove(path);
    }
    int calls = 0;
};

class InstallManifest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(game.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(cache.path().c_str(), 0755), 0);
        writeManifest("a/b\nc\n");
    }

    void writeManifest(const std::string& text) { Quarn::Test::WriteFile(game / "manifest.txt", text); }

    step::Params params(const std::string& key = "offer-1", bool postInstall = false) const {
        return {key, postInstall ? 1 : 0, game.path(), "manifest.txt", cache.path()};
    }

    std::string cacheFile() const { return cache / step::kCacheFileName; }

    Quarn::Test::TempDir game{"game"};
    Quarn::Test::TempDir cache{"cache"};
    test::RecordedLog log;
    ModifyContentMonitor monitor;
};

step::FileSet files(std::initializer_list<const char*> paths) {
    step::FileSet set;
    for (const char* path : paths) set.emplace(path);
    return set;
}

// What the cache file holds for the key abc and the one entry a/b, as python's struct lays it out.
TEST_F(InstallManifest, CacheBytesMatchPythonStruct) {
    const auto python = Quarn::Test::RunPython(R"(
import struct, sys
name = b"vel::components::contentInstall::LoadInstallManifest::InstallManifestCache"
out = struct.pack("<Q", len(name)) + name + struct.pack("<Q", 3) + b"abc" + struct.pack("<QQ", 1, 3) + b"a/b"
sys.stdout.write(out.hex())
)");
    ASSERT_EQ(python.status, 0) << python.err;
    auto packed = step::packCache({"abc", files({"a/b"})});
    ASSERT_TRUE(packed.isOk()) << packed.peekErrorUnchecked();
    const std::string& bytes = packed.peekUnchecked();
    EXPECT_EQ(bytes.size(), 112u);
    EXPECT_EQ(Quarn::Test::ToHex(bytes), python.out);
    EXPECT_EQ(bytes.substr(109, 3), "a/b");

    const step::InstallManifestCache many{"key", files({"a/b", "c", "d/e/f", "with space"})};
    auto back = step::unpackCache(step::packCache(many).unwrapUnchecked());
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    EXPECT_EQ(back.peekUnchecked(), many);
}

TEST_F(InstallManifest, ReadsTheManifestWritesTheCacheAndReadsItBack) {
    auto first = step::Run(params(), monitor);
    ASSERT_TRUE(first.isOk()) << first.peekErrorUnchecked().message;
    EXPECT_EQ(first.peekUnchecked(), files({"a/b", "c"}));
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::LoadInstallManifest, 1, 1}));
    EXPECT_EQ(Quarn::Test::ReadFile(cacheFile()), step::packCache({"offer-1", files({"a/b", "c"})}).unwrapUnchecked());

    // The same key: the manifest is not read again, and no completion is reported.
    writeManifest("other\n");
    monitor.reset();
    auto cached = step::Run(params(), monitor);
    ASSERT_TRUE(cached.isOk());
    EXPECT_EQ(cached.peekUnchecked(), files({"a/b", "c"}));
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::LoadInstallManifest, 0, 1}));

    // Another key reads the manifest and takes the cache over.
    auto other = step::Run(params("offer-2"), monitor);
    ASSERT_TRUE(other.isOk());
    EXPECT_EQ(other.peekUnchecked(), files({"other"}));
    EXPECT_EQ(step::unpackCache(Quarn::Test::ReadFile(cacheFile())).unwrapUnchecked(),
              (step::InstallManifestCache{"offer-2", files({"other"})}));
    EXPECT_TRUE(log.logger.lines().empty());
}

TEST_F(InstallManifest, AnUnreadableCacheCountsAsAbsent) {
    const std::string good = step::packCache({"offer-1", files({"stale"})}).unwrapUnchecked();
    std::string tooMany = good;
    tooMany[90 + 7] = 5;  // the entry count, now 5 with one entry held
    const std::vector<std::pair<const char*, std::string>> caches = {
            {"empty", ""},
            {"cut after the type name", good.substr(0, 82)},
            {"more entries than it holds", tooMany},
            {"another type", step::packCache({"offer-1", {}}).unwrapUnchecked().replace(8, 3, "xyz")},
    };
    for (const auto& [what, bytes] : caches) {
        SCOPED_TRACE(what);
        Quarn::Test::WriteFile(cacheFile(), bytes);
        auto result = step::Run(params(), monitor);
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
        EXPECT_EQ(result.peekUnchecked(), files({"a/b", "c"}));
        EXPECT_EQ(Quarn::Test::ReadFile(cacheFile()),
                  step::packCache({"offer-1", files({"a/b", "c"})}).unwrapUnchecked());
    }
    EXPECT_TRUE(log.logger.lines().empty());
}

TEST_F(InstallManifest, PostInstallDeletesTheCacheAndWritesNone) {
    ASSERT_TRUE(step::Run(params(), monitor).isOk());
    ASSERT_TRUE(std::filesystem::exists(cacheFile()));
    writeManifest("new\n");
    auto after = step::Run(params("offer-1", true), monitor);
    ASSERT_TRUE(after.isOk());
    EXPECT_EQ(after.peekUnchecked(), files({"new"}));
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
    // Nothing to delete is no error either.
    EXPECT_TRUE(step::Run(params("offer-1", true), monitor).isOk());

    std::filesystem::remove(game / "manifest.txt");
    for (const bool post : {false, true}) {
        auto missing = step::Run(params("offer-1", post), monitor);
        ASSERT_TRUE(missing.isError());
        EXPECT_EQ(missing.peekErrorUnchecked().message, "Failed to read install manifest: error[2]");
        EXPECT_EQ(missing.peekErrorUnchecked().category,
                  post ? InstallFlowErrorCategory::Finalize : InstallFlowErrorCategory::Prepare);
        EXPECT_EQ(missing.peekErrorUnchecked().errorCode, 0u);
    }
}

TEST_F(InstallManifest, ManifestLines) {
    writeManifest("\"a/b\"\r\na/b\r\na//b\r\n\"\"\r\n\r\nc d\r\n");
    auto result = step::Run(params(), monitor);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.peekUnchecked(), files({"a/b", "c d"}));
    EXPECT_EQ(result.peekUnchecked().size(), 2u);

    writeManifest("");
    auto empty = step::Run(params("empty"), monitor);
    ASSERT_TRUE(empty.isOk());
    EXPECT_TRUE(empty.peekUnchecked().empty());
    EXPECT_EQ(Quarn::Test::ReadFile(cacheFile()).size(), 8u + 74 + 8 + 5 + 8);
}

TEST_F(InstallManifest, ManifestPathStaysInsideTheInstallFolder) {
    std::filesystem::create_directories(game / "sub");
    Quarn::Test::WriteFile(game / "sub/m.txt", "inner\n");
    auto p = params();
    p.installManifestPath = "/sub/m.txt";
    auto absolute = step::Run(p, monitor);
    ASSERT_TRUE(absolute.isOk()) << absolute.peekErrorUnchecked().message;
    EXPECT_EQ(absolute.peekUnchecked(), files({"inner"}));

    Quarn::Test::TempDir outside{"outside"};
    Quarn::Test::WriteFile(outside / "m.txt", "secret\n");
    std::filesystem::create_directory_symlink(outside.path(), game / "out");
    for (const std::string path : {"../../x", "out/m.txt"}) {
        p.installManifestPath = path;
        p.cacheKey = path;  // no cache of the first run answers
        auto refused = step::Run(p, monitor);
        ASSERT_TRUE(refused.isError()) << path;
        EXPECT_EQ(refused.peekErrorUnchecked().message,
                  "Install manifest path leaves the install folder: [" + path + "]");
        EXPECT_EQ(refused.peekErrorUnchecked().errorCode, 0u);
        EXPECT_EQ(refused.peekErrorUnchecked().category, InstallFlowErrorCategory::Prepare);
    }
}

TEST_F(InstallManifest, MissingArgumentsAreLabelledWithoutTouchingTheDisk) {
    CountingFilesystem counting;
    vel::fs::setFilesystem(&counting);
    struct Case {
        std::string folder, manifest, cacheFolder, message;
    };
    const std::vector<Case> cases = {
            {"", "m", "c", "Missing arguments: installFolder[empty] installManifestPath[valid] cacheDirectory[valid]"},
            {"g", "", "c", "Missing arguments: installFolder[valid] installManifestPath[empty] cacheDirectory[valid]"},
            {"g", "m", "", "Missing arguments: installFolder[valid] installManifestPath[valid] cacheDirectory[empty]"},
            {"", "", "", "Missing arguments: installFolder[empty] installManifestPath[empty] cacheDirectory[empty]"},
    };
    for (const bool post : {false, true}) {
        for (const Case& c : cases) {
            auto result = step::Run({"k", post ? 1 : 0, c.folder, c.manifest, c.cacheFolder}, monitor);
            ASSERT_TRUE(result.isError());
            EXPECT_EQ(result.peekErrorUnchecked().message, c.message);
            EXPECT_EQ(result.peekErrorUnchecked().category,
                      post ? InstallFlowErrorCategory::Finalize : InstallFlowErrorCategory::Prepare);
            EXPECT_EQ(result.peekErrorUnchecked().errorCode, 0u);
        }
    }
    vel::fs::setFilesystem(nullptr);
    EXPECT_EQ(counting.calls, 0);
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::LoadInstallManifest, 0, 1}));
}

// In a child dropped to nobody, who can neither read a manifest of mode 000 nor write a folder
// that root owns.
int asNobody(const std::function<int()>& body) {
    const int status = Quarn::Test::RunInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        return body();
    });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(InstallManifest, AsNobodyAMatchingCacheNeverOpensTheManifest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    ASSERT_TRUE(step::Run(params(), monitor).isOk());
    ASSERT_EQ(::chmod((game / "manifest.txt").c_str(), 0), 0);
    const auto p = params();
    EXPECT_EQ(
            asNobody([&] {
                auto cached = step::Run(p, monitor);
                if (cached.isError() || cached.peekUnchecked() != files({"a/b", "c"})) return 1;
                // Another key must read the manifest, which nobody cannot.
                auto other = step::Run(
                        step::Params{"other", 0, p.installFolder, p.installManifestPath, p.cacheDirectory}, monitor);
                if (other.isOk() || other.peekErrorUnchecked().message != "Failed to read install manifest: error[13]")
                    return 2;
                return 0;
            }),
            0);
}

TEST_F(InstallManifest, AsNobodyAnUnwritableCacheFolderIsAnIoFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    const auto p = params();
    EXPECT_EQ(asNobody([&] {
                  auto result = step::Run(p, monitor);
                  if (result.isOk()) return 1;
                  const auto& error = result.peekErrorUnchecked();
                  if (error.message != "Failed to write cache") return 2;
                  if (error.errorCode != static_cast<uint32_t>(PrepareErrorCode::IOFailure)) return 3;
                  if (error.externalCode != std::optional<int64_t>(EACCES) || !error.isExternal) return 4;
                  if (error.category != InstallFlowErrorCategory::Prepare) return 5;
                  return 0;
              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
}

}  // namespace
}  // namespace vel::components::contentInstall
