#include <config/ZelSharedConfig.h>

#include <api/ZelAPI.h>
#include <logger/ZelLogger.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t* pZelSharedMemory = nullptr;
int hMapObject = -1;
sem_t* gGlobalZelApplicationSharedDataMutex = nullptr;
bool gStarted = false;
size_t ZelSharedMemorySize = AmbrelZel::kZelSharedMemoryBytes;

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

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

}  // namespace

namespace AmbrelZel {

uint8_t* getZelConfigurationFlags() { return pZelSharedMemory; }

bool QuarnUseZelAPI_DEVELOPMENT_FLAG() { return std::getenv("QuarnUseZelAPI") != nullptr; }

}  // namespace AmbrelZel

bool AllocateSharedMemory(bool attach) {
    (void)attach;
    if (gStarted) return true;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
        ZelSharedMemorySize = (AmbrelZel::kZelSharedMemoryBytes + size_t(page) - 1) / size_t(page) * size_t(page);
    }
    // Another process may have made the block: open it as it is, never remove its names first,
    // or processes that mapped it would go on with a copy of their own.
    bool created = true;
    int fd = ::shm_open(AmbrelZel::kZelSharedMemName, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(AmbrelZel::kZelSharedMemName, O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        ZEL_WARN("Unable to create/open shared memory (%d)", errno);
        return false;
    }
    auto removeCreated = [&] {
        if (created) ::shm_unlink(AmbrelZel::kZelSharedMemName);
    };
    // An object another process has just created may not be sized yet; mapping past its end
    // would fault, so it grows to the block's size (never shrinks).
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (st.st_size < off_t(ZelSharedMemorySize) && ::ftruncate(fd, off_t(ZelSharedMemorySize)) != 0)) {
        ZEL_WARN("Unable to resize shared memory appropriately (%d)", errno);
        ::close(fd);
        removeCreated();
        return false;
    }
    void* mapped = ::mmap(nullptr, ZelSharedMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ZEL_WARN("Unable to map shared memory to process (%d)", errno);
        ::close(fd);
        removeCreated();
        return false;
    }
    sem_t* mutex = ::sem_open(AmbrelZel::kZelSharedMutexName, O_CREAT, 0600, 1);
    if (mutex == SEM_FAILED) {
        ZEL_WARN("Unable to allocate/open shared memory semaphore (%d)", errno);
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
    if (created) {
        // The kernel zeroed the new object; clearing it again could wipe what a process that
        // opened it meanwhile has set.
        SharedLock lock;
        pZelSharedMemory[AmbrelZel::kZelEnabledByte] = 1;
    }
    gStarted = true;
    return true;
}

void FreeSharedMemory(bool keepNames) {
    if (gGlobalZelApplicationSharedDataMutex != nullptr) {
        ::sem_close(gGlobalZelApplicationSharedDataMutex);
        if (pZelSharedMemory != nullptr) {
            ::msync(pZelSharedMemory, ZelSharedMemorySize, MS_SYNC);
            ::munmap(pZelSharedMemory, ZelSharedMemorySize);
        }
        if (hMapObject >= 0) ::close(hMapObject);
        if (!keepNames) {
            ::sem_unlink(AmbrelZel::kZelSharedMutexName);
            ::shm_unlink(AmbrelZel::kZelSharedMemName);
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
