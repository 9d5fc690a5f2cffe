#include <config/ZelSharedConfig.h>

#include <api/ZelAPI.h>
#include <logger/ZelLogger.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t* pZelSharedMemory = nullptr;
int hMapObject = -1;
sem_t* gGlobalZelApplicationSharedDataMutex = nullptr;
bool gStarted = false;
// A block or semaphore under the user's names was not the user's own; set once, never cleared.
bool gRefused = false;
size_t ZelSharedMemorySize = AmbrelZel::kZelSharedMemoryBytes;

// Where glibc keeps shared-memory objects and named semaphores ("sem.<name>"). It is sticky:
// once a file under one of the user's names is seen to be the user's own, no other user can put
// another in its place.
constexpr char kShmFolder[] = "/dev/shm";
// Looks and publications raced by processes removing the names meanwhile before it gives up.
constexpr int kOpenAttempts = 3;

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)
// Forced: the log switch is in the block that could not be used.
#define ZEL_ERROR(...) ZelLogger::instance()->writeFormattedLog("ERROR", __FILE__, __LINE__, true, __VA_ARGS__)

// Holds the semaphore for one change of the block.
class SharedLock {
public:
    SharedLock() {
        while (::sem_wait(gGlobalZelApplicationSharedDataMutex) != 0 && errno == EINTR) {}
    }
    ~SharedLock() { ::sem_post(gGlobalZelApplicationSharedDataMutex); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
};

bool ReadByte(size_t index) {
    if (!gStarted || pZelSharedMemory == nullptr) return false;
    SharedLock lock;
    return pZelSharedMemory[index] != 0;
}

// A test's suffix of the names, null without one. Release builds never read it: games and hosts
// of other builds find each other by the names alone.
const char* TestSuffix() {
#if QUARN_CONFIGURABLE_BUILD
    const char* suffix = ::secure_getenv(AmbrelZel::kZelSharedSuffixVariable);
    if (suffix == nullptr) return nullptr;
    size_t length = 0;
    for (; suffix[length] != '\0'; ++length) {
        const char c = suffix[length];
        const bool allowed =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || length == AmbrelZel::kZelSharedSuffixMax) return nullptr;
    }
    return length > 0 ? suffix : nullptr;
#else
    return nullptr;
#endif
}

AmbrelZel::ZelSharedName UserName(const char* stem) {
    AmbrelZel::ZelSharedName name{};
    if (const char* suffix = TestSuffix()) {
        std::snprintf(name.text, sizeof name.text, "%s.%u.%s", stem, unsigned(::geteuid()), suffix);
    } else {
        std::snprintf(name.text, sizeof name.text, "%s.%u", stem, unsigned(::geteuid()));
    }
    return name;
}

// The file behind a name: "/dev/shm/<name>", or "/dev/shm/sem.<name>" for a semaphore.
struct ShmPath {
    char text[128];
};
ShmPath PathOf(const AmbrelZel::ZelSharedName& name, bool semaphore) {
    ShmPath path{};
    std::snprintf(path.text, sizeof path.text, "%s/%s%s", kShmFolder, semaphore ? "sem." : "", name.text + 1);
    return path;
}

// Why a file under one of the user's names is not the user's own; null when it is. A negative
// size is not checked.
const char* ForeignReason(const struct stat& st, off_t size) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    if ((st.st_mode & 07777) != 0600) return "not of mode 0600";
    if (size >= 0 && st.st_size != size) return "not of the block's size";
    return nullptr;
}

void Refuse(const ShmPath& path, const char* reason, const struct stat* st) {
    gRefused = true;
    if (st != nullptr) {
        ZEL_ERROR("Refusing shared memory %s (uid %u, mode %o, %lld bytes): %s; the overlay stays off", path.text,
                  unsigned(st->st_uid), unsigned(st->st_mode & 07777), static_cast<long long>(st->st_size), reason);
    } else {
        ZEL_ERROR("Refusing shared memory %s: %s; the overlay stays off", path.text, reason);
    }
}

