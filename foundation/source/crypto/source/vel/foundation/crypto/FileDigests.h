#pragma once

// Files read in 64 KiB chunks through the process file system, and the file digests built on
// that. Everything runs on the calling thread.

#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vel::foundation {

using ContentChunkFn = std::function<Result<void, std::string>(std::span<const uint8_t> chunk)>;

// Hands each chunk to onChunk (the span lives only during the call); onChunk's error stops the
// read and is returned. Errors: "Failed to open content file", "Failed to read content file[n]".
Result<void, std::string> readContentFile(const fs::Path& path, const ContentChunkFn& onChunk);

// shouldContinue is asked after every chunk, the last one included; false ends with "Canceled".
Result<uint32_t, std::string> crc32File(const fs::Path& path, const std::function<bool()>& shouldContinue);

// The 16 raw MD5 bytes, or the empty text when the file cannot be read.
std::string md5File(const std::string& path);

}  // namespace vel::foundation
