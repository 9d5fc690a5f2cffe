#include <vel/platform/MountTableWatcher.h>

#include <gtest/gtest.h>

namespace {

using vel::platform::appkit::compareMountTables;
using vel::platform::appkit::mountIdsOfTable;

const char kTable[] =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "25 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n";

// A mount is a new id and an unmount a vanished one; a remount keeps its id and is neither.
TEST(MountTableWatcher, ComparesTablesByMountId) {
    struct Case {
        const char* after;
        size_t mounted;
        size_t unmounted;
    };
    const Case cases[] = {
            {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "25 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
             "31 22 0:40 / /tmp/m rw,relatime - tmpfs none rw\n",
             1, 0},
            {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n", 0, 1},
            {"22 1 8:1 / / ro,relatime shared:1 - ext4 /dev/sda1 ro\n"
             "25 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw",
             0, 0},
            // The same place mounted again is a new mount.
            {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "26 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n",
             1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        const auto change = compareMountTables(mountIdsOfTable(kTable), mountIdsOfTable(c.after));
        EXPECT_EQ(change.mounted, c.mounted);
        EXPECT_EQ(change.unmounted, c.unmounted);
    }
    EXPECT_EQ(mountIdsOfTable("x 1 8:1\n\n7\n").size(), 1u);
}

}  // namespace