// A new block, whole before any other process can open it: made without a name, set to 0600
// whatever the umask, sized, byte 0 set, then linked under the name, which fails when the name
// exists (the exclusive creation). The descriptor, or -1 with errno (EEXIST: another process
// published its block first).
int PublishBlock(const AmbrelZel::ZelSharedName& name) {
    const int fd = ::open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const uint8_t enabled = 1;
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, off_t(ZelSharedMemorySize)) != 0 ||
        ::pwrite(fd, &enabled, 1, AmbrelZel::kZelEnabledByte) != 1 ||
        ::linkat(AT_FDCWD, self, AT_FDCWD, PathOf(name, false).text, AT_SYMLINK_FOLLOW) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The user's semaphore: made here (then set to 0600 whatever the umask), or one that exists, used
// only when it is the user's own regular file of mode 0600. SEM_FAILED when there is none to use;
// a foreign one is refused.
sem_t* OpenSemaphore() {
    const AmbrelZel::ZelSharedName name = AmbrelZel::ZelSharedMutexName();
    const ShmPath path = PathOf(name, true);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (sem_t* made = ::sem_open(name.text, O_CREAT | O_EXCL, 0600, 1); made != SEM_FAILED) {
            if (const int fd = ::open(path.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                ::fchmod(fd, 0600);
                ::close(fd);
            }
            return made;
        }
        if (errno != EEXIST) return SEM_FAILED;
        const int fd = ::open(path.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Removed meanwhile: made again on the next turn.
            if (errno == ENOENT) continue;
            Refuse(path, std::strerror(errno), nullptr);
            return SEM_FAILED;
        }
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!known) return SEM_FAILED;
        if (const char* reason = ForeignReason(st, -1)) {
            Refuse(path, reason, &st);
            return SEM_FAILED;
        }
        return ::sem_open(name.text, 0);
    }
    errno = EEXIST;
    return SEM_FAILED;
}

}  // namespace

namespace AmbrelZel {

ZelSharedName ZelSharedMemName() { return UserName(kZelSharedMemName); }

ZelSharedName ZelSharedMutexName() { return UserName(kZelSharedMutexName); }

uint8_t* getZelConfigurationFlags() { return pZelSharedMemory; }

bool QuarnUseZelAPI_DEVELOPMENT_FLAG() { return std::getenv("QuarnUseZelAPI") != nullptr; }

}  // namespace AmbrelZel

bool AllocateSharedMemory(bool attach) {
    (void)attach;
    if (gStarted) return true;
    if (gRefused) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
        ZelSharedMemorySize = (AmbrelZel::kZelSharedMemoryBytes + size_t(page) - 1) / size_t(page) * size_t(page);
    }
    // Another process may have made the block: open it as it is, never remove its names first,
    // or processes that mapped it would go on with a copy of their own.
    const AmbrelZel::ZelSharedName name = AmbrelZel::ZelSharedMemName();
    const ShmPath path = PathOf(name, false);
    bool created = false;
    bool exists = false;
    int fd = -1;
    for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
        fd = ::shm_open(name.text, O_RDWR | O_CLOEXEC, 0);
        if (fd >= 0) break;
        if (errno != ENOENT) {
            exists = true;
            break;
        }
        fd = PublishBlock(name);
        if (fd >= 0) {
            created = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        // One that exists and will not open for this user is not the user's own.
        if (exists && (errno == EACCES || errno == ELOOP)) {
            Refuse(path, std::strerror(errno), nullptr);
        } else {
            ZEL_WARN("Unable to create/open shared memory (%d)", errno);
        }
        return false;
    }
    auto removeCreated = [&] {
        if (created) ::shm_unlink(name.text);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ZEL_WARN("Unable to create/open shared memory (%d)", errno);
        ::close(fd);
        return false;
    }
    // Checked before it is mapped: a block only ever gets its name whole, so one of another size
    // is not one of ours.
    if (const char* reason = ForeignReason(st, off_t(ZelSharedMemorySize))) {
        ::close(fd);
        Refuse(path, reason, &st);
        return false;
    }
    void* mapped = ::mmap(nullptr, ZelSharedMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ZEL_WARN("Unable to map shared memory to process (%d)", errno);
        ::close(fd);
        removeCreated();
        return false;
    }
    sem_t* mutex = OpenSemaphore();
    if (mutex == SEM_FAILED) {
        if (!gRefused) ZEL_WARN("Unable to allocate/open shared memory semaphore (%d)", errno);
        ::munmap(mapped, ZelSharedMemorySize);
        ::close(fd);
        removeCreated();
        pZelSharedMemory = nullptr;
        hMapObject = -1;
        gGlobalZelApplicationSharedDataMutex = nullptr;
        return false;
    }
    pZelSharedMemory = static_cast<uint8_t*>(mapped);
    hMapObject = fd;
    gGlobalZelApplicationSharedDataMutex = mutex;
    gStarted = true;
    return true;
}

