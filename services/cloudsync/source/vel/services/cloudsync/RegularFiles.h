#pragma once

// The state files live in the user's folders, which a root service must not trust: they are
// read only as regular files opened without following a link (a FIFO fails at once rather than
// hanging the queue), and written beside the target and renamed over it.

#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::services::cloudsync {

vel::Result<std::string, vel::foundation::file::ReadFileError> readRegularFile(const std::string& path,
                                                                               uint64_t maxSize);

// Where a replacement failed, with the errno behind it.
struct ReplaceFileError {
    enum Stage { Open, Write, Commit };
    Stage stage = Open;
    int errorCode = 0;
};

// A new file beside the target (created exclusively, mode 0644) holds the bytes, is synced
// and renamed over the target, which a link there does not redirect. On failure the target is
// left as it was and the temporary file removed.
vel::Result<void, ReplaceFileError> replaceFile(const std::string& path, std::string_view bytes);
// The regular file at from replaces the one at to, as replaceFile does, copied in pieces (any
// size); the errno on failure.
vel::Result<void, int> copyStateFile(const std::string& from, const std::string& to);
// The regular file opened for reading without following a link (EINVAL for anything else); -1
// with errno on failure.
int openRegularFile(const std::string& path);
// A regular file's modification time in whole seconds, not through a link; none for anything else.
std::optional<int64_t> regularFileTime(const std::string& path);

// Makes the folder and its missing parents (0755), each owned like the folder it is made in, so
// that a root service leaves the user's folders the user's. True when it is a folder (not a link)
// at the end; errno holds the cause otherwise.
bool createStateFolder(const std::string& path);

}  // namespace vel::services::cloudsync
