// Types that the asynchronous slots of IStream speak of. The executor and the
// requests themselves live with the asynchronous I/O code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnstl {
template <size_t kStorageSize, typename Signature>
class fixed_function;
}

namespace Quarn::IO {
class AsyncExecutor;

// Outcome handed to a completion.
enum AsyncResult : uint8_t {
    kAsyncResultSuccess = 0,
    kAsyncResultError = 1,
    kAsyncResultCancelled = 2,
    kAsyncResultRetryLater = 3
};

// 0 when there is no error; errno for POSIX I/O, GetState for stream requests.
using AsyncErrorCode = int32_t;

// 64-bit request handle; 0 when no request was made.
using AsyncRequestHandle = uint64_t;

using AsyncCompletion = quarnstl::fixed_function<32, void(AsyncResult, const AsyncErrorCode&, unsigned long long)>;
}  // namespace Quarn::IO
