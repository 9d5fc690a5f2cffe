#pragma once
// The AES-instruction path (private); callers check the processor first.

#include <netsdk/crypt/CryptAes.h>

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

bool CpuHasAesNi();
void AesNiEncryptBlock(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out);
void AesNiDecryptBlock(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out);
void AesNiCbcEncrypt(CryptAesCtxT* ctx, uint8_t* buf, size_t blocks);
void AesNiCbcDecrypt(CryptAesCtxT* ctx, uint8_t* buf, size_t blocks);

}  // namespace netsdk::crypt::detail
