#include <quarn/io/IOSetup.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <vel/platform/Folders.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace Quarn::IO {

namespace {

std::atomic<Allocator::ICoreAllocator*> gpAllocator{nullptr};

// The library's own heap, for a program that installs no default allocator (one that does not
// start through the application core): blocks from malloc, each with the start of its malloc
// block just in front of it.
class HeapAllocator final : public Allocator::ICoreAllocator {
public:
    void* Alloc(size_t size, const char*, unsigned int) override { return Place(size, alignof(std::max_align_t), 0); }
    void* Alloc(size_t size, const char*, unsigned int, unsigned int align, unsigned int alignOffset) override {
        return Place(size, align, alignOffset);
    }
    void Free(void* block, size_t) override {
        if (!block) return;
        void* start = nullptr;
        std::memcpy(&start, static_cast<char*>(block) - sizeof start, sizeof start);
        std::free(start);
    }

private:
    static void* Place(size_t size, size_t align, size_t alignOffset) {
        if (align < alignof(void*)) align = alignof(void*);
        if ((align & (align - 1)) != 0) return nullptr;
        const size_t extra = sizeof(void*) + align + alignOffset;
        if (size > SIZE_MAX - extra) return nullptr;
        char* start = static_cast<char*>(std::malloc(size + extra));
        if (!start) return nullptr;
        const uintptr_t first = reinterpret_cast<uintptr_t>(start) + sizeof(void*) + alignOffset;
        char* block = reinterpret_cast<char*>(((first + align - 1) & ~uintptr_t(align - 1)) - alignOffset);
        std::memcpy(block - sizeof start, &start, sizeof start);
        return block;
    }
};

// Never destroyed: blocks may be freed during the program's exit.
HeapAllocator& OwnHeap() {
    static HeapAllocator* heap = new HeapAllocator();
    return *heap;
}

}  // namespace

Allocator::ICoreAllocator* GetAllocator() {
    Allocator::ICoreAllocator* a = gpAllocator.load(std::memory_order_acquire);
    if (a) return a;
    Allocator::ICoreAllocator* taken = Allocator::GetDefaultAllocator();
    if (!taken) taken = &OwnHeap();
    // Kept once taken, so that every block goes back to the allocator that gave it; a first use
    // on another thread, or a SetAllocator, that came first wins.
    if (gpAllocator.compare_exchange_strong(a, taken, std::memory_order_acq_rel, std::memory_order_acquire))
        return taken;
    return a;
}

void SetAllocator(Allocator::ICoreAllocator* allocator) { gpAllocator.store(allocator, std::memory_order_release); }

namespace {

// Stores UTF-8 text as UTF-16; text that does not fit or does not convert leaves the slot empty.
void Record(char16_t* slot, const std::string& text) {
    int n = StdC::Strlcpy(slot, text.c_str(), kAppDirectoryCapacity);
    if (n < 0 || n >= kAppDirectoryCapacity) slot[0] = 0;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string ExecutablePath() {
    char path[1024];
    return StdC::GetCurrentProcessPath(path, sizeof path, 0) > 0 ? std::string(path) : std::string();
}

struct Directories {
    AppDirectoryTable table;
    Directories() { InitAppDirectories(table); }
};

// Recorded once: at program start, or on an earlier first use from another file's start-up.
const Directories& Recorded() {
    static const Directories d;
    return d;
}

[[maybe_unused]] const bool gRecordedAtStart = (Recorded(), true);

int32_t Copy16(const char16_t* from, char16_t* buffer, int32_t capacity) {
    if (capacity <= 0) return 0;
    int32_t i = 0;
    for (; i < capacity - 1 && from[i]; ++i) buffer[i] = from[i];
    buffer[i] = 0;
    return i;
}

int32_t Copy8(const char16_t* from, char* buffer, int32_t capacity) {
    return StdC::Strlcpy(buffer, from, capacity < 0 ? 0 : static_cast<size_t>(capacity));
}

}  // namespace

namespace Internal {
bool GetPlatformResourceDirectory(char* buffer, size_t capacity) {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = exe.substr(0, slash + 1);
    if (dir.size() >= capacity) return false;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return true;
}
}  // namespace Internal

void InitAppDirectories(AppDirectoryTable& table) {
    for (auto& slot : table) slot[0] = 0;

    std::string tmp = Env("TMPDIR");
    Record(table[kAppDirTemp], tmp.empty() ? std::string("/tmp/") : tmp);
    std::string home = vel::platform::homeFolder();
    Record(table[kAppDirHome], home);
    Record(table[kAppDirDocuments], vel::platform::userFolder(vel::platform::UserFolder::Documents, home));
    char resources[1024];
    if (Internal::GetPlatformResourceDirectory(resources, sizeof resources)) Record(table[kAppDirResources], resources);
    std::string exe = ExecutablePath();
    Record(table[kAppDirExecutableName], exe.substr(exe.rfind('/') + 1));
}

#define QUARN_IO_APP_DIRECTORY_GETTERS(Name, Index)                                                                \
    int32_t Name(char16_t* buffer, int32_t capacity) { return Copy16(Recorded().table[Index], buffer, capacity); } \
    int32_t Name(char* buffer, int32_t capacity) { return Copy8(Recorded().table[Index], buffer, capacity); }

QUARN_IO_APP_DIRECTORY_GETTERS(GetAppTempDirectory, kAppDirTemp)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppHomeDirectory, kAppDirHome)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppDocumentsDirectory, kAppDirDocuments)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppExecutableName, kAppDirExecutableName)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppResourceDirectory, kAppDirResources)

#undef QUARN_IO_APP_DIRECTORY_GETTERS

}  // namespace Quarn::IO
