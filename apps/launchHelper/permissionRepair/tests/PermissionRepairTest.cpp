// The tree repair on real folders: the modes it gives, what it leaves alone, a link swapped in
// while it walks, and the tool's command line.

#include <vel/apps/permissionRepair/PermissionRepair.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using vel::apps::permissionRepair::Hooks;
using vel::apps::permissionRepair::repairTree;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void makeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeFile(const std::string& path, mode_t mode) {
    Quarn::Test::WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Tree {
    Quarn::Test::TempDir dir{"perm-repair"};
    std::string base = dir.path();
    std::string root = dir / "shared/app";
    std::string outside = dir / "outside";
    Tree() {
        makeFolder(dir / "shared", 0755);
        makeFolder(root, 0700);
        makeFile(outside, 0600);
    }
    ~Tree() {
        // TempDir gives rights back, but only to what it can reach.
        ::chmod(root.c_str(), 0700);
    }
};

TEST(PermissionRepair, GivesEveryUserReadWriteAndSearchWhereSomeoneHadIt) {
    Tree t;
    struct Row {
        const char* name;
        bool folder;
        mode_t before;
        mode_t after;
    };
    const std::vector<Row> rows = {
            {"private", false, 0600, 0666},      {"script", false, 0700, 0777}, {"groupexec", false, 0610, 0777},
            {"readonly", false, 0444, 0666},     {"sub", true, 0700, 0777},     {"sub/deeper", true, 0000, 0777},
            {"sub/deeper/f", false, 0000, 0666},
    };
    for (const auto& row : rows) {
        const std::string path = t.root + "/" + row.name;
        if (row.folder) {
            makeFolder(path, 0700);
        } else {
            makeFile(path, row.before);
        }
    }
    // Modes of folders last: a folder closed first could not be filled.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->folder) {
            ASSERT_EQ(::chmod((t.root + "/" + it->name).c_str(), it->before), 0);
        }
    }

    ASSERT_TRUE(repairTree(t.base, t.root, {}).isOk());
    EXPECT_EQ(modeOf(t.root), 0777u);
    for (const auto& row : rows) EXPECT_EQ(modeOf(t.root + "/" + row.name), row.after) << row.name;
}

