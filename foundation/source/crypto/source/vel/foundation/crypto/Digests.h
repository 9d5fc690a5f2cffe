#pragma once

// One-shot digests of a byte range (text is hashed as its bytes); digests are byte vectors,
// hex forms lower case.

#include <vel/foundation/crypto/PiecewiseHasher.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation {

std::vector<uint8_t> hashBytes(HashType type, const void* data, size_t length);

std::vector<uint8_t> md5(const void* data, size_t length);
std::vector<uint8_t> md5(std::string_view bytes);
std::string md5Hex(const void* data, size_t length);
std::string md5Hex(std::string_view bytes);
std::vector<uint8_t> sha256(const void* data, size_t length);
std::vector<uint8_t> sha256(std::string_view bytes);
// SHA-256 as 64 hex characters.
std::string computeHash(const void* data, size_t length);
std::string computeHash(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104), 32 bytes.
std::vector<uint8_t> hmacSha256(const void* message, size_t messageLength, const void* key, size_t keyLength);

// zlib's CRC-32 (zip, gzip) continued from crc; start with 0.
uint32_t crc32(uint32_t crc, const void* data, size_t length);

}  // namespace vel::foundation
