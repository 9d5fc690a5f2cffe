/*
 * Turns asynchronous reads and writes on a stream into request objects and hands them to an
 * executor. Both directions, with or without a position, meet in one template that builds the
 * request, submits it and returns a handle. Overloads that take no executor ask the stream for its
 * default one through GetAsyncExecutor and then call the matching overload that takes one.
 */
#include <quarn/io/Async.h>
#include <quarn/io/Stream.h>

namespace Quarn::IO {

namespace {
// Builds a generic stream request with the executor's memory and submits it; the request's id, or 0
// when there was no memory for it.
template <typename Request>
AsyncRequestHandle SubmitStreamRequest(AsyncExecutor* executor, IStream* stream, void* buffer, size_type size,
                                       bool hasPosition, size_type position, const AsyncCompletion& completion) {
    if (!executor) return 0;
    Request* request = NewAsyncRequest<Request>(executor, stream, completion, buffer, size, hasPosition, position);
    if (!request) return 0;
    // The id is read before the submit, because this function must not touch the request once the
    // executor has it. A request without the queueable flag is still submitted but yields 0, so a
    // 0 does not prove that nothing was started.
    const AsyncRequestHandle handle = (request->mnFlags & kAsyncRequestFlagQueueable) ? request->mnId : 0;
    executor->SubmitRequest(request);
    return handle;
}
}  // namespace

// The IO:: prefix is needed: inside the class the bare name finds this member, which hides the
// namespace function.
AsyncExecutor* IStream::GetAsyncExecutor() { return IO::GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr); }

bool IStream::SupportsAsyncRead() { return true; }

bool IStream::SupportsAsyncWrite() { return true; }

AsyncRequestHandle IStream::ReadAsync(AsyncExecutor* executor, void* buffer, size_type size,
                                      const AsyncCompletion& completion) {
    // hasPosition is false here, so the 0 after it is a placeholder and not a request for offset
    // 0.
    return SubmitStreamRequest<Internal::AsyncReadStreamIoRequest>(executor, this, buffer, size, false, 0, completion);
}

AsyncRequestHandle IStream::ReadAsync(AsyncExecutor* executor, size_type position, void* buffer, size_type size,
                                      const AsyncCompletion& completion) {
    return SubmitStreamRequest<Internal::AsyncReadStreamIoRequest>(executor, this, buffer, size, true, position,
                                                                   completion);
}

AsyncRequestHandle IStream::ReadAsync(void* buffer, size_type size, const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    // Without a default executor nothing is submitted, and completion goes unused.
    return executor ? ReadAsync(executor, buffer, size, completion) : 0;
}

AsyncRequestHandle IStream::ReadAsync(size_type position, void* buffer, size_type size,
                                      const AsyncCompletion& completion) {
    AsyncExecutor* executor = GetAsyncExecutor();
    return executor ? ReadAsync(executor, position, buffer, size, completion) : 0;
}

AsyncRequestHandle IStream::WriteAsync(AsyncExecutor* executor, const void* data, size_type size,
                                       const AsyncCompletion& completion) {
    // The helper takes one plain void pointer for both directions, so a write has to cast const
    // away.
    return SubmitStreamRequest<Internal::AsyncWriteStreamIoRequest>(executor, this, const_cast<void*>(data), size,
                                                                    false, 0, completion);
}

AsyncRequestHandle IStream::WriteAsync(AsyncExecutor* executor, size_type position, const void* data, size_type size,
                                       const AsyncCompletion& completion) {
    return SubmitStreamRequest<Internal::AsyncWriteStreamIoRequest>(executor, this, const_cast<void*>(data), size, true,
                                                                    position, completion);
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
