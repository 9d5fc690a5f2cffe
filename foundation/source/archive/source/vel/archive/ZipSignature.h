#pragma once

// The signature a zip archive carries in its end record's comment: "zs/1", a line feed, then
// the standard Base64 of an RSASSA-PSS signature (SHA-256, MGF1 on SHA-256, 32-byte salt) over
// every byte of the archive up to the end record's comment length. Runs on the caller's thread;
// calls on different files may run at once.

#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vel::archive {

// Fields of a signature block: the text split at line feeds; a last empty field is dropped.
std::vector<std::string> splitSignatureBlock(const std::string& comment);

// key: PEM text of an RSA public key of at least 2,048 bits. The archive must start at the file's
// first byte (nothing prepended: readers take offsets from there); bytes after the comment are
// allowed and unsigned.
Result<void, std::string> verifyEmbeddedZipSignature(const fs::Path& path, std::span<const uint8_t> key);

}  // namespace vel::archive
