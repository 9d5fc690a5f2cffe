#include <quarn/io/Stream.h>

namespace Quarn::IO {
AsyncExecutor* IStream::GetAsyncExecutor() { return nullptr; }

bool IStream::SupportsAsyncRead() { return true; }

bool IStream::SupportsAsyncWrite() { return true; }

AsyncRequestHandle IStream::ReadAsync(AsyncExecutor*, void*, size_type, const AsyncCompletion&) { return 0; }

AsyncRequestHandle IStream::ReadAsync(AsyncExecutor*, size_type, void*, size_type, const AsyncCompletion&) { return 0; }

AsyncRequestHandle IStream::ReadAsync(void* buffer, size_type size, const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    return executor ? ReadAsync(executor, buffer, size, completion) : 0;
}

AsyncRequestHandle IStream::ReadAsync(size_type position, void* buffer, size_type size,
                                      const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    return executor ? ReadAsync(executor, position, buffer, size, completion) : 0;
}

AsyncRequestHandle IStream::WriteAsync(AsyncExecutor*, const void*, size_type, const AsyncCompletion&) { return 0; }

AsyncRequestHandle IStream::WriteAsync(AsyncExecutor*, size_type, const void*, size_type, const AsyncCompletion&) {
    return 0;
}

AsyncRequestHandle IStream::WriteAsync(const void* data, size_type size, const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    return executor ? WriteAsync(executor, data, size, completion) : 0;
}

AsyncRequestHandle IStream::WriteAsync(size_type position, const void* data, size_type size,
                                       const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    return executor ? WriteAsync(executor, position, data, size, completion) : 0;
}
}  // namespace Quarn::IO
