#include <ZelIPCBuffer.h>

#include <ZelIPCImageBin.h>

#include <mac/MacUtils.h>

#include <quarn/stdc/Printf.h>

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

class ZelIPCBufferImpl {
public:
    ZelIPCBufferImpl(const char* name, int64_t size, ZelIPCBuffer::OpenOptions openOptions, int bufferOptions);
    ~ZelIPCBufferImpl();

    bool localLock() const { return mNamedSemaphore == nullptr; }

    char mLockName[256] = {};  // "/<name>@LOCK"
    char mName[256] = {};      // "/<name>"
    Ambrel::Mac::Semaphore mSemaphore{1};
    sem_t* mNamedSemaphore = nullptr;
    void* mBase = nullptr;
    int64_t mSize = 0;
    int mFd = -1;
    bool mCreated = false;
};

namespace {

// The object name with the one leading "/" shm_open and sem_open need; false when it is empty,
// holds another "/" or does not fit.
bool objectName(char* out, size_t size, const char* name, const char* suffix) {
    const char* bare = name[0] == '/' ? name + 1 : name;
    if (*bare == '\0' || std::strchr(bare, '/') != nullptr) return false;
    const int length = Quarn::StdC::Snprintf(out, size, "/%s%s", bare, suffix);
    return length > 0 && static_cast<size_t>(length) < size;
}

}  // namespace

ZelIPCBufferImpl::ZelIPCBufferImpl(const char* name, int64_t size, ZelIPCBuffer::OpenOptions openOptions,
                                   int bufferOptions) {
    if (name == nullptr || *name == '\0' || size <= 0) return;
    const auto page = static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
    if (size > INT64_MAX - page) return;
    const auto aligned = static_cast<int64_t>(AlignData(static_cast<uint64_t>(size), static_cast<uint64_t>(page)));
    char objectPath[256];
    char lockPath[256];
    if (!objectName(objectPath, sizeof objectPath, name, "")) return;
    const bool named = (bufferOptions & ZelIPCBuffer::LocalLock) == 0;
    if (named && !objectName(lockPath, sizeof lockPath, name, "@LOCK")) return;

    int fd = -1;
    bool created = false;
    if (openOptions == ZelIPCBuffer::CreateOrOpen || openOptions == ZelIPCBuffer::CreateNew) {
        fd = ::shm_open(objectPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
        if (fd < 0 && openOptions == ZelIPCBuffer::CreateOrOpen && errno == EEXIST) {
            fd = ::shm_open(objectPath, O_RDWR | O_CLOEXEC, 0);
        }
    } else if (openOptions == ZelIPCBuffer::OpenExisting) {
        fd = ::shm_open(objectPath, O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return;

    int64_t mapped = aligned;
    if (created) {
        if (::ftruncate(fd, aligned) != 0) {
            Ambrel::Mac::LogError("Unable to resize shared memory '%s' to %lld bytes appropriately (%d)\n", name,
                                  static_cast<long long>(aligned), errno);
            ::close(fd);
            ::shm_unlink(objectPath);
            return;
        }
    } else {
        // Only the object's own bytes can be touched: past its end a mapping raises SIGBUS.
        struct stat info;
        const bool examined = ::fstat(fd, &info) == 0;
        if (!examined || info.st_size <= 0) {
            Ambrel::Mac::LogError("Unable to map shared memory '%s' to process address space (%d)\n", name,
                                  examined ? EINVAL : errno);
            ::close(fd);
            return;
        }
        mapped = std::min<int64_t>(aligned, info.st_size);
    }

    void* base = ::mmap(nullptr, static_cast<size_t>(mapped), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        Ambrel::Mac::LogError("Unable to map shared memory '%s' to process address space (%d)\n", name, errno);
        ::close(fd);
        if (created) ::shm_unlink(objectPath);
        return;
    }
    if (named) {
        sem_t* semaphore = ::sem_open(lockPath, O_CREAT, 0600, 1);
        if (semaphore == SEM_FAILED) {
            ::munmap(base, static_cast<size_t>(mapped));
            ::close(fd);
            if (created) ::shm_unlink(objectPath);
            return;
        }
        mNamedSemaphore = semaphore;
        std::memcpy(mLockName, lockPath, sizeof mLockName);
    }
    std::memcpy(mName, objectPath, sizeof mName);
    mFd = fd;
    mBase = base;
    mSize = mapped;
    mCreated = created;
}

ZelIPCBufferImpl::~ZelIPCBufferImpl() {
    if (mBase == nullptr) return;
    if (mNamedSemaphore != nullptr) ::sem_close(mNamedSemaphore);
    ::msync(mBase, static_cast<size_t>(mSize), MS_SYNC);
    ::munmap(mBase, static_cast<size_t>(mSize));
    ::close(mFd);
    if (mCreated) {
        if (mNamedSemaphore != nullptr) ::sem_unlink(mLockName);
        ::shm_unlink(mName);
    }
}

ZelIPCBuffer::ZelIPCBuffer(const char* name, int64_t size, OpenOptions openOptions, int bufferOptions)
    : mImpl(new ZelIPCBufferImpl(name, size, openOptions, bufferOptions)) {}

ZelIPCBuffer::~ZelIPCBuffer() { delete mImpl; }

bool ZelIPCBuffer::IsValid() const { return mImpl->mBase != nullptr; }
bool ZelIPCBuffer::WasCreated() const { return mImpl->mCreated; }
int64_t ZelIPCBuffer::GetSize() const { return mImpl->mSize; }
void* ZelIPCBuffer::GetBaseAddr() const { return mImpl->mBase; }

bool ZelIPCBuffer::Lock() {
    if (!IsValid()) return false;
    if (mImpl->localLock()) {
        mImpl->mSemaphore.Wait();
        return true;
    }
    while (::sem_wait(mImpl->mNamedSemaphore) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool ZelIPCBuffer::Unlock() {
    if (!IsValid()) return false;
    if (mImpl->localLock()) {
        mImpl->mSemaphore.Signal();
        return true;
    }
    return ::sem_post(mImpl->mNamedSemaphore) == 0;
}

bool ZelIPCBuffer::RemoveName() {
    if (!IsValid()) return false;
    // POSIX shared memory lives in /dev/shm: the name goes only while it is still our object.
    struct stat mine {};
    struct stat named {};
    const std::string path = std::string("/dev/shm") + mImpl->mName;
    if (::fstat(mImpl->mFd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino)
        return false;
    return ::shm_unlink(mImpl->mName) == 0;
}

bool ZelIPCBuffer::TryLock(int64_t milliseconds) {
    if (!IsValid()) return false;
    if (!mImpl->localLock()) return Lock();
    const auto wait = static_cast<uint32_t>(std::clamp<int64_t>(milliseconds, 0, UINT32_MAX));
    return mImpl->mSemaphore.Wait(wait);
}
