// The main of every test binary: before the first test, the process gets folders of its own for
// everything a program of the suite or a tool writes by default (home, XDG folders, the machine
// root, the runtime and temporary folders) and a session bus address in its runtime folder, where
// no bus listens unless a test starts one, and every program a test starts inherits them. ctest
// runs one test a process, so each test has its own; a test binary started by a test (a child
// run) keeps its parent's. The folders go when the process that made them exits. A child run
// given QUARN_TEST_FOLDERS empty (after env -i, say) keeps the environment it was given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Names the process's folder; set while it exists.
constexpr const char kFoldersVariable[] = "QUARN_TEST_FOLDERS";

std::string gFolders;
pid_t gOwner = 0;

bool IsFolder(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "test main: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The umask takes bits off mkdir's mode; these are exact.
    return ::chmod(path.c_str(), mode) == 0;
}

// Rights a test took away are given back first; links are removed, never followed.
void RemoveFolders() {
    if (gFolders.empty() || ::getpid() != gOwner) return;
    std::error_code error;
    ::chmod(gFolders.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(gFolders, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(gFolders, error);
    gFolders.clear();
}

// The folder is the test's temporary folder, sticky and world-writable like /tmp (programs that
// tests run as user 65534 make theirs there and reach the machine root in it); the home and
// runtime folders are the process user's own, as a real one's are. Its name is short: the test
// folders made in it hold sockets, whose paths have little room.
bool MakeFolders() {
    const char* given = std::getenv("TMPDIR");
    const std::string base = IsFolder(given) ? given : "/tmp";
    std::string folders = base + (base.back() == '/' ? "" : "/") + "quarn-t-XXXXXX";
    if (::mkdtemp(folders.data()) == nullptr) {
        std::fprintf(stderr, "test main: cannot make a folder in %s: %s\n", base.c_str(), std::strerror(errno));
        return false;
    }
    gFolders = folders;
    gOwner = ::getpid();
    std::atexit(RemoveFolders);
    const std::string home = folders + "/home";
    const struct {
        std::string path;
        mode_t mode;
        const char* variable;
    } kFolders[] = {
            {folders, 01777, kFoldersVariable},
            {home, 0700, "HOME"},
            {home + "/.config", 0700, "XDG_CONFIG_HOME"},
            {home + "/.local", 0700, nullptr},
            {home + "/.local/share", 0700, "XDG_DATA_HOME"},
            {home + "/.local/state", 0700, "XDG_STATE_HOME"},
            {home + "/.cache", 0700, "XDG_CACHE_HOME"},
            {folders + "/runtime", 0700, "XDG_RUNTIME_DIR"},
            {folders + "/machine", 0755, "QUARN_MACHINE_ROOT"},
    };
    for (const auto& folder : kFolders) {
        if (!MakeFolder(folder.path, folder.mode)) return false;
        if (folder.variable != nullptr) ::setenv(folder.variable, folder.path.c_str(), 1);
    }
    ::setenv("TMPDIR", folders.c_str(), 1);
    // Given no address, libdbus starts a bus of its own for the X display a program runs on
    // (dbus-launch's autolaunch): it outlives the test, its socket stays in /tmp and it makes its
    // folders in this one again. The caller's own bus is no test's either.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folders + "/runtime/bus").c_str(), 1);
    // With a cache folder of its own, every GL program a test runs would fill Mesa's shader cache
    // anew, on Mesa's queue threads, which ThreadSanitizer cannot see into.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    return true;
}

bool ListsTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* given = std::getenv(kFoldersVariable);
    const bool kept = given != nullptr && (given[0] == 0 || IsFolder(given));
    // Listing the tests runs none.
    if (!kept && !ListsTests(argc, argv) && !MakeFolders()) {
        RemoveFolders();
        return 1;
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