bool AttachExistingSharedMemory() {
    if (gStarted) return true;
    struct stat st {};
    if (::lstat(PathOf(AmbrelZel::ZelSharedMemName(), false).text, &st) != 0 && errno == ENOENT) return false;
    return AllocateSharedMemory(true);
}

bool SharedMemoryRefused() { return gRefused; }

void FreeSharedMemory(bool keepNames) {
    if (gGlobalZelApplicationSharedDataMutex != nullptr) {
        ::sem_close(gGlobalZelApplicationSharedDataMutex);
        if (pZelSharedMemory != nullptr) {
            ::msync(pZelSharedMemory, ZelSharedMemorySize, MS_SYNC);
            ::munmap(pZelSharedMemory, ZelSharedMemorySize);
        }
        if (hMapObject >= 0) ::close(hMapObject);
        if (!keepNames) {
            ::sem_unlink(AmbrelZel::ZelSharedMutexName().text);
            ::shm_unlink(AmbrelZel::ZelSharedMemName().text);
        }
    }
    gStarted = false;
    pZelSharedMemory = nullptr;
    hMapObject = -1;
    gGlobalZelApplicationSharedDataMutex = nullptr;
}

bool IsZelLogEnabled() { return ReadByte(AmbrelZel::kZelLogEnabledByte); }

bool IsZelDebugMenuEnabled() { return ReadByte(AmbrelZel::kZelDebugMenuByte); }

extern "C" void EnableZel(bool enable) {
    if (!AllocateSharedMemory(false)) return;
    SharedLock lock;
    pZelSharedMemory[AmbrelZel::kZelEnabledByte] = enable ? 1 : 0;
    if (!gIsZelEnabled && pZelSharedMemory[AmbrelZel::kZelAPIInUseByte] != 0) gIsZelEnabled = enable;
}

extern "C" void EnableZelLog(bool enable) {
    if (!AllocateSharedMemory(false)) return;
    SharedLock lock;
    pZelSharedMemory[AmbrelZel::kZelLogEnabledByte] = enable ? 1 : 0;
}

extern "C" void EnableZelDebugMenu(bool enable) {
    if (!AllocateSharedMemory(false)) return;
    SharedLock lock;
    pZelSharedMemory[AmbrelZel::kZelDebugMenuByte] = enable ? 1 : 0;
}

namespace {

// Byte 3 from the argument; a non-zero one makes the API in use and, while the overlay is not
// yet available here, takes byte 0 as its availability.
void SetAPIInUse(int32_t value) {
    pZelSharedMemory[AmbrelZel::kZelAPIInUseByte] = value != 0 ? 1 : 0;
    if (value != 0) {
        gIsZelAPIInUse = true;
        if (!gIsZelEnabled) gIsZelEnabled = pZelSharedMemory[AmbrelZel::kZelEnabledByte] != 0;
    }
}

}  // namespace

extern "C" void SetZelAPIUsage(int32_t processId) {
    if (!AllocateSharedMemory(false)) return;
    SharedLock lock;
    SetAPIInUse(processId);
    ZEL_WARN("SetZelAPIUsage: pid=%i Zel API=%i (%i)", processId, int(gIsZelAPIInUse),
             int(pZelSharedMemory[AmbrelZel::kZelAPIInUseByte]));
}

extern "C" void SetZelAPI(bool inUse) {
    if (!AllocateSharedMemory(true)) return;
    SharedLock lock;
    SetAPIInUse(inUse ? 1 : 0);
    ZEL_WARN("SetZelAPI: pid=%i Zel API=%i (%i) gEnabled=%i", int(inUse), int(gIsZelAPIInUse),
             int(pZelSharedMemory[AmbrelZel::kZelAPIInUseByte]), int(pZelSharedMemory[AmbrelZel::kZelEnabledByte]));
}