// Links (also one to a folder), a FIFO and a socket keep their modes, and so does whatever a
// link points at; an excluded prefix is left out whatever its letter case.
TEST(PermissionRepair, LeavesLinksSpecialFilesAndExclusionsAlone) {
    Tree t;
    makeFolder(t.dir / "outfolder", 0700);
    makeFile(t.dir / "outfolder/inner", 0600);
    ASSERT_EQ(::symlink(t.outside.c_str(), (t.root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((t.dir / "outfolder").c_str(), (t.root + "/folderlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((t.root + "/fifo").c_str(), 0600), 0);
    const std::string socketPath = t.root + "/sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);
    makeFolder(t.root + "/.TEMP", 0700);
    makeFile(t.root + "/.TEMP/staged", 0600);
    makeFile(t.root + "/.tempfile", 0600);
    makeFile(t.root + "/backgroundagent.ini", 0644);

    ASSERT_TRUE(repairTree(t.base, t.root, {".temp", "backgroundagent.ini"}).isOk());
    EXPECT_EQ(modeOf(t.outside), 0600u);
    EXPECT_EQ(modeOf(t.dir / "outfolder"), 0700u);
    EXPECT_EQ(modeOf(t.dir / "outfolder/inner"), 0600u);
    EXPECT_EQ(modeOf(t.root + "/fifo"), 0600u);
    EXPECT_EQ(modeOf(socketPath), 0600u);
    EXPECT_EQ(modeOf(t.root + "/.TEMP"), 0700u);
    EXPECT_EQ(modeOf(t.root + "/.TEMP/staged"), 0600u);
    EXPECT_EQ(modeOf(t.root + "/.tempfile"), 0600u) << "a prefix, as the check matches it";
    EXPECT_EQ(modeOf(t.root + "/backgroundagent.ini"), 0644u);
    EXPECT_EQ(modeOf(t.root), 0777u);
}

// An entry swapped for a link after the folder was listed: the link is opened as a link and left.
TEST(PermissionRepair, ALinkSwappedInDuringTheWalkIsNotFollowed) {
    Tree t;
    makeFile(t.root + "/a", 0600);
    makeFile(t.root + "/victim", 0600);
    makeFolder(t.root + "/zfolder", 0700);
    std::vector<std::string> seen;
    Hooks hooks;
    hooks.beforeEntry = [&](const std::string& path) {
        seen.push_back(path);
        if (path == t.root + "/victim") {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::symlink(t.outside.c_str(), path.c_str()), 0);
        }
        if (path == t.root + "/zfolder") {
            ASSERT_EQ(::rmdir(path.c_str()), 0);
            ASSERT_EQ(::symlink((t.dir / "shared").c_str(), path.c_str()), 0);
        }
    };
    ::chmod((t.dir / "shared").c_str(), 0700);
    ASSERT_TRUE(repairTree(t.base, t.root, {}, hooks).isOk());
    EXPECT_EQ(seen, (std::vector<std::string>{t.root + "/a", t.root + "/victim", t.root + "/zfolder"}));
    EXPECT_EQ(modeOf(t.outside), 0600u);
    EXPECT_EQ(modeOf(t.dir / "shared"), 0700u);
    EXPECT_EQ(modeOf(t.root + "/a"), 0666u);
}

// A link anywhere below the base in the root's own path: an error and no change at all.
TEST(PermissionRepair, ALinkInTheRootsPathIsRefused) {
    Tree t;
    makeFolder(t.dir / "elsewhere", 0700);
    makeFile(t.dir / "elsewhere/f", 0600);
    ASSERT_EQ(::symlink((t.dir / "elsewhere").c_str(), (t.dir / "linked").c_str()), 0);
    auto refused = repairTree(t.base, t.dir / "linked", {});
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.peekErrorUnchecked(), "a link in the path at [" + (t.dir / "linked") + "]");
    makeFolder(t.dir / "elsewhere/app", 0700);
    EXPECT_TRUE(repairTree(t.base, t.dir / "linked/app", {}).isError());
    EXPECT_EQ(modeOf(t.dir / "elsewhere"), 0700u);
    EXPECT_EQ(modeOf(t.dir / "elsewhere/f"), 0600u);
    EXPECT_EQ(modeOf(t.dir / "elsewhere/app"), 0700u);

    for (const std::string& bad : {t.dir / "outside-base", std::string("relative/x"), t.root + "/../app", t.base})
        EXPECT_TRUE(repairTree(t.base, bad, {}).isError()) << bad;
}

TEST(PermissionRepairTool, ExitStatusesAndTheFailureText) {
    Tree t;
    makeFile(t.root + "/f", 0600);
    const std::string tool = QUARN_PERMISSION_REPAIR;
    auto ok = Quarn::Test::RunCommand({tool, "--below", t.base, "--exclude", "f", t.root});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(modeOf(t.root), 0777u);
    EXPECT_EQ(modeOf(t.root + "/f"), 0600u);

    ASSERT_EQ(::symlink(t.root.c_str(), (t.dir / "link").c_str()), 0);
    auto refused = Quarn::Test::RunCommand({tool, "--below", t.base, t.dir / "link"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "a link in the path at [" + (t.dir / "link") + "]\n");

    for (const auto& argv : std::vector<std::vector<std::string>>{
                 {tool}, {tool, t.root}, {tool, "--below", t.base}, {tool, "--below", t.base, t.root, t.root}})
        EXPECT_EQ(Quarn::Test::RunCommand(argv).status, 2) << argv.size();
}

}  // namespace
