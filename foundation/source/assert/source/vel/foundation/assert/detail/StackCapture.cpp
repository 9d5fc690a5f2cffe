#include <vel/foundation/assert/detail/StackCapture.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>

namespace vel::foundation::detail {

__attribute__((noinline)) size_t captureCallstack(void** table, size_t capacity) {
    if (table == nullptr || capacity == 0) {
        return 0;
    }
    constexpr int kMaxFrames = 128;
    void* frames[kMaxFrames];
    const int captured = backtrace(frames, kMaxFrames);
    // The unwinder's first entries lie inside this function (and inside an
    // interceptor of backtrace, when one is linked): start at the return
    // address into our caller.
    const void* callerReturn = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < captured; ++i) {
        if (frames[i] == callerReturn) {
            first = i;
            break;
        }
    }
    size_t count = 0;
    for (int i = first; i < captured && count + 1 < capacity; ++i) {
        if (frames[i] == nullptr) {
            break;
        }
        table[count++] = frames[i];
    }
    table[count] = nullptr;
    return count;
}

const void* moduleBaseAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

void moduleFileName(const void* address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    std::strncpy(buffer, info.dli_fname, size - 1);
    buffer[size - 1] = '\0';
}

}  // namespace vel::foundation::detail
