// The process-wide registry of asynchronous I/O executors.
#pragma once

#include <quarn/thread/ThreadTime.h>

#include <cstdint>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

class AsyncExecutor;

enum AsyncExecutorKind : int32_t {
    kAsyncExecutorKindSequential = 0,
    kAsyncExecutorKindConcurrent = 1,
};

// A null allocator means the library allocator. Later calls while a registry exists do nothing.
void InitializeAsync(Allocator::ICoreAllocator* allocator);
// The executor for (kind, id, device name), created and started on first use; null for a kind
// other than 0 and 1, or when there is no registry.
AsyncExecutor* GetAsyncExecutor(int32_t kind, int32_t id, const char* deviceName);
// Stops the executors and frees the registry, waiting no longer than the deadline. When executors
// are still running at the deadline they are left running and the registry stays (stopping), so
// that nothing they use is freed; a later call finishes the shutdown.
void ShutdownAsync(const Thread::ThreadTime& deadline);

int32_t GetAsyncPollInterval();
void SetAsyncPollInterval(int32_t milliseconds);

struct AsyncSettings {
    int32_t first;
    int32_t second;
};
const AsyncSettings* GetAsyncSettings();
void SetAsyncSettings(const AsyncSettings& settings);

}  // namespace Quarn::IO
