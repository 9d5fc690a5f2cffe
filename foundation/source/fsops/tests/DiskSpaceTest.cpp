/*
 * Tests the bundle path, existing path, block rounding, free space and volume lookup helpers,
 * checking the figures that depend on the machine against findmnt, stat and Python. The first
 * tests use plain tables and the host's own mounts. Volumes.InOwnMountNamespace then starts this
 * same test binary again under unshare and hands it a folder through an environment variable;
 * VolumesChild.TmpfsMounts mounts two small tmpfs file systems there, one of them made read-only.
 * The child's steps depend on their order: folders are made before the remount, and the checks on
 * a vanished volume come after its umount.
 */
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vel::foundation::file;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;

// Two results use this value: alignToBlockSize gives it when the rounded size overflows, and
// getFreeDiskSpace when no existing folder can answer for the path.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Takes off only trailing newlines and spaces, so the newlines between several output lines
// survive for findmnt below to split on.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Asks the tool for one column of the mount that holds the path; -T accepts a path below the mount
// point as well as the mount point itself.
std::string findmnt(const std::string& column, const std::string& path) {
    const auto result = RunCommand({"findmnt", "-n", "-o", column, "-T", path});
    EXPECT_TRUE(result.ok()) << result.err;
    // Mounts stacked on one point come one a line, the top one last.
    const std::string out = trimmed(result.out);
    // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
    return out.substr(out.rfind('\n') + 1);
}

// A component counts only if it ends in exactly ".app": "my.apple" and "Client.APP" do not. The
// outer search gives the first such component and the inner search the last, both cut right after
// it, so they differ only for nested bundles.
TEST(BundlePaths, ComponentsEndingInDotApp) {
    const struct {
        const char* path;
        const char* outer;  // "" for the error
        const char* inner;
    } cases[] = {
            {"/Applications/Client.app/Contents/MacOS/client", "/Applications/Client.app", "/Applications/Client.app"},
            {"/Applications/Client.app/Contents/Support/Reporter.app/Contents/MacOS/reporter",
             "/Applications/Client.app", "/Applications/Client.app/Contents/Support/Reporter.app"},
            {"/Users/x/my.apple/tool", "", ""},
            {"/Users/x/my.apple/Tool.app", "/Users/x/my.apple/Tool.app", "/Users/x/my.apple/Tool.app"},
            {"/Applications/Client.APP/Contents", "", ""},
            {"Client.app", "Client.app", "Client.app"},
            {"/a.app.app/b", "/a.app.app", "/a.app.app"},
            {"", "", ""},
    };
    for (const auto& c : cases) {
        for (const auto& [result, expected] :
             {std::pair(findOuterAppBundle(c.path), c.outer), std::pair(findInnerAppBundle(c.path), c.inner)}) {
            // Looks at the first character: an empty expected string marks a row whose lookup must
            // fail, with the path repeated in the message.
            if (*expected) {
                ASSERT_TRUE(result.isOk()) << c.path;
                EXPECT_EQ(result.peekUnchecked(), expected) << c.path;
            } else {
                ASSERT_TRUE(result.isError()) << c.path;
                EXPECT_EQ(result.peekErrorUnchecked(), std::string("No app bundle in provided path, ") + c.path);
            }
        }
    }
}

