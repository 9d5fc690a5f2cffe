#pragma once

// An X display number that nothing serves, held for the object's life as an X server holds it,
// every way it is held here never listening: its lock file /tmp/.X<n>-lock names this process (an
// X server of any user then refuses the number), its abstract socket @/tmp/.X11-unix/X<n> is bound
// (which a client of ":n" tries first), and so is the socket file /tmp/.X11-unix/X<n> where that
// folder is root's and sticky (which a client tries next; no other user may take its name). A
// client is refused at each, as where nothing listens, and at the TCP port, where nothing is
// either. So no X server and no other test's listener hears this test's clients. The lock file
// and the socket file are removed at the end while they are still the ones made here.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

namespace Quarn::Test {

class UnservedDisplay {
public:
    // The first number from the given one with no socket in /tmp/.X11-unix, no lock file and an
    // abstract socket this object could take; display() is empty where none could be had.
    explicit UnservedDisplay(int from) {
        for (int number = from; number < from + 2000 && number < 59535; ++number) {
            if (hold(number)) {
                mDisplay = ":" + std::to_string(number);
                return;
            }
            release();
            if (mFailed) return;
        }
    }
    ~UnservedDisplay() { release(); }
    UnservedDisplay(const UnservedDisplay&) = delete;
    UnservedDisplay& operator=(const UnservedDisplay&) = delete;

    const std::string& display() const { return mDisplay; }

private:
    // A file this object made, kept to be removed while the name is still that file.
    struct Made {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Whether folder is root's, sticky and no link: no other user may remove or rename a name of
    // ours in it.
    static bool RootsSticky(const char* folder) {
        struct stat info {};
        return ::lstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
               (info.st_mode & S_ISVTX) != 0;
    }
    // The socket file just bound, checked to be ours and opened to every user's connects (which
    // are refused, as by a server's socket a user may reach) through a descriptor of that file.
    static bool NoteSocket(Made& made, const std::string& path) {
        const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info {};
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const bool ours = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
        if (ours) made = {path, info.st_dev, info.st_ino};
        const bool opened = ours && ::chmod(self, 0666) == 0;
        ::close(fd);
        return opened;
    }
    static void Remove(Made& made) {
        struct stat info {};
        if (!made.path.empty() && ::lstat(made.path.c_str(), &info) == 0 && info.st_dev == made.device &&
            info.st_ino == made.inode && info.st_uid == ::geteuid())
            ::unlink(made.path.c_str());
        made = {};
    }

    bool hold(int number) {
        const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 || ::lstat(lock.c_str(), &info) == 0) return false;
        if (RootsSticky("/tmp")) {
            // Made anew, no link followed; the pid as an X server writes it.
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
            if (fd < 0) return false;
            char pid[16];
            const int length = std::snprintf(pid, sizeof pid, "%10d\n", int(::getpid()));
            const bool written = ::write(fd, pid, size_t(length)) == length;
            const bool noted = ::fstat(fd, &info) == 0;
            ::close(fd);
            mLock = {lock, info.st_dev, info.st_ino};
            if (!written || !noted) return false;
        }
        mAbstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        mFailed = mAbstract < 0;
        if (mFailed) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", path.c_str());
        if (::bind(mAbstract, reinterpret_cast<const sockaddr*>(&address),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0)
            return false;
        if (!RootsSticky("/tmp/.X11-unix")) return true;
        mPath = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        mFailed = mPath < 0;
        if (mFailed) return false;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Where the folder refuses us the number is held as above alone.
        if (::bind(mPath, reinterpret_cast<const sockaddr*>(&address), socklen_t(sizeof address)) != 0)
            return errno != EADDRINUSE;
        return NoteSocket(mPathFile, path);
    }
    void release() {
        Remove(mPathFile);
        if (mPath >= 0) ::close(mPath);
        if (mAbstract >= 0) ::close(mAbstract);
        mPath = mAbstract = -1;
        Remove(mLock);
    }

    int mAbstract = -1;
    int mPath = -1;
    Made mLock, mPathFile;
    bool mFailed = false;
    std::string mDisplay;
};

}  // namespace Quarn::Test
