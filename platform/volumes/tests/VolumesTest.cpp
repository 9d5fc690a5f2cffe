/*
 * Checks parsing, path lookup and the hidden types on fixed mount tables, whose results do not
 * depend on the machine. Two checks use the running system instead: listVolumes on its own mount
 * table, and spaceStatus against what Python reports for the same path.
 */
#include <vel/platform/Volumes.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include <string>

namespace {

using namespace vel::platform;

// Five lines give three entries: the garbage line has too few fields and the "/no/type" line has
// no separator. The last line has no newline and must still count.
TEST(MountInfo, ParsesLinesAndDecodesEscapes) {
    const char* text =
            "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            "67 28 0:41 / /tmp/with\\040space rw shared:5 master:1 - tmpfs tmp\\134fs rw,size=1024k\n"
            "garbage line\n"
            "69 28 0:43 / /no/type rw\n"
            "70 28 0:44 / /last rw - tmpfs tmpfs rw";
    const auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    EXPECT_EQ(entries[0].major, 254u);
    EXPECT_EQ(entries[1].id, 67);
    EXPECT_EQ(entries[1].parentId, 28);
    EXPECT_EQ(entries[1].mountPoint, "/tmp/with space");
    EXPECT_EQ(entries[1].fileSystemType, "tmpfs");  // the optional fields are stepped over
    // The text holds "\134", octal for 1 * 64 + 3 * 8 + 4 = 92, the backslash.
    EXPECT_EQ(entries[1].source, "tmp\\fs");
    EXPECT_EQ(entries[2].mountPoint, "/last");
}

TEST(MountInfo, PathsBelongToTheLongestWholeComponentPrefix) {
    const auto volumes = parseMountInfo(
            "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "2 1 0:40 / /data rw - tmpfs a rw\n"
            "3 2 0:41 / /data/inner rw - tmpfs b rw\n");
    // "/database" and "/data/innerx" begin with the letters of a deeper mount point but not with
    // its whole components, so they fall back to the mounts at 0 and 1.
    const struct {
        const char* path;
        size_t index;
    } cases[] = {{"/", 0}, {"/database", 0}, {"/data", 1}, {"/data/x", 1}, {"/data/inner/y", 2}, {"/data/innerx", 1}};
    for (const auto& c : cases) EXPECT_EQ(volumeIndexOf(volumes, c.path), c.index) << c.path;
    // The upper mount (id 4) is listed before the one it covers (id 3), so choosing the last match
    // would give 2; only the parent ids lead to 1.
    const auto stacked = parseMountInfo(
            "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "4 3 0:42 / /shm rw - tmpfs over rw\n"
            "3 1 0:41 / /shm rw - tmpfs under rw\n");
    EXPECT_EQ(volumeIndexOf(stacked, "/shm/file"), 1u);
    // Without a leading slash not even the root mount matches.
    EXPECT_EQ(volumeIndexOf(stacked, "relative"), std::nullopt);
}

TEST(MountInfo, PseudoFileSystemsAreHidden) {
    for (const char* type : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs"})
        EXPECT_TRUE(isHiddenFileSystem(type)) << type;
    for (const char* type : {"ext4", "tmpfs", "nfs", "xfs", "overlay", "devtmpfs"})
        EXPECT_FALSE(isHiddenFileSystem(type)) << type;
    for (const auto& volume : listVolumes()) EXPECT_FALSE(isHiddenFileSystem(volume.fileSystemType));
}

TEST(SpaceStatus, FieldsEqualPythonsStatvfs) {
    // The superuser's reserve (free minus available blocks) holds still while others write.
    const auto python = Quarn::Test::RunPython(
            "import os\ns = os.statvfs('/')\nprint(s.f_frsize, s.f_bfree - s.f_bavail, int(s.f_flag & os.ST_RDONLY != "
            "0))\n");
    const auto ours = spaceStatus("/");
    ASSERT_TRUE(python.ok()) << python.err;
    ASSERT_EQ(ours.error, 0);
    // The stream writes a bool as 0 or 1, like Python's int(), and the closing newline matches the
    // one print adds.
    std::ostringstream figures;
    figures << ours.fragmentSize << " " << ours.freeBlocks - ours.availableBlocks << " " << ours.readOnly << "\n";
    EXPECT_EQ(figures.str(), python.out);
    EXPECT_EQ(spaceStatus("/no/such/path").error, ENOENT);
}

}  // namespace