TEST(ExistingPaths, NearestExistingFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Downloads");
    Quarn::Test::WriteFile(dir / "Downloads/file.txt", "x");
    // The expected folder ends in a slash, even for the row that asks for "Downloads" without one.
    const std::string downloads = dir / "Downloads/";
    // A file is answered by the folder holding it, and the empty path by "/". A relative path
    // whose first component is missing has no existing folder to fall back on and gives nullopt.
    const struct {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
            {dir / "Downloads/new/sub/file.zip", downloads},
            {dir / "Downloads", downloads},
            {dir / "Downloads/file.txt", downloads},
            {"", "/"},
            {"/", "/"},
            {"no-such-relative/folder", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findExistingPath(c.path), c.expected) << c.path;
}

TEST(BlockSizes, AlignToWholeBlocks) {
    // Rounds up to a multiple of the block size: 4097 with blocks of 4096 becomes 8192, while 0
    // and 4096 are multiples already. Block size 0 leaves the number as it is instead of dividing
    // by it. Near the top, kAllOnes - 4095 is itself a multiple and stays; one more would round to
    // 2^64, so the result is held at kAllOnes.
    const struct {
        uint64_t blockSize, n, expected;
    } cases[] = {
            {4096, 1, 4096},
            {4096, 4096, 4096},
            {4096, 4097, 8192},
            {4096, 0, 0},
            {0, 12345, 12345},
            {1, kAllOnes, kAllOnes},
            {4096, kAllOnes - 4094, kAllOnes},  // the true answer does not fit in 64 bits
            {4096, kAllOnes - 4095, kAllOnes - 4095},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alignToBlockSize(DiskSpace{0, c.blockSize}, c.n), c.expected) << c.blockSize << " " << c.n;
}

TEST(Volumes, ClassifiersOfErrorNumbers) {
    // The three classifiers are independent: EROFS has a category of its own and is the one row
    // that counts as read-only, while ENXIO and ENODEV share a category and mean a missing device
    // even with no volume to look at. Error 0 falls into category 0, together with ENOENT and EIO.
    const struct {
        int error;
        int32_t category;
        bool readOnly;
        bool deviceMissing;  // without a volume
    } cases[] = {
            {EPERM, 1, false, false},  {EACCES, 1, false, false}, {ENOSPC, 3, false, false},
            {ENXIO, 4, false, true},   {ENODEV, 4, false, true},  {EROFS, 9, true, false},
            {ENOENT, 0, false, false}, {EIO, 0, false, false},    {0, 0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileErrorCategory(c.error), c.category) << c.error;
        EXPECT_EQ(isReadOnlyFileSystemError(c.error), c.readOnly) << c.error;
        EXPECT_EQ(isDeviceMissingError(c.error, std::nullopt), c.deviceMissing) << c.error;
    }
    // EIO counts only against a remembered volume that is gone.
    EXPECT_TRUE(isDeviceMissingError(EIO, VolumeInfo{"id", "name", "/no/such/mount", false}));
    // ENODEV is taken at its word although "/" is plainly mounted; EIO on the same volume is not,
    // because the volume is still there.
    EXPECT_TRUE(isDeviceMissingError(ENODEV, getVolumeInfo("/").unwrapUnchecked()));
    EXPECT_FALSE(isDeviceMissingError(EIO, getVolumeInfo("/").unwrapUnchecked()));
}

TEST(Volumes, MountPathsEqualFindmnt) {
    QUARN_REQUIRE_TOOL("findmnt");
    for (const char* path : {"/", "/dev/shm", "/proc/self"}) {
        // Not each system has /dev/shm, so a path that is absent is passed over, not failed.
        if (!std::filesystem::exists(path)) continue;
        auto info = getVolumeInfo(path);
        ASSERT_TRUE(info.isOk()) << path << ": " << info.peekErrorUnchecked();
        // /proc is a hidden pseudo file system: the volume around it answers.
        const std::string expected = findmnt("TARGET", std::string(path) == "/proc/self" ? "/" : path);
        EXPECT_EQ(info.peekUnchecked().mountPath, expected) << path;
    }
    auto missing = getVolumeInfo("/no/such/path");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "path does not exist");
    // The empty path is an error here, unlike in findExistingPath, where it stands for "/".
    EXPECT_EQ(getVolumeInfo("").peekErrorUnchecked(), "path does not exist");
    const auto root = getVolumeInfo("/").unwrapUnchecked();
    EXPECT_EQ(isVolumeMounted(root).unwrapUnchecked(), true);
    // A default VolumeInfo has no mount path to look up, which is reported as an error and not as
    // "not mounted".
    EXPECT_EQ(isVolumeMounted(VolumeInfo{}).unwrapErrorUnchecked(), "empty mount path");
    // An empty function is turned down before any volume is offered to it; a predicate that
    // accepts none gives the different error "not found".
    EXPECT_EQ(findVolume({}).unwrapErrorUnchecked(), "invalid predicate");
    EXPECT_EQ(findVolume([](const VolumeInfo&) { return false; }).unwrapErrorUnchecked(), "not found");
    auto found = findVolume([](const VolumeInfo& v) { return v.mountPath == "/"; });
    ASSERT_TRUE(found.isOk());
    // Looking the volume up by path and searching the list of volumes must lead to the same
    // identity.
    EXPECT_EQ(found.peekUnchecked().id, root.id);
    // An absolute path always has an existing ancestor, at worst the root, so the lookup still
    // gives a real figure. The relative path below has none: getFreeDiskSpace signals this by
    // value, getDiskSpace by InvalidPath.
    EXPECT_NE(getFreeDiskSpace("/no/such/path", false), kAllOnes);  // "/" answers
    EXPECT_EQ(getFreeDiskSpace("no-such-relative/folder", true), kAllOnes);
    EXPECT_EQ(getDiskSpace("no-such-relative/folder").unwrapErrorUnchecked(), GetSpaceError::InvalidPath);
}

