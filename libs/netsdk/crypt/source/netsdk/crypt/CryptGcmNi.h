#pragma once
// AES-GCM on AES-NI and PCLMULQDQ, and on VAES and VPCLMULQDQ (private); callers
// check the processor first.

#include <netsdk/crypt/CryptGcm.h>

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

// Fills the powers of H from the keyed AES schedule (an AES-instruction schedule).
void GcmNiInit(CryptGcmCtxT* ctx);
// The whole message after the arguments were checked; same results as the portable path.
void GcmNiCrypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                const uint8_t* aad, size_t aadLength, uint8_t* tag);

// The same with VAES and VPCLMULQDQ on 256- or 512-bit registers: H^16..H^1 fill the
// whole power table.
void GcmVaes256Init(CryptGcmCtxT* ctx);
void GcmVaes256Crypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                     const uint8_t* aad, size_t aadLength, uint8_t* tag);
void GcmVaes512Init(CryptGcmCtxT* ctx);
void GcmVaes512Crypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                     const uint8_t* aad, size_t aadLength, uint8_t* tag);

}  // namespace netsdk::crypt::detail
