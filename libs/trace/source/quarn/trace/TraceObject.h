// The trace library's object base: reference-counted interfaces with identifiers, the zone
// allocation of library objects and the library allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::Trace {

using Allocator::ICoreAllocator;

// Interface and class identifiers answered by AsInterface.
enum : uint32_t {
    kIIDUnknown32 = 0xEE3F516Eu,
    kIIDLogReporter = 0x23AB223Du,
    kCIDLogReporterDebugger = 0x046968FDu,
    kCIDLogReporterStdio = 0x04696907u,
    kCIDLogReporterDialog = 0x0469690Fu,
    kCIDLogReporterStream = 0x0469691Du,
    kCIDLogReporterFile = 0x04696926u,
    kIIDLogFormatter = 0x0E9F1FF0u,
    kCIDLogFormatterSimple = 0x6E9F4237u,
    kCIDLogFormatterFancy = 0x0119ADC5u,
    kIIDLogFilter = 0x2E9E0F1Au,
    kCIDLogFilterGroupLevels = 0x2E9E25FEu,
    kIIDServer = 0x23AB34A1u,
    kCIDServer = 0x0469692Au,
    kIIDTracer = 0x6C7CA8E4u,
    kIIDTraceHelperTable = 0x6E8D0051u,
};

class IRefCount {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual ~IRefCount() = default;
};

class IUnknown32 : public IRefCount {
public:
    static constexpr uint32_t kIID = kIIDUnknown32;
    virtual void* AsInterface(uint32_t id) = 0;
};

// The library allocator: the process default allocator until one is set; null resets it.
ICoreAllocator* GetAllocator();
void SetAllocator(ICoreAllocator* allocator);

// Base of every reference-counted library class: blocks carry the serving allocator in a
// 16-byte header (the scheme of the I/O library's zone objects), so delete frees them through it.
class ZoneObject {
public:
    virtual ~ZoneObject() = default;

    // Null when the allocator does not deliver; the object is not constructed then.
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, ICoreAllocator* allocator) noexcept;
    static void* operator new(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) noexcept;
    static void* operator new(size_t size, const char* name, unsigned int flags) noexcept;

    static void operator delete(void* object) noexcept;
    static void operator delete(void* object, ICoreAllocator*) noexcept { operator delete(object); }
    static void operator delete(void* object, ICoreAllocator*, const char*, unsigned int) noexcept {
        operator delete(object);
    }
    static void operator delete(void* object, const char*, unsigned int) noexcept { operator delete(object); }
};

namespace Internal {

// Reporters, formatters and filters: a count that would drop to 0 or below destroys the object.
template <typename T>
int32_t ReleaseAtOne(std::atomic<int32_t>& count, T* object) {
    int32_t before = count.fetch_sub(1, std::memory_order_acq_rel);
    if (before > 1) return before - 1;
    count.store(0, std::memory_order_relaxed);
    delete object;
    return 0;
}

// Server, plain tracer and call-site table: the count stays 1 while the object is destroyed, so a
// nested AddRef/Release pair during destruction cannot start a second one.
template <typename T>
int32_t ReleaseKeepingOne(std::atomic<int32_t>& count, T* object) {
    int32_t before = count.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1) return before - 1;
    count.store(1, std::memory_order_relaxed);
    delete object;
    return 0;
}

}  // namespace Internal

}  // namespace Quarn::Trace
