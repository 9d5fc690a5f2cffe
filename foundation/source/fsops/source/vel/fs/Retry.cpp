/*
 * Wraps file system calls in lambdas that tryUntilOk repeats until one succeeds or the strategy
 * stops. The lambdas return the call's Result unchanged, so the value or error code of the last
 * attempt reaches the caller. They capture the arguments by reference, which works because the
 * retries finish before the function returns.
 */
#include <vel/fs/Retry.h>

namespace vel::fs {

using foundation::IRetryStrategy;
using foundation::tryUntilOk;

Result<bool, int32_t> tryCreateDirectories(const Path& path, const RetryErrorCallback& onRetry,
                                           IRetryStrategy&& strategy) {
    // `strategy` is an lvalue once it has a name, so std::move is needed to pass it on as an
    // rvalue reference.
    return tryUntilOk([&] { return createDirectories(path); }, onRetry, std::move(strategy));
}

Result<void, int32_t> tryRename(const Path& from, const Path& to, const RetryErrorCallback& onRetry,
                                IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return rename(from, to); }, onRetry, std::move(strategy));
}

// Success with false ends the retries just as true does, so a file that is already gone costs one
// attempt and no wait.
Result<bool, int32_t> tryRemoveFile(const Path& path, const RetryErrorCallback& onRetry, IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return remove(path); }, onRetry, std::move(strategy));
}

Result<bool, int32_t> tryRemoveDirectory(const Path& path, bool recursive, const RetryErrorCallback& onRetry,
                                         IRetryStrategy&& strategy) {
    // `recursive` is handed on unchanged to each attempt; a later attempt works on whatever an
    // earlier one left behind.
    return tryUntilOk([&] { return removeAll(path, recursive); }, onRetry, std::move(strategy));
}

Result<Path, int32_t> tryReadSymlink(const Path& path, const RetryErrorCallback& onRetry, IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return readSymlink(path); }, onRetry, std::move(strategy));
}

Result<SymlinkTarget, int32_t> tryResolveSymlinkTarget(const Path& path, const RetryErrorCallback& onRetry,
                                                       IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return resolveSymlinkTarget(path); }, onRetry, std::move(strategy));
}

Result<void, int32_t> tryCreateFileSymlink(const Path& target, const Path& link, const RetryErrorCallback& onRetry,
                                           IRetryStrategy&& strategy) {
    // The target comes first and the link to be created second, here and in the directory variant.
    return tryUntilOk([&] { return createSymlink(target, link); }, onRetry, std::move(strategy));
}

Result<void, int32_t> tryCreateDirectorySymlink(const Path& target, const Path& link, const RetryErrorCallback& onRetry,
                                                IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return createDirectorySymlink(target, link); }, onRetry, std::move(strategy));
}

}  // namespace vel::fs
