#pragma once

// Buffer encryption over the networking SDK's AES: AES-128 ECB, and CBC with 16-, 24- or 32-byte
// keys and a caller's IV, each with optional PKCS#7 padding. Strings hold bytes, not text. No
// call throws or keeps state; a failed call returns no output.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vel::foundation {

enum class AesPadding : int32_t { None = 0, Pkcs7 = 1 };

inline constexpr size_t kAesBlockSize = 16;

using AesKey = std::span<const uint8_t>;
// Its first 16 bytes are the IV; a shorter span is refused.
using AesIv = std::span<const uint8_t>;

Result<std::vector<uint8_t>, std::string> aes128EcbEncrypt(std::span<const uint8_t> data, AesKey key,
                                                           AesPadding padding);
Result<std::vector<uint8_t>, std::string> aes128EcbDecrypt(std::span<const uint8_t> data, AesKey key,
                                                           AesPadding padding);

// A C string is read up to its terminating zero; spans are copied; moved-in buffers are worked on
// in place and consumed, also on failure.
Result<std::string, std::string> aesCbcEncrypt(const char* plaintext, AesKey key, AesIv iv, AesPadding padding);
Result<std::string, std::string> aesCbcEncrypt(std::span<const char> plaintext, AesKey key, AesIv iv,
                                               AesPadding padding);
Result<std::string, std::string> aesCbcEncrypt(std::string&& plaintext, AesKey key, AesIv iv, AesPadding padding);
Result<std::vector<uint8_t>, std::string> aesCbcEncrypt(std::span<const uint8_t> plaintext, AesKey key, AesIv iv,
                                                        AesPadding padding);
Result<std::vector<uint8_t>, std::string> aesCbcEncrypt(std::vector<uint8_t>&& plaintext, AesKey key, AesIv iv,
                                                        AesPadding padding);

Result<std::string, std::string> aesCbcDecrypt(const char* ciphertext, AesKey key, AesIv iv, AesPadding padding);
Result<std::string, std::string> aesCbcDecrypt(std::span<const char> ciphertext, AesKey key, AesIv iv,
                                               AesPadding padding);
Result<std::string, std::string> aesCbcDecrypt(std::string&& ciphertext, AesKey key, AesIv iv, AesPadding padding);
Result<std::vector<uint8_t>, std::string> aesCbcDecrypt(std::span<const uint8_t> ciphertext, AesKey key, AesIv iv,
                                                        AesPadding padding);
Result<std::vector<uint8_t>, std::string> aesCbcDecrypt(std::vector<uint8_t>&& ciphertext, AesKey key, AesIv iv,
                                                        AesPadding padding);

// Removes valid PKCS#7 padding; an empty string stays and gives true. False leaves the text as
// it was.
bool removePkcs7Padding(std::string& text);

}  // namespace vel::foundation