// Runs in its own mount namespace (started by Volumes.InOwnMountNamespace), where it mounts
// tmpfs file systems of its own.
TEST(VolumesChild, TmpfsMounts) {
    // Set only by the parent test. In an ordinary run of the whole binary it is absent, so this
    // test skips and mounts nothing on the host.
    const char* base = std::getenv("QUARN_VOLUMES_CHILD");
    if (base == nullptr) GTEST_SKIP() << "run by Volumes.InOwnMountNamespace";
    const std::string rw = std::string(base) + "/rw";
    // The space in the name is deliberate: Linux mount tables write it as \040, and a mount path
    // taken from them must have it decoded again to match.
    const std::string ro = std::string(base) + "/read only";
    std::filesystem::create_directories(rw);
    std::filesystem::create_directories(ro);
    ASSERT_EQ(mount("quarn-rw", rw.c_str(), "tmpfs", 0, "size=8m"), 0) << errno;
    ASSERT_EQ(mount("quarn-ro", ro.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    // Has to exist before the remount below, since nothing can be created on the file system
    // afterwards.
    std::filesystem::create_directories(ro + "/stays/inside");
    // A remount changes the flags of an existing mount, and the kernel ignores source and type for
    // it, so both may be null.
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
    // Uses up some blocks, so free space differs from the size of the file system. With 4096-byte
    // pages, 100000 bytes take 25 blocks.
    Quarn::Test::WriteFile(rw + "/some-data", std::string(100000, 'x'));

    // Nothing else writes here, so the figures hold still. tmpfs keeps no reserve for the
    // superuser, so both figures agree there; the volume layer's own tests tell them apart on the root file system.
    auto shellFree = [&](const char* format) {
        // The inner stat prints a product such as 4096*2000 and the shell's $(( )) works it out to
        // 8192000. The path travels as $1, so it needs no quoting inside the script.
        auto r = RunCommand({"sh", "-c", std::string("echo $(( $(stat -f -c '") + format + "' \"$1\") ))", "sh", rw});
        EXPECT_TRUE(r.ok()) << r.err;
        return std::stoull(r.out);
    };
    // The flag picks the figure: false counts all free blocks (%f), true those open to ordinary
    // users (%a).
    EXPECT_EQ(getFreeDiskSpace(rw, false), shellFree("%S*%f"));
    EXPECT_EQ(getFreeDiskSpace(rw, true), shellFree("%S*%a"));
    // These folders do not exist; the nearest existing one, the mount point, answers for them.
    EXPECT_EQ(getFreeDiskSpace(rw + "/one/two/three", true), shellFree("%S*%a"));
    EXPECT_EQ(getFreeDiskSpace(rw + "/one/two/three", false), shellFree("%S*%f"));
    auto space = getDiskSpace(rw + "/one/two/three");
    ASSERT_TRUE(space.isOk());
    // A second independent source: f_bavail and f_frsize from statvfs must equal the two fields of
    // DiskSpace, not merely give the same product.
    const auto python = Quarn::Test::RunPython(
            "import os, sys\ns = os.statvfs(sys.argv[1])\nprint(s.f_bavail, s.f_frsize)\n", {rw});
    ASSERT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(std::to_string(space.peekUnchecked().availableBlocks) + " " +
                      std::to_string(space.peekUnchecked().blockSize),
              trimmed(python.out));

    // Identity.
    for (const std::string& path : {rw, rw + "/some-data", ro, ro + "/stays/inside"}) {
        auto info = getVolumeInfo(path);
        ASSERT_TRUE(info.isOk()) << path << ": " << info.peekErrorUnchecked();
        EXPECT_EQ(info.peekUnchecked().mountPath, findmnt("TARGET", path)) << path;
        // For these mounts the id is the source name given to mount(), such as "quarn-rw".
        EXPECT_EQ(info.peekUnchecked().id, findmnt("SOURCE", path)) << path;
    }
    const VolumeInfo rwInfo = getVolumeInfo(rw).unwrapUnchecked();
    const VolumeInfo roInfo = getVolumeInfo(ro).unwrapUnchecked();
    // The name is the last component of the mount path, not the source, and keeps its space for
    // the read-only volume.
    EXPECT_EQ(rwInfo.name, "rw");
    EXPECT_EQ(rwInfo.id, "quarn-rw");
    EXPECT_FALSE(rwInfo.isReadOnly);
    EXPECT_EQ(roInfo.name, "read only");
    EXPECT_TRUE(roInfo.isReadOnly);
    auto found = findVolume([](const VolumeInfo& v) { return v.id == "quarn-ro"; });
    ASSERT_TRUE(found.isOk());
    EXPECT_EQ(found.peekUnchecked().mountPath, ro);

    // Writing on the read-only one.
    auto created = vel::foundation::directory::createDirectory(ro + "/new");
    ASSERT_TRUE(created.isError());
    EXPECT_EQ(created.peekErrorUnchecked().type, vel::foundation::directory::CreateErrorType::ReadOnly);
    EXPECT_EQ(created.peekErrorUnchecked().code, EROFS);
    EXPECT_EQ(created.peekErrorUnchecked().path, ro + "/new");
    std::vector<int> retries;
    EXPECT_EQ(vel::foundation::directory::tryRemoveFolder(
                      ro + "/stays", [&](uint8_t n) { retries.push_back(n); },
                      vel::foundation::FixedLengthWait(3, std::chrono::milliseconds(1))),
              io::IoResult::Failure);
    // The callback runs after each failed attempt, the last one included, so three attempts give
    // three numbers counted from 1.
    EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
    {
        // Made only after the retried removal above, so its log holds just the messages of the
        // single call below.
        vel::foundation::testing::RecordingServices services;
        EXPECT_EQ(vel::foundation::directory::removeDirectory(ro + "/stays"), io::IoResult::Failure);
        const auto logged = services.logger.lines();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].severity, vel::LogSeverity::WARN);
        // The folder was passed without a trailing slash, but the message shows it with one.
        EXPECT_EQ(logged[0].message,
                  "Directory couldn't be removed. directory[" + ro + "/stays/], errorCode[Read-only file system]");
    }

    // Remembered volumes.
    EXPECT_EQ(isVolumeMounted(rwInfo).unwrapUnchecked(), true);
    // The mount path is still in use, but by a volume that no longer matches the remembered one.
    // That gives an error naming the field that differs, while true and false are kept for mounted
    // and not mounted.
    VolumeInfo renamed = rwInfo;
    renamed.name = "old name";
    EXPECT_EQ(isVolumeMounted(renamed).unwrapErrorUnchecked(),
              "volume info does not match: info name=[old name], volumeInfo name=[rw]");
    VolumeInfo otherId = rwInfo;
    otherId.id = "other";
    EXPECT_EQ(isVolumeMounted(otherId).unwrapErrorUnchecked(),
              "volume info does not match: info id=[other], volumeInfo id=[quarn-rw]");
    EXPECT_FALSE(isDeviceMissingError(EIO, rwInfo));
    ASSERT_EQ(RunCommand({"umount", rw}).status, 0);
    // The folder rw still exists after umount, merely no longer as a mount point, so the answer
    // has to come from the mounts and not from whether the path exists.
    EXPECT_EQ(isVolumeMounted(rwInfo).unwrapUnchecked(), false);
    EXPECT_TRUE(isDeviceMissingError(EIO, rwInfo));
    // umount fails with EBUSY while a file or folder in the mount is in use, so this also shows
    // that the failed removals left nothing open.
    EXPECT_EQ(umount(ro.c_str()), 0);
}

TEST(Volumes, InOwnMountNamespace) {
    QUARN_REQUIRE_TOOL("unshare");
    QUARN_REQUIRE_TOOL("findmnt");
    if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
    // Being root is not enough in some containers, so the ability to make a namespace is tried out
    // with a harmless command first.
    if (!RunCommand({"unshare", "--mount", "true"}).ok()) GTEST_SKIP() << "no mount namespaces here";
    TempDir dir;
    // Private propagation keeps the child's mounts from spreading back to the host's namespace;
    // they vanish with the child. The filter restricts the new process to the one test meant for
    // it.
    const auto child =
            RunCommand({"unshare", "--mount", "--propagation", "private", "env", "QUARN_VOLUMES_CHILD=" + dir.path(),
                        vel::fs::getExecutablePath(), "--gtest_filter=VolumesChild.TmpfsMounts"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // A skipped test also exits with 0, so the status alone would not show that the child did its
    // work.
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("[  PASSED  ]"), std::string::npos) << child.out;
}

}  // namespace
