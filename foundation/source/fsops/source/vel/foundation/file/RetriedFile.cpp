/*
 * Runs single-file operations through tryUntilOk, which repeats a lambda returning bool until it
 * succeeds or the strategy stops. Remove and rename wrap one file system call. Copy makes a fresh
 * temporary on each attempt, fills it and renames it into place.
 */
#include <vel/foundation/file/RetriedFile.h>

#include <vel/fs/Filesystem.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace vel::foundation::file {

namespace {

// A fresh empty file beside the target that nobody else picks; "" when none could be made.
std::string createTemporaryBeside(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path path(target);
    for (int tries = 0; tries < 8; ++tries) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The process id separates processes and the counter separates calls and threads within
        // one.
        const std::string name = fmt::format(".{}.tmp-{}-{}-{:x}", path.filename().native(), getpid(),
                                             counter.fetch_add(1, std::memory_order_relaxed), stamp & 0xffffff);
        const std::string temporary = (path.parent_path() / name).native();
        // O_EXCL makes creation fail if the name is taken, so the file is reserved even after its
        // descriptor is closed.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return temporary;
        }
        // Only a name collision is worth another name; other errors, such as a missing folder, end
        // the search at once.
        if (errno != EEXIST) break;
    }
    return {};
}

bool copyOnce(const std::string& from, const std::string& to) {
    const std::string temporary = createTemporaryBeside(to);
    if (temporary.empty()) return false;
    // The temporary shares the destination's folder, so rename can replace the destination in one
    // step. If either half fails, the temporary is unlinked.
    if (Quarn::IO::File::Copy(from.c_str(), temporary.c_str(), true) && ::rename(temporary.c_str(), to.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace

bool tryRemoveFile(const fs::Path& path, const RetryCallback& onRetry, IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return fs::remove(path).isOk(); }, onRetry, std::move(strategy));
}

bool tryRenameFile(const std::string& from, const std::string& to, const RetryCallback& onRetry,
                   IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return fs::rename(fs::Path(from), fs::Path(to)).isOk(); }, onRetry, std::move(strategy));
}

bool tryCopyFile(const std::string& from, const std::string& to, const RetryCallback& onRetry,
                 IRetryStrategy&& strategy) {
    return tryUntilOk([&] { return copyOnce(from, to); }, onRetry, std::move(strategy));
}

}  // namespace vel::foundation::file
