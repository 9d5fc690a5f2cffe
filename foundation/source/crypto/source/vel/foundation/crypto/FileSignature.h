#pragma once

// Detached RSA signatures (PKCS #1 v1.5 over SHA-256) of files and buffers, checked with a PEM
// public key, and the permission change that opens a shared file to every user. Stateless: any
// thread may call these at the same time.

#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <netsdk/cert/CryptKey.h>

#include <cstdint>
#include <span>
#include <string>

namespace vel::foundation {

// The key of a PEM public-key block; error "Failed to load verification key".
Result<CryptPublicKeyT, std::string> loadVerificationKey(std::span<const uint8_t> key);

// The signature file holds the raw signature (at most 64 MiB, read whole); the signed file is
// hashed in 64 KiB chunks. Errors: "Failed to read signature file", "Failed to load verification
// key", the content reader's texts, "Signature check failed at digest final; hash[<sha-256 hex>]".
Result<void, std::string> verifyFileSignatureSha256(const std::string& signedFile, const std::string& signatureFile,
                                                    std::span<const uint8_t> key);
// The same over a buffer of any size.
Result<void, std::string> verifyDataSignatureSha256(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                                                    std::span<const uint8_t> key);

// The code signature of an executable file and whether its signer is trusted. This platform has
// no code signatures: both succeed for every file.
Result<void, std::string> isFileSigned(const std::string& path);
Result<void, std::string> isFileSignatureTrusted(const std::string& path);
// The check of a program before it is started; accepts every file here, for the same reason.
Result<void, std::string> verifyFileSignature(const std::string& path);

namespace security {

// Adds read and write for owner, group and others (0666) to the path's own bits, nothing below a
// folder. A symbolic link is never followed: it is refused, as is a path that cannot be changed,
// with an ERROR line; false then. The flag changes nothing.
bool allowAllUsersReadWriteAccess(const fs::Path& path, bool flag);

}  // namespace security

}  // namespace vel::foundation
