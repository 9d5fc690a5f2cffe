#pragma once

#include <unistd.h>

namespace vel::fs {

// Owns an open file descriptor (or -1) and closes it with itself.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor() {
        if (mFd >= 0) ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return mFd; }
    // Closes now: a file being written reports some write errors only here.
    bool close() {
        const int fd = mFd;
        mFd = -1;
        return fd >= 0 && ::close(fd) == 0;
    }

private:
    int mFd;
};

}  // namespace vel::fs
