#pragma once

// An X display number that nothing serves, held for the object's life. Its abstract socket
// (@/tmp/.X11-unix/X<n>, which a client of ":n" tries first) is bound here and never listens:
// a client's connect there is refused as where nothing listens, and it goes on to the socket in
// /tmp/.X11-unix and the TCP port, where nothing is either. Meanwhile no X server and no other
// test's listener can take the number, so no client of this test reaches another's server.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
            struct stat info {};
            if (::lstat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) == 0 ||
                ::lstat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) == 0)
                continue;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const int length =
                    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", number);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0) {
                mFd = fd;
                mDisplay = ":" + std::to_string(number);
                return;
            }
            ::close(fd);
        }
    }
    ~UnservedDisplay() {
        if (mFd >= 0) ::close(mFd);
    }
    UnservedDisplay(const UnservedDisplay&) = delete;
    UnservedDisplay& operator=(const UnservedDisplay&) = delete;

    const std::string& display() const { return mDisplay; }

private:
    int mFd = -1;
    std::string mDisplay;
};

}  // namespace Quarn::Test
